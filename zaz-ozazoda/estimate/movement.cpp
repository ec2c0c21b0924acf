/*
 * Counts the transfer fragments needed to move a tensor from one tile grid to another.
 * `grid_fragments` checks that both types describe the same tensor, turns each into per-axis
 * ranges with `tensor_grid`, regroups them by panel for the matrix orders, and keeps the larger
 * count of the two directions from `endpoint_fragments`. Products and sums saturate, and an empty
 * result means the grids cannot be compared, so the caller needs another estimate.
 */
#include "zaz-ozazoda/estimate/movement.h"

#include <algorithm>

#include "support/arith.h"
#include "support/debug.h"

namespace zaz_ozazoda::estimate::movement {

using support::div_ceil;
using support::sat_mul;
using zaz_ozazoda::tensor::AmpOrder;
using zaz_ozazoda::tensor::ElementOrder;
using zaz_ozazoda::tensor::Precision;

namespace {

// The longest range decides, since the busiest partition is what gets counted; an axis without
// partitions gives 0.
std::uint64_t axis_extent(const std::vector<AxisRange>& axis) {
  std::uint64_t extent = 0;
  for (const AxisRange& r : axis) extent = std::max<std::uint64_t>(extent, r.length());
  return extent;
}

// Covers the axes from `from` up to but not including `to`, clipped to the grid's rank. An empty
// span of axes gives 1, so it leaves a product it is multiplied into unchanged.
std::uint64_t extent_product(const Grid& grid, std::size_t from, std::size_t to) {
  std::uint64_t product = 1;
  for (std::size_t k = from; k < to && k < grid.size(); ++k) product = sat_mul(product, axis_extent(grid[k]));
  return product;
}

bool starts_ascending(const std::vector<AxisRange>& axis) {
  return std::is_sorted(axis.begin(), axis.end(),
                        [](const AxisRange& x, const AxisRange& y) { return x.start < y.start; });
}

// The matrix kernels' panel orders keep `width` columns together: the grid of
// panels is the column panels moved outermost and one panel innermost. None
// when a partition cuts through a panel.
std::optional<Grid> panel_grid(const Grid& grid, std::uint32_t width) {
  if (grid.empty()) return std::nullopt;
  const std::vector<AxisRange>& last = grid.back();
  std::vector<AxisRange> panels;
  panels.reserve(last.size());
  for (const AxisRange& r : last) {
    // With a width of 16, the column ranges [0, 32) and [32, 64) become the panels [0, 2) and [2,
    // 4), while [0, 24) ends inside a panel and refuses the whole grid.
    if (r.start % width != 0 || r.end % width != 0) return std::nullopt;
    panels.push_back({r.start / width, r.end / width});
  }
  Grid out;
  out.reserve(grid.size() + 1);
  out.push_back(std::move(panels));
  // A grid of rows by columns thus becomes panels, rows, then [0, width): one axis more, in the
  // order in which the elements are stored.
  out.insert(out.end(), grid.begin(), grid.end() - 1);
  out.push_back({AxisRange{0, width}});
  return out;
}

// Neither endpoint is known in advance to be the busier one, so both are counted: one large shard
// split over many small ones has more fragments on its own side.
std::uint64_t both_directions(const Grid& a, const Grid& b, std::uint64_t bytes_per_element) {
  return std::max(endpoint_fragments(a, b, bytes_per_element), endpoint_fragments(b, a, bytes_per_element));
}

}  // namespace

std::optional<Grid> tensor_grid(const zaz_ozazoda::tensor::TensorType& type) {
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved || resolved->is_linear()) return std::nullopt;
  Grid grid;
  grid.reserve(resolved->axes.size());
  for (const auto& axis : resolved->axes) {
    std::vector<AxisRange>& ranges = grid.emplace_back();
    ranges.reserve(axis.extents.size());
    for (const auto& e : axis.extents) ranges.push_back({e.start, e.physical_end});
  }
  return grid;
}

std::uint64_t endpoint_fragments(const Grid& a, const Grid& b, std::uint64_t bytes_per_element) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t k = common;
  // Walks from the innermost axis outwards and stops at the first difference, so the axes inside
  // `k` are alike in both grids. `k` stays at `common` when no shared axis differs.
  for (std::size_t i = common; i-- > 0;) {
    if (a[i] != b[i]) {
      k = i;
      break;
    }
  }
  // With no cut to follow, the largest shard is simply divided into full fragments: 16,592 bytes
  // make one, 16,593 make two.
  if (k == common) return div_ceil(sat_mul(bytes_per_element, extent_product(a, 0, a.size())), kFragmentBytes);

  // The bytes that go with one position along axis `k`; everything inside that axis moves as a
  // unit.
  const std::uint64_t block = sat_mul(bytes_per_element, extent_product(a, k + 1, a.size()));
  const std::vector<AxisRange>& ours = a[k];
  const std::vector<AxisRange>& theirs = b[k];
  // Partitions normally come in ascending order; then the scan of `theirs`
  // can stop at the first range past the current one.
  const bool sorted = starts_ascending(theirs);
  std::size_t cursor = 0;
  std::uint64_t busiest = 0;
  for (const AxisRange& r : ours) {
    while (cursor < theirs.size() && theirs[cursor].end <= r.start) ++cursor;
    if (cursor == theirs.size()) break;
    std::uint64_t fragments = 0;
    for (std::size_t j = cursor; j < theirs.size(); ++j) {
      if (theirs[j].start >= r.end) {
        if (sorted) break;
        continue;
      }
      const std::uint64_t overlap = intersect_ranges(r, theirs[j]).length();
      // Rounded up per overlapping pair, since pieces for different partitions do not share a
      // fragment. With a block of 1,100 bytes, [0, 32) against [0, 16) and [16, 32) gives 17,600
      // bytes twice, so 2 + 2 = 4 fragments, where 35,200 bytes in one piece would need 3.
      fragments = support::sat_add(fragments, div_ceil(sat_mul(overlap, block), kFragmentBytes));
    }
    busiest = std::max(busiest, fragments);
  }
  // The cut along axis `k` recurs for each position of the axes outside it: 4 fragments with an
  // outer extent of 8 give 32.
  return sat_mul(busiest, extent_product(a, 0, k));
}

std::optional<std::uint64_t> grid_fragments(const zaz_ozazoda::tensor::TensorType& source,
                                            const zaz_ozazoda::tensor::TensorType& target) {
  const ElementOrder order = source.format.layout.order;
  const Precision precision = source.format.precision;
  if (source.shape != target.shape || precision != target.format.precision || order != target.format.layout.order) {
    return std::nullopt;
  }
  const auto from = tensor_grid(source);
  if (!from) return std::nullopt;
  const auto to = tensor_grid(target);
  if (!to) return std::nullopt;
  const std::uint64_t bpe = precision.element_bytes();
  // Equal grids are answered before the element order is looked at, so they get a count even for
  // orders the switch below refuses.
  if (*from == *to) return endpoint_fragments(*from, *to, bpe);

  switch (order.kind()) {
    case ElementOrder::Kind::RowMajor:
      return both_directions(*from, *to, bpe);
    case ElementOrder::Kind::Amp: {
      const AmpOrder amp = *order.amp_order();
      // Counted in elements, not bytes, because the grid ranges are: a left panel is 16 elements
      // wide at two bytes each and 32 at one byte.
      std::uint32_t width = 0;
      if (amp == AmpOrder::Output) {
        width = 16;
      } else if (amp == AmpOrder::Left) {
        // The left operand's panels are 32 bytes wide.
        width = 32 / precision.element_bytes();
      } else {
        return std::nullopt;
      }
      const auto from_panels = panel_grid(*from, width);
      const auto to_panels = panel_grid(*to, width);
      if (!from_panels || !to_panels) return std::nullopt;
      return both_directions(*from_panels, *to_panels, bpe);
    }
    case ElementOrder::Kind::BlockMajor:
      return std::nullopt;
  }
  return std::nullopt;
}

void debug_write(std::string& out, const AxisRange& v) {
  support::DebugStruct(out, "AxisRange").field("start", v.start).field("end", v.end).finish();
}

}  // namespace zaz_ozazoda::estimate::movement
