/*
 * Compares how two tensors are spread over tiles and derives the tiling of one tensor from that of
 * another. The comparison tries equal tilings first and then falls back to the resolved axes. The
 * broadcast function checks the shapes and expresses the operand's axes as a map, which the
 * projection applies to each tiling entry of the result.
 */
#include "zaz-ozazoda/tensor/distribution.h"
#include "support/arith.h"

#include <limits>

namespace zaz_ozazoda::tensor::resolved {

std::optional<AxisTiling> axis_tiling(const TensorType& type, std::size_t axis) {
  const std::size_t rank = type.shape.rank();
  for (const AxisTiling& at : type.format.layout.tiling.axes) {
    if (at.axis.resolve(rank) == axis) return at;
  }
  return std::nullopt;
}

bool same_distribution(const TensorType& a, const TensorType& b) {
  const TensorTiling& ta = a.format.layout.tiling;
  const TensorTiling& tb = b.format.layout.tiling;
  if (a.shape != b.shape || ta.tile_count != tb.tile_count) return false;
  const auto ra = a.format.layout.resolve(a.shape);
  const auto rb = b.format.layout.resolve(b.shape);
  // Both layouts must resolve even if their tilings are equal, and equal padded shapes are
  // required before the shortcut below may answer.
  if (!ra || !rb || ra->padded_shape != rb->padded_shape) return false;
  if (ta.replicas == tb.replicas && ta.axes == tb.axes) return true;

  // Different tilings can still agree shard by shard and tile by tile; a
  // stride only matters where an axis has more than one shard.
  if (ra->is_linear() || rb->is_linear() || ra->axes.size() != rb->axes.size()) return false;
  for (std::size_t j = 0; j < ra->axes.size(); ++j) {
    const ResolvedAxis& xa = ra->axes[j];
    const ResolvedAxis& xb = rb->axes[j];
    if (xa.extents != xb.extents) return false;
    if (xa.extents.size() > 1 && xa.tile_stride != xb.tile_stride) return false;
  }
  return true;
}

std::optional<TensorTiling> project_tiling(const TensorType& source, const AxisMap& map) {
  const TensorTiling& tiling = source.format.layout.tiling;
  const auto strides = tiling.axis_strides();
  if (!strides) return std::nullopt;
  constexpr std::size_t kMax16 = std::numeric_limits<std::uint16_t>::max();

  TensorTiling out{tiling.tile_count, tiling.replicas, {}};
  for (std::size_t a = 0; a < tiling.axes.size(); ++a) {
    const AxisTiling& at = tiling.axes[a];
    // An entry that resolves to no axis of the source shape makes the whole projection fail.
    const auto axis = at.axis.resolve(source.shape.rank());
    if (!axis) return std::nullopt;
    // A dropped axis multiplies the replica count by its partitions: 2 replicas and a dropped axis
    // of 4 partitions give 8.
    if (const auto derived = map(*axis)) {
      if (*derived > kMax16 || (*strides)[a] > kMax16) return std::nullopt;
      AxisTiling kept = at;
      kept.axis = TensorAxis::from_start(static_cast<std::uint16_t>(*derived));
      // The stride is taken from the source's full set of strides, because dropping or renumbering
      // axes could otherwise change the stride of those that remain.
      kept.tile_stride = static_cast<std::uint16_t>((*strides)[a]);
      out.axes.push_back(kept);
    } else {
      // The derived tensor lacks the axis: it is replicated across its partitions.
      if (support::mul_overflows(out.replicas, at.partitions, out.replicas)) return std::nullopt;
    }
  }
  return out;
}

std::optional<TensorTiling> broadcast_operand_tiling(const TensorShape& operand, const TensorType& result) {
  const std::size_t rank = result.shape.rank();
  if (operand.rank() > rank) return std::nullopt;
  // Shapes are aligned at their last axes, so operand axis i faces result axis lead + i.
  const std::size_t lead = rank - operand.rank();
  for (std::size_t i = 0; i < operand.rank(); ++i) {
    if (operand.dims[i] != 1 && operand.dims[i] != result.shape.dims[lead + i]) return std::nullopt;
  }
  if (operand == result.shape) return result.format.layout.tiling;
  return project_tiling(result, [&](std::size_t m) -> std::optional<std::size_t> {
    // Missing and stretched axes are both dropped, which replicates the operand along them. For
    // operand [1, 8] and result [4, 6, 8], lead is 1: result axes 0 and 1 are dropped and axis 2
    // maps to operand axis 1. An extent of 1 on both sides keeps its axis.
    if (m < lead || operand.dims[m - lead] != result.shape.dims[m]) return std::nullopt;
    return m - lead;
  });
}

}  // namespace zaz_ozazoda::tensor::resolved
