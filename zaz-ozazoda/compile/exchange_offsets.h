#pragma once
// Exchange-placement optimisation: tile memory placed again with a few
// exchange offsets, looking for a placement in which fewer exchanges share
// memory elements with what their tile receives. The best one is kept only
// when it makes the exchanges faster and its rows still fit.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/exchange/lowering.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/exchange/reuse.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/place/allocation.h"
#include "zaz-ozazoda/place/exchange.h"
#include "zaz-ozazoda/place/placement.h"
#include "zaz-ozazoda/place/placement_error.h"

namespace zaz_ozazoda::compile {
class HeldActivities;
}
namespace zaz_ozazoda::package {
struct PackageSupport;
}

namespace zaz_ozazoda::compile::exchange_offsets {

// Every multiple of 4 KiB from 4 KiB below 32 KiB, tried in this order.
inline constexpr std::array<std::uint32_t, 7> kExchangeOffsets = {4096, 8192, 12288, 16384, 20480, 24576, 28672};

struct ExchangeProposal {
  place::Placement placement;
  place::ConflictScore baseline_score = 0;  // of the current placement
  place::ConflictScore score = 0;
  std::uint32_t offset = 0;
};

// One trial placement at an exchange offset, and the conflict score of a placement.
using TrialPlacer = std::function<std::expected<place::Placement, place::PlacementError>(std::uint32_t offset)>;
using ConflictScorer = std::function<place::ConflictScore(const place::Placement&)>;

// Tries every offset, side by side, and keeps the placement that scores
// strictly below `baseline` and every trial at a smaller offset (so ties
// keep the smaller offset). An offset at which some tile runs out of memory
// is skipped; any other placement failure, the first in offset order, is
// returned as `Placement`. Nothing when `baseline` is 0 or no offset beats
// it. `place` and `score` are called from several threads at once.
std::expected<std::optional<ExchangeProposal>, package::PackageBuildError> best_exchange_offset(
    place::ConflictScore baseline, const TrialPlacer& place, const ConflictScorer& score);

// `ranges` and `requests` are the auxiliary ranges and per-tile requests of
// the final placement. Nothing for a program without exchange phases or a
// current placement without conflicts; then no trial placement runs, and
// otherwise `before_trials`, when set, is called before the first one. The
// trials start from `analysis` when given (`place::analyze_for_placement` of
// the program covering `requests.size()` tiles), otherwise from one made
// for them.
std::expected<std::optional<ExchangeProposal>, package::PackageBuildError> propose_exchange_placement(
    const low::LowProgram& program, std::span<const memory::AddressRange> ranges,
    std::span<const std::vector<place::AuxiliaryRequest>> requests, const place::Placement& current,
    const std::function<void()>& before_trials = {}, const place::AllocationAnalysis* analysis = nullptr);

// The sum over the phases of how often each runs times its horizon,
// saturating; 0 without phases.
std::uint64_t exchange_cycles(const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases);

// The room the reserved exchange-row region leaves for rows: its reserved
// span less the guard, 0 without a region.
std::uint32_t row_capacity(const std::optional<memory::TileMemoryRegion>& exchange_table_allocation);

// The largest end offset of any D600 tile's rows laid out from 0, as support
// sizing measures exchange tables.
std::expected<std::uint32_t, package::PackageBuildError> row_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t program_tiles);

// A proposal is kept only when it is strictly faster and its rows fit both
// the reserved region and the exchange-table budget (rows above the budget
// would fail package emission).
bool accept_exchange_placement(std::uint64_t baseline_cycles, std::uint64_t candidate_cycles, std::uint32_t row_bytes,
                               std::uint32_t row_capacity, std::uint64_t budget_bytes);

// Runs the phase "optimize_exchange_placement" of one evaluation: proposes a
// placement, reschedules it with a copy of `cache` and, when accepted,
// replaces `placement`, `exchanges` and `cache`; otherwise all three stay as
// they were. A proposal that cannot be rescheduled is logged and dropped.
// With `held`, which holds the activities of `exchanges`, every lowering
// sets its phases' activities aside the same way, and `held` comes back
// holding those of the phases `exchanges` ends with.
std::expected<void, package::PackageBuildError> optimize_exchange_placement(
    const low::LowProgram& program, std::span<const memory::AddressRange> ranges,
    std::span<const std::vector<place::AuxiliaryRequest>> requests,
    const std::optional<memory::TileMemoryRegion>& exchange_table_allocation, const ipu_target::Topology& topology,
    const config::PipelineConfig& config, place::Placement& placement, exchange::LoweredExchanges& exchanges,
    exchange::ExchangeScheduleCache& cache, HeldActivities* held = nullptr);

// The same with the auxiliary ranges, requests and row region of the
// candidate's support.
std::expected<void, package::PackageBuildError> optimize_exchange_placement(
    const low::LowProgram& program, const package::PackageSupport& support, const ipu_target::Topology& topology,
    const config::PipelineConfig& config, place::Placement& placement, exchange::LoweredExchanges& exchanges,
    exchange::ExchangeScheduleCache& cache, HeldActivities* held = nullptr);

}  // namespace zaz_ozazoda::compile::exchange_offsets
