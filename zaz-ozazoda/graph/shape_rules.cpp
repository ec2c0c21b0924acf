/*
 * Infers the result shape of one operation from its kind and its inputs' shapes, leaving the shape
 * map unchanged. The dispatcher tries the variant's alternatives in turn, looks inputs up by
 * position and applies the kind's rule; what remains at the end is a repeat. Rank is tested before
 * dimensions are indexed from the end, because the small dimension helpers do no bounds check.
 * When several rules are broken, the order of the tests decides which error is returned.
 */
#include "zaz-ozazoda/graph/shape_rules.h"

#include <bit>
#include <cmath>

namespace zaz_ozazoda::graph {

namespace {

using tensor::TensorShape;
using Result = std::expected<TensorShape, GraphError>;
using Dims = std::span<const std::uint32_t>;

std::unexpected<GraphError> invalid(std::string text) {
  return std::unexpected(GraphError::invalid_shape(std::move(text)));
}

// The shape of the input at `position`, or nullptr when there is none.
const TensorShape* input_shape(std::span<const ValueId> inputs, std::size_t position, const ShapeMap& shapes) {
  if (position >= inputs.size()) return nullptr;
  auto it = shapes.find(inputs[position]);
  return it == shapes.end() ? nullptr : &it->second;
}

// Needs rank two or more, or the subtraction wraps. [5, 1, 4, 8] gives [5, 1]. The result views
// the shape's own storage, so the shape must outlive it.
Dims batch_dims(const TensorShape& shape) { return Dims(shape.dims).first(shape.rank() - 2); }

// `k` counts from 1, the last dimension, and must not exceed the rank.
std::uint32_t from_end(const TensorShape& shape, std::size_t k) { return shape.dims[shape.rank() - k]; }

Result gemm_shape(const GemmOptions& options, const TensorShape& a, const TensorShape& b) {
  if (a.rank() < 2 || b.rank() < 2) return invalid("GEMM inputs must have rank at least two");
  // Transposition only swaps which of the last two axes is read. With the left side transposed,
  // [128, 64] and [128, 32] give rows 64, inner 128 on both sides and columns 32, hence [64, 32].
  const std::uint32_t rows = options.transpose_left ? from_end(a, 1) : from_end(a, 2);
  const std::uint32_t left_inner = options.transpose_left ? from_end(a, 2) : from_end(a, 1);
  const std::uint32_t right_inner = options.transpose_right ? from_end(b, 1) : from_end(b, 2);
  const std::uint32_t columns = options.transpose_right ? from_end(b, 2) : from_end(b, 1);
  if (left_inner != right_inner) return invalid("GEMM inner dimensions do not match");
  // Only the leading axes broadcast; the matrix axes are appended afterwards. [5, 1, 4, 8] and [3,
  // 8, 2] have batches [5, 1] and [3], which give [5, 3] and then [5, 3, 4, 2].
  auto batch = tensor::broadcast_shape(batch_dims(a), batch_dims(b));
  if (!batch) return std::unexpected(GraphError::from_broadcast(batch.error()));
  batch->dims.push_back(rows);
  batch->dims.push_back(columns);
  return std::move(*batch);
}

bool is_last_axis_vector(const TensorShape& vector, const TensorShape& operand) {
  const std::uint32_t last = from_end(operand, 1);
  // Both the element count and the last dimension must match. For a last axis of 768, [1, 768]
  // passes, while [768, 1] and [2, 384] have the right count but the wrong last dimension. The
  // rank test comes first because `from_end` cannot read a rank-zero shape.
  return vector.rank() != 0 && vector.elements() == last && from_end(vector, 1) == last;
}

bool is_finite_positive(std::uint32_t bits) {
  const float value = std::bit_cast<float>(bits);
  // The comparison refuses negative values and both zeros, `isfinite` refuses infinities and NaN.
  // The smallest subnormal, bits 1, passes.
  return std::isfinite(value) && value > 0.0f;
}

Result attention_shape(const AttentionOptions& options, const TensorShape& q, const TensorShape& k,
                       const TensorShape& v) {
  if (q.rank() < 2 || k.rank() < 2 || v.rank() < 2) {
    return invalid("FlashAttention inputs must have rank at least two");
  }
  // Query and key must agree on their last dimension, key and value on their sequence length.
  if (from_end(q, 1) != from_end(k, 1) || from_end(k, 2) != from_end(v, 2)) {
    return invalid("FlashAttention head or sequence dimensions do not match");
  }
  // The kind is tested first: the default scale holds bits 0, which would fail the check.
  if (options.scale.kind() == AttentionScale::Kind::ValueBits && !is_finite_positive(options.scale.bits())) {
    return invalid("attention scale must be finite and positive");
  }
  // Key and value are combined before the query joins, so with batches 4, 2 and 3 the reported
  // conflict is 2 against 3.
  auto key_value = tensor::broadcast_shape(batch_dims(k), batch_dims(v));
  if (!key_value) return std::unexpected(GraphError::from_broadcast(key_value.error()));
  auto batch = tensor::broadcast_shape(batch_dims(q), key_value->dims);
  if (!batch) return std::unexpected(GraphError::from_broadcast(batch.error()));
  // Rows come from the query and columns from the value: [8, 128, 64], [8, 256, 64] and [8, 256,
  // 32] give [8, 128, 32].
  batch->dims.push_back(from_end(q, 2));
  batch->dims.push_back(from_end(v, 1));
  return std::move(*batch);
}

}  // namespace

std::expected<TensorShape, GraphError> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                   const ShapeMap& shapes) {
  // Inputs are looked up one at a time, so a missing one is reported only when its turn comes.
  auto in = [&](std::size_t position) { return input_shape(inputs, position, shapes); };
  const auto arity = [] { return invalid("wrong input arity"); };

  if (const auto* options = std::get_if<GemmOptions>(&kind)) {
    const TensorShape* a = in(0);
    if (!a) return arity();
    const TensorShape* b = in(1);
    if (!b) return arity();
    return gemm_shape(*options, *a, *b);
  }
  if (std::holds_alternative<Gelu>(kind)) {
    const TensorShape* x = in(0);
    if (!x) return arity();
    return *x;
  }
  if (std::holds_alternative<LayerNorm>(kind)) {  // the scale is judged before the bias is looked for
    const TensorShape* x = in(0);
    if (!x) return arity();
    if (x->rank() == 0) return invalid("layernorm needs an axis");
    for (std::size_t position : {1, 2}) {
      const TensorShape* vector = in(position);
      if (!vector) return arity();
      if (!is_last_axis_vector(*vector, *x)) return invalid("layernorm scale/bias must be last-axis vectors");
    }
    return *x;
  }
  if (std::holds_alternative<Add>(kind)) {
    const TensorShape* left = in(0);
    if (!left) return arity();
    const TensorShape* right = in(1);
    if (!right) return arity();
    auto r = tensor::broadcast_shape(left->dims, right->dims);
    if (!r) return std::unexpected(GraphError::from_broadcast(r.error()));
    return std::move(*r);
  }
  if (const auto* view = std::get_if<tensor::AxisFactorView>(&kind)) {
    const TensorShape* x = in(0);
    if (!x) return arity();
    auto r = view->output_shape(*x);
    if (!r) return invalid("view axes, factor, or output dimensions are invalid");
    return std::move(*r);
  }
  if (const auto* slice = std::get_if<AxisSlice>(&kind)) {
    const TensorShape* x = in(0);
    if (!x) return arity();
    auto r = slice->output_shape(*x);
    if (!r) return invalid("slice lies outside its input");
    return std::move(*r);
  }
  if (const auto* options = std::get_if<AttentionOptions>(&kind)) {
    const TensorShape* q = in(0);
    if (!q) return arity();
    const TensorShape* k = in(1);
    if (!k) return arity();
    const TensorShape* v = in(2);
    if (!v) return arity();
    return attention_shape(*options, *q, *k, *v);
  }
  // Only `Repeat` gets this far. Its inputs are not looked at, so the message is the same with or
  // without them.
  return invalid("repeat result shapes are defined by carried values");
}

}  // namespace zaz_ozazoda::graph
