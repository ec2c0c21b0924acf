/*
 * Sizes, broadcasts, hashes and prints tensor shapes, and converts them to and from JSON. The dims
 * vector is the only state: the hash, the debug form and the JSON array are each built from it by
 * hand, so a field added to the shape would have to be carried into them. Broadcasting takes plain
 * spans and builds a new shape, or hands back the pair of dimensions that conflicts.
 */
#include "zaz-ozazoda/tensor/shape.h"

#include <algorithm>

#include "support/debug.h"

namespace zaz_ozazoda::tensor {

std::uint64_t TensorShape::elements() const {
  std::uint64_t count = 1;
  for (std::uint32_t d : dims) count *= d;  // wraps by design
  return count;
}

std::expected<TensorShape, BroadcastError> broadcast_shape(std::span<const std::uint32_t> left,
                                                           std::span<const std::uint32_t> right) {
  const std::size_t rank = std::max(left.size(), right.size());
  // The shorter shape is read as if ones stood in front of it: {64} against {32, 64} gets a
  // left_pad of 1 and acts as {1, 64}.
  const std::size_t left_pad = rank - left.size();
  const std::size_t right_pad = rank - right.size();
  TensorShape out;
  out.dims.reserve(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const std::uint32_t l = axis < left_pad ? 1 : left[axis - left_pad];
    const std::uint32_t r = axis < right_pad ? 1 : right[axis - right_pad];
    // Zero gets no special treatment: 0 against 1 gives 0, while 0 against 5 is a conflict.
    if (l == r || r == 1) {
      out.dims.push_back(l);
    } else if (l == 1) {
      out.dims.push_back(r);
    } else {
      return std::unexpected(BroadcastError{l, r});
    }
  }
  return out;
}

void debug_write(std::string& out, const TensorShape& shape) {
  support::DebugStruct(out, "TensorShape").field("dims", shape.dims).finish();
}

void debug_write(std::string& out, const BroadcastError& error) {
  support::DebugStruct(out, "BroadcastError").field("left", error.left).field("right", error.right).finish();
}

}  // namespace zaz_ozazoda::tensor

std::size_t std::hash<zaz_ozazoda::tensor::TensorShape>::operator()(
    const zaz_ozazoda::tensor::TensorShape& shape) const noexcept {
  // FNV-1a over the rank and the dimensions.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint64_t v) {
    h ^= v;
    h *= 0x100000001b3ull;
  };
  // Equal shapes feed the same values in the same order, which keeps the hash in step with
  // equality.
  mix(shape.dims.size());
  for (std::uint32_t d : shape.dims) mix(d);
  return static_cast<std::size_t>(h);
}

namespace support::json {

Value Codec<zaz_ozazoda::tensor::TensorShape>::write(const zaz_ozazoda::tensor::TensorShape& shape) {
  return Codec<std::vector<std::uint32_t>>::write(shape.dims);
}

Result<zaz_ozazoda::tensor::TensorShape> Codec<zaz_ozazoda::tensor::TensorShape>::read(const Value& v) {
  auto dims = Codec<std::vector<std::uint32_t>>::read(v);
  if (!dims) return std::unexpected(dims.error());
  return zaz_ozazoda::tensor::TensorShape{std::move(*dims)};
}

}  // namespace support::json
