#pragma once
// Transfer fragments of a conversion between two tile grids of one tensor:
// how many pieces of at most one transfer's size the busiest side moves.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::estimate::movement {

// A half-open range [start, end) of positions along one axis.
struct AxisRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  std::uint32_t length() const { return end > start ? end - start : 0; }
  auto operator<=>(const AxisRange&) const = default;
};

// Per axis, in axis order, the stored ranges of its partitions in partition order.
using Grid = std::vector<std::vector<AxisRange>>;

// The largest payload of one transfer fragment: 4,148 four-byte words.
inline constexpr std::uint64_t kFragmentBytes = 16592;

// The common part of two ranges; empty (start >= end) when they do not overlap
// or only touch.
constexpr AxisRange intersect_ranges(AxisRange a, AxisRange b) {
  return {a.start > b.start ? a.start : b.start, a.end < b.end ? a.end : b.end};
}

// The grid of a tensor type: per axis the ranges [start, physical end) of
// its resolved partitions. None when the layout does not resolve or deals
// the flattened tensor out (such a layout has no per-axis grid).
std::optional<Grid> tensor_grid(const zaz_ozazoda::tensor::TensorType& type);

// The fragments that one side sends when a tensor stored on grid `a` is
// moved onto grid `b`: the innermost axis where the grids differ decides how
// the bytes are cut, the busiest partition of `a` along it is counted, times
// the blocks of the axes outside it.
std::uint64_t endpoint_fragments(const Grid& a, const Grid& b, std::uint64_t bytes_per_element);

// The fragment count of converting `source` into `target`, when the two are
// the same tensor (shape, precision, element order) on two grids that can be
// compared axis by axis; none otherwise.
std::optional<std::uint64_t> grid_fragments(const zaz_ozazoda::tensor::TensorType& source,
                                            const zaz_ozazoda::tensor::TensorType& target);

void debug_write(std::string& out, const AxisRange& v);

}  // namespace zaz_ozazoda::estimate::movement
