#pragma once
// Cycle profiling of tile programs: which steps of a lowered tile program
// sample the cycle counter, where each sample goes in the tile's sample
// buffer, what each profiled step stands for, how many samples a tile needs
// before its code exists, and the output binding the host reads them through.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu-package/application.h"
#include "ipu-package/profile.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/tile/tile_program.h"

namespace zaz_ozazoda::package::profile {

// The work an inactive tile takes part in: tile 0's exchange phases, repeats
// and checkpoints, in order (empty for a program without tiles). An inactive
// tile's program has one step per item. Borrows the program.
std::vector<low::TileWorkRef> inactive_profile_work(const low::LowProgram& program);
std::vector<low::TileWorkRef> inactive_profile_work(const low::LowProgram&& program) = delete;

// Whether two consecutive work items share one profile step: copies with the
// same routine, byte count and pattern; kernel runs with equal kernel specs and
// provenances.
bool profile_work_can_merge(const low::TileWorkRef& previous, const low::TileWorkRef& next);

// The number of profile steps `instrument_profile` makes of an active tile
// with this work list (repeat bodies included); it needs one more sample.
std::uint64_t profile_step_count(const low::LowProgram& program, const low::TileWorkList& list);

// The tile address of the sample that follows `steps` profile steps in a
// buffer at `base`.
std::expected<std::uint32_t, PackageBuildError> profile_address(std::uint32_t base, std::uint64_t steps);

// Sets the sample addresses of `tile_program`, the lowered program of logical
// tile `logical_tile` (on physical tile `physical_tile`), for a sample buffer
// at `sample_base`, and describes the sampled steps. Tiles at or past the
// program's tile count are inactive. On failure the program may carry some
// sample addresses already and is to be discarded. Without
// `exchange_activities` (a plan made only to size the code, whose phases keep
// no activities) exchange steps are described without them.
std::expected<ipu_package::TileProfilePlan, PackageBuildError> instrument_profile(
    const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases,
    std::uint16_t logical_tile, std::uint32_t physical_tile, tile::TileProgram& tile_program,
    std::uint32_t sample_base, bool exchange_activities = true);

// The output binding "profile.cycles": every physical tile's samples, in
// physical tile order, from the sample buffer of its logical tile.
// `logical_tiles` gives each physical tile its logical tile; `addresses` the
// buffer of every logical tile.
std::expected<ipu_package::Binding, PackageBuildError> profile_binding(const low::LowProgram& program,
                                                                       std::span<const std::uint16_t> logical_tiles,
                                                                       std::span<const std::uint32_t> addresses);

}  // namespace zaz_ozazoda::package::profile
