// Resolution of layouts against shapes into per-tile shards.
#include <map>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/tensor/layout.h"

using namespace zaz_ozazoda::tensor;

namespace {

using Dims = std::vector<std::uint32_t>;
// (start, logical end, physical end)
using Bounds = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// Fixes the element order and memory class, so the tests differ only in tiling and shape.
Layout row_major(std::uint16_t tiles, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout{ElementOrder::row_major(), TensorTiling{tiles, replicas, std::move(axes)}, MemoryClass::Ipu21Standard};
}

// Fields not named here keep their defaults, and the tests then set only those they are about.
AxisTiling on(TensorAxis axis, std::uint16_t partitions) { return AxisTiling{.axis = axis, .partitions = partitions}; }
AxisTiling start(std::uint16_t index, std::uint16_t partitions) { return on(TensorAxis::from_start(index), partitions); }

// Drops the axis number from each extent so that the expected values can be written as plain
// triples.
std::vector<Bounds> bounds(const ResolvedAxis& axis) {
  std::vector<Bounds> out;
  for (const auto& e : axis.extents) out.emplace_back(e.start, e.logical_end, e.physical_end);
  return out;
}

// A failure is recorded and a default layout returned, so the test keeps running. The error is
// read only when the expectation fails.
ResolvedLayout resolve_ok(const Layout& layout, const Dims& dims) {
  auto r = layout.resolve(TensorShape{dims});
  EXPECT_TRUE(r.has_value()) << support::debug(layout) << ": " << r.error().message();
  return r.value_or(ResolvedLayout{});
}

TEST(LayoutResolve, UnevenRowsTakeTheExtraBlocksFirst) {
  // 10 rows over 4 tiles leave a remainder of 2, so the first two tiles take 3 rows and the others
  // 2.
  const auto r = resolve_ok(row_major(4, 1, {start(0, 4)}), {10, 6});
  EXPECT_EQ(r.padded_shape, (TensorShape{{10, 6}}));
  EXPECT_EQ(bounds(r.axes[0]), (std::vector<Bounds>{{0, 3, 3}, {3, 6, 6}, {6, 8, 8}, {8, 10, 10}}));
  // An axis the tiling does not name still gets an entry: one extent over its full length, held by
  // every tile.
  EXPECT_EQ(bounds(r.axes[1]), (std::vector<Bounds>{{0, 6, 6}}));
  EXPECT_EQ(r.axes[1].tile_stride, 1u);
  // 3 rows x 6 columns are 18 elements and 2 x 6 are 12.
  for (std::uint16_t t = 0; t < 4; ++t) EXPECT_EQ(r.tile_elements(t), t < 2 ? 18u : 12u) << t;
  // A tile past the end stores nothing, and asking for it is not an error.
  EXPECT_EQ(r.tile_elements(4), 0u);
  EXPECT_EQ(r.maximum_tile_elements(), 18u);
  EXPECT_FALSE(r.is_linear());
}

TEST(LayoutResolve, PaddingCases) {
  struct Case {
    const char* name;
    Dims shape;
    AxisTiling tiling;
    Dims padded;
    std::vector<Bounds> extents;
  };
  // The axis is padded as a whole: 10 rounds up to 12, which is 3 blocks of 4. The last shard
  // holds 2 rows in room for 4.
  AxisTiling blocks = start(0, 3);
  blocks.block_size = blocks.padding_multiple = 4;
  blocks.padding = Padding::Zero;
  // Each group is padded on its own: 10 / 2 = 5 per group, rounded up to 8, so the padded length
  // is 16. The second shard ends physically at 5 + 8 = 13, because a physical end is counted from
  // the logical start and is not a position in the padded shape.
  AxisTiling groups = start(0, 2);
  groups.padding_groups = 2;
  groups.padding_multiple = 4;
  groups.padding = Padding::Zero;
  // Only the storage of each shard is rounded here. 10 splits into 4, 3 and 3, each stored as 4,
  // and the padded shape stays 10.
  AxisTiling shards = start(0, 3);
  shards.shard_padding_multiple = 4;
  shards.padding = Padding::Zero;
  const std::vector<Case> cases = {
      {"padded blocks", {10, 6}, blocks, {12, 6}, {{0, 4, 4}, {4, 8, 8}, {8, 10, 12}}},
      {"padding groups", {10}, groups, {16}, {{0, 5, 8}, {5, 10, 13}}},
      {"padded shards", {10}, shards, {10}, {{0, 4, 4}, {4, 7, 8}, {7, 10, 11}}},
  };
  for (const auto& c : cases) {
    // With one replica and one split axis, the tile count must equal the partition count.
    const std::uint16_t tiles = c.tiling.partitions;
    const auto r = resolve_ok(row_major(tiles, 1, {c.tiling}), c.shape);
    EXPECT_EQ(r.padded_shape.dims, c.padded) << c.name;
    EXPECT_EQ(bounds(r.axes[0]), c.extents) << c.name;
  }
  // Every tile of the padded blocks stores 4 x 6 elements.
  const auto r = resolve_ok(row_major(3, 1, {blocks}), {10, 6});
  for (std::uint16_t t = 0; t < 3; ++t) EXPECT_EQ(r.tile_elements(t), 24u);
  // The first shard of 4 fits, and the second, of 3, is not a multiple of 4. With padding refused,
  // that is the pair the error names.
  shards.padding = Padding::Reject;
  EXPECT_EQ(row_major(3, 1, {shards}).resolve(TensorShape{{10}}).error(), LayoutError(LayoutError::IndivisibleShard{3, 4}));
}

TEST(LayoutResolve, ShardsPlacedByStrides) {
  // Replicas take consecutive tiles; the split axis steps by the replica count.
  const auto columns = resolve_ok(row_major(4, 2, {on(TensorAxis::from_end(1), 2)}), {3, 8});
  // Tile = replica + 2 x column part, so tiles 0 and 1 hold columns 0 to 4 and tiles 2 and 3 hold
  // columns 4 to 8.
  EXPECT_EQ(columns.axes[1].tile_stride, 2u);
  auto shards = columns.shard_extents().value();
  ASSERT_EQ(shards.size(), 4u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    EXPECT_EQ(shards[t].tile, t);
    EXPECT_EQ(shards[t].extents[0], (ShardExtent{0, 0, 3, 3}));
    EXPECT_EQ(shards[t].extents[1].start, t < 2 ? 0u : 4u);
    EXPECT_EQ(shards[t].extents[1].logical_end, t < 2 ? 4u : 8u);
  }

  // Explicit strides make the second axis vary fastest: tile = 2 x row part + column part. Tile 1
  // is therefore the first row part and the second column part.
  AxisTiling rows = start(0, 2), cols = start(1, 2);
  rows.tile_stride = 2;
  cols.tile_stride = 1;
  const auto grid = resolve_ok(row_major(4, 1, {rows, cols}), {4, 4});
  shards = grid.shard_extents().value();
  EXPECT_EQ(shards[1].extents, (std::vector<ShardExtent>{{0, 0, 2, 2}, {1, 2, 4, 4}}));
  // With stride 1 on both axes each tile would get equal row and column parts. Two of the four
  // shards would have no tile and the other two would have two each.
  rows.tile_stride = 1;
  EXPECT_EQ(row_major(4, 1, {rows, cols}).resolve(TensorShape{{4, 4}}).error(),
            LayoutError(LayoutError::InvalidTileMapping{}));
}

TEST(LayoutResolve, TileElementCountsAreEveryTilesElements) {
  // Walked tile by tile, the counts follow each axis's stride and wrap at its
  // partition count: replicas, grids, irregular strides, uneven and padded
  // extents, and linear tilings.
  AxisTiling rows = start(0, 2), cols = start(1, 2);
  rows.tile_stride = 2;
  cols.tile_stride = 1;
  AxisTiling inner = start(1, 2), outer = start(0, 2);
  inner.tile_stride = 1;
  outer.tile_stride = 4;
  AxisTiling padded = start(0, 3);
  padded.shard_padding_multiple = 4;
  padded.padding = Padding::Zero;
  // 28 elements make 7 blocks of 4, so the three tiles hold 12, 8 and 8 elements.
  const AxisTiling flat{.axis = TensorAxis::linear(), .block_size = 4};
  const struct {
    const char* name;
    Layout layout;
    Dims shape;
  } cases[] = {
      {"uneven rows", row_major(4, 1, {start(0, 4)}), {10, 6}},
      {"replicated columns", row_major(4, 2, {on(TensorAxis::from_end(1), 2)}), {3, 8}},
      {"grid", row_major(4, 1, {rows, cols}), {4, 4}},
      {"irregular strides", row_major(8, 2, {inner, outer}), {4, 4}},
      {"padded shards", row_major(3, 1, {padded}), {10}},
      {"linear", row_major(3, 1, {flat}), {4, 7}},
  };
  for (const auto& c : cases) {
    const auto r = resolve_ok(c.layout, c.shape);
    const std::vector<std::uint64_t> counts = r.tile_element_counts();
    // The loop below indexes the counts by tile, so a wrong length has to stop the test here.
    ASSERT_EQ(counts.size(), r.tile_count) << c.name;
    for (std::uint16_t t = 0; t < r.tile_count; ++t) EXPECT_EQ(counts[t], r.tile_elements(t)) << c.name << " " << t;
  }
}

TEST(LayoutResolve, IrregularStridesPassWhenTheyFormABijection) {
  // Replicas between the two split axes: strides 1 and 4 with 2 replicas are
  // not a regular count, but every shard still lands on exactly 2 tiles.
  AxisTiling inner = start(1, 2), outer = start(0, 2);
  inner.tile_stride = 1;
  outer.tile_stride = 4;
  const TensorTiling tiling{8, 2, {inner, outer}};
  // Failing the regular rule does not refuse the tiling: the same strides resolve below.
  EXPECT_FALSE(has_regular_tile_mapping(tiling, tiling.axis_strides().value()));
  const auto r = resolve_ok(row_major(8, 2, {inner, outer}), {4, 4});
  const auto shards = r.shard_extents().value();
  // The inner part is tile mod 2 and the outer part is tile / 4. Tile 2 thus repeats tile 0, tile
  // 4 starts the second row part and tile 5 adds the second column part.
  EXPECT_EQ(shards[2].extents, shards[0].extents);
  EXPECT_EQ(shards[4].extents[0].start, 2u);
  EXPECT_EQ(shards[5].extents[1].start, 2u);
  // Stride 2 on both would give tiles 0 to 1 and 4 to 5 the same shard, 4 times.
  outer.tile_stride = 2;
  inner.tile_stride = 2;
  EXPECT_EQ(row_major(8, 2, {inner, outer}).resolve(TensorShape{{4, 4}}).error(),
            LayoutError(LayoutError::InvalidTileMapping{}));
  // The strides of the first again, but the outer axis split 4 ways: its
  // tiles 0 to 7 reach only the first two of the 4 shards.
  inner = start(1, 1);
  // 1 x 4 partitions x 2 replicas still make 8 tiles, so the tile count is right and only the
  // mapping can fail. An outer stride of 4 with 4 parts would need 16 tiles to reach them all.
  outer = start(0, 4);
  inner.tile_stride = 1;
  outer.tile_stride = 4;
  EXPECT_EQ(row_major(8, 2, {inner, outer}).resolve(TensorShape{{4, 4}}).error(),
            LayoutError(LayoutError::InvalidTileMapping{}));
}

// Verdicts on irregular strides are remembered across resolutions: each
// tiling asked again, in any order, keeps its own.
TEST(LayoutResolve, IrregularVerdictsStayWithTheirTilings) {
  // Each argument is one of the values that decide a verdict, so the rows below can vary them
  // separately or together.
  const auto tiling = [](std::uint16_t tiles, std::uint16_t replicas, std::uint16_t inner_parts,
                         std::uint16_t inner_stride, std::uint16_t outer_parts, std::uint16_t outer_stride) {
    AxisTiling inner = start(1, inner_parts), outer = start(0, outer_parts);
    inner.tile_stride = inner_stride;
    outer.tile_stride = outer_stride;
    return row_major(tiles, replicas, {inner, outer});
  };
  // Each row shares some values with another row whose verdict may differ. A memory keyed on too
  // few of them, such as one without the strides or the partition counts, would return the wrong
  // answer for one of these.
  const std::vector<std::pair<Layout, bool>> cases{
      {tiling(8, 2, 2, 1, 2, 4), true},
      {tiling(8, 2, 2, 2, 2, 2), false},   // strides
      {tiling(8, 2, 1, 1, 4, 4), false},   // partitions
      {tiling(8, 2, 2, 4, 2, 1), true},    // the strides swapped
      {tiling(16, 4, 2, 1, 2, 8), true},   // tiles, replicas and a stride
      {tiling(16, 4, 2, 2, 2, 2), false},  // the second's strides, other tiles and replicas
  };
  // The second round asks again after all the tilings have been seen, so a verdict overwritten or
  // mixed up in the first round would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [layout, valid] : cases) {
      EXPECT_EQ(layout.resolve(TensorShape{{4, 4}}).has_value(), valid) << support::debug(layout);
    }
  }
}

TEST(LayoutResolve, AxisStridesDefaultToTheRunningProduct) {
  AxisTiling explicit_stride = start(2, 2);
  explicit_stride.tile_stride = 7;
  // The product starts at the 3 replicas: 3, then 3 x 4 = 12, then 12 x 5 = 60. The third axis
  // uses its own stride of 7, but its 2 partitions still count, so the fourth gets 60 x 2 = 120.
  // The strides do not depend on the tile count, which is 0 here.
  const TensorTiling tiling{0, 3, {start(0, 4), start(1, 5), explicit_stride, start(3, 2)}};
  EXPECT_EQ(tiling.axis_strides().value(), (std::vector<std::uint32_t>{3, 12, 7, 120}));
  // 65535 x 65535 x 2 does not fit 32 bits, and the product is reported as an overflow rather than
  // wrapped.
  EXPECT_EQ((TensorTiling{1, 65535, {start(0, 65535), start(1, 2)}}).axis_strides().error(),
            LayoutError(LayoutError::TileCountOverflow{}));
}

TEST(LayoutResolve, LinearTilingDealsBlocksAndCutsRows) {
  // A linear tiling ignores the axes and cuts the elements, taken in row-major order, into blocks
  // of 4.
  const Layout layout = row_major(3, 1, {AxisTiling{.axis = TensorAxis::linear(), .block_size = 4}});
  const auto r = resolve_ok(layout, {4, 7});
  EXPECT_TRUE(r.is_linear());
  EXPECT_EQ(r.linear_block, std::optional<std::uint32_t>(4));
  // Linear tilings are not padded and have no per-axis extents, so code that reads axes has to
  // check is_linear first.
  EXPECT_EQ(r.padded_shape, r.shape);
  EXPECT_TRUE(r.axes.empty());
  // The 7 blocks are dealt as 3, 2 and 2, with the extra block on the first tile.
  EXPECT_EQ(r.tile_elements(0), 12u);
  EXPECT_EQ(r.tile_elements(1), 8u);
  EXPECT_EQ(r.tile_elements(2), 8u);
  EXPECT_EQ(r.maximum_tile_elements(), 12u);

  const auto shards = r.shard_extents().value();
  // A tile's run of elements is cut at row ends and each piece is a shard of its own, so a tile
  // can appear more than once. Entries cannot be looked up by tile number as they can for tilings
  // by axis.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t>> runs;  // tile, row, columns
  for (const auto& s : shards) {
    ASSERT_EQ(s.extents.size(), 2u);
    EXPECT_EQ(s.extents[0].logical_end, s.extents[0].start + 1);
    EXPECT_EQ(s.extents[0].physical_end, s.extents[0].logical_end);
    EXPECT_EQ(s.extents[1].physical_end, s.extents[1].logical_end);
    runs.emplace_back(s.tile, s.extents[0].start, s.extents[1].start, s.extents[1].logical_end);
  }
  // Tile 0 holds elements 0 to 11, which is row 0 and five columns of row 1. Tile 1 continues at
  // element 12 with the last two columns of row 1, then six of row 2, and tile 2 takes the rest.
  EXPECT_EQ(runs, (decltype(runs){{0, 0, 0, 7}, {0, 1, 0, 5}, {1, 1, 5, 7}, {1, 2, 0, 6}, {2, 2, 6, 7}, {2, 3, 0, 7}}));
  // Asking the layout directly must give the same list as resolving it first.
  EXPECT_EQ(layout.shard_extents(TensorShape{{4, 7}}).value(), shards);

  // Fewer blocks than tiles and an inexact count (a scalar's one element in
  // blocks of 4 too) fail.
  for (const Dims& dims : {Dims{2, 4}, Dims{3, 5}, Dims{}, Dims{0, 12}}) {
    // 8 elements make 2 blocks for 3 tiles, 15 elements do not divide into blocks of 4, a scalar
    // has 1 element, and a zero extent leaves no blocks at all.
    EXPECT_EQ(layout.resolve(TensorShape{dims}).error(), LayoutError(LayoutError::EmptyAxisTiling{}))
        << support::debug(TensorShape{dims});
  }
  // A count that does not fit 64 bits is refused rather than dealt out wrapped.
  EXPECT_EQ(layout.resolve(TensorShape{{65536, 65536, 65536, 65537}}).error(),
            LayoutError(LayoutError::ExtentOverflow{3}));
}

TEST(LayoutResolve, ScalarIsOneElementOnOneTile) {
  // The default layout of a scalar deals its one element in a block of 1.
  const AxisTiling flat{.axis = TensorAxis::linear(), .block_size = 1, .padding_multiple = 1};
  const auto linear = resolve_ok(row_major(1, 1, {flat}), {});
  EXPECT_TRUE(linear.is_linear());
  EXPECT_EQ(linear.linear_block, std::optional<std::uint32_t>(1));
  EXPECT_EQ(linear.padded_shape, TensorShape{});
  EXPECT_EQ(linear.tile_elements(0), 1u);
  EXPECT_EQ(linear.maximum_tile_elements(), 1u);
  // With no axes the shard has no extents. It still stands for one element, so an empty extent
  // list does not mean an empty shard.
  const std::vector<TileShard> one{TileShard{0, {}}};
  EXPECT_EQ(linear.shard_extents().value(), one);
  // A tiling that names no axis holds it whole on its one tile too.
  const auto plain = resolve_ok(row_major(1, 1, {}), {});
  EXPECT_FALSE(plain.is_linear());
  EXPECT_TRUE(plain.axes.empty());
  EXPECT_EQ(plain.tile_elements(0), 1u);
  EXPECT_EQ(plain.shard_extents().value(), one);
  // One element cannot fill two tiles or a block of two.
  for (const Layout& layout : {row_major(2, 1, {flat}), row_major(1, 1, {AxisTiling{.axis = TensorAxis::linear(),
                                                                                      .block_size = 2}})}) {
    // Two tiles would need two blocks of 1, and a block of 2 cannot be filled. Both end in the
    // same error.
    EXPECT_EQ(layout.resolve(TensorShape{}).error(), LayoutError(LayoutError::EmptyAxisTiling{}))
        << support::debug(layout);
  }
}

TEST(LayoutResolve, FirstFailingCheckWins) {
  AxisTiling zero_stride = start(0, 2);
  zero_stride.tile_stride = 0;
  // The axis is also out of range for the one-axis shape used below, so this entry has two faults
  // and shows which is reported.
  AxisTiling no_blocks = on(TensorAxis::from_end(9), 2);
  no_blocks.block_size = 0;
  AxisTiling groups = start(0, 3);
  // 3 partitions cannot be shared evenly between 2 groups.
  groups.padding_groups = 2;
  AxisTiling rejected = start(0, 2);
  // The padding is left at its default, which refuses: 10 is not a multiple of 4.
  rejected.padding_multiple = 4;
  AxisTiling huge = start(0, 1);
  // 4294967295 is odd, so rounding it up to a multiple of 2 gives 2^32, one more than a 32-bit
  // extent can hold.
  huge.padding_multiple = 2;
  huge.padding = Padding::Zero;
  AxisTiling odd_blocks = start(0, 2);
  odd_blocks.block_size = 3;
  AxisTiling wide_shard = start(0, 1);
  // The same rounding, but on the stored shard instead of the axis, so it tests a separate
  // computation.
  wide_shard.shard_padding_multiple = 2;
  wide_shard.padding = Padding::Zero;

  struct Case {
    const char* name;
    Layout layout;
    Dims shape;
    LayoutError error;
  };
  // Several entries have more than one fault, and the expected error fixes the order of the
  // checks. An axis counted from the end can repeat one counted from the start: in a shape of two
  // axes, from_end(2) is axis 0. In the last two entries the 9 tiles are wrong as well, but the
  // count is compared only after the axes have passed.
  const std::vector<Case> cases = {
      {"no tiles", row_major(0, 1, {}), {4}, LayoutError::EmptyTileGroup{}},
      {"no replicas", row_major(2, 0, {start(0, 2)}), {4}, LayoutError::EmptyTileGroup{}},
      {"mismatch", row_major(6, 1, {start(0, 4)}), {8}, LayoutError::TileCountMismatch{6, 4}},
      {"duplicate", row_major(4, 1, {start(0, 2), on(TensorAxis::from_end(2), 2)}), {4, 4},
       LayoutError::DuplicateAxis{0}},
      {"FromEnd 0", row_major(2, 1, {on(TensorAxis::from_end(0), 2)}), {4}, LayoutError::AxisOutOfRange{TensorAxis::from_end(0), 1}},
      {"linear beside another axis", row_major(4, 1, {start(0, 2), on(TensorAxis::linear(), 2)}), {4},
       LayoutError::AxisOutOfRange{TensorAxis::linear(), 1}},
      {"zero stride", row_major(2, 1, {zero_stride}), {4}, LayoutError::EmptyAxisTiling{}},
      // The zero block size is found before the axis is resolved.
      {"zero block", row_major(2, 1, {no_blocks}), {4}, LayoutError::EmptyAxisTiling{}},
      {"groups", row_major(3, 1, {groups}), {10}, LayoutError::InvalidPaddingGroups{2, 3, 10}},
      {"reject", row_major(2, 1, {rejected}), {10}, LayoutError::IndivisibleAxis{0, 10, 4}},
      {"block", row_major(2, 1, {odd_blocks}), {10}, LayoutError::IndivisibleAxis{0, 10, 3}},
      {"padded past 32 bits", row_major(1, 1, {huge}), {4294967295u}, LayoutError::ExtentOverflow{0}},
      {"shard past 32 bits", row_major(1, 1, {wide_shard}), {4294967295u}, LayoutError::ExtentOverflow{0}},
      {"tile product", row_major(1, 65535, {start(0, 65535), start(1, 2)}), {65535, 2},
       LayoutError::TileCountOverflow{}},
      // The first axis's fault wins over the second's and over the tile count.
      {"first axis first", row_major(9, 1, {rejected, on(TensorAxis::from_start(5), 2)}), {10, 4},
       LayoutError::IndivisibleAxis{0, 10, 4}},
      {"axes before tiles", row_major(9, 1, {start(0, 2), on(TensorAxis::from_start(5), 2)}), {10, 4},
       LayoutError::AxisOutOfRange{TensorAxis::from_start(5), 2}},
  };
  for (const auto& c : cases) {
    auto r = c.layout.resolve(TensorShape{c.shape});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
    // The direct call must pass on the same error, not one of its own.
    EXPECT_EQ(c.layout.shard_extents(TensorShape{c.shape}).error(), c.error) << c.name;
  }
}

// Every logical element must be held by exactly `replicas` tiles, inside the
// stored extents, and the per-tile counts must match the shard extents.
void expect_each_element_held_replicas_times(const Layout& layout, const Dims& dims) {
  // Works from the shard list alone: it counts how many shards cover each element index, sums what
  // each tile stores, and compares both with what the layout reports.
  const auto r = resolve_ok(layout, dims);
  const auto shards = r.shard_extents().value();
  std::map<std::vector<std::uint32_t>, int> held;
  // Sums are kept by tile because a linear tiling can list a tile several times.
  std::map<std::uint16_t, std::uint64_t> stored;
  for (const auto& shard : shards) {
    // Starting at 1 makes a shard without extents count as one element, as a scalar needs.
    std::uint64_t count = 1;
    for (const auto& e : shard.extents) {
      ASSERT_LE(e.start, e.logical_end);
      ASSERT_LE(e.logical_end, e.physical_end);
      count *= e.stored_extent();
    }
    stored[shard.tile] += count;
    std::vector<std::uint32_t> index;
    // Visits every index in the shard, one axis per level of recursion. It is a std::function
    // because a lambda held in an auto variable could not name itself.
    std::function<void(std::size_t)> walk = [&](std::size_t axis) {
      if (axis == shard.extents.size()) {
        ++held[index];
        return;
      }
      // Runs to the logical end only, so padding is counted as stored but never as a held element.
      for (std::uint32_t i = shard.extents[axis].start; i < shard.extents[axis].logical_end; ++i) {
        index.push_back(i);
        walk(axis + 1);
        index.pop_back();
      }
    };
    walk(0);
  }
  std::uint64_t elements = TensorShape{dims}.elements();
  // The number of distinct indices equals the element count, and the loop below checks that each
  // lies inside the shape. Only together do the two show that no element is missing.
  EXPECT_EQ(held.size(), elements) << support::debug(layout);
  for (const auto& [index, count] : held) {
    for (std::size_t a = 0; a < index.size(); ++a) ASSERT_LT(index[a], dims[a]) << support::debug(layout);
    ASSERT_EQ(count, layout.tiling.replicas) << support::debug(layout) << " " << support::debug(index);
  }
  std::uint64_t most = 0;
  for (std::uint16_t t = 0; t < r.tile_count; ++t) {
    // Indexing the map gives 0 for a tile without shards, which is what the layout must report for
    // it too.
    EXPECT_EQ(r.tile_elements(t), stored[t]) << support::debug(layout) << " tile " << t;
    most = std::max(most, stored[t]);
  }
  if (!r.is_linear()) {
    EXPECT_GE(r.maximum_tile_elements(), most);
  }
}

TEST(LayoutResolve, EveryElementIsHeldByEachReplicaOnce) {
  AxisTiling padded_groups = on(TensorAxis::from_end(1), 4);
  padded_groups.padding_groups = 2;
  // Two groups of 18 / 2 = 9 columns are padded to 12 each, so blocks, groups and padding meet on
  // one axis.
  padded_groups.block_size = padded_groups.padding_multiple = 4;
  padded_groups.padding = Padding::Zero;
  AxisTiling rows = on(TensorAxis::from_end(2), 3);
  // 7 rows split into 3, 2 and 2, and the first shard is stored as 4.
  rows.shard_padding_multiple = 2;
  rows.padding = Padding::Zero;
  // 2 replicas x 4 column parts = 8, so the rows step past all of those. With 3 row parts this
  // fills the 24 tiles.
  rows.tile_stride = 8;
  expect_each_element_held_replicas_times(row_major(24, 2, {padded_groups, rows}), {2, 7, 18});
  // 30 elements are 10 blocks of 3, shared as 4, 3 and 3.
  expect_each_element_held_replicas_times(row_major(3, 1, {AxisTiling{.axis = TensorAxis::linear(), .block_size = 3}}),
                                          {2, 5, 3});
  // Both dimensions are uneven: 37 rows over 8 tiles, and 70 columns padded to 128.
  expect_each_element_held_replicas_times(Layout::amp_left(64, 8), {37, 70});
  expect_each_element_held_replicas_times(Layout::attention_key(3, 2), {3, 130, 40});
}

// Small layouts whose shard lists would fill memory: refused from their
// extent count before anything is built.
TEST(LayoutResolve, LayoutsYieldingTooManyExtentsAreRefused) {
  auto read = [](const std::string& layout, const std::string& shape) {
    auto l = support::json::from_string<Layout>(layout);
    auto s = support::json::from_string<TensorShape>(shape);
    EXPECT_TRUE(l && s);
    return std::pair(l.value(), s.value());
  };
  // Blocks of one element on a single tile, so that tile takes every row and each row becomes a
  // shard.
  const std::string linear_axis =
      R"({"axis":"Linear","partitions":1,"padding_groups":1,"block_size":1,"padding_multiple":1,)"
      R"("shard_padding_multiple":1,"padding":"Reject","tile_stride":null})";
  const auto [rows, tall] =
      read(R"({"order":"RowMajor","tiling":{"tile_count":1,"replicas":1,"axes":[)" + linear_axis +
               R"(]},"memory_class":"Ipu21Standard"})",
           "[4294967295,1]");
  // Builds a shape of 200 axes of length 1: the first is written here and the loop adds 199. The
  // bracket is closed where the text is used.
  std::string ones = "[1";
  for (int i = 1; i < 200; ++i) ones += ",1";
  const auto [replicated, rank200] =
      read(R"({"order":"RowMajor","tiling":{"tile_count":65535,"replicas":65535,"axes":[]},)"
           R"("memory_class":"Ipu21Standard"})",
           ones + "]");
  // One shard per row with 2 extents each gives 2 x 4294967295, far above the limit. The count has
  // to be computed in 64 bits to be reported correctly.
  EXPECT_EQ(rows.resolve(tall).error(),
            LayoutError(LayoutError::TooManyShardExtents{2 * 4294967295ull, kMaxShardExtents}));
  EXPECT_EQ(rows.shard_extents(tall).error(), rows.resolve(tall).error());
  // No axis is split, so each of the 65535 tiles holds the whole tensor as one shard with 200
  // extents. The tensor has a single element, so a check on its size would not catch this.
  EXPECT_EQ(replicated.resolve(rank200).error(),
            LayoutError(LayoutError::TooManyShardExtents{65535ull * 200, kMaxShardExtents}));
  EXPECT_EQ(replicated.resolve(rank200).error().message(),
            "layout yields 13107000 shard extents, more than the limit of 8388608");

  // At the bound a layout still resolves; a resolved layout built by hand
  // past it is refused by `shard_extents` itself.
  const TensorShape at_bound{{1u << 22, 1}};
  const auto resolved = rows.resolve(at_bound);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->shard_extent_count(), kMaxShardExtents);
  EXPECT_TRUE(rows.resolve(TensorShape{{(1u << 22) + 1, 1}}).error().is<LayoutError::TooManyShardExtents>());
  ResolvedLayout by_hand = *resolved;
  // Changing the shape afterwards bypasses the check made while resolving, so shard_extents has to
  // count again before it builds the list.
  by_hand.shape = tall;
  EXPECT_TRUE(by_hand.shard_extents().error().is<LayoutError::TooManyShardExtents>());

  // The count matches what is built: cut rows, several tiles, empty rows.
  const Layout three = row_major(3, 1, {AxisTiling{.axis = TensorAxis::linear(), .block_size = 4}});
  // {4, 7} is cut inside rows. {12, 1} gives each tile 4 rows of one element, 12 shards with 2
  // extents each, and {24} gives one run per tile with a single extent.
  for (const Dims& dims : {Dims{4, 7}, Dims{2, 3, 2}, Dims{24}, Dims{12, 1}}) {
    const auto r = resolve_ok(three, dims);
    std::uint64_t built = 0;
    const auto shards = r.shard_extents().value();
    for (const auto& shard : shards) built += shard.extents.size();
    EXPECT_EQ(r.shard_extent_count(), built) << support::debug(TensorShape{dims});
  }
  const auto grid = resolve_ok(row_major(6, 2, {start(0, 3)}), {9, 4, 2});
  // 6 tiles x 3 axes = 18: replicas are counted separately, and so are the axes that are not
  // split.
  EXPECT_EQ(grid.shard_extent_count(), 18u);
  EXPECT_EQ(grid.shard_extents().value().size() * 3, 18u);
}

TEST(ResolvedAxis, PanelsAndMaximumExtent) {
  // Lays the given lengths end to end without padding, so the logical and physical ends are equal.
  auto axis = [](std::vector<std::uint32_t> stored) {
    ResolvedAxis a;
    std::uint32_t start = 0;
    for (auto s : stored) {
      a.extents.push_back(ShardExtent{0, start, start + s, start + s});
      start += s;
    }
    return a;
  };
  // Every shard but the last must be a multiple of the panel size. 8 and 8 are multiples of 4, and
  // the final 5 is free.
  EXPECT_TRUE(axis({8, 8, 5}).complete_panels_except_tail(4));
  // Here 6 is not a multiple of 4 and is not the last shard, although the shard after it is
  // complete.
  EXPECT_FALSE(axis({8, 6, 8}).complete_panels_except_tail(4));
  EXPECT_TRUE(axis({3}).complete_panels_except_tail(4));
  EXPECT_TRUE(axis({}).complete_panels_except_tail(0));
  // With a panel size of 0 there is nothing to divide by, so the earlier shards pass only if they
  // are empty. The last one is still free.
  EXPECT_TRUE(axis({0, 0, 7}).complete_panels_except_tail(0));
  EXPECT_FALSE(axis({4, 7}).complete_panels_except_tail(0));
  // The maximum is taken over all shards, and an axis without shards gives 0 instead of failing.
  EXPECT_EQ(axis({8, 6, 9}).maximum_extent(), 9u);
  EXPECT_EQ(axis({}).maximum_extent(), 0u);
}

}  // namespace
