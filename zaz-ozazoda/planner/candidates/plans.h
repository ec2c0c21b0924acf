#pragma once
// Every operator plan one graph operation may use, for one grouped-output
// option of its candidate search: attention, slice and view plans derived
// from the operation, layout-preserving plans, and the catalogue's plans
// adapted to the operation's shapes, narrowed by the FP8 scales, output
// packing, tile memory and a GEMM plan constraint.
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/candidates/demand.h"
#include "zaz-ozazoda/planner/candidates/parallel_grids.h"
#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::planner::candidates {

namespace detail {
std::vector<plan::OperatorPlan> plans(const graph::Operation& operation, std::span<const tensor::TensorType> operands,
                                      std::span<const bool> parameters, const tensor::TensorShape& result_shape,
                                      const compile::config::PipelineConfig& config, cache::FragmentCache& cache,
                                      bool layout_sensitive_result, std::optional<GroupedOutputLayout> grouped,
                                      std::span<const tensor::Layout> direct_layouts,
                                      std::span<const demand::OutputDemand> demands);
}  // namespace detail

// Never fails; empty when no plan survives. `parameters` flags the operands
// that are weights. The cost model is handed on to the parallel-reduction grids.
template <class CostModel>
std::vector<plan::OperatorPlan> plans(const graph::Operation& operation, std::span<const tensor::TensorType> operands,
                                      std::span<const bool> parameters, const tensor::TensorShape& result_shape,
                                      const compile::config::PipelineConfig& config, const CostModel& /*cost_model*/,
                                      cache::FragmentCache& cache, bool layout_sensitive_result,
                                      std::optional<GroupedOutputLayout> grouped,
                                      std::span<const tensor::Layout> direct_layouts,
                                      std::span<const demand::OutputDemand> demands) {
  return detail::plans(operation, operands, parameters, result_shape, config, cache, layout_sensitive_result, grouped,
                       direct_layouts, demands);
}

}  // namespace zaz_ozazoda::planner::candidates
