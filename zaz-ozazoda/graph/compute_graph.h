#pragma once
// The compiler's input: named inputs and parameters, value sequences, the
// operations in an order they can run, and the outputs. Every value has a shape
// from the moment it exists, so a graph whose shapes do not fit cannot be built.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/graph/builders.h"
#include "zaz-ozazoda/graph/error.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::graph {

class RegionBuilder;
struct RepeatArguments;

// Builds a repeat's body through the lent builder and returns the yielded
// values, one per carried value in carried order.
using RepeatBody =
    std::function<std::expected<std::vector<ValueId>, GraphError>(RegionBuilder&, const RepeatArguments&)>;

// A host input is supplied for each run; a parameter is a weight.
enum class GraphInputKind : std::uint8_t { Host, Parameter };

struct GraphInput {
  std::string name;
  GraphInputKind kind = GraphInputKind::Host;
  ValueId value;
  tensor::TensorShape shape;

  bool operator==(const GraphInput&) const = default;
};

// Values of one shape that successive repeat iterations take in turn.
struct ValueSequence {
  ValueSequenceId id;
  std::string name;
  std::vector<ValueId> values;

  bool operator==(const ValueSequence&) const = default;
};

// Built by one caller through the declarations and builders, then only read.
// A refused declaration or operation leaves the graph and its counters as they were.
class ComputeGraph : public OperationBuilders<ComputeGraph> {
 public:
  ComputeGraph() = default;

  // Names need not be unique but must not be empty; shapes are not checked.
  std::expected<ValueId, GraphError> input(std::string name, GraphInputKind kind, tensor::TensorShape shape);
  std::expected<ValueId, GraphError> host_input(std::string name, std::vector<std::uint32_t> dims) {
    return input(std::move(name), GraphInputKind::Host, tensor::TensorShape{std::move(dims)});
  }
  std::expected<ValueId, GraphError> parameter(std::string name, std::vector<std::uint32_t> dims) {
    return input(std::move(name), GraphInputKind::Parameter, tensor::TensorShape{std::move(dims)});
  }

  // Every entry must have the first entry's shape; an empty sequence is accepted.
  std::expected<ValueSequenceId, GraphError> value_sequence(std::string name, std::vector<ValueId> values);

  // Replaces the outputs as a whole.
  std::expected<void, GraphError> set_outputs(std::vector<ValueId> values);

  // Appends one top-level operation whose single result shape is inferred.
  std::expected<ValueId, GraphError> inferred_result(OperationKind kind, std::vector<ValueId> inputs);

  // Appends a top-level repeat over `count` iterations and yields one result per
  // carried value; the body is built by `body` (region_builder.h). Ids taken
  // once the input checks pass stay taken even when the repeat then fails.
  std::expected<std::vector<ValueId>, GraphError> repeat(std::uint32_t count, std::vector<ValueId> carried,
                                                         std::vector<ValueId> invariant,
                                                         std::vector<ValueSequenceId> sequences,
                                                         const RepeatBody& body);

  // The shape of a top-level value; nullptr when it has none.
  const tensor::TensorShape* value_shape(ValueId value) const;

  // Every operation including those of repeat bodies, each repeat before its body.
  OperationWalk walk_operations() const& { return OperationWalk(operations_); }
  OperationWalk walk_operations() const&& = delete;

  const std::vector<GraphInput>& inputs() const { return inputs_; }
  const std::vector<ValueSequence>& sequences() const { return sequences_; }
  const std::vector<Operation>& operations() const { return operations_; }
  const std::vector<ValueId>& outputs() const { return outputs_; }
  const ShapeMap& shapes() const { return shapes_; }
  std::uint32_t next_operation() const { return next_operation_; }
  std::uint32_t next_value() const { return next_value_; }

  // All lists, the shape map and both counters.
  bool operator==(const ComputeGraph& other) const;

 private:
  std::vector<GraphInput> inputs_;
  std::vector<ValueSequence> sequences_;
  std::vector<Operation> operations_;
  std::vector<ValueId> outputs_;
  ShapeMap shapes_;
  std::uint32_t next_operation_ = 0;
  std::uint32_t next_value_ = 0;
};

void debug_write(std::string& out, GraphInputKind kind);
void debug_write(std::string& out, const GraphInput& input);
void debug_write(std::string& out, const ValueSequence& sequence);
// One line: "ComputeGraph { inputs: [...], sequences: [...], operations: [...],
// outputs: [...], shapes: {...}, next_operation: n, next_value: n }".
void debug_write(std::string& out, const ComputeGraph& graph);

}  // namespace zaz_ozazoda::graph

template <>
struct support::json::EnumNames<zaz_ozazoda::graph::GraphInputKind> {
  static constexpr std::array<std::string_view, 2> names{"Host", "Parameter"};
};
