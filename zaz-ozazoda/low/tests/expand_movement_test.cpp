// Micro-panel mappings, window view mappings and the mapped-view preparation.
#include <gtest/gtest.h>

#include <vector>

#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace zaz_ozazoda::low::expand {
namespace {

using mid::MidValueId;
using mid::PackingPolicy;
using mid::testing::ProgramFixture;
using tensor::ElementOrder;
using tensor::Precision;
using tensor::ShardExtent;
using zaz_ozazoda::storage::movement::CopyOrder;
using Extents = std::vector<ShardExtent>;
using Pairs = std::vector<std::pair<ShardView, ShardView>>;

// Panels of 16 by 16, so boundaries fall at multiples of 16 and the shards of 16, 32, 48 or 64
// rows below end on one.
const ElementOrder kMatrix = ElementOrder::block_major({tensor::BlockMajorOrder::Kind::Matrix, 16, 16});

// A builder of an empty program on `tiles` tiles, to add shards to by hand.
struct Fixture {
  TileGraphBuilder builder;

  // The default of four tiles covers the highest tile number used in these tests, 3. The result of
  // make is used unchecked.
  explicit Fixture(std::uint16_t tiles = 4) : builder(*TileGraphBuilder::make(ProgramFixture(tiles).program)) {}

  // Pushes a staging shard and returns the id the builder gave it. Defaults are F16 in row-major
  // order, so one element takes 2 bytes.
  BlockValueId add(std::uint16_t tile, Extents extents, Precision precision = Precision::f16(),
                   ElementOrder order = ElementOrder::row_major(), std::vector<std::uint32_t> dims = {}) {
    BlockValue v;
    v.tile = tile;
    v.tensor_type.format.precision = precision;
    v.tensor_type.format.layout.order = order;
    if (dims.empty()) {
      // Without explicit dims the tensor goes 64 elements past the shard on each axis. The shard
      // then never reaches the tensor's end, where padding is treated differently.
      for (const auto& e : extents) dims.push_back(e.logical_end + 64);
    }
    v.tensor_type.shape.dims = std::move(dims);
    v.extents = std::move(extents);
    v.definition = ShardDefinition::staging();
    return *builder.push_shard(std::move(v));
  }
  ShardView view(BlockValueId id, Extents extents) const { return {id, std::move(extents)}; }
  // Read from the builder at the time of the call, so a view taken earlier does not follow later
  // changes to the shard.
  ShardView whole(BlockValueId id) const { return builder.full_view(id); }
};

// ---- micro panels --------------------------------------------------------------

TEST(MicroPanels, AlignedPanelViewsMoveInPanelOrder) {
  Fixture f;
  // Two panels along each axis, the same box for both shards, so no boundary of one side cuts a
  // panel of the other.
  const Extents box{{0, 0, 32, 32}, {1, 0, 32, 32}};
  const BlockValueId a = f.add(0, box, Precision::f16(), kMatrix);
  const BlockValueId b = f.add(1, box, Precision::f16(), kMatrix);
  const Pairs pairs{{f.whole(a), f.whole(b)}};
  const auto result = f.builder.micro_panel_mappings(pairs);
  ASSERT_TRUE(result);
  // Two layers are checked: the outer result says that no error occurred, the inner one that the
  // copy can be done in micro panels at all.
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->second, CopyOrder::Panels);
  // The pairs come back unchanged, since nothing has to be split.
  EXPECT_EQ((*result)->first, pairs);
}

TEST(MicroPanels, SplitsAtBothSidesPanelRows) {
  Fixture f;
  const BlockValueId a = f.add(0, {{0, 0, 48, 48}, {1, 0, 16, 16}}, Precision::f16(), kMatrix);
  const BlockValueId b = f.add(1, {{0, 0, 32, 32}, {1, 0, 16, 16}}, Precision::f16(), kMatrix);
  // The source view starts at row 8, in the middle of a panel, while the destination starts on a
  // boundary. The pairs therefore have to be cut at the boundaries of both sides.
  const auto result = f.builder.micro_panel_mappings(
      Pairs{{f.view(a, {{0, 8, 40, 40}, {1, 0, 16, 16}}), f.whole(b)}});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(*result);
  // After the cut the pieces are parts of panels, so they move in storage order and no longer as
  // whole panels.
  EXPECT_EQ((*result)->second, CopyOrder::Physical);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  for (const auto& [source, destination] : (*result)->first) {
    // Each piece is half a panel high. The boundaries of one side fall exactly halfway between
    // those of the other.
    EXPECT_EQ(source.extents[0].physical_end - source.extents[0].start, 8u);
    rows.emplace_back(source.extents[0].start, destination.extents[0].start);
  }
  // The source boundaries 16 and 32 and the destination boundary 16, which is source row 24, cut
  // rows 8..40 into four pieces.
  EXPECT_EQ(rows, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{8, 0}, {16, 8}, {24, 16}, {32, 24}}));

  // The same cut with two matrices on a leading axis cannot be split.
  const BlockValueId c = f.add(0, {{0, 0, 2, 2}, {1, 0, 48, 48}, {2, 0, 16, 16}}, Precision::f16(), kMatrix);
  const BlockValueId d = f.add(1, {{0, 0, 2, 2}, {1, 0, 32, 32}, {2, 0, 16, 16}}, Precision::f16(), kMatrix);
  const auto stacked = f.builder.micro_panel_mappings(
      Pairs{{f.view(c, {{0, 0, 2, 2}, {1, 8, 40, 40}, {2, 0, 16, 16}}), f.whole(d)}});
  // This is an error and not an empty answer: the formats do fit micro panels, but the split
  // cannot be expressed with more than one matrix.
  ASSERT_FALSE(stacked);
  EXPECT_EQ(stacked.error().message(), "operator plan is incompatible with its values or block dimensions");
}

TEST(MicroPanels, OnlyFormatsWithOnePanelShape) {
  struct Case {
    Precision source_precision;
    ElementOrder source_order;
    Precision destination_precision;
    ElementOrder destination_order;
    // False stands for an empty answer without an error, so the caller can fall back to another
    // way of copying.
    bool applies;
  };
  const ElementOrder transposed_left = ElementOrder::amp(tensor::AmpOrder::TransposedLeft);
  const ElementOrder left = ElementOrder::amp(tensor::AmpOrder::Left);
  // The first case fits. The others each break one condition: the F8 left order against the matrix
  // order, F32, a row-major side, the output order, and two F8 formats that differ in their
  // argument.
  for (const Case& c : std::vector<Case>{
           {Precision::f16(), kMatrix, Precision::f16(), transposed_left, true},
           {Precision::f8f143(0), left, Precision::f8f143(0), kMatrix, false},
           {Precision::f32(), kMatrix, Precision::f32(), kMatrix, false},
           {Precision::f16(), kMatrix, Precision::f16(), ElementOrder::row_major(), false},
           {Precision::f16(), kMatrix, Precision::f16(), ElementOrder::amp(tensor::AmpOrder::Output), false},
           {Precision::f8f143(0), kMatrix, Precision::f8f143(1), kMatrix, false},
       }) {
    Fixture f;
    const BlockValueId a = f.add(0, {{0, 0, 64, 64}, {1, 0, 64, 64}}, c.source_precision, c.source_order);
    const BlockValueId b = f.add(1, {{0, 0, 64, 64}, {1, 0, 64, 64}}, c.destination_precision, c.destination_order);
    // Source rows 8..40 go to rows 0..32, so the case that applies also needs a split. The cases
    // that do not apply must still answer without an error.
    const auto result = f.builder.micro_panel_mappings(
        Pairs{{f.view(a, {{0, 8, 40, 40}, {1, 0, 32, 32}}), f.view(b, {{0, 0, 32, 32}, {1, 0, 32, 32}})}});
    ASSERT_TRUE(result) << result.error().message();
    // The loop has no trace of its own, so the message prints both orders to show which case
    // failed.
    EXPECT_EQ(result->has_value(), c.applies) << support::debug(c.source_order) << " " << support::debug(c.destination_order);
  }
}

// ---- window views ---------------------------------------------------------------

TEST(WindowViews, MergedRowsReadHalfRowsOfTheSource) {
  Fixture f;
  const BlockValueId source = f.add(0, {{0, 0, 4, 4}, {1, 0, 6, 6}});
  const BlockValueId target = f.add(1, {{0, 0, 8, 8}, {1, 0, 3, 3}});
  // Axis 1 is cut into 2 parts and the parts are stacked along axis 0: a 4 by 6 source is seen as
  // 8 by 3. The last field turns the mapping round.
  const tensor::AxisFactorView view{1, 0, 2, false};
  const auto pairs = f.builder.window_view_mappings(std::vector{f.whole(source)}, tensor::TensorShape{{4, 6}},
                                                    std::vector{target}, view, {});
  ASSERT_TRUE(pairs) << pairs.error().message();
  // One pair for each target row. Neighbouring target rows come from different halves or different
  // source rows, so here no two are joined.
  ASSERT_EQ(pairs->size(), 8u);
  for (std::uint32_t k = 0; k < 8; ++k) {
    const auto& [from, to] = (*pairs)[k];
    // Target row k reads source row k / 2 and half k % 2. For k = 5 that is row 2, columns 3..6.
    EXPECT_EQ(from.extents, (Extents{{0, k / 2, k / 2 + 1, k / 2 + 1}, {1, k % 2 * 3, k % 2 * 3 + 3, k % 2 * 3 + 3}}));
    EXPECT_EQ(to, (ShardView{target, {{0, k, k + 1, k + 1}, {1, 0, 3, 3}}}));
  }
  // A window past the reshaped source, and a view without an output shape.
  EXPECT_TRUE(f.builder.window_view_mappings(std::vector{f.whole(source)}, tensor::TensorShape{{4, 6}},
                                             std::vector{target}, view, std::vector<std::uint32_t>{8})
                  ->empty());
  // The factor is 0 here, so no output shape can be derived. That is an error, unlike the window
  // above, which starts at row 8 of 8 and merely finds nothing.
  EXPECT_EQ(f.builder
                .window_view_mappings(std::vector{f.whole(source)}, tensor::TensorShape{{4, 6}}, std::vector{target},
                                      tensor::AxisFactorView{1, 0, 0, false}, {})
                .error()
                .message(),
            "operator plan is incompatible with its values or block dimensions");
}

TEST(WindowViews, ReversedViewsCutRunsAtSourceRows) {
  Fixture f;
  const BlockValueId source = f.add(0, {{0, 0, 4, 4}, {1, 0, 3, 3}});
  // The target holds columns 2..5 of row 0 in the reversed view, where two source rows of 3
  // columns lie side by side as one row of 6.
  const BlockValueId target = f.add(1, {{0, 0, 1, 1}, {1, 2, 5, 5}});
  const auto pairs = f.builder.window_view_mappings(std::vector{f.whole(source)}, tensor::TensorShape{{4, 3}},
                                                    std::vector{target}, tensor::AxisFactorView{1, 0, 2, true}, {});
  ASSERT_TRUE(pairs) << pairs.error().message();
  // The run is cut where the source row ends: target column 2 is the last column of source row 0,
  // and column 3 begins source row 1.
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].first.extents, (Extents{{0, 0, 1, 1}, {1, 2, 3, 3}}));
  EXPECT_EQ((*pairs)[0].second.extents, (Extents{{0, 0, 1, 1}, {1, 2, 3, 3}}));
  // Target columns 3..5 minus the 3 columns of the first source row give columns 0..2 of source
  // row 1.
  EXPECT_EQ((*pairs)[1].first.extents, (Extents{{0, 1, 2, 2}, {1, 0, 2, 2}}));
  EXPECT_EQ((*pairs)[1].second.extents, (Extents{{0, 0, 1, 1}, {1, 3, 5, 5}}));
}

TEST(WindowViews, SharedPaddingAfterWholeRuns) {
  // The target is stored once with a padding column and once without. Padding may move only where
  // both sides have it.
  for (const std::uint32_t padded_end : {4u, 3u}) {
    Fixture f;
    const BlockValueId left = f.add(0, {{0, 0, 4, 4}, {1, 0, 3, 4}});
    // The second half of the columns, 3..6, stored to 7. Both source shards have one padding
    // column behind their data.
    const BlockValueId right = f.add(0, {{0, 0, 4, 4}, {1, 3, 6, 7}});
    const BlockValueId target = f.add(1, {{0, 0, 8, 8}, {1, 0, 3, padded_end}});
    const auto pairs =
        f.builder.window_view_mappings(std::vector{f.whole(left), f.whole(right)}, tensor::TensorShape{{4, 6}},
                                       std::vector{target}, tensor::AxisFactorView{1, 0, 2, false}, {});
    ASSERT_TRUE(pairs) << pairs.error().message();
    // Eight target rows of 3 columns, taken in turn from the left and the right shard.
    ASSERT_EQ(pairs->size(), 8u);
    for (const auto& [from, to] : *pairs) {
      // One column of padding with the end 4, none with the end 3, although the sources are padded
      // in both cases.
      EXPECT_EQ(from.extents[1].physical_end - from.extents[1].logical_end, padded_end - 3);
      EXPECT_EQ(to.extents[1].physical_end, padded_end);
    }
  }
}

// ---- mapped-view preparation --------------------------------------------------------

TEST(MappedViews, DirectOrStaged) {
  {
    // Nothing to prepare.
    Fixture f;
    MaterializationBatch batch;
    BlockRegion region;
    // An empty list of pairs succeeds and leaves the batch, the region and the builder's shards as
    // they were.
    ASSERT_TRUE(f.builder.prepare_mapped_views({}, CopyOrder::Semantic, PackingPolicy::Automatic, {}, batch, region));
    EXPECT_TRUE(batch.exchanges.empty() && region.operations.empty() && f.builder.shards.empty());
  }
  const std::string invalid = "copy policy is incompatible with its mapping or bindings";
  {
    // Aligned row-major copies are written directly; staging them is refused, in any order.
    Fixture f;
    // Rows of 8 elements are 16 bytes and the views cover the shards whole, so the copy can go
    // straight to its destination.
    const BlockValueId a = f.add(0, {{0, 0, 4, 4}, {1, 0, 8, 8}});
    const BlockValueId b = f.add(1, {{0, 0, 4, 4}, {1, 0, 8, 8}});
    for (const CopyOrder order : {CopyOrder::Semantic, CopyOrder::Physical}) {
      MaterializationBatch batch;
      BlockRegion region;
      // Staging is an explicit request here, and it is refused rather than quietly replaced by the
      // direct copy.
      EXPECT_EQ(f.builder
                    .prepare_mapped_views(Pairs{{f.whole(a), f.whole(b)}}, order, PackingPolicy::Staged, {}, batch,
                                          region)
                    .error()
                    .message(),
                invalid);
    }
    MaterializationBatch batch;
    BlockRegion region;
    ASSERT_TRUE(f.builder.prepare_mapped_views(Pairs{{f.whole(a), f.whole(b)}}, CopyOrder::Semantic,
                                               PackingPolicy::Automatic, {}, batch, region));
    // Exchanges are grouped by order and then by source view, and each source lists its
    // destinations. The destination is b itself, with no buffer between.
    EXPECT_EQ(batch.exchanges.at(CopyOrder::Semantic).at(f.whole(a)), std::vector{f.whole(b)});
    // The copy writes the whole of b, so nothing has to be cleared first.
    EXPECT_TRUE(region.operations.empty());
  }
  {
    // Padded rows of six bytes cannot be written directly: refused when
    // direct is asked for, staged through a row-major buffer otherwise.
    Fixture f;
    // Three logical columns stored as four, so a row has 6 bytes of data and 2 bytes of padding.
    const BlockValueId a = f.add(0, {{0, 0, 4, 4}, {1, 0, 3, 4}});
    const BlockValueId b = f.add(1, {{0, 0, 4, 4}, {1, 0, 3, 4}});
    // The logical rows only: six bytes each.
    const Pairs rows{{f.view(a, {{0, 0, 4, 4}, {1, 0, 3, 3}}), f.view(b, {{0, 0, 4, 4}, {1, 0, 3, 3}})}};
    MaterializationBatch batch;
    BlockRegion region;
    EXPECT_EQ(f.builder
                  .prepare_mapped_views(rows, CopyOrder::Semantic, PackingPolicy::Direct,
                                        {}, batch, region)
                  .error()
                  .message(),
              invalid);
    // Counted after the refused call, so the difference below comes from the staged call alone.
    const std::size_t before = f.builder.shards.size();
    ASSERT_TRUE(f.builder.prepare_mapped_views(rows, CopyOrder::Semantic,
                                               PackingPolicy::Automatic, {}, batch, region));
    // The staging buffer, then the packed copy of the misaligned source.
    ASSERT_EQ(f.builder.shards.size(), before + 2);
    // A reference into the builder's vector, valid while no further shard is pushed.
    const BlockValue& buffer = f.builder.shards[before];
    // The packed source is a flat run of 4 * 3 = 12 elements, 24 bytes, without the gaps between
    // the rows.
    EXPECT_EQ(f.builder.shards.back().extents, (Extents{{0, 0, 12, 12}}));
    EXPECT_EQ(buffer.definition, ShardDefinition::staging());
    EXPECT_EQ(buffer.extents, (Extents{{0, 0, 4, 4}, {1, 0, 3, 3}}));
    // The buffer lies on the destination's tile, so the step from the buffer to b needs no
    // exchange.
    EXPECT_EQ(buffer.tile, 1);
    // The destination keeps padding nothing writes: it is cleared, and the
    // buffer is copied into it after the exchange.
    ASSERT_EQ(region.operations.size(), 1u);
    // The single operation in the region clears b, so its padding column has a defined value
    // before the rows are copied in.
    EXPECT_EQ(f.builder.kernel_runs.at(0).outputs.at(0).shard, b);
    // Checked first, because the loop below would pass without testing anything if there were no
    // copies.
    EXPECT_FALSE(batch.copies_after.empty());
    for (const auto& [tile, copy] : batch.copies_after) {
      EXPECT_EQ(copy.source.shard, buffer.id);
      EXPECT_EQ(copy.destination.shard, b);
    }
    // The exchange ends in the buffer. If it named b, the misaligned rows would be written
    // directly.
    EXPECT_EQ(batch.exchanges.at(CopyOrder::Semantic).begin()->second.at(0).shard, buffer.id);
  }
}

TEST(MappedViews, StagedPanelDestinationsAreRearrangedOnTheirTile) {
  Fixture f;
  // Half as many rows as the destination has, and row-major where the destination is in panels.
  // The order therefore has to change on the way.
  const BlockValueId a = f.add(0, {{0, 0, 16, 16}, {1, 0, 32, 32}});
  const BlockValueId b = f.add(1, {{0, 0, 32, 32}, {1, 0, 32, 32}}, Precision::f16(), kMatrix);
  MaterializationBatch batch;
  BlockRegion region;
  // Only the upper half is copied: the rest of the buffer is cleared before
  // the rearrangement rewrites the whole destination.
  ASSERT_TRUE(f.builder.prepare_mapped_views(Pairs{{f.whole(a), f.view(b, {{0, 0, 16, 16}, {1, 0, 32, 32}})}},
                                             CopyOrder::Semantic, PackingPolicy::Staged, {}, batch, region));
  // The buffer is the last shard pushed: the full source rows are 64 bytes long, and no packed
  // copy follows it here.
  const BlockValue& buffer = f.builder.shards.back();
  EXPECT_EQ(buffer.tensor_type.format.layout.order, ElementOrder::row_major());
  ASSERT_EQ(region.operations.size(), 1u);
  const auto& clear = f.builder.kernel_runs.at(0);
  EXPECT_EQ(clear.outputs.at(0).shard, buffer.id);
  // The exchange fills 16 rows of 32 elements, 1024 bytes. The clear covers the other 1024 bytes
  // of the 2048-byte buffer, starting where the copied half ends.
  EXPECT_EQ(*clear.spec().get_if<kernel::TileKernelSpec::FillZero>(), (kernel::TileKernelSpec::FillZero{1024, 1024, false}));
  ASSERT_EQ(batch.kernels.size(), 1u);
  // The kernel runs on tile 1, which holds both the buffer and the destination.
  EXPECT_EQ(batch.kernels[0].first, 1);
  EXPECT_TRUE(batch.kernels[0].second.spec().is<kernel::TileKernelSpec::Rearrange>());
  // The rearrangement writes the destination itself, so no byte copies may follow the exchange.
  EXPECT_TRUE(batch.copies_after.empty());
}

TEST(MappedViews, SameTilePiecesAndPhysicalGroups) {
  Fixture f;
  const Extents box{{0, 0, 32, 32}, {1, 0, 32, 32}};
  // a, b and c share tile 0 and d is on tile 1, so the same box can be copied within a tile and
  // between tiles.
  const BlockValueId a = f.add(0, box, Precision::f16(), kMatrix);
  const BlockValueId b = f.add(0, box, Precision::f16(), kMatrix);
  const BlockValueId c = f.add(0, box, Precision::f16(), kMatrix);
  // Set after the push, since the fixture's helper takes no memory class. The shard differs from a
  // and b in this alone.
  f.builder.shards[c.value].tensor_type.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  const BlockValueId d = f.add(1, box, Precision::f16(), kMatrix);
  MaterializationBatch batch;
  BlockRegion region;
  // Written directly: from standard memory the copy waits to join a
  // transfer; from interleaved memory it becomes byte copies after the exchange.
  ASSERT_TRUE(f.builder.prepare_mapped_views(Pairs{{f.whole(a), f.whole(b)}}, CopyOrder::Semantic,
                                             PackingPolicy::Automatic, {}, batch, region));
  ASSERT_EQ(batch.local_pairs.size(), 1u);
  // Semantic was asked for, but both sides are whole aligned panels, so the pair is recorded in
  // panel order.
  EXPECT_EQ(std::get<2>(batch.local_pairs[0]), CopyOrder::Panels);
  ASSERT_TRUE(f.builder.prepare_mapped_views(Pairs{{f.whole(c), f.whole(b)}}, CopyOrder::Semantic,
                                             PackingPolicy::Automatic, {}, batch, region));
  // The batch is kept across the calls. The count is still 1, so the copy from c took the other
  // path.
  EXPECT_EQ(batch.local_pairs.size(), 1u);
  EXPECT_FALSE(batch.copies_after.empty());
  EXPECT_TRUE(batch.copies_before.empty());
  // A physical copy keeps its order: no micro panels.
  ASSERT_TRUE(f.builder.prepare_mapped_views(Pairs{{f.whole(a), f.whole(d)}}, CopyOrder::Physical,
                                             PackingPolicy::Automatic, {}, batch, region));
  // The pair stays whole and under the order that was asked for, although its formats would allow
  // panels.
  EXPECT_EQ(batch.exchanges.at(CopyOrder::Physical).at(f.whole(a)), std::vector{f.whole(d)});
  EXPECT_TRUE(region.operations.empty());
}

TEST(MappedViews, MisalignedSourcesArePackedOnce) {
  Fixture f;
  // One row of 4 elements, 8 bytes. The views below take parts of it that start at byte 2.
  const BlockValueId a = f.add(0, {{0, 0, 1, 1}, {1, 0, 4, 4}});
  const BlockValueId b = f.add(1, {{0, 0, 1, 1}, {1, 1, 3, 3}});
  const BlockValueId c = f.add(2, {{0, 0, 1, 1}, {1, 1, 3, 3}});
  const ShardView middle = f.view(a, {{0, 0, 1, 1}, {1, 1, 3, 3}});  // bytes 2..6
  MaterializationBatch batch;
  BlockRegion region;
  // The same source view is given twice, with destinations on two tiles, to see whether the
  // packing is done once or for each pair.
  ASSERT_TRUE(f.builder.prepare_mapped_views(Pairs{{middle, f.whole(b)}, {middle, f.whole(c)}}, CopyOrder::Physical,
                                             PackingPolicy::Automatic, {}, batch, region));
  // Three shards were added by hand, so the fourth is the one packed copy that both pairs share.
  ASSERT_EQ(f.builder.shards.size(), 4u);
  const BlockValueId packed = f.builder.shards.back().id;
  EXPECT_EQ(f.builder.shards.back().extents, (Extents{{0, 0, 2, 2}}));
  // The packing runs before the exchange, which reads the packed shard and no longer a.
  EXPECT_EQ(batch.copies_before.size(), 1u);
  const auto& exchanges = batch.exchanges.at(CopyOrder::Physical);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges.begin()->first, f.whole(packed));
  // One source with two destinations, so the bytes are sent once and received on both tiles, in
  // the order of the pairs.
  EXPECT_EQ(exchanges.begin()->second, (std::vector{f.whole(b), f.whole(c)}));

  // Six bytes cannot be packed into words.
  const BlockValueId d = f.add(1, {{0, 0, 1, 1}, {1, 1, 4, 4}});
  // Columns 1..4 are 3 elements, 6 bytes in total. It is the total that must fill whole words: the
  // 4 bytes above and the 24 bytes of the staged case do.
  EXPECT_EQ(f.builder
                .prepare_mapped_views(Pairs{{f.view(a, {{0, 0, 1, 1}, {1, 1, 4, 4}}), f.whole(d)}},
                                      CopyOrder::Physical, PackingPolicy::Automatic, {}, batch, region)
                .error()
                .message(),
            "copy policy is incompatible with its mapping or bindings");
}

TEST(MappedViews, SourcesMustHoldStorageOnTheirTile) {
  Fixture f;
  const BlockValueId away = f.add(3, {{0, 0, 4, 4}, {1, 0, 8, 8}});
  const BlockValueId alias = f.add(0, {{0, 0, 4, 4}, {1, 0, 8, 8}});
  // The shard is listed on tile 0, but its storage is now the one on tile 3. A copy that starts
  // from tile 0 would find no data there.
  f.builder.shards[alias.value].definition = ShardDefinition::alias(away);
  const BlockValueId b = f.add(1, {{0, 0, 4, 4}, {1, 0, 8, 8}});
  MaterializationBatch batch;
  BlockRegion region;
  // The extents themselves fit the shard. The call fails because the storage behind the alias is
  // on another tile, and it reports this as an invalid view.
  EXPECT_EQ(f.builder
                .prepare_mapped_views(Pairs{{f.whole(alias), f.whole(b)}}, CopyOrder::Semantic,
                                      PackingPolicy::Automatic, {}, batch, region)
                .error()
                .message(),
            "invalid tensor storage view: view extents are not a valid subset of the shard");
}

}  // namespace
}  // namespace zaz_ozazoda::low::expand
