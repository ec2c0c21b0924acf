/*
 * Chooses how much work a memory estimate is worth: the cheap worst-tile figure comes first, and
 * the exact per-tile walk runs only when that figure does not pass `fits`. The region entry point
 * assembles a program from loose pieces, folds its copy chains in place, runs the same two-stage
 * estimate and turns a failure into saturated peaks.
 */
#include "zaz-ozazoda/estimate/mid_budget.h"

#include <algorithm>

#include "support/arith.h"
#include "zaz-ozazoda/mid/copy.h"

namespace zaz_ozazoda::estimate::mid {

namespace {

bool fits(const MemoryPeaks& peaks, const ::zaz_ozazoda::compile::config::PipelineConfig& config) {
  const std::uint64_t budget = std::min(config.tile_memory_budget_bytes, memory::kTileMemoryCeiling);
  // The sum saturates, so a peak of 2^64 - 1 stays above the budget instead of wrapping round to a
  // small number that would pass.
  return peaks.interleaved <= memory::kLargestAllocation &&
         support::sat_add(config.standard_memory_reservation_bytes, peaks.total) <= budget &&
         peaks.maximum_standard_allocation <= memory::kLargestAllocation;
}

}  // namespace

std::optional<MidAnalysis> analyze_with_budget(const ::zaz_ozazoda::mid::MidProgram& program, const CopyCounts& copies,
                                               const ::zaz_ozazoda::compile::config::PipelineConfig& config) {
  auto approximate = analyze_storage::worst_tile(program, copies);
  // `worst_tile` never reports peaks below the exact ones, so a fit here holds for the exact walk
  // too. A miss proves nothing, hence the second walk.
  if (!approximate || fits(approximate->peaks, config)) return approximate;
  return analyze(program, copies);
}

MemoryPeaks region_peak_memory_with_multiplicity(const ::zaz_ozazoda::compile::config::PipelineConfig& config,
                                                 std::span<const ::zaz_ozazoda::mid::MidValueId> arguments,
                                                 std::span<const ::zaz_ozazoda::mid::MidOperation> operations,
                                                 std::span<const ::zaz_ozazoda::mid::MidValueId> yields,
                                                 std::span<const ::zaz_ozazoda::mid::MidValue> values,
                                                 const CopyCounts& copies) {
  auto program = region_program(config.tile_count, arguments, operations, yields, values);
  ::zaz_ozazoda::mid::copy::compose_region(program.operations, program.values, program.yields);
  if (const auto analysis = analyze_with_budget(program, copies, config)) return analysis->peaks;
  return MemoryPeaks{.standard = support::kSaturated,
                     .interleaved = support::kSaturated,
                     .total = support::kSaturated,
                     .exchange_rows = 0,
                     .maximum_standard_allocation = 0};
}

}  // namespace zaz_ozazoda::estimate::mid
