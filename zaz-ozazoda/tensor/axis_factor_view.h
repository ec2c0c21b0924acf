#pragma once
// A reshape that moves a factor of one axis into another without moving any element.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::tensor {

// One half-open range [first, second) of coordinates along one axis.
using AxisRange = std::pair<std::uint32_t, std::uint32_t>;

// Not reversed: `split_axis` is read as factor x (S / factor), the factor part
// outermost, and that part becomes the innermost part of `merge_axis`.
// Reversed: the exact inverse.
struct AxisFactorView {
  std::size_t split_axis = 0;
  std::size_t merge_axis = 0;
  std::uint32_t factor = 0;
  bool reversed = false;

  // Absent for a zero factor, equal or out-of-range axes, an extent that the
  // factor does not divide, or a grown extent beyond 32 bits.
  std::optional<TensorShape> output_shape(const TensorShape& input) const;

  // The input box holding the elements of one output box (one range per
  // output axis). Absent when the box cannot be expressed as one input box:
  // the merge range must be a single coordinate, and when reversed the split
  // range must stay inside one block of the input split extent.
  std::optional<std::vector<AxisRange>> map_slice(const TensorShape& input, const TensorShape& output,
                                                  std::span<const AxisRange> ranges) const;

  bool operator==(const AxisFactorView&) const = default;
};

void debug_write(std::string& out, const AxisFactorView& view);

}  // namespace zaz_ozazoda::tensor

template <>
struct support::json::Codec<zaz_ozazoda::tensor::AxisFactorView> {
  static Value write(const zaz_ozazoda::tensor::AxisFactorView& view);
  static Result<zaz_ozazoda::tensor::AxisFactorView> read(const Value& v);
};
