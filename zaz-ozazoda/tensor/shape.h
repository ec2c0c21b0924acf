#pragma once
// Tensor shapes and the broadcasting rule between two shapes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/json.h"

namespace zaz_ozazoda::tensor {

// The dimensions of a tensor, outermost first. Rank 0 is a single element.
struct TensorShape {
  std::vector<std::uint32_t> dims;

  std::size_t rank() const { return dims.size(); }
  // The product of all dimensions, modulo 2^64: callers that need a checked
  // size compute it themselves from the dimensions.
  std::uint64_t elements() const;

  bool operator==(const TensorShape&) const = default;
};

// The pair of aligned dimensions, first shape's then second's, that cannot be broadcast.
struct BroadcastError {
  std::uint32_t left = 0;
  std::uint32_t right = 0;

  bool operator==(const BroadcastError&) const = default;
};

// Aligns both shapes at their innermost axis; a dimension of 1 stretches to the
// other. The outermost conflicting pair is reported.
std::expected<TensorShape, BroadcastError> broadcast_shape(std::span<const std::uint32_t> left,
                                                           std::span<const std::uint32_t> right);

// `TensorShape { dims: [2, 3] }`
void debug_write(std::string& out, const TensorShape& shape);
void debug_write(std::string& out, const BroadcastError& error);

}  // namespace zaz_ozazoda::tensor

template <>
struct std::hash<zaz_ozazoda::tensor::TensorShape> {
  std::size_t operator()(const zaz_ozazoda::tensor::TensorShape& shape) const noexcept;
};

// A shape is written as the plain array of its dimensions.
template <>
struct support::json::Codec<zaz_ozazoda::tensor::TensorShape> {
  static Value write(const zaz_ozazoda::tensor::TensorShape& shape);
  static Result<zaz_ozazoda::tensor::TensorShape> read(const Value& v);
};
