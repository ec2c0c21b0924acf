#pragma once
// The mechanics every operation list shares (the graph's top level and repeat
// bodies alike) and the named operation builders on top of them.
//
// Identifiers are handed out only here: values by `allocate_values`,
// operations by `allocate_operation`, both from the graph's counters.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zaz-ozazoda/graph/error.h"
#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/graph/shape_rules.h"

namespace zaz_ozazoda::graph {

// `count` consecutive new value ids; advances the counter by `count`.
std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count);
// The next operation id; advances the counter by one.
OperationId allocate_operation(std::uint32_t& next_operation);

// Fails with `UnknownValue` for the first value, in list order, without a shape.
std::expected<void, GraphError> validate_inputs(const ShapeMap& shapes, std::span<const ValueId> values);

// Appends one operation to `operations`, whose values `shapes` describes: the
// operation id is taken before the result ids, one result per shape. Checks
// the inputs first and changes nothing when they fail.
std::expected<std::vector<ValueId>, GraphError> append_operation(std::vector<Operation>& operations, ShapeMap& shapes,
                                                                 std::uint32_t& next_operation,
                                                                 std::uint32_t& next_value, OperationKind kind,
                                                                 std::vector<ValueId> inputs,
                                                                 std::vector<tensor::TensorShape> result_shapes);

// Appends one operation whose single result shape follows from its kind and
// inputs; nothing changes when the inputs are unknown or the shapes do not
// fit. Takes one to three inputs.
std::expected<ValueId, GraphError> append_inferred(std::vector<Operation>& operations, ShapeMap& shapes,
                                                   std::uint32_t& next_operation, std::uint32_t& next_value,
                                                   OperationKind kind, std::vector<ValueId> inputs);

// The named builders with their default options, for any operation list that
// offers `inferred_result(kind, inputs)` and `value_shape(value)`.
template <class Self>
class OperationBuilders {
 public:
  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right) {
    return self().inferred_result(GemmOptions{}, {left, right});
  }
  std::expected<ValueId, GraphError> gelu(ValueId operand) { return self().inferred_result(Gelu{}, {operand}); }
  std::expected<ValueId, GraphError> layer_norm(ValueId operand, ValueId scale, ValueId bias) {
    return self().inferred_result(LayerNorm{}, {operand, scale, bias});
  }
  std::expected<ValueId, GraphError> add(ValueId left, ValueId right) {
    return self().inferred_result(Add{}, {left, right});
  }
  std::expected<ValueId, GraphError> view(ValueId operand, const tensor::AxisFactorView& view) {
    return self().inferred_result(view, {operand});
  }
  std::expected<ValueId, GraphError> slice(ValueId operand, const AxisSlice& slice) {
    return self().inferred_result(slice, {operand});
  }
  std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value) {
    return self().inferred_result(AttentionOptions{}, {query, key, value});
  }
  // [batch, rows, channels] -> [batch * heads, rows, channels / heads].
  std::expected<ValueId, GraphError> split_heads(ValueId operand, std::uint32_t heads) {
    const tensor::TensorShape* shape = self().value_shape(operand);
    if (shape && shape->rank() != 3) {
      return std::unexpected(GraphError::invalid_shape("split_heads requires [batch, rows, channels] input"));
    }
    return self().inferred_result(tensor::AxisFactorView{.split_axis = 2, .merge_axis = 0, .factor = heads}, {operand});
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace zaz_ozazoda::graph
