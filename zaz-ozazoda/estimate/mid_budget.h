#pragma once
// The estimate of a program region against the tile memory budget: a fast
// worst-tile approximation that admits what clearly fits, and the exact
// per-tile walk only for what it cannot admit.
#include <optional>
#include <span>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/mid.h"

namespace zaz_ozazoda::estimate::mid {

// The worst-tile analysis when its peaks fit the budget (interleaved peak and
// largest standard allocation at most 424,880 bytes, reservation plus total
// within the budget capped at 586,960); otherwise `analyze`, whatever it
// answers. Nothing when the approximation cannot be made: the exact walk is
// not tried then.
std::optional<MidAnalysis> analyze_with_budget(const ::zaz_ozazoda::mid::MidProgram& program, const CopyCounts& copies,
                                               const ::zaz_ozazoda::compile::config::PipelineConfig& config);

// The peaks of one region with `copies` copies of some of its values, its
// copy chains folded first, by the budgeted analysis. A region that cannot
// be estimated shows more standard, interleaved and total memory than any
// tile has (2^64 - 1 each) and no allocation or row code.
MemoryPeaks region_peak_memory_with_multiplicity(const ::zaz_ozazoda::compile::config::PipelineConfig& config,
                                                 std::span<const ::zaz_ozazoda::mid::MidValueId> arguments,
                                                 std::span<const ::zaz_ozazoda::mid::MidOperation> operations,
                                                 std::span<const ::zaz_ozazoda::mid::MidValueId> yields,
                                                 std::span<const ::zaz_ozazoda::mid::MidValue> values,
                                                 const CopyCounts& copies);

}  // namespace zaz_ozazoda::estimate::mid
