/*
 * Registers the inputs, sequences, outputs and single-result operations of the top-level graph.
 * Arguments are checked before the lists, the shape map or the counters are touched. `input` gives
 * a value its shape, and the other declarations accept just the values the shape map already
 * holds, so a value must be declared or computed before it is used.
 */
#include "zaz-ozazoda/graph/compute_graph.h"

#include <limits>

#include "support/error.h"

namespace zaz_ozazoda::graph {

std::expected<ValueId, GraphError> ComputeGraph::input(std::string name, GraphInputKind kind,
                                                       tensor::TensorShape shape) {
  if (name.empty()) return std::unexpected(GraphError{GraphError::EmptyName{}});
  const ValueId id = allocate_values(next_value_, 1).front();
  // Copies the shape, so this has to stay ahead of the next line, which moves it away.
  shapes_.insert_or_assign(id, shape);
  inputs_.push_back(GraphInput{std::move(name), kind, id, std::move(shape)});
  return id;
}

std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(std::string name, std::vector<ValueId> values) {
  if (name.empty()) return std::unexpected(GraphError{GraphError::EmptyName{}});
  if (auto valid = validate_inputs(shapes_, values); !valid) return std::unexpected(valid.error());
  if (!values.empty()) {
    const tensor::TensorShape& first = shapes_.at(values.front());
    // Entry 0 is compared with itself, so a reported index is at least 1.
    for (std::size_t entry = 0; entry < values.size(); ++entry) {
      if (shapes_.at(values[entry]) != first) return std::unexpected(GraphError{GraphError::SequenceShape{entry}});
    }
  }
  KORVEL_INVARIANT(sequences_.size() < std::numeric_limits<std::uint32_t>::max(), "too many value sequences");
  // The id is the position in `sequences_`: the third sequence gets 2. Removing or reordering
  // entries would break that match.
  const ValueSequenceId id(static_cast<std::uint32_t>(sequences_.size()));
  sequences_.push_back(ValueSequence{id, std::move(name), std::move(values)});
  return id;
}

std::expected<void, GraphError> ComputeGraph::set_outputs(std::vector<ValueId> values) {
  if (auto valid = validate_inputs(shapes_, values); !valid) return std::unexpected(valid.error());
  // A refused call has already returned, so the old outputs survive it; an empty list clears them.
  outputs_ = std::move(values);
  return {};
}

std::expected<ValueId, GraphError> ComputeGraph::inferred_result(OperationKind kind, std::vector<ValueId> inputs) {
  return append_inferred(operations_, shapes_, next_operation_, next_value_, std::move(kind), std::move(inputs));
}

const tensor::TensorShape* ComputeGraph::value_shape(ValueId value) const {
  auto it = shapes_.find(value);
  return it == shapes_.end() ? nullptr : &it->second;
}

// Graphs with equal lists still differ when their counters do.
bool ComputeGraph::operator==(const ComputeGraph& other) const {
  return inputs_ == other.inputs_ && sequences_ == other.sequences_ && operations_ == other.operations_ &&
         outputs_ == other.outputs_ && shapes_ == other.shapes_ && next_operation_ == other.next_operation_ &&
         next_value_ == other.next_value_;
}

void debug_write(std::string& out, GraphInputKind kind) {
  // The enumerator's value indexes the name table, so both must keep the same order.
  out += support::json::EnumNames<GraphInputKind>::names[static_cast<std::size_t>(kind)];
}

}  // namespace zaz_ozazoda::graph
