#pragma once
// The options records of graph operations: GEMM transposition, attention, slices.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "support/json.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::graph {

// Without transposition the last two axes are [rows, inner] on the left and
// [inner, columns] on the right; leading axes are batch axes.
struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;

  bool operator==(const GemmOptions&) const = default;
};

// How attention scores are scaled: one over the square root of the query's
// last dimension, or an explicit single-precision value held as its bit pattern.
class AttentionScale {
 public:
  enum class Kind : std::uint8_t { InverseSqrtQueryWidth, ValueBits };

  constexpr AttentionScale() = default;
  static constexpr AttentionScale inverse_sqrt_query_width() { return AttentionScale(); }
  static constexpr AttentionScale value_bits(std::uint32_t bits) { return AttentionScale(Kind::ValueBits, bits); }
  static constexpr AttentionScale value(float v) { return value_bits(std::bit_cast<std::uint32_t>(v)); }

  constexpr Kind kind() const { return kind_; }
  // The bit pattern of an explicit scale; 0 for `InverseSqrtQueryWidth`.
  constexpr std::uint32_t bits() const { return bits_; }

  constexpr bool operator==(const AttentionScale&) const = default;

 private:
  constexpr AttentionScale(Kind kind, std::uint32_t bits) : kind_(kind), bits_(bits) {}

  Kind kind_ = Kind::InverseSqrtQueryWidth;
  std::uint32_t bits_ = 0;
};

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale;

  bool operator==(const AttentionOptions&) const = default;
};

// Elements [start, start + length) along `axis`.
struct AxisSlice {
  std::uint64_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0;

  // The sliced shape; absent for an empty slice or one that leaves the shape.
  std::optional<tensor::TensorShape> output_shape(const tensor::TensorShape& shape) const;

  bool operator==(const AxisSlice&) const = default;
};

void debug_write(std::string& out, const GemmOptions& options);
void debug_write(std::string& out, const AttentionScale& scale);
void debug_write(std::string& out, const AttentionOptions& options);
void debug_write(std::string& out, const AxisSlice& slice);

}  // namespace zaz_ozazoda::graph

template <>
struct support::json::Codec<zaz_ozazoda::graph::GemmOptions> {
  static Value write(const zaz_ozazoda::graph::GemmOptions& options);
  static Result<zaz_ozazoda::graph::GemmOptions> read(const Value& v);
};

// "InverseSqrtQueryWidth" or {"ValueBits":1065353216}.
template <>
struct support::json::Codec<zaz_ozazoda::graph::AttentionScale> {
  static Value write(const zaz_ozazoda::graph::AttentionScale& scale);
  static Result<zaz_ozazoda::graph::AttentionScale> read(const Value& v);
};

template <>
struct support::json::Codec<zaz_ozazoda::graph::AttentionOptions> {
  static Value write(const zaz_ozazoda::graph::AttentionOptions& options);
  static Result<zaz_ozazoda::graph::AttentionOptions> read(const Value& v);
};

template <>
struct support::json::Codec<zaz_ozazoda::graph::AxisSlice> {
  static Value write(const zaz_ozazoda::graph::AxisSlice& slice);
  static Result<zaz_ozazoda::graph::AxisSlice> read(const Value& v);
};
