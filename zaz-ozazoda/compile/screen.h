#pragma once
// Expanding a candidate and rejecting it before any costly stage when one
// tile would need more exchange transfer fragments or more exchange-table
// bytes than allowed.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/program.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::compile::screen {

// The busiest tile's exchange-row bytes: the footprint's exact count when it
// has one, otherwise 4 x (row words + 9 x fragments), saturating. The
// footprint's second figure serves as the row word count.
std::uint64_t estimated_row_bytes(const estimate::program::ProgramFootprint& footprint);

// Fails with `ExchangeTransferLimitExceeded` (naming `tile`, the busiest
// tile, when given) when that tile needs more fragments than `limit`; equal
// passes.
std::expected<void, package::PackageBuildError> check_transfer_limit(std::uint64_t fragments_per_tile,
                                                                     std::uint64_t limit,
                                                                     std::optional<std::uint16_t> tile = std::nullopt);

// Fails with `ExchangeBudgetExceeded` (naming `tile` when given) when the
// estimated rows of the busiest tile exceed `budget`; equal passes. The
// estimate lies above the rows the schedule finally lays out, so a program
// that passes here does not fail on the table budget later, and one that
// fails is dropped before minutes of placement and scheduling are spent on it.
std::expected<void, package::PackageBuildError> check_row_budget(std::uint64_t estimated_row_bytes,
                                                                 std::uint64_t budget,
                                                                 std::optional<std::uint16_t> tile = std::nullopt);

// Both checks on a footprint against the configured fragment limit and
// exchange-table budget, fragments first; the error names the busiest tile
// of the limit broken. A failure is logged as "screened program breaks a
// per-tile exchange limit" (WARN) with the limit, the busiest tile, its
// amount and the maximum allowed.
std::expected<void, package::PackageBuildError> check_footprint(const estimate::program::ProgramFootprint& footprint,
                                                                const config::PipelineConfig& config);

// `program` with every automatic copy from a row-major value into an F16
// value that tiles rearrange themselves (block-major matrix, AMP left or
// transposed right) staged: each source then arrives in whole rows and the
// destination tile rearranges them, instead of every row arriving as one
// transfer fragment per panel segment. None when no copy qualifies.
std::optional<mid::MidProgram> with_staged_row_major_conversions(const mid::MidProgram& program);

// Expands `program` with the shared cache, measures the exchange-table
// geometry (logged as "screened exchange table geometry" whether or not it
// passes), screens it against `exchange_transfer_limit_per_tile` and
// `exchange_table_budget_bytes` (`check_footprint`) and projects the tile
// graph per tile. A program over either limit is expanded once more with its
// row-major sources packed on their tiles (the expansion's
// `pack_row_major_sources`), and if that is still over, once more with its
// row-major conversions staged as well (`with_staged_row_major_conversions`);
// the first of these that fits replaces it, otherwise the first failure is
// returned. A program within the limits is expanded once, unpacked.
// The expansions are made side by side on the pool: the alternatives
// together, or all of them at once when the planner's row estimate
// (`exchange_rows` of the program's peaks) exceeds the budget;
// results and log are those of the sequence above, the expansions it would
// not have reached dropped unseen.
std::expected<low::LowProgram, package::PackageBuildError> expand_and_screen(
    const mid::MidProgram& program, const config::PipelineConfig& config,
    std::shared_ptr<low::expand::ExpansionCache> cache);

// `expand_and_screen` with a cache of its own, then a provisional placement
// in the default ranges (the host exchange aperture and everything above the
// runtime state) with no auxiliary storage.
std::expected<std::pair<low::LowProgram, place::Placement>, package::PackageBuildError> expand_and_place(
    const mid::MidProgram& program, const config::PipelineConfig& config);

}  // namespace zaz_ozazoda::compile::screen
