/*
 * Gives out value and operation ids from counters the caller lends, and appends operations to a
 * list together with the shapes of their results. `append_inferred` checks the inputs, infers the
 * one result shape and hands it to `append_operation`, which takes the ids, records the shapes and
 * then stores the operation. Refusals come before the first change, so a failed call leaves the
 * list, the shape map and both counters alone.
 */
#include "zaz-ozazoda/graph/builders.h"

#include <limits>

#include "support/error.h"

namespace zaz_ozazoda::graph {

std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count) {
  // Ids must stay unique; no graph comes near 2^32 values.
  KORVEL_INVARIANT(count <= std::numeric_limits<std::uint32_t>::max() - next_value, "too many graph values");
  // With the counter at 5 and a count of 3, the ids are 5, 6 and 7 and the counter ends at 8.
  std::vector<ValueId> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.emplace_back(next_value++);
  return ids;
}

OperationId allocate_operation(std::uint32_t& next_operation) {
  // The counter stops at 0xFFFFFFFF, so it cannot wrap and hand out 0 a second time; that last
  // number never becomes an id.
  KORVEL_INVARIANT(next_operation < std::numeric_limits<std::uint32_t>::max(), "too many graph operations");
  return OperationId(next_operation++);
}

std::expected<void, GraphError> validate_inputs(const ShapeMap& shapes, std::span<const ValueId> values) {
  for (ValueId value : values) {
    if (!shapes.contains(value)) return std::unexpected(GraphError{GraphError::UnknownValue{value}});
  }
  // Also reached for an empty list, which counts as valid.
  return {};
}

std::expected<std::vector<ValueId>, GraphError> append_operation(std::vector<Operation>& operations, ShapeMap& shapes,
                                                                 std::uint32_t& next_operation,
                                                                 std::uint32_t& next_value, OperationKind kind,
                                                                 std::vector<ValueId> inputs,
                                                                 std::vector<tensor::TensorShape> result_shapes) {
  if (auto valid = validate_inputs(shapes, inputs); !valid) return std::unexpected(valid.error());
  const OperationId id = allocate_operation(next_operation);
  std::vector<ValueId> results = allocate_values(next_value, result_shapes.size());
  for (std::size_t i = 0; i < results.size(); ++i) shapes.insert_or_assign(results[i], std::move(result_shapes[i]));
  // The results are copied here, not moved, because the caller gets the same list back.
  operations.push_back(Operation{id, std::move(inputs), results, std::move(kind)});
  return results;
}

std::expected<ValueId, GraphError> append_inferred(std::vector<Operation>& operations, ShapeMap& shapes,
                                                   std::uint32_t& next_operation, std::uint32_t& next_value,
                                                   OperationKind kind, std::vector<ValueId> inputs) {
  if (auto valid = validate_inputs(shapes, inputs); !valid) return std::unexpected(valid.error());
  // Runs before any id is taken, so a shape error uses none up.
  auto shape = infer_shape(kind, inputs, shapes);
  if (!shape) return std::unexpected(shape.error());
  // No kind reads more than three inputs; a longer list would make an operation
  // whose extra inputs nothing downstream expects.
  if (inputs.size() > 3) return std::unexpected(GraphError::invalid_shape("wrong input arity"));
  std::vector<tensor::TensorShape> result_shapes;
  result_shapes.push_back(std::move(*shape));
  auto results = append_operation(operations, shapes, next_operation, next_value, std::move(kind), std::move(inputs),
                                  std::move(result_shapes));
  if (!results) return std::unexpected(results.error());
  // One shape went in, so there is exactly one result.
  return results->front();
}

}  // namespace zaz_ozazoda::graph
