/*
 * Turns a view of a stored shard into the byte ranges it occupies, in logical, storage or panel
 * order, and maps storage indexes back to matrix coordinates. digits describes an element order as
 * a list of digits with byte strides, outermost first. byte_traversal and panel_byte_traversal
 * regroup that list, cut the view's ranges along it and build trees of runs, repeats and
 * sequences, so regular patterns stay compact. The coordinate functions at the end do not use the
 * list: they spell out the matrix orders as closed formulas, so a change to such an order must be
 * made in both places.
 */
#include "zaz-ozazoda/storage/traversal.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"

namespace zaz_ozazoda::storage::traversal {

namespace {

using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;
using tensor::ShardExtent;
using Coordinates = std::pair<std::uint32_t, std::uint32_t>;

// Elements in one 32-byte group of the matrix orders.
std::uint32_t amp_group(const tensor::Precision& precision) { return 32 / precision.element_bytes(); }

// Offsets inside a validated view stay below the shard size, itself below 2^32.
std::uint32_t offset32(std::uint64_t value) {
  // Checked before the cast, which would otherwise silently drop the high bits.
  KORVEL_INVARIANT(value <= std::numeric_limits<std::uint32_t>::max(), "storage offset {} exceeds 32 bits", value);
  return static_cast<std::uint32_t>(value);
}

// Changing the root's offset moves the whole subtree, because nested offsets are relative to the
// enclosing node.
Node shifted(Node node, std::uint64_t bytes) {
  node.offset = offset32(node.offset + bytes);
  return node;
}

// Copies of `inner` for the values [first, first + count) of a digit with
// `stride`: adjacent copies of a run merge, anything else repeats the shared node.
Node wrap(Node inner, std::uint32_t first, std::uint32_t count, std::uint32_t stride) {
  // Widened to 64 bits first, so the product cannot wrap before offset32 tests it.
  const std::uint64_t shift = std::uint64_t{first} * stride;
  if (count == 1) return shifted(std::move(inner), shift);
  // Merging needs the run to fill its stride exactly. A 4-byte run with stride 4, first 2 and
  // count 16 becomes one 64-byte run at offset 8; with stride 64 it stays a repeat of 16 copies
  // starting at 128.
  if (const auto* run = std::get_if<Node::Run>(&inner.kind); run && run->length == stride) {
    return Node::run(offset32(std::uint64_t{count} * stride), offset32(inner.offset + shift));
  }
  return Node::repeated(std::move(inner), count, stride, offset32(shift));
}

// A digit of one axis with its position in the storage list.
struct AxisDigit {
  std::size_t position;
  std::uint32_t unit;
  std::uint32_t count;
  std::uint32_t stride;
};

// Each axis's digits, largest unit first: for every order they form a mixed
// radix, so a coordinate splits uniquely into digit values.
std::vector<std::vector<AxisDigit>> axis_digits(const std::vector<Digit>& ds, std::size_t rank) {
  std::vector<std::vector<AxisDigit>> lists(rank);
  for (std::size_t p = 0; p < ds.size(); ++p) lists[ds[p].axis].push_back({p, ds[p].unit, ds[p].count, ds[p].stride});
  for (auto& list : lists) {
    // Two digits can share a unit, as when a row block is exactly one 32-byte group and the second
    // digit has count 1. The stable sort keeps the digit that carries the real value in front;
    // swapped, the value would be multiplied by the wrong stride.
    std::stable_sort(list.begin(), list.end(), [](const AxisDigit& a, const AxisDigit& b) { return a.unit > b.unit; });
  }
  return lists;
}

// The node for the coordinates [b, c) of one axis around `inner`: a head of
// partial values, a middle of whole values and a tail of partial values.
Node axis_tree(std::span<const AxisDigit> digits, std::uint32_t b, std::uint32_t c, const Node& inner) {
  if (digits.empty()) return inner;
  const std::uint32_t e = digits.front().unit;
  const std::uint32_t s = digits.front().stride;
  const auto rest = digits.subspan(1);
  const std::uint32_t f = b / e;
  // Both ends lie in one value of this digit, so only lower digits vary. Reducing c - 1 and adding
  // 1 back keeps an end on a unit boundary: with unit 16, [20, 32) becomes [4, 16), where 32 % 16
  // would give an end of 0.
  if (f == (c - 1) / e) return shifted(axis_tree(rest, b % e, (c - 1) % e + 1, inner), std::uint64_t{f} * s);
  std::vector<Node> parts;
  if (b % e != 0) parts.push_back(shifted(axis_tree(rest, b % e, e, inner), std::uint64_t{f} * s));
  const std::uint32_t g = f + (b % e != 0 ? 1 : 0);
  // Head and tail can be neighbours with no middle: for [5, 20) and unit 16, g and c / e are both
  // 1.
  if (g < c / e) parts.push_back(wrap(axis_tree(rest, 0, e, inner), g, c / e - g, s));
  if (c % e != 0) parts.push_back(shifted(axis_tree(rest, 0, c % e, inner), std::uint64_t{c / e} * s));
  if (parts.size() == 1) return std::move(parts.front());
  return Node::sequence(std::move(parts));
}

// A value range (first, count) for every digit of the storage list.
using Box = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The decomposition of `axis_tree`, written into boxes: head, tail, then middle.
void axis_boxes(Box& box, std::span<const AxisDigit> digits, std::uint32_t a, std::uint32_t b,
                std::vector<Box>& out) {
  if (digits.empty()) {
    out.push_back(box);
    return;
  }
  const AxisDigit& d = digits.front();
  const std::uint32_t e = d.unit;
  const auto rest = digits.subspan(1);
  if (a / e == (b - 1) / e) {
    box[d.position] = {a / e, 1};
    axis_boxes(box, rest, a % e, (b - 1) % e + 1, out);
    return;
  }
  if (a % e != 0) {
    box[d.position] = {a / e, 1};
    axis_boxes(box, rest, a % e, e, out);
  }
  if (b % e != 0) {
    box[d.position] = {b / e, 1};
    axis_boxes(box, rest, 0, b % e, out);
  }
  const std::uint32_t g = a / e + (a % e != 0 ? 1 : 0);
  if (g < b / e) {
    box[d.position] = {g, b / e - g};
    // Whole values take the lower digits in full, so one box covers the middle without further
    // recursion.
    for (const AxisDigit& r : rest) box[r.position] = {0, r.count};
    out.push_back(box);
  }
}

std::uint32_t stored_extent(const ShardExtent& e) { return e.physical_end - e.start; }

// Rows x columns of one panel, along the last two axes.
std::pair<std::uint32_t, std::uint32_t> panel_shape(const ElementOrder& order, const tensor::Precision& precision) {
  if (precision.kind() != tensor::Precision::Kind::F8F143) return {16, 16};
  if (const auto bm = order.block_major_order()) {
    return bm->kind == BlockMajorOrder::Kind::Matrix ? std::pair{32u, 16u} : std::pair{16u, 32u};
  }
  if (const auto role = order.amp_order()) {
    switch (*role) {
      case AmpOrder::Left:
      case AmpOrder::TransposedRight: return {16, 32};
      case AmpOrder::TransposedLeft: return {32, 16};
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput: return {16, 16};
    }
  }
  return {16, 16};
}

// Storage runs through column groups of o, and inside a group row by row. With 4 rows and o = 8 a
// group has 32 elements, so index 45 is in group 1 at position 13: row 1, column 8 + 5 = 13.
// Callers rule out zero rows, which would make the division by group invalid.
std::expected<Coordinates, StorageError> amp_left(tensor::Precision precision, std::uint64_t rows,
                                                  std::uint64_t columns, std::uint64_t index) {
  const std::uint64_t o = amp_group(precision);
  if (columns % o != 0) return std::unexpected(StorageError::amp_block(AmpOrder::Left));
  const std::uint64_t group = rows * o;
  if (group > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(StorageError::overflow());
  const std::uint64_t q = index / group;
  const std::uint64_t w = index % group;
  return Coordinates(static_cast<std::uint32_t>(w / o), static_cast<std::uint32_t>(q * o + w % o));
}

std::expected<Coordinates, StorageError> amp_output(std::uint64_t rows, std::uint64_t columns, std::uint64_t index) {
  if (columns % 16 != 0) return std::unexpected(StorageError::amp_block(AmpOrder::Output));
  // Keeps 16 * rows, the size of a column group, below 2^32.
  if (rows >= (std::uint64_t{1} << 28)) return std::unexpected(StorageError::overflow());
  const std::uint64_t q = index / (16 * rows);
  const std::uint64_t w = index % (16 * rows);
  const std::uint64_t x = w % 16;
  // Inverts the column interleaving that digits describes: position x = 6 gives 2 * 1 + 8 * 1 + 0
  // = column 10 of the group.
  const std::uint64_t column = 16 * q + 2 * ((x / 4) % 4) + 8 * ((x / 2) % 2) + x % 2;
  return Coordinates(static_cast<std::uint32_t>(w / 16), static_cast<std::uint32_t>(column));
}

std::expected<Coordinates, StorageError> block_major_matrix(std::uint16_t t16, std::uint16_t u16,
                                                            tensor::Precision precision, std::uint64_t rows,
                                                            std::uint64_t columns, std::uint64_t index) {
  const std::uint64_t o = amp_group(precision);
  const std::uint64_t t = t16;
  const std::uint64_t u = u16;
  if (t == 0 || u == 0 || rows % t != 0 || columns % u != 0 || t % o != 0) {
    return std::unexpected(StorageError::block_major_block(BlockMajorOrder::matrix(t16, u16)));
  }
  // A block holds g groups of o rows by u columns, and e groups make up one row of blocks. For a
  // 32 x 32 matrix with t = u = 16 and o = 8, g is 2 and e is 4; index 300 gives q = 2 and w = 44,
  // hence row 0 + 0 + 4 = 4 and column 16 + 5 = 21.
  const std::uint64_t g = t / o;
  const std::uint64_t e = (columns / u) * g;
  const std::uint64_t q = index / (u * o);
  const std::uint64_t w = index % (u * o);
  const std::uint64_t row = t * (q / e) + o * ((q % e) % g) + w % o;
  const std::uint64_t column = u * ((q % e) / g) + w / o;
  return Coordinates(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column));
}

// The transposed orders answer with the plain order's result for the transpose.
std::expected<Coordinates, StorageError> swapped(std::expected<Coordinates, StorageError> r) {
  if (r) std::swap(r->first, r->second);
  return r;
}

// An empty matrix has no storage index; an index past the matrix has no element.
std::expected<Coordinates, StorageError> checked_index(std::expected<Coordinates, StorageError> r,
                                                       std::uint32_t rows, std::uint32_t columns,
                                                       std::uint32_t index) {
  // The product is taken in 64 bits because rows * columns may exceed 32. An error already in r is
  // passed on unchanged.
  if (r && std::uint64_t{index} >= std::uint64_t{rows} * columns) return std::unexpected(StorageError::invalid_view());
  return r;
}

}  // namespace

void debug_write(std::string& out, const Digit& digit) {
  support::DebugStruct(out, "Digit")
      .field("axis", digit.axis)
      .field("unit", digit.unit)
      .field("count", digit.count)
      .field("stride", digit.stride)
      .finish();
}

// Lists the digits from slowest to fastest varying in storage. An element's byte offset is the sum
// over the digits of (x / unit % count) * stride, where x is its coordinate on the digit's axis,
// relative to the shard's start.
std::expected<std::vector<Digit>, StorageError> digits(const StoredShard& shard) {
  const std::size_t n = shard.extents.size();
  const std::uint32_t element = shard.format.precision.element_bytes();
  const std::uint32_t o = amp_group(shard.format.precision);
  const ElementOrder& order = shard.format.layout.order;
  std::vector<Digit> ds;
  const auto add = [&](std::size_t axis, std::uint32_t unit, std::uint32_t count) {
    ds.push_back({axis, unit, count, 0});
  };
  const auto leading = [&] {
    for (std::size_t i = 0; i + 2 < n; ++i) add(i, 1, stored_extent(shard.extents[i]));
  };

  if (order.kind() == ElementOrder::Kind::RowMajor) {
    for (std::size_t i = 0; i < n; ++i) add(i, 1, stored_extent(shard.extents[i]));
  } else if (n < 2) {
    return std::unexpected(StorageError::matrix_rank());
  } else if (const auto bm = order.block_major_order()) {
    const bool plain = bm->kind == BlockMajorOrder::Kind::Matrix;
    // Transposed orders only exchange which of the last two axes plays r and which plays c, so the
    // digits below are written once for both kinds.
    const std::size_t r = plain ? n - 2 : n - 1;
    const std::size_t c = plain ? n - 1 : n - 2;
    const std::uint32_t l = stored_extent(shard.extents[r]);
    const std::uint32_t m = stored_extent(shard.extents[c]);
    const std::uint32_t t = bm->row_block;
    const std::uint32_t u = bm->column_block;
    // The zero tests come first so that the remainders after them never divide by a zero block.
    if (t == 0 || u == 0 || l % t != 0 || m % u != 0 || t % o != 0) {
      return std::unexpected(StorageError::block_major_block(*bm));
    }
    leading();
    add(r, t, l / t);
    add(c, u, m / u);
    add(r, o, t / o);
    add(c, 1, u);
    add(r, 1, o);
  } else {
    // Row-major and block-major were handled above, so the dereference relies on every remaining
    // order having an amp role.
    const AmpOrder role = *order.amp_order();
    const bool plain = role == AmpOrder::Left || role == AmpOrder::Output;
    const std::size_t r = plain ? n - 2 : n - 1;
    const std::size_t c = plain ? n - 1 : n - 2;
    const std::uint32_t l = stored_extent(shard.extents[r]);
    const std::uint32_t m = stored_extent(shard.extents[c]);
    switch (role) {
      case AmpOrder::Left:
      case AmpOrder::TransposedLeft:
        if (m % o != 0) return std::unexpected(StorageError::amp_block(role));
        // Left puts the column groups outside the leading axes, TransposedLeft inside them. This
        // placement alone decides whether one group spans all leading indexes or each matrix is
        // stored in one piece.
        if (role == AmpOrder::Left) add(c, o, m / o);
        leading();
        if (role == AmpOrder::TransposedLeft) add(c, o, m / o);
        add(r, 1, l);
        add(c, 1, o);
        break;
      case AmpOrder::TransposedRight:
        if (l % o != 0 || m % 16 != 0) return std::unexpected(StorageError::invalid_view());
        leading();
        add(c, 16, m / 16);
        add(r, o, l / o);
        add(c, 1, 16);
        add(r, 1, o);
        break;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        if (m % 16 != 0) return std::unexpected(StorageError::amp_block(role));
        if (role == AmpOrder::Output) add(c, 16, m / 16);
        leading();
        if (role == AmpOrder::TransposedOutput) add(c, 16, m / 16);
        add(r, 1, l);
        // Within a group of 16 columns: 0, 1, 8, 9, 2, 3, 10, 11, ...
        add(c, 2, 4);
        // Column 10 has value 1 in the unit-8 digit, 5 % 4 = 1 in the unit-2 digit and 0 in the
        // last, so it sits at position 4 + 2 = 6 of its group.
        add(c, 8, 2);
        add(c, 1, 2);
        break;
    }
  }

  // Strides grow from the innermost digit outwards: a row-major 3 x 5 shard of 4-byte elements
  // gets strides 20 and 4. The product after the outermost digit is checked too, so a total size
  // that does not fit 32 bits is an error.
  std::uint32_t running = element;
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
    it->stride = running;
    const auto next = support::checked_mul(running, it->count);
    if (!next) return std::unexpected(StorageError::overflow());
    running = *next;
  }
  return ds;
}

// With physical false, yields the view's elements in row-major coordinate order as a single tree;
// with physical true, it nests digits in storage order so that neighbouring bytes merge into long
// runs.
std::expected<ByteTraversal, StorageError> byte_traversal(const StoredShard& shard,
                                                          std::span<const ShardExtent> view, bool physical) {
  if (auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  const std::size_t n = view.size();
  const bool whole = std::ranges::equal(view, shard.extents, [](const ShardExtent& v, const ShardExtent& s) {
    return v.start == s.start && v.physical_end == s.physical_end;
  });
  // The whole shard in storage order is one run whatever its element order, so no digits are
  // needed. Only starts and physical ends are compared.
  if (physical && whole) {
    const auto bytes = storage_bytes(shard);
    if (!bytes) return std::unexpected(bytes.error());
    return ByteTraversal{{Node::run(*bytes)}};
  }
  // Returns no roots, and also keeps axis_tree and axis_boxes from being called with an empty
  // range, where their c - 1 or b - 1 would be wrong.
  if (std::ranges::any_of(view, [](const ShardExtent& v) { return v.start == v.physical_end; })) {
    return ByteTraversal{};
  }
  // Called just for its error; the size itself is not used.
  if (const auto bytes = storage_bytes(shard); !bytes) return std::unexpected(bytes.error());
  const auto ds = digits(shard);
  if (!ds) return std::unexpected(ds.error());
  const auto lists = axis_digits(*ds, n);
  const std::uint32_t element = shard.format.precision.element_bytes();

  if (!physical) {
    Node inner = Node::run(element);
    // Going from the last axis to the first makes the last one vary fastest. Each axis wraps the
    // tree of the axes after it.
    for (std::size_t i = n; i-- > 0;) {
      const std::uint32_t base = shard.extents[i].start;
      inner = axis_tree(lists[i], view[i].start - base, view[i].physical_end - base, inner);
    }
    return ByteTraversal{{std::move(inner)}};
  }

  // Starts from one box; every axis then replaces each box by its own pieces, so the result is the
  // product of the per-axis cuts.
  std::vector<Box> boxes{Box(ds->size(), {0, 1})};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t base = shard.extents[i].start;
    std::vector<Box> next;
    for (Box& box : boxes) axis_boxes(box, lists[i], view[i].start - base, view[i].physical_end - base, next);
    boxes = std::move(next);
  }
  ByteTraversal out;
  out.roots.reserve(boxes.size());
  for (const Box& box : boxes) {
    Node node = Node::run(element);
    // Wrapping from the last digit outwards lets runs grow while they fill their strides. Offsets
    // ascend within a root, but the roots follow box order, head and tail before middle, and so
    // need not be sorted by offset.
    for (std::size_t p = ds->size(); p-- > 0;) node = wrap(std::move(node), box[p].first, box[p].second, (*ds)[p].stride);
    out.roots.push_back(std::move(node));
  }
  return out;
}

// Lists the view panel by panel, the panels in row-major order and the bytes of each panel in
// storage order. Digits are split into a part inside a panel, shared by all panels, and a part
// that selects the panel.
std::expected<ByteTraversal, StorageError> panel_byte_traversal(const StoredShard& shard,
                                                                std::span<const ShardExtent> view) {
  if (auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  const std::size_t n = view.size();
  if (n < 2) return std::unexpected(StorageError::invalid_view());
  const auto [hr, hc] = panel_shape(shard.format.layout.order, shard.format.precision);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t start = view[i].start - shard.extents[i].start;
    const std::uint32_t end = view[i].physical_end - shard.extents[i].start;
    if (start == end) return std::unexpected(StorageError::invalid_view());
    // Leading axes must be fixed to one index, so they add just a constant offset.
    if (i + 2 < n && end - start != 1) return std::unexpected(StorageError::invalid_view());
    const std::uint32_t h = i == n - 2 ? hr : hc;
    // Alignment is measured from the shard's start, not from coordinate zero.
    if (i + 2 >= n && (start % h != 0 || end % h != 0)) return std::unexpected(StorageError::invalid_view());
  }
  if (const auto bytes = storage_bytes(shard); !bytes) return std::unexpected(bytes.error());
  const auto ds = digits(shard);
  if (!ds) return std::unexpected(ds.error());

  std::uint64_t base = 0;
  std::vector<AxisDigit> outer[2];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> inner;  // (count, stride), storage order
  std::uint64_t covered[2] = {1, 1};
  for (const Digit& d : *ds) {
    if (d.axis + 2 < n) {
      const std::uint32_t x = view[d.axis].start - shard.extents[d.axis].start;
      // Summed here and applied once to the finished tree.
      base += std::uint64_t{x / d.unit % d.count} * d.stride;
      continue;
    }
    const std::size_t a = d.axis - (n - 2);
    const std::uint32_t h = a == 0 ? hr : hc;
    if (d.unit >= h) {
      if (d.unit % h != 0) return std::unexpected(StorageError::invalid_view());
      // Units are divided by h because the outer trees count panels, not elements.
      outer[a].push_back({0, d.unit / h, d.count, d.stride});
      continue;
    }
    const std::uint32_t q = h / d.unit;
    // A digit finer than the panel may reach beyond it and is then split. With h = 16, unit 1 and
    // count 64, k is 16: 16 values stay inside the panel and 4 select panels at 16 times the
    // stride. A count that k does not divide is refused.
    const std::uint32_t k = std::min(d.count, q);
    if (k == 0 || d.count % k != 0) return std::unexpected(StorageError::invalid_view());
    if (q < d.count) outer[a].push_back({0, 1, d.count / k, offset32(std::uint64_t{k} * d.stride)});
    inner.emplace_back(k, d.stride);
    covered[a] *= k;
  }
  // A panel node that does not hold exactly one panel would list wrong bytes.
  if (covered[0] != hr || covered[1] != hc) return std::unexpected(StorageError::invalid_view());

  Node panel = Node::run(shard.format.precision.element_bytes());
  // The reverse walk nests the inner digits as they lie in storage, so a panel stored in one piece
  // collapses to a single run.
  for (auto it = inner.rbegin(); it != inner.rend(); ++it) panel = wrap(std::move(panel), 0, it->first, it->second);
  for (auto& list : outer) {
    std::stable_sort(list.begin(), list.end(), [](const AxisDigit& x, const AxisDigit& y) { return x.unit > y.unit; });
  }
  const ShardExtent& rows = view[n - 2];
  const ShardExtent& cols = view[n - 1];
  const std::uint32_t row_base = shard.extents[n - 2].start;
  const std::uint32_t col_base = shard.extents[n - 1].start;
  // Columns are built first and become the inner node of the rows, which gives row-major panel
  // order. Both ranges divide exactly, as the alignment test above ensures.
  Node node = axis_tree(outer[1], (cols.start - col_base) / hc, (cols.physical_end - col_base) / hc, panel);
  node = axis_tree(outer[0], (rows.start - row_base) / hr, (rows.physical_end - row_base) / hr, node);
  return ByteTraversal{{shifted(std::move(node), base)}};
}

// Flattens the logical traversal into a list; its length grows with the number of spans, where the
// tree would stay compact.
std::expected<std::vector<ByteSpan>, StorageError> logical_byte_spans(const StoredShard& shard,
                                                                      std::span<const ShardExtent> view) {
  const auto traversal = byte_traversal(shard, view, false);
  if (!traversal) return std::unexpected(traversal.error());
  std::vector<ByteSpan> out;
  SpanIter it = traversal->spans();
  while (const auto span = it.next()) out.push_back(*span);
  return out;
}

// Finds the row and column of the element at a storage index, for a single matrix without leading
// axes. Empty matrices are refused first because the formulas divide by sizes derived from rows
// and columns.
std::expected<Coordinates, StorageError> amp_matrix_coordinates(AmpOrder role, tensor::Precision precision,
                                                                std::uint32_t rows, std::uint32_t columns,
                                                                std::uint32_t index) {
  if (rows == 0 || columns == 0) return std::unexpected(StorageError::invalid_view());
  std::expected<Coordinates, StorageError> r;
  switch (role) {
    case AmpOrder::Left: r = amp_left(precision, rows, columns, index); break;
    case AmpOrder::TransposedLeft: r = swapped(amp_left(precision, columns, rows, index)); break;
    case AmpOrder::TransposedRight: {
      const std::uint64_t o = amp_group(precision);
      if (columns % o != 0 || rows % 16 != 0) return std::unexpected(StorageError::invalid_view());
      // Each panel is 16 rows by o columns, and panels run along the columns first. With o = 8 and
      // 32 columns there are 4 panels across; index 700 gives g = 5 and w = 60, so row 16 + 7 = 23
      // and column 8 + 4 = 12.
      const std::uint64_t g = index / (16 * o);
      const std::uint64_t w = index % (16 * o);
      const std::uint64_t panels = columns / o;
      r = Coordinates(static_cast<std::uint32_t>((g / panels) * 16 + w / o),
                      static_cast<std::uint32_t>((g % panels) * o + w % o));
      break;
    }
    case AmpOrder::Output: r = amp_output(rows, columns, index); break;
    case AmpOrder::TransposedOutput: r = swapped(amp_output(columns, rows, index)); break;
  }
  return checked_index(std::move(r), rows, columns, index);
}

std::expected<Coordinates, StorageError> block_major_matrix_coordinates(BlockMajorOrder order,
                                                                        tensor::Precision precision,
                                                                        std::uint32_t rows, std::uint32_t columns,
                                                                        std::uint32_t index) {
  if (rows == 0 || columns == 0) return std::unexpected(StorageError::invalid_view());
  // The transposed kind passes columns as rows, then swaps the resulting pair back. The bounds
  // check that follows can use either order, as it needs only the product.
  auto r = order.kind == BlockMajorOrder::Kind::Matrix
               ? block_major_matrix(order.row_block, order.column_block, precision, rows, columns, index)
               : swapped(block_major_matrix(order.row_block, order.column_block, precision, columns, rows, index));
  return checked_index(std::move(r), rows, columns, index);
}

}  // namespace zaz_ozazoda::storage::traversal
