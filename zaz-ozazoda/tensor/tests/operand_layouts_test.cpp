// The matrix and attention operand layouts, resolved against their operands.
#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/tensor/layout.h"

using namespace zaz_ozazoda::tensor;

namespace {

using Dims = std::vector<std::uint32_t>;

// The streamed message is evaluated only when the expectation fails, so r.error() is not read on a
// success. A failure is recorded and the test goes on with a default ResolvedLayout.
ResolvedLayout resolve_ok(const Layout& layout, const Dims& dims) {
  auto r = layout.resolve(TensorShape{dims});
  EXPECT_TRUE(r.has_value()) << support::debug(layout) << ": " << r.error().message();
  return r.value_or(ResolvedLayout{});
}

TEST(OperandLayouts, AmpLeftSplitsRowsUnevenlyAndPadsColumns) {
  const Layout layout = Layout::amp_left(64, 16);
  EXPECT_EQ(layout.order, ElementOrder::amp(AmpOrder::Left));
  EXPECT_EQ(layout.memory_class, MemoryClass::Ipu21Standard);

  // 1024 rows over 16 tiles give 64 rows each, and 256 columns are already a multiple of 64, so
  // nothing is padded.
  const auto even = resolve_ok(layout, {1024, 256});
  ASSERT_EQ(even.axes[0].extents.size(), 16u);
  for (const auto& e : even.axes[0].extents) EXPECT_EQ(e.stored_extent(), 64u);
  EXPECT_EQ(even.maximum_tile_elements(), 64u * 256u);

  // 1000 = 16 x 62 + 8, so the first 8 tiles take 63 rows and the rest 62. The rows stay unpadded,
  // while 250 columns round up to 256 = 4 x 64. Every tile holds all the columns, so only the
  // physical end shows the padding.
  const auto uneven = resolve_ok(layout, {1000, 250});
  EXPECT_EQ(uneven.padded_shape, (TensorShape{{1000, 256}}));
  for (std::uint16_t t = 0; t < 16; ++t) {
    EXPECT_EQ(uneven.axes[0].extent_for_tile(t).logical_extent(), t < 8 ? 63u : 62u) << t;
    EXPECT_EQ(uneven.axes[1].extent_for_tile(t), (ShardExtent{1, 0, 250, 256})) << t;
  }
}

TEST(OperandLayouts, BlockMajorMatrixStoresWholeColumnBlocks) {
  const Layout layout = Layout::block_major_matrix(64, 4);
  EXPECT_EQ(layout.order, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));
  // 300 columns round up to 320, which is 5 blocks of 64. Four tiles share them as 2, 1, 1 and 1
  // blocks, so tile 0 stores 128 columns and tile 3 ends at 300 logically but at 320 physically.
  const auto r = resolve_ok(layout, {128, 300});
  EXPECT_EQ(r.padded_shape, (TensorShape{{128, 320}}));
  const auto shards = r.shard_extents().value();
  const std::vector<ShardExtent> columns = {{1, 0, 128, 128}, {1, 128, 192, 192}, {1, 192, 256, 256},
                                            {1, 256, 300, 320}};
  for (std::uint16_t t = 0; t < 4; ++t) {
    EXPECT_EQ(shards[t].extents[0], (ShardExtent{0, 0, 128, 128})) << t;
    EXPECT_EQ(shards[t].extents[1], columns[t]) << t;
  }
  // The rows must fill whole row blocks.
  EXPECT_EQ(layout.resolve(TensorShape{{100, 300}}).value().padded_shape, (TensorShape{{128, 320}}));
}

TEST(OperandLayouts, OutputGridNumbering) {
  // Eight tiles, eight row partitions, whole 64-column rows: the plain row split.
  for (bool k : {false, true}) {
    // The last argument picks the tile numbering. With a single column partition there is nothing
    // to number differently, so both values must give the same tiling.
    const Layout special = Layout::amp_output_grid(64, 8, 8, 1, k);
    EXPECT_EQ(special.tiling.axes.size(), 2u);
    EXPECT_EQ(special.tiling.axes[0].axis, TensorAxis::from_end(2));
    EXPECT_EQ(special.tiling.axes[0].tile_stride, std::nullopt);
    EXPECT_EQ(special.tiling.axes[1].block_size, 64u);
    EXPECT_EQ(special.memory_class, MemoryClass::Ipu21Interleaved);
  }
  // 4 row partitions x 2 column partitions, numbered down the rows.
  const auto down = resolve_ok(Layout::amp_output_grid(64, 8, 4, 2, true), {256, 128});
  // Down the rows, tile = row part + 4 x column part, so the column axis steps over the 4 row
  // partitions.
  EXPECT_EQ(down.axes[1].tile_stride, 4u);
  EXPECT_EQ(down.axes[0].tile_stride, 1u);
  // Numbered along the rows instead.
  const auto along = resolve_ok(Layout::amp_output_grid(64, 8, 4, 2, false), {256, 128});
  // Along the rows, tile = column part + 2 x row part, so the two axes trade places as the fastest
  // one.
  EXPECT_EQ(along.axes[1].tile_stride, 1u);
  EXPECT_EQ(along.axes[0].tile_stride, 2u);
  // Tiles 0 to 3 walk the four row parts of 256 / 4 = 64 rows and stay in the first column part.
  for (std::uint16_t t = 0; t < 4; ++t) {
    EXPECT_EQ(down.axes[0].extent_for_tile(t).start, 64u * t);
    EXPECT_EQ(down.axes[1].extent_for_tile(t).start, 0u);
  }
  // Tile 1 is already the second column part here, which starts at 128 / 2 = 64.
  EXPECT_EQ(along.axes[1].extent_for_tile(1).start, 64u);

  // The transposed grid blocks the rows and splits the columns.
  const Layout transposed = Layout::amp_transposed_left_result_grid(32, 8, 4, 2, true);
  EXPECT_EQ(transposed.order, ElementOrder::amp(AmpOrder::TransposedLeft));
  EXPECT_EQ(transposed.tiling.axes[0].axis, TensorAxis::from_end(2));
  EXPECT_EQ(transposed.tiling.axes[0].block_size, 32u);
  EXPECT_EQ(transposed.tiling.axes[1].tile_stride, std::optional<std::uint16_t>(1));
  // The result grid fixes the element order but must place shards exactly as the output grid does.
  const Layout left = Layout::amp_left_result_grid(64, 8, 8, 1, false);
  EXPECT_EQ(left.order, ElementOrder::amp(AmpOrder::Left));
  EXPECT_EQ(left.tiling, Layout::amp_output_grid(64, 8, 8, 1, false).tiling);
}

TEST(OperandLayouts, ParallelGridsReplicateOverTheOutputColumns) {
  // 2 row partitions x 2 reduction partitions, each shard on 2 tiles.
  const auto r = resolve_ok(Layout::amp_left_parallel_grid(64, 8, 2, 2, 2), {100, 128});
  // 2 x 2 x 2 = 8 tiles, numbered as copy + 2 x reduction part + 4 x row part. Tiles 0 and 1 are
  // therefore copies of one shard, tile 2 moves to column 64 and tile 4 to row 50.
  EXPECT_EQ(r.replicas, 2u);
  const auto shards = r.shard_extents().value();
  EXPECT_EQ(shards[0].extents, shards[1].extents);
  EXPECT_EQ(shards[2].extents[1].start, 64u);  // reduction partitions vary next fastest
  EXPECT_EQ(shards[4].extents[0].start, 50u);
  const Layout t = Layout::amp_transposed_left_parallel_grid(64, 8, 2, 2, 2);
  EXPECT_EQ(t.tiling.axes[0].axis, TensorAxis::from_end(2));
  EXPECT_EQ(t.tiling.axes[0].padding, Padding::Zero);
  EXPECT_EQ(t.tiling.axes[1].axis, TensorAxis::from_end(1));
}

TEST(OperandLayouts, StorageLayoutsAndTileProducts) {
  const Layout storage = Layout::block_major_matrix_storage(32, 128, 2, 3, 2, MemoryClass::Ipu21Interleaved);
  // 3 row parts x 2 column parts x 2 replicas make 12 tiles.
  EXPECT_EQ(storage.tiling.tile_count, 12u);
  EXPECT_EQ(storage.tiling.replicas, 2u);
  EXPECT_EQ(storage.memory_class, MemoryClass::Ipu21Interleaved);
  const auto r = resolve_ok(storage, {96, 256});
  EXPECT_EQ(r.axes[1].tile_stride, 1u);  // the column partitions come first
  // The replicas sit between the two axes: 2 column parts x 2 replicas give the rows a stride of
  // 4. Tiles 0 and 2 hold the same shard, as do 1 and 3.
  EXPECT_EQ(r.axes[0].tile_stride, 4u);
  const Layout transposed = Layout::transposed_block_major_matrix_storage(32, 128, 2, 3, 2, MemoryClass::Ipu21Standard);
  EXPECT_EQ(transposed.order, ElementOrder::block_major(BlockMajorOrder::transposed_matrix(32, 16)));
  EXPECT_EQ(transposed.tiling.axes[0].axis, TensorAxis::from_end(2));
  EXPECT_EQ(transposed.tiling.axes[0].block_size, 128u);

  // 256 x 256 = 65536 does not fit a 16-bit tile count. The factory cannot return an error, so it
  // records 0 tiles and resolving reports the empty group.
  const Layout overflow = Layout::block_major_matrix_storage(64, 64, 256, 256, 1, MemoryClass::Ipu21Standard);
  EXPECT_EQ(overflow.tiling.tile_count, 0u);
  EXPECT_EQ(overflow.resolve(TensorShape{{256, 256}}).error(), LayoutError(LayoutError::EmptyTileGroup{}));
  // The attention layouts saturate instead: 300 x 300 = 90000 becomes 65535, not 0.
  EXPECT_EQ(Layout::attention_output(300, 300).tiling.tile_count, 65535u);
  EXPECT_EQ(Layout::attention_key(300, 300).tiling.tile_count, 65535u);
}

TEST(OperandLayouts, AttentionTilesAreGroupPlusGroupsTimesRowPart) {
  const std::uint16_t h = 3, s = 2;
  for (const Layout& layout : {Layout::attention_key(h, s), Layout::attention_output(h, s)}) {
    const auto r = resolve_ok(layout, {3, 130, 40});
    // 40 columns round up to 48 = 3 x 16 in both layouts. The 130 rows stay as they are in
    // row-major order and otherwise round up to 192 = 3 x 64.
    EXPECT_EQ(r.padded_shape, (TensorShape{{3, layout.order == ElementOrder::row_major() ? 130u : 192u, 48}}))
        << support::debug(layout.order);
    for (std::uint16_t x = 0; x < h; ++x) {
      for (std::uint16_t y = 0; y < s; ++y) {
        // The group varies fastest, so tile 4 is group 1 of row part 1. Each tile holds one group,
        // which is why the extent's start on axis 0 equals x.
        const std::uint16_t tile = x + h * y;
        EXPECT_EQ(r.axes[0].extent_for_tile(tile).start, x);
        EXPECT_EQ(r.axes[1].extent_for_tile(tile), r.axes[1].extents[y]);
      }
    }
  }
}

}  // namespace
