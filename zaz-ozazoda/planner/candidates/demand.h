#pragma once
// Output demands: before a region is planned, the layouts each value's
// consumers would like to read it in, so that its producer can be planned to
// write one of them directly. Also the helpers the candidate search shares
// with them: the layouts attention consumers read, whether a plan family
// implements a graph operation, and the packed-output variant of a GEMM plan.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/tensor/layout.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::planner::candidates::demand {

// One demanded output layout of a value. Sorted by order, then groups, then panel.
struct OutputDemand {
  tensor::ElementOrder order;
  // The last axis must come in whole groups of this many (1: no constraint).
  std::uint16_t groups = 1;
  // Shards along the panel axis, all but the last, must be multiples of this,
  // and the largest at least this (1: no constraint).
  std::uint32_t panel = 1;

  // Whether a result with `layout` and `shape` satisfies the demand.
  bool matches(const tensor::Layout& layout, const tensor::TensorShape& shape) const;

  auto operator<=>(const OutputDemand&) const = default;
  bool operator==(const OutputDemand&) const = default;
};

// Per value, its consumers' distinct demands in ascending order.
class OutputDemands {
 public:
  // Walks the region's operations backwards so that the demands on an
  // operation's results are complete before its own inputs are treated.
  // Reads `operator_candidates`, `gemm_precisions` and `tile_count`.
  static OutputDemands make(std::span<const graph::Operation> operations, const graph::ShapeMap& shapes,
                            const compile::config::PipelineConfig& config);

  // Adds the demand unless an equal one is present; the list stays sorted.
  void insert(graph::ValueId value, const OutputDemand& demand);
  // The value's demands; empty without an entry.
  std::span<const OutputDemand> find(graph::ValueId value) const;
  const std::map<graph::ValueId, std::vector<OutputDemand>>& entries() const { return entries_; }
  // The element orders the value is read in by consumers that have no other
  // way to read it (attention operands), carried back through the views that
  // split heads off the last axis; ascending, each once. A producer writing another panel order pays
  // for the conversion whichever consumer plan is chosen.
  std::span<const tensor::ElementOrder> read_orders(graph::ValueId value) const;

  bool operator==(const OutputDemands&) const = default;

 private:
  void insert_read_order(graph::ValueId value, const tensor::ElementOrder& order);

  std::map<graph::ValueId, std::vector<OutputDemand>> entries_;
  std::map<graph::ValueId, std::vector<tensor::ElementOrder>> read_orders_;
};

// The layouts in which later `FlashAttention` operations read `value` (query,
// key or value position), for `tile_count` tiles; each distinct layout once.
std::vector<tensor::Layout> direct_consumer_layouts(std::span<const graph::Operation> operations, graph::ValueId value,
                                                    const tensor::TensorShape& shape, std::uint16_t tile_count);

// Whether the plan family computes that kind of operation (precisions are not compared).
bool operator_matches(const graph::OperationKind& kind, const plan::OperatorFamily& family);

// The F16 GEMM plan with its result packed block-major (64-row by 16-column
// blocks) and the matching operand and result axes padded to those blocks.
std::optional<plan::OperatorPlan> packed_gemm_output(const plan::OperatorPlan& plan, const tensor::TensorShape& shape);

void debug_write(std::string& out, const OutputDemand& v);

}  // namespace zaz_ozazoda::planner::candidates::demand
