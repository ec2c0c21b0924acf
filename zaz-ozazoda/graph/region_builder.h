#pragma once
// Builds the body of a repeat: the body's counterpart of the graph's builders.
// Operations in a body see only the body's arguments and what the body itself
// produced; ids still come from the graph's counters, so they stay unique
// across the whole graph.
#include <cstdint>
#include <expected>
#include <vector>

#include "zaz-ozazoda/graph/builders.h"
#include "zaz-ozazoda/graph/error.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::graph {

// The body's argument ids split by role; an iterated argument stands for the
// current iteration's entry of its sequence.
struct RepeatArguments {
  std::vector<ValueId> carried;
  std::vector<ValueId> invariant;
  std::vector<ValueId> iterated;

  bool operator==(const RepeatArguments&) const = default;
};

// Exists only while its body is built; refers to the graph's counters, which
// must outlive it.
class RegionBuilder : public OperationBuilders<RegionBuilder> {
 public:
  // Each argument is recorded with its shape, pairwise in order.
  RegionBuilder(std::vector<ValueId> arguments, const std::vector<tensor::TensorShape>& shapes,
                std::uint32_t& next_operation, std::uint32_t& next_value);

  // Appends one operation whose single result shape is inferred from the body's shapes.
  std::expected<ValueId, GraphError> inferred_result(OperationKind kind, std::vector<ValueId> inputs);
  // Appends an operation of any kind with the given result shapes, inferring
  // nothing: the way to copy operations whose shapes are known, and the only
  // way to place a repeat inside a body.
  std::expected<std::vector<ValueId>, GraphError> append_with_shapes(OperationKind kind, std::vector<ValueId> inputs,
                                                                     std::vector<tensor::TensorShape> result_shapes);

  // The shape of a value the body can read; nullptr when it has none.
  const tensor::TensorShape* value_shape(ValueId value) const;

  const std::vector<ValueId>& arguments() const { return arguments_; }
  const std::vector<Operation>& operations() const { return operations_; }
  const ShapeMap& value_shapes() const { return value_shapes_; }

  // The finished body; every yield must be a value the body can read.
  std::expected<Region, GraphError> finish(std::vector<ValueId> yields) &&;

 private:
  std::vector<ValueId> arguments_;
  std::vector<Operation> operations_;
  std::uint32_t* next_operation_;
  std::uint32_t* next_value_;
  ShapeMap value_shapes_;
};

}  // namespace zaz_ozazoda::graph
