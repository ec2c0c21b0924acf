#pragma once
// The parallel-reduction GEMM plans of one orientation: every grid of row,
// column and inner partitions that fits the tile count, priced by a
// closed-form proxy, the proxy frontier turned into plan variants, then
// screened (or cut to a configured plan family).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/candidates/demand.h"
#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::planner::candidates {

// A request that the output columns come in `groups` equal groups, each
// padded to whole blocks of `column_block` columns.
struct GroupedOutputLayout {
  std::uint32_t column_block = 16;
  std::uint16_t groups = 1;
  bool operator==(const GroupedOutputLayout&) const = default;
};

// The proxy of one grid; ordered by every field but `column_blocks`.
struct ParallelGridProxy {
  std::uint64_t cycles = 0;      // compute cycles per tile
  std::uint64_t exchange = 0;    // exchange volume per tile, in blocks and rows
  std::uint64_t peak_bytes = 0;  // peak tile memory
  std::uint64_t idle_tiles = 0;
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;
  std::uint16_t column_blocks = 0;  // of 16 columns, plain or grouped
  bool grouped = false;

  bool operator==(const ParallelGridProxy&) const = default;
};

namespace detail {
std::vector<plan::OperatorPlan> parallel_reduction_candidates(
    const plan::OperatorFamily& family, std::uint16_t tile_count, std::span<const tensor::TensorType> operands,
    const tensor::TensorShape& result_shape, const compile::config::PipelineConfig& config,
    cache::FragmentCache& cache, plan::GemmOrientation orientation, bool layout_sensitive_result,
    const compile::config::GemmPlanConstraint* constraint, std::optional<GroupedOutputLayout> grouped,
    std::span<const demand::OutputDemand> demands);
}  // namespace detail

// Never fails; empty when no grid qualifies. Logs "retained parallel GEMM
// candidates" at debug level with its counts once the preconditions hold.
template <class CostModel>
std::vector<plan::OperatorPlan> parallel_reduction_candidates_for_orientation(
    const plan::OperatorFamily& family, std::uint16_t tile_count, std::span<const tensor::TensorType> operands,
    const tensor::TensorShape& result_shape, const compile::config::PipelineConfig& config,
    const CostModel& /*cost_model*/, cache::FragmentCache& cache, plan::GemmOrientation orientation,
    bool layout_sensitive_result, const compile::config::GemmPlanConstraint* constraint,
    std::optional<GroupedOutputLayout> grouped, std::span<const demand::OutputDemand> demands) {
  return detail::parallel_reduction_candidates(family, tile_count, operands, result_shape, config, cache, orientation,
                                               layout_sensitive_result, constraint, grouped, demands);
}

// The grids of one orientation with their proxies, in enumeration order
// (step exposed for inspection and benchmarks).
std::vector<ParallelGridProxy> enumerate_parallel_grids(const plan::OperatorFamily& family, std::uint16_t tile_count,
                                                        std::span<const tensor::TensorType> operands,
                                                        plan::GemmOrientation orientation,
                                                        std::optional<GroupedOutputLayout> grouped);

// The proxy frontier: no grid survives that another of the same inner
// partitions and grouping beats on cycles, exchange, peak bytes and idle
// tiles; sorted by the proxy order.
std::vector<ParallelGridProxy> proxy_frontier(const std::vector<ParallelGridProxy>& grids);

void debug_write(std::string& out, const ParallelGridProxy& v);

}  // namespace zaz_ozazoda::planner::candidates
