// Implements zaz-ozazoda/tensor/layout.h.
// Validation of tilings against shapes and their resolution into shards.
#include <algorithm>
#include <span>
#include <utility>

#include "support/arith.h"
#include "support/error.h"
#include "support/hash.h"
#include "support/once.h"
#include "zaz-ozazoda/tensor/layout.h"

namespace zaz_ozazoda::tensor {

namespace {

using support::checked_add;
using support::checked_mul;

// v rounded up to a multiple of `multiple` (nonzero), or nothing on overflow.
std::optional<std::uint32_t> round_up(std::uint32_t v, std::uint32_t multiple) {
  // The remainder is removed before the multiple is added, so only a result that itself does not
  // fit overflows: 10 to a multiple of 4 is 8 + 4 = 12.
  const std::uint32_t rem = v % multiple;
  if (rem == 0) return v;
  return checked_add(v - rem, multiple);
}

// The blocks tile `tile` receives when `blocks` blocks are dealt over `tiles`
// tiles, the first tiles taking the remainder; and the first of them.
struct Deal {
  // In blocks, not elements; callers multiply by the block size.
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};
// Needs a nonzero tile count. Ten blocks over four tiles give counts 3, 3, 2, 2; tile 2 starts at
// 2 * 2 + min(2, 2) = 6.
Deal deal(std::uint64_t blocks, std::uint64_t tiles, std::uint64_t index) {
  const std::uint64_t base = blocks / tiles;
  const std::uint64_t rem = blocks % tiles;
  return {index * base + std::min(rem, index), base + (index < rem ? 1 : 0)};
}

// Validation turns Overflow into TileCountOverflow and Invalid into InvalidTileMapping.
enum class Mapping : std::uint8_t { Bijective, Overflow, Invalid };

// Irregular strides: counts, for every combination of partitions, the tiles
// that hold it; a bijection gives each exactly `replicas` tiles.
Mapping count_irregular_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  // Validation has already matched the tile count to replicas times all partitions, so this
  // division is exact and yields the product of the partitions.
  const std::uint32_t combinations = tiling.tile_count / tiling.replicas;
  std::vector<std::uint16_t> counters(combinations, 0);
  for (std::uint32_t t = 0; t < tiling.tile_count; ++t) {
    std::uint64_t combined = 0;
    for (std::size_t a = 0; a < tiling.axes.size(); ++a) {
      const std::uint32_t partitions = tiling.axes[a].partitions;
      // Mixed-radix number of the tile's partition on each axis: with 2 and 3 partitions,
      // positions 1 and 2 give 1 * 3 + 2 = 5.
      combined = combined * partitions + (t / strides[a]) % partitions;
    }
    // The counters have 16 bits, so the walk stops before one could wrap around to a plausible
    // count.
    if (combined >= combinations || counters[combined] == UINT16_MAX) return Mapping::Overflow;
    ++counters[combined];
  }
  for (std::uint16_t count : counters) {
    // With 4 tiles, one replica and two axes of 2 partitions both at stride 1, combinations 0 and
    // 3 get two tiles each and the others none, so the mapping is refused.
    if (count != tiling.replicas) return Mapping::Invalid;
  }
  return Mapping::Bijective;
}

// The count walks every tile, and the planner resolves the same few
// irregular tilings over and over (every candidate's every value), so the
// verdicts are kept for the process. They depend on the tile count, the
// replicas and each axis's partitions and stride, in axis order.
struct MappingKeyHash {
  std::size_t operator()(const std::vector<std::uint32_t>& key) const noexcept {
    std::size_t seed = key.size();
    for (const std::uint32_t word : key) support::hash_combine(seed, word);
    return seed;
  }
};

// Only tilings without the regular nesting of strides get here, and they may still be valid: 2 and
// 3 partitions, both at stride 1 over 6 tiles, give each pair of remainders exactly once.
Mapping irregular_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  static support::KeyedMemo<std::vector<std::uint32_t>, Mapping, MappingKeyHash> verdicts;
  // Anything count_irregular_mapping comes to depend on must join this key, or a tiling would
  // receive the verdict of another one.
  std::vector<std::uint32_t> key{tiling.tile_count, tiling.replicas};
  key.reserve(2 + 2 * strides.size());
  for (std::size_t a = 0; a < strides.size(); ++a) {
    key.push_back(tiling.axes[a].partitions);
    key.push_back(strides[a]);
  }
  return verdicts.get_or_compute(key, [&] { return count_irregular_mapping(tiling, strides); });
}

// The validation shared by `padded_shape` and `resolve`; the strides come
// back too so that resolution does not compute them twice.
struct Validated {
  TensorShape padded;
  std::vector<std::uint32_t> strides;  // empty for a linear tiling
};

// Refuses a tiling at the first defect found, so the order of the checks decides which error a
// caller sees. The zero checks come before the divisions that rely on them, and the tile mapping
// is examined only once the tile count is known to match.
std::expected<Validated, LayoutError> validate(const TensorTiling& tiling, const TensorShape& shape) {
  if (tiling.tile_count == 0 || tiling.replicas == 0) return std::unexpected(LayoutError::EmptyTileGroup{});

  if (tiling.is_linear()) {
    const std::uint32_t block = tiling.axes.front().block_size;
    // A scalar is one element: a block of 1 on one tile holds it.
    if (block == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
    // An element count beyond 64 bits would deal out the blocks of a wrapped
    // count; no such tensor can be stored, so it is refused outright.
    std::uint64_t elements = 1;
    // A zero extent makes the whole product zero, so the multiplication is skipped; otherwise the
    // other extents could report an overflow for an empty tensor.
    const bool empty = std::ranges::find(shape.dims, 0u) != shape.dims.end();
    for (std::size_t j = 0; j < shape.rank() && !empty; ++j) {
      if (support::mul_overflows(elements, std::uint64_t{shape.dims[j]}, elements))
        return std::unexpected(LayoutError::ExtentOverflow{j});
    }
    if (empty) elements = 0;
    // The blocks must divide the elements evenly and reach every tile: 12 elements in blocks of 4
    // serve at most 3 tiles. An empty tensor is refused here too, as it has no block for even one
    // tile.
    if (elements % block != 0 || elements / block < tiling.tile_count)
      return std::unexpected(LayoutError::EmptyAxisTiling{});
    // Linear tilings never pad, so the padded shape is the shape itself.
    return Validated{shape, {}};
  }

  const std::size_t rank = shape.rank();
  TensorShape padded = shape;
  std::vector<bool> tiled(rank, false);
  // Starts at the replicas, so that after the loop it is the number of tiles the tiling really
  // needs.
  std::uint32_t product = tiling.replicas;
  for (const AxisTiling& at : tiling.axes) {
    // Each of these is a divisor or a modulus later on, here or when the shard bounds are made.
    if (at.partitions == 0 || at.padding_groups == 0 || at.block_size == 0 || at.padding_multiple == 0 ||
        at.shard_padding_multiple == 0)
      return std::unexpected(LayoutError::EmptyAxisTiling{});
    const auto next_product = checked_mul(product, at.partitions);
    if (!next_product) return std::unexpected(LayoutError::TileCountOverflow{});
    const auto resolved = at.axis.resolve(rank);
    if (!resolved) return std::unexpected(LayoutError::AxisOutOfRange{at.axis, rank});
    const std::size_t j = *resolved;
    // Two tilings of one axis would each pad it, and resolve would use only the first entry it
    // finds.
    if (tiled[j]) return std::unexpected(LayoutError::DuplicateAxis{j});
    tiled[j] = true;

    const std::uint32_t x = padded.dims[j];
    // Groups must split both the partitions and the extent evenly; the extent is tested before any
    // padding.
    if (at.partitions % at.padding_groups != 0 || x % at.padding_groups != 0)
      return std::unexpected(LayoutError::InvalidPaddingGroups{at.padding_groups, at.partitions, x});
    std::uint32_t group = x / at.padding_groups;
    if (group % at.padding_multiple != 0) {
      if (at.padding == Padding::Reject)
        return std::unexpected(LayoutError::IndivisibleAxis{j, group, at.padding_multiple});
      // Padding applies to each group, not to the whole axis: extent 10 in 2 groups with multiple
      // 4 has groups of 5, which grow to 8, for a padded extent of 16.
      const auto rounded = round_up(group, at.padding_multiple);
      if (!rounded) return std::unexpected(LayoutError::ExtentOverflow{j});
      const auto extent = checked_mul(*rounded, at.padding_groups);
      if (!extent) return std::unexpected(LayoutError::ExtentOverflow{j});
      group = *rounded;
      padded.dims[j] = *extent;
    }
    product = *next_product;
    // Tested on the padded group, so padding can make an extent fit its block size: a group of 5
    // padded to 8 passes with blocks of 4.
    if (group % at.block_size != 0) return std::unexpected(LayoutError::IndivisibleAxis{j, group, at.block_size});
  }

  // Equality is required: a smaller product would leave tiles without a defined role, a larger one
  // would need tiles that do not exist.
  if (product != tiling.tile_count) return std::unexpected(LayoutError::TileCountMismatch{tiling.tile_count, product});

  auto strides = tiling.axis_strides();
  if (!strides) return std::unexpected(std::move(strides.error()));
  // Nested strides prove the mapping without visiting the tiles; only the rest pay for the count.
  if (has_regular_tile_mapping(tiling, *strides)) return Validated{std::move(padded), std::move(*strides)};

  switch (irregular_mapping(tiling, *strides)) {
    case Mapping::Bijective: return Validated{std::move(padded), std::move(*strides)};
    case Mapping::Overflow: return std::unexpected(LayoutError::TileCountOverflow{});
    case Mapping::Invalid: return std::unexpected(LayoutError::InvalidTileMapping{});
  }
  std::unreachable();
}

// Zero also when there is no linear block, which keeps the division defined.
std::uint64_t linear_blocks(const ResolvedLayout& r) {
  return r.linear_block && *r.linear_block != 0 ? r.shape.elements() / *r.linear_block : 0;
}

// The shard extents a resolved layout yields when there are too many of them.
std::optional<LayoutError> too_many_extents(const ResolvedLayout& r) {
  const std::uint64_t count = r.shard_extent_count();
  if (count <= kMaxShardExtents) return std::nullopt;
  return LayoutError::TooManyShardExtents{count, kMaxShardExtents};
}

}  // namespace

// ---- tilings --------------------------------------------------------------

std::expected<std::vector<std::uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<std::uint32_t> strides;
  strides.reserve(axes.size());
  // Default strides nest in axis order, replicas innermost: 2 replicas with 4 and 3 partitions
  // give strides 2 and 8.
  std::uint32_t product = replicas;
  for (const AxisTiling& at : axes) {
    const auto next = checked_mul(product, at.partitions);
    if (!next) return std::unexpected(LayoutError::TileCountOverflow{});
    // An explicit stride replaces only this axis's own; the product still grows by the partitions,
    // so the defaults of later axes do not change.
    const std::uint32_t stride = at.tile_stride ? *at.tile_stride : product;
    if (stride == 0) return std::unexpected(LayoutError::EmptyAxisTiling{});
    strides.push_back(stride);
    product = *next;
  }
  return strides;
}

// True when the split axes, sorted by stride, nest without gaps: each stride equals the one before
// it times that axis's partitions. False means only that this quick test cannot decide, and
// validation then counts the tiles.
bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  KORVEL_INVARIANT(strides.size() == tiling.axes.size(), "{} strides for {} axis tilings", strides.size(),
                   tiling.axes.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> split;
  for (std::size_t a = 0; a < strides.size(); ++a) {
    // An axis with one partition puts every tile in partition 0 whatever its stride, so it has no
    // say.
    if (tiling.axes[a].partitions > 1) split.emplace_back(strides[a], tiling.axes[a].partitions);
  }
  if (split.empty()) return true;
  std::sort(split.begin(), split.end());
  std::uint32_t expected = split.front().first;
  // Replicas may lie inside the smallest stride, outside the largest, or both. With 6 replicas and
  // 4 partitions at stride 2, the pattern repeats every 8 tiles, three times over 24, giving each
  // partition 2 * 3 = 6 tiles.
  if (expected == 0 || tiling.replicas % expected != 0) return false;
  for (const auto& [stride, partitions] : split) {
    if (stride != expected) return false;
    const auto next = checked_mul(expected, partitions);
    if (!next) return false;
    expected = *next;
  }
  return true;
}

// Appends one extent for each partition, in partition order, after whatever the vector already
// holds; on failure the extents added so far remain. Offsets count from the start of the unpadded
// group, so the padding of one group does not move the next.
std::expected<void, LayoutError> AxisTiling::append_shard_bounds(std::uint32_t padded_extent,
                                                               std::uint32_t logical_extent, std::uint16_t axis,
                                                               std::vector<ShardExtent>& out) const {
  const LayoutError overflow = LayoutError::ExtentOverflow{axis};
  KORVEL_INVARIANT(padding_groups != 0 && block_size != 0 && shard_padding_multiple != 0 &&
                       partitions % padding_groups == 0,
                   "shard bounds of an unchecked axis tiling");
  // The divisions every partition shares are made once: an axis dealt over a
  // whole chip's tiles, partition by partition, made resolving a layout most
  // of the planner's time.
  const std::uint32_t per_group = partitions / padding_groups;
  // The product of groups and block size is taken in 64 bits, as it may exceed 32.
  const std::uint64_t blocks = std::uint64_t{padded_extent} / (std::uint64_t{padding_groups} * block_size);
  const std::uint64_t base = blocks / per_group;
  const std::uint64_t rem = blocks % per_group;
  // From the unpadded extent. Take logical 10, padded 16, 2 groups, 4 partitions, blocks of 4:
  // logical groups hold 5, and the partitions get [0, 4), [4, 5), [5, 9) and [9, 10), the second
  // and fourth still storing 4 elements each.
  const std::uint32_t logical_group = logical_extent / padding_groups;
  out.reserve(out.size() + partitions);
  // A partition holds one of two sizes, so its padding is the last one's.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_padding;  // size, remainder
  for (std::uint32_t group = 0; group < padding_groups; ++group) {
    for (std::uint32_t position = 0; position < per_group; ++position) {
      // The group's blocks dealt over its partitions, the first taking the remainder.
      const std::uint64_t first = position * base + std::min<std::uint64_t>(rem, position);
      const std::uint64_t count = base + (position < rem ? 1 : 0);
      const auto offset = support::checked_cast<std::uint32_t>(first * block_size);
      const auto size = support::checked_cast<std::uint32_t>(count * block_size);
      if (!offset || !size) return std::unexpected(overflow);

      // The stored size may exceed the dealt size: 4 elements with a shard multiple of 8 occupy 8.
      // Only the physical end shows this; start and logical end stay as dealt.
      std::uint32_t stored = *size;
      if (!last_padding || last_padding->first != *size) last_padding.emplace(*size, *size % shard_padding_multiple);
      if (last_padding->second != 0) {
        if (padding == Padding::Reject) {
          return std::unexpected(LayoutError::IndivisibleShard{*size, shard_padding_multiple});
        }
        const auto rounded = round_up(*size, shard_padding_multiple);
        if (!rounded) return std::unexpected(overflow);
        stored = *rounded;
      }

      const auto group_offset = checked_mul(group, logical_group);
      if (!group_offset) return std::unexpected(overflow);
      const auto start = checked_add(*group_offset, *offset);
      const auto end_in_group = checked_add(*offset, *size);
      if (!start || !end_in_group) return std::unexpected(overflow);
      // The inner min cuts the padding off the logical range. The outer max serves a partition
      // that lies wholly in padding: its end becomes its start, an empty range instead of a
      // reversed one.
      const auto logical_end = checked_add(*group_offset, std::max(*offset, std::min(*end_in_group, logical_group)));
      const auto physical_end = checked_add(*start, stored);
      if (!logical_end || !physical_end) return std::unexpected(overflow);
      out.push_back(ShardExtent{axis, *start, *logical_end, *physical_end});
    }
  }
  return {};
}

// ---- layouts ----------------------------------------------------------------

std::expected<TensorShape, LayoutError> Layout::padded_shape(const TensorShape& shape) const {
  auto v = validate(tiling, shape);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(v->padded);
}

// Validates first, then gives each axis of the shape its list of extents. The padded shape is
// moved out last because the loop still reads it.
std::expected<ResolvedLayout, LayoutError> Layout::resolve(const TensorShape& shape) const {
  auto v = validate(tiling, shape);
  if (!v) return std::unexpected(std::move(v.error()));

  ResolvedLayout out;
  out.shape = shape;
  out.tile_count = tiling.tile_count;
  out.replicas = tiling.replicas;
  if (tiling.is_linear()) {
    out.padded_shape = std::move(v->padded);
    out.linear_block = tiling.axes.front().block_size;
    // Shape, tile count and block are set before this call because the count is computed from
    // them.
    if (auto error = too_many_extents(out)) return std::unexpected(std::move(*error));
    return out;
  }

  const std::size_t rank = shape.rank();
  // Checked before the axes are built: the count needs only tiles and rank.
  if (auto error = too_many_extents(out)) return std::unexpected(std::move(*error));
  out.axes.reserve(rank);
  for (std::size_t j = 0; j < rank; ++j) {
    // Extents store their axis index in 16 bits.
    if (j > UINT16_MAX) return std::unexpected(LayoutError::ExtentOverflow{j});
    const auto axis = static_cast<std::uint16_t>(j);
    const std::uint32_t padded = v->padded.dims[j];
    const std::uint32_t logical = shape.dims[j];
    // Tilings may list axes in any order, so the entry is searched for; validation has ruled out
    // duplicates, leaving at most one match.
    std::size_t entry = 0;
    while (entry < tiling.axes.size() && tiling.axes[entry].axis.resolve(rank) != j) ++entry;
    ResolvedAxis resolved;
    if (entry == tiling.axes.size()) {
      // An untiled axis has a single extent, so every tile holds it whole.
      resolved.extents.push_back(ShardExtent{axis, 0, logical, padded});
    } else {
      const AxisTiling& at = tiling.axes[entry];
      // Strides follow the order of the tiling's entries, not that of the shape's axes.
      resolved.tile_stride = v->strides[entry];
      if (auto bounds = at.append_shard_bounds(padded, logical, axis, resolved.extents); !bounds) {
        return std::unexpected(std::move(bounds.error()));
      }
    }
    out.axes.push_back(std::move(resolved));
  }
  out.padded_shape = std::move(v->padded);
  return out;
}

std::expected<std::vector<TileShard>, LayoutError> Layout::shard_extents(const TensorShape& shape) const {
  auto resolved = resolve(shape);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return resolved->shard_extents();
}

// ---- resolved layouts ---------------------------------------------------------

const ShardExtent& ResolvedAxis::extent_for_tile(std::uint32_t tile) const {
  KORVEL_INVARIANT(!extents.empty() && tile_stride != 0, "tile {} of a resolved axis without extents or stride",
                   tile);
  // With stride 2 and 4 extents, tile 11 holds extent (11 / 2) % 4 = 1. The modulo makes the
  // pattern repeat across outer axes and replicas.
  return extents[(tile / tile_stride) % extents.size()];
}

std::uint32_t ResolvedAxis::maximum_extent() const {
  std::uint32_t most = 0;
  // Counts stored elements, padding included; without extents the result is 0.
  for (const ShardExtent& e : extents) most = std::max(most, e.stored_extent());
  return most;
}

// The last extent is exempt: for panel 4, stored sizes 8, 8, 3 pass and 8, 3, 8 fail.
bool ResolvedAxis::complete_panels_except_tail(std::uint32_t panel) const {
  if (extents.size() < 2) return true;
  for (std::size_t i = 0; i + 1 < extents.size(); ++i) {
    const std::uint32_t stored = extents[i].stored_extent();
    // Panel 0 is handled apart to avoid a modulo by zero; it accepts only empty extents before the
    // tail.
    if (panel == 0 ? stored != 0 : stored % panel != 0) return false;
  }
  return true;
}

std::uint64_t ResolvedLayout::shard_extent_count() const {
  const std::uint64_t rank = shape.rank();
  // Every tile holds one extent for each axis. Saturation keeps a huge product above the limit it
  // is compared with.
  if (!is_linear()) return support::sat_mul(std::uint64_t{tile_count}, rank);
  if (rank == 0 || tile_count == 0 || shape.dims[rank - 1] == 0) return 0;
  // One run per row that a tile's dealt elements touch.
  const std::uint64_t row_length = shape.dims[rank - 1];
  const std::uint64_t blocks = linear_blocks(*this);
  std::uint64_t runs = 0;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const Deal d = deal(blocks, tile_count, t);
    // An empty deal touches no row, and the last element computed below would fall before the
    // first.
    if (d.count == 0) continue;
    const std::uint64_t first = d.first * *linear_block;
    const std::uint64_t last = first + d.count * *linear_block - 1;
    // Rows from that of the first element to that of the last, both counted: elements 8 to 23 with
    // rows of 10 touch rows 0, 1 and 2, so 2 - 0 + 1 = 3.
    runs = support::sat_add(runs, last / row_length - first / row_length + 1);
  }
  return support::sat_mul(runs, rank);
}

std::expected<std::vector<TileShard>, LayoutError> ResolvedLayout::shard_extents() const {
  // Checked before any memory is reserved for the shards.
  if (auto error = too_many_extents(*this)) return std::unexpected(std::move(*error));
  std::vector<TileShard> out;
  if (!is_linear()) {
    out.reserve(tile_count);
    for (std::uint32_t t = 0; t < tile_count; ++t) {
      TileShard shard{static_cast<std::uint16_t>(t), {}};
      shard.extents.reserve(axes.size());
      for (const ResolvedAxis& axis : axes) shard.extents.push_back(axis.extent_for_tile(t));
      out.push_back(std::move(shard));
    }
    return out;
  }

  // Linear: the row-major flattening is dealt out in blocks, and every tile's
  // run of elements is cut at the row boundaries of the innermost axis.
  const std::size_t rank = shape.rank();
  // The highest axis index, rank - 1, must fit the 16-bit axis field, so a rank of 65536 is still
  // accepted.
  if (rank > std::size_t{UINT16_MAX} + 1) return std::unexpected(LayoutError::ExtentOverflow{rank});
  if (tile_count == 0) return out;
  const std::uint64_t block = *linear_block;
  const std::uint64_t blocks = linear_blocks(*this);
  if (rank == 0) {
    // A scalar has no axis to cut: the tile dealt its element holds it whole.
    for (std::uint32_t t = 0; t < tile_count; ++t) {
      if (deal(blocks, tile_count, t).count != 0) out.push_back(TileShard{static_cast<std::uint16_t>(t), {}});
    }
    return out;
  }
  const std::uint64_t row_length = shape.dims[rank - 1];
  // The row length divides below, and rows without elements yield no shards.
  if (row_length == 0) return out;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const Deal d = deal(blocks, tile_count, t);
    std::uint64_t position = d.first * block;
    const std::uint64_t end = position + d.count * block;
    // Each pass emits one shard, so a tile may appear several times in a row: elements 8 to 23
    // with rows of 10 become columns [8, 10), [0, 10) and [0, 4) of three rows.
    while (position < end) {
      const std::uint64_t row = position / row_length;
      const std::uint64_t column = position % row_length;
      const std::uint64_t column_end = std::min(row_length, column + (end - position));
      TileShard shard{static_cast<std::uint16_t>(t), std::vector<ShardExtent>(rank)};
      std::uint64_t rest = row;
      // Splits the row number into outer coordinates, from the axis next to the innermost
      // outwards: for shape 2x3x10, row 4 gives 4 % 3 = 1 on axis 1, then 1 on axis 0. With rank 1
      // the loop does not run.
      for (std::size_t k = rank - 1; k-- > 0;) {
        const auto d_k = static_cast<std::uint32_t>(rest % shape.dims[k]);
        rest /= shape.dims[k];
        shard.extents[k] = ShardExtent{static_cast<std::uint16_t>(k), d_k, d_k + 1, d_k + 1};
      }
      // Logical and physical end agree because linear layouts store no padding.
      shard.extents[rank - 1] = ShardExtent{static_cast<std::uint16_t>(rank - 1), static_cast<std::uint32_t>(column),
                                            static_cast<std::uint32_t>(column_end),
                                            static_cast<std::uint32_t>(column_end)};
      out.push_back(std::move(shard));
      position += column_end - column;
    }
  }
  return out;
}

std::uint64_t ResolvedLayout::tile_elements(std::uint16_t tile) const {
  // A tile outside the layout holds nothing; this also keeps the deal below from dividing by zero
  // tiles.
  if (tile >= tile_count) return 0;
  if (is_linear()) return *linear_block * deal(linear_blocks(*this), tile_count, tile).count;
  std::uint64_t count = 1;
  for (const ResolvedAxis& axis : axes) count *= axis.extent_for_tile(tile).stored_extent();  // wraps by design
  return count;
}

// Gives what tile_elements returns for each tile, but for tiled axes it steps through the extents
// with counters in place of a division and a modulo for every tile and axis.
std::vector<std::uint64_t> ResolvedLayout::tile_element_counts() const {
  std::vector<std::uint64_t> counts(tile_count, 1);
  if (is_linear()) {
    for (std::uint16_t t = 0; t < tile_count; ++t) counts[t] = tile_elements(t);
    return counts;
  }
  for (const ResolvedAxis& axis : axes) {
    if (tile_count == 0) break;
    (void)axis.extent_for_tile(0);  // the same check as `tile_elements` makes
    // Tile t holds extent (t / tile_stride) % extents.size().
    std::size_t extent = 0;
    // Tiles seen so far in the current run of equal extents.
    std::uint32_t within = 0;
    for (std::uint16_t t = 0; t < tile_count; ++t) {
      counts[t] *= axis.extents[extent].stored_extent();  // wraps by design, as `tile_elements`
      // With stride 2 and 3 extents, tiles 0 to 6 use extents 0, 0, 1, 1, 2, 2, 0.
      if (++within == axis.tile_stride) {
        within = 0;
        if (++extent == axis.extents.size()) extent = 0;
      }
    }
  }
  return counts;
}

std::uint64_t ResolvedLayout::maximum_tile_elements() const {
  if (is_linear()) {
    if (tile_count == 0) return 0;
    const std::uint64_t blocks = linear_blocks(*this);
    // Blocks divided by tiles, rounded up: the first tiles take the remainder, so tile 0 has the
    // largest share.
    return support::sat_mul(*linear_block, blocks / tile_count + (blocks % tile_count != 0 ? 1 : 0));
  }
  std::uint64_t count = 1;
  // Multiplying the largest extents of each axis is exact for a validated tiling, since every
  // combination of partitions is held by some tile. Unlike the counts for single tiles, this
  // product saturates.
  for (const ResolvedAxis& axis : axes) count = support::sat_mul(count, axis.maximum_extent());
  return count;
}

}  // namespace zaz_ozazoda::tensor
