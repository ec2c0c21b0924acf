/*
 * Computes the shape that results from moving a factor between two axes, and translates a box of
 * the output back into the box of the input that holds the same elements. The slice mapping first
 * recomputes the output shape, so its later divisions and axis lookups rest on the checks made
 * there. The two directions undo each other, and a case that cannot be expressed yields an empty
 * optional. The JSON codec at the end stores the parameters of the view.
 */
#include "zaz-ozazoda/tensor/axis_factor_view.h"

#include <limits>

#include "support/arith.h"
#include "support/debug.h"

namespace zaz_ozazoda::tensor {

std::optional<TensorShape> AxisFactorView::output_shape(const TensorShape& input) const {
  if (factor == 0 || split_axis == merge_axis || split_axis >= input.rank() || merge_axis >= input.rank()) {
    return std::nullopt;
  }
  // Reversing only swaps which axis is divided and which is multiplied. With factor 3, split
  // extent 12 and merge extent 5 become 4 and 15, and the reversed view turns 4 and 15 back into
  // 12 and 5.
  const std::size_t shrinking = reversed ? merge_axis : split_axis;
  const std::size_t growing = reversed ? split_axis : merge_axis;
  TensorShape out = input;
  if (out.dims[shrinking] % factor != 0) return std::nullopt;
  out.dims[shrinking] /= factor;
  auto grown = support::checked_mul(out.dims[growing], factor);
  if (!grown) return std::nullopt;
  out.dims[growing] = *grown;
  return out;
}

std::optional<std::vector<AxisRange>> AxisFactorView::map_slice(const TensorShape& input, const TensorShape& output,
                                                                std::span<const AxisRange> ranges) const {
  auto expected_output = output_shape(input);
  if (!expected_output || *expected_output != output) return std::nullopt;
  if (ranges.size() != output.rank()) return std::nullopt;
  for (std::size_t axis = 0; axis < ranges.size(); ++axis) {
    const auto [start, end] = ranges[axis];
    // Empty ranges are refused here, which is what lets the reversed branch below use `split_end -
    // 1` without wrapping.
    if (start >= end || end > output.dims[axis]) return std::nullopt;
  }

  std::vector<AxisRange> mapped(ranges.begin(), ranges.end());
  const auto [merge_start, merge_end] = ranges[merge_axis];
  // Neighbouring merge coordinates fall into different blocks of the split axis, so a wider merge
  // range is refused.
  if (merge_end - merge_start != 1) return std::nullopt;
  const auto [split_start, split_end] = ranges[split_axis];

  if (!reversed) {
    const std::uint32_t m = merge_start;
    // The remainder picks the block of the input split axis, the quotient the input merge
    // coordinate. With factor 3 and output split extent 4, merge 7 and split [1, 3) give block 1
    // and offset 4, hence input merge 2 and split [5, 7).
    const std::uint32_t block = m % factor;
    auto offset = support::checked_mul(block, output.dims[split_axis]);
    if (!offset) return std::nullopt;
    auto first = support::checked_add(*offset, split_start);
    auto last = support::checked_add(*offset, split_end);
    if (!first || !last) return std::nullopt;
    mapped[merge_axis] = {m / factor, m / factor + 1};
    mapped[split_axis] = {*first, *last};
    return mapped;
  }

  const std::uint32_t h = merge_start;
  const std::uint32_t s = input.dims[split_axis];
  if (s == 0) return std::nullopt;
  const std::uint32_t block = split_start / s;
  // A range that crosses a block border would need two input merge coordinates.
  if (block != (split_end - 1) / s) return std::nullopt;
  auto base = support::checked_mul(h, factor);
  if (!base) return std::nullopt;
  auto r = support::checked_add(*base, block);
  // The largest coordinate is refused because the half-open end `*r + 1` would wrap to 0.
  if (!r || *r == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The end is reduced through its last element, so a range ending on a block border keeps its
  // full width: with s = 4, [4, 8) maps to [0, 4), where 8 % 4 would give an end of 0.
  mapped[split_axis] = {split_start % s, (split_end - 1) % s + 1};
  mapped[merge_axis] = {*r, *r + 1};
  return mapped;
}

void debug_write(std::string& out, const AxisFactorView& view) {
  support::DebugStruct(out, "AxisFactorView")
      .field("split_axis", view.split_axis)
      .field("merge_axis", view.merge_axis)
      .field("factor", view.factor)
      .field("reversed", view.reversed)
      .finish();
}

}  // namespace zaz_ozazoda::tensor

namespace support::json {

using zaz_ozazoda::tensor::AxisFactorView;

Value Codec<AxisFactorView>::write(const AxisFactorView& view) {
  return write_record(view, field("split_axis", &AxisFactorView::split_axis),
                      field("merge_axis", &AxisFactorView::merge_axis), field("factor", &AxisFactorView::factor),
                      field("reversed", &AxisFactorView::reversed));
}

Result<AxisFactorView> Codec<AxisFactorView>::read(const Value& v) {
  return read_record<AxisFactorView>(v, "struct AxisFactorView", field("split_axis", &AxisFactorView::split_axis),
                                     field("merge_axis", &AxisFactorView::merge_axis),
                                     field("factor", &AxisFactorView::factor),
                                     field("reversed", &AxisFactorView::reversed));
}

}  // namespace support::json
