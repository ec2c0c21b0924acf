#pragma once
// The variants of an attention plan that give its query-key and
// probability-value products tile grids of their own, steered by the
// attention options of the pipeline.
#include <span>
#include <vector>

#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::planner::candidates::attention {

// The plan alone when it is not an attention plan; otherwise its variants,
// query-key grid major, or nothing when the options reject it. `operands`
// are the query, key and value, each [groups, rows, dimension].
std::vector<plan::OperatorPlan> product_variants(plan::OperatorPlan plan, std::span<const tensor::TensorType> operands,
                                                 const compile::config::PipelineConfig& config);

}  // namespace zaz_ozazoda::planner::candidates::attention
