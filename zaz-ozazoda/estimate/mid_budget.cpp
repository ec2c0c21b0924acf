#include "zaz-ozazoda/estimate/mid_budget.h"

#include <algorithm>

#include "support/arith.h"

namespace zaz_ozazoda::estimate::mid {

namespace {

bool fits(const MemoryPeaks& peaks, const ::zaz_ozazoda::compile::config::PipelineConfig& config) {
  const std::uint64_t budget = std::min(config.tile_memory_budget_bytes, memory::kTileMemoryCeiling);
  return peaks.interleaved <= memory::kLargestAllocation &&
         support::sat_add(config.standard_memory_reservation_bytes, peaks.total) <= budget &&
         peaks.maximum_standard_allocation <= memory::kLargestAllocation;
}

}  // namespace

std::optional<MidAnalysis> analyze_with_budget(const ::zaz_ozazoda::mid::MidProgram& program, const CopyCounts& copies,
                                               const ::zaz_ozazoda::compile::config::PipelineConfig& config) {
  auto approximate = analyze_storage::worst_tile(program, copies);
  if (!approximate || fits(approximate->peaks, config)) return approximate;
  return analyze(program, copies);
}

}  // namespace zaz_ozazoda::estimate::mid
