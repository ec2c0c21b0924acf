#pragma once
// Screening one operation's plans by the estimates of their fragments: the
// plan figures and their dominance order, the storage summary that tells
// which plans ask the same of their surroundings, the least-exchange choice,
// the bounded and varied shortlist, and the helper rules the candidate plans use.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/candidates/demand.h"
#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::planner::candidates {

// The largest per-tile standard allocation (and interleaved peak) a plan may need.
inline constexpr std::uint64_t kStandardAllocationBound = 424'880;

// A fragment's figures: its cycles, then its peak memory per tile.
struct PlanMetrics {
  std::uint64_t cycles = 0;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t exchange_rows = 0;
  std::uint64_t maximum_standard_allocation = 0;

  // The figures of a plan without a fragment: largest cycles, no memory.
  static PlanMetrics unbuildable();
  // No worse on cycles, standard + exchange rows, interleaved, total +
  // exchange rows, largest standard allocation and exchange rows (sums
  // saturate), and better on one.
  static bool dominates(const PlanMetrics& a, const PlanMetrics& b);

  bool operator==(const PlanMetrics&) const = default;
};

// How a plan stores its operands and result.
struct OperatorCompatibility {
  struct Operand {
    tensor::Precision precision;
    tensor::ElementOrder order;
    tensor::MemoryClass memory_class = tensor::MemoryClass::Ipu21Standard;
    plan::LocalOperandStaging local_staging = plan::LocalOperandStaging::Direct;
    bool operator==(const Operand&) const = default;
  };
  struct AxisSummary {
    tensor::TensorAxis axis;
    std::uint16_t padding_groups = 1;
    std::uint32_t shard_padding_multiple = 1;
    bool operator==(const AxisSummary&) const = default;
  };
  struct Output {
    tensor::Precision precision;
    tensor::ElementOrder order;
    tensor::MemoryClass memory_class = tensor::MemoryClass::Ipu21Standard;
    std::vector<AxisSummary> axes;
    bool operator==(const Output&) const = default;
  };

  std::vector<Operand> operands;
  Output output;
  std::optional<std::uint16_t> inner_partitions;  // BlockedGemm only: 1 for output-stationary
  std::optional<mid::ReductionStaging> reduction_staging;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> result_partitions;
  std::optional<plan::GemmOrientation> orientation;

  static OperatorCompatibility of(const plan::OperatorPlan& plan);

  bool operator==(const OperatorCompatibility&) const = default;
};

// One evaluated plan.
struct ScreenedPlan {
  plan::OperatorPlan plan;
  PlanMetrics metrics;
  OperatorCompatibility compatibility;
};

// Prices one plan by the estimates of its fragment (found once through the
// cache, which keeps the fragment only when a build asked for it).
ScreenedPlan evaluate_plan(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                           const tensor::TensorShape& result_shape, cache::FragmentCache& cache);

// The position of the entry with the fewest exchange rows, then cycles, then
// the earliest; with `fitting_only` entries over the allocation bound are skipped.
std::optional<std::size_t> least_exchange(std::span<const ScreenedPlan> entries, bool fitting_only);

namespace detail {
std::vector<plan::OperatorPlan> retain(std::vector<plan::OperatorPlan> plans,
                                       std::span<const tensor::TensorType> operands,
                                       const tensor::TensorShape& result_shape, cache::FragmentCache& cache,
                                       std::size_t limit, std::span<const demand::OutputDemand> demands,
                                       bool capacity_baseline);
}  // namespace detail

// At most `limit` plans (plus equally good twins) chosen for variety: a list
// no longer than the limit comes back unchanged without building anything.
// The cost model is part of the callers' generic signature and not consulted.
template <class CostModel>
std::vector<plan::OperatorPlan> retain_operator_candidates_for_demands(
    std::vector<plan::OperatorPlan> plans, std::span<const tensor::TensorType> operands,
    const tensor::TensorShape& result_shape, const CostModel& /*cost_model*/, cache::FragmentCache& cache,
    std::size_t limit, std::span<const demand::OutputDemand> demands, bool capacity_baseline) {
  return detail::retain(std::move(plans), operands, result_shape, cache, limit, demands, capacity_baseline);
}

// The plan with GEMM operand `input` (a block-major parameter) on a grid of
// its own: at most one plan.
std::vector<plan::OperatorPlan> independent_parameter_storage(const plan::OperatorPlan& plan,
                                                              std::span<const tensor::TensorType> operands,
                                                              std::size_t input,
                                                              const compile::config::PipelineConfig& config);

// The layer-norm dispatch in `parts` parts of a row-major base plan whose
// output spans `base_tiles` tiles, when `tile_count` tiles allow it.
std::optional<plan::OperatorPlan> layernorm_part_variant(const plan::OperatorPlan& base, std::uint16_t parts,
                                                         std::span<const tensor::TensorType> operands,
                                                         const tensor::TensorShape& result_shape,
                                                         std::uint16_t tile_count);

// Entries keyed by a count with (size, figure, plan): those that no entry
// beats on both a larger-or-equal count and a smaller-or-equal size.
std::vector<std::pair<std::uint32_t, plan::OperatorPlan>> pareto_by_tile_count(
    const std::map<std::uint16_t, std::tuple<std::uint64_t, std::uint32_t, plan::OperatorPlan>>& entries);

// b x ceil((x / b) / g), saturating; nothing for b = 0, `excluded` or x not a multiple of b.
std::optional<std::uint32_t> block_aligned_share(std::uint32_t extent, std::uint32_t block, std::uint32_t parts,
                                                 bool excluded);

// The plans whose output layout has an axis tiling with at least two padding groups.
std::size_t padded_group_count(std::span<const plan::OperatorPlan> plans);

}  // namespace zaz_ozazoda::planner::candidates
