#pragma once
// The inputs of one operation's candidate search.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/candidates/demand.h"
#include "zaz-ozazoda/planner/error.h"
#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::planner::candidates::search {

// Holds pointers to the region, the counts, the configuration and the
// demands: they belong to the region builder and outlive the search.
class CandidateSearch {
 public:
  // `region` holds the region's operations and `index` is this operation's
  // position in it; `use_counts` gives how many operations of the region read
  // each value; `result_is_output` tells whether the first result is one of
  // the values the region hands on.
  static CandidateSearch make(const std::vector<graph::Operation>* region, std::size_t index, bool result_is_output,
                              const std::map<graph::ValueId, std::uint32_t>* use_counts,
                              const compile::config::PipelineConfig* config, const demand::OutputDemands* demands);

  const graph::Operation& operation() const { return (*region_)[index_]; }
  // This operation and every later one of the region.
  std::span<const graph::Operation> following() const {
    return std::span<const graph::Operation>(*region_).subspan(index_);
  }
  const std::map<graph::ValueId, std::uint32_t>& use_counts() const { return *use_counts_; }
  const compile::config::PipelineConfig& config() const { return *config_; }
  const demand::OutputDemands& demands() const { return *demands_; }
  // Whether a consumer would take over the result's layout, so that the
  // result's own layout matters when plans are priced.
  bool layout_sensitive_result() const { return layout_sensitive_result_; }

  // The plans the program builder chooses from for this operation: per
  // demanded column grouping the operation's plans, without duplicates or
  // plans whose operand layouts cannot be reached (operands flagged `exempt`
  // are not checked), GEMM plans screened, each expanded into its
  // materialization variants. Fails only for a GEMM whose right operand
  // differs per batch. The cost model is part of the callers' generic
  // signature; the planning steps do not consult it.
  template <class CostModel>
  std::expected<std::vector<plan::OperatorPlan>, error::LoweringError> generate(
      std::span<const tensor::TensorType> operands, std::span<const bool> parameters, std::span<const bool> exempt,
      const tensor::TensorShape& result_shape, const CostModel& /*cost_model*/, cache::FragmentCache& cache) const {
    return generate_plans(operands, parameters, exempt, result_shape, cache);
  }

 private:
  std::expected<std::vector<plan::OperatorPlan>, error::LoweringError> generate_plans(
      std::span<const tensor::TensorType> operands, std::span<const bool> parameters, std::span<const bool> exempt,
      const tensor::TensorShape& result_shape, cache::FragmentCache& cache) const;

  const std::vector<graph::Operation>* region_ = nullptr;
  std::size_t index_ = 0;
  const std::map<graph::ValueId, std::uint32_t>* use_counts_ = nullptr;
  const compile::config::PipelineConfig* config_ = nullptr;
  const demand::OutputDemands* demands_ = nullptr;
  bool layout_sensitive_result_ = false;
};

}  // namespace zaz_ozazoda::planner::candidates::search
