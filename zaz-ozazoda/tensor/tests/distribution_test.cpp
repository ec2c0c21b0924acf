// Distribution comparison, tiling projection and broadcast operand tilings.
#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/tensor/distribution.h"

using namespace zaz_ozazoda::tensor;
using namespace zaz_ozazoda::tensor::resolved;

namespace {

using Dims = std::vector<std::uint32_t>;

// Tiles one axis counted from the outermost. Without a stride the field stays empty, which is a
// different value from the default stride written out, even where both place the same shards.
AxisTiling start(std::uint16_t index, std::uint16_t partitions, std::optional<std::uint16_t> stride = {}) {
  return AxisTiling{.axis = TensorAxis::from_start(index), .partitions = partitions, .tile_stride = stride};
}

// Builds a tensor type from the parts the tests vary; the trailing defaults let a case change
// order, precision or memory class alone.
TensorType type(Dims dims, TensorTiling tiling, ElementOrder order = {}, Precision precision = Precision::f16(),
                MemoryClass memory = MemoryClass::Ipu21Standard) {
  return TensorType{TensorShape{std::move(dims)}, TensorFormat{precision, Layout{order, std::move(tiling), memory}}};
}

TEST(SameDistribution, ComparesPlacementNotFormat) {
  // With default strides 1 and 4, tile t holds row part t % 4 and column part t / 4, each shard
  // being 8 by 32 elements.
  const TensorType a = type({32, 64}, TensorTiling{8, 1, {start(0, 4), start(1, 2)}});
  EXPECT_TRUE(same_distribution(a, a));
  EXPECT_TRUE(same_distribution(a, type({32, 64}, a.format.layout.tiling,
                                        ElementOrder::amp(AmpOrder::Left), Precision::f32(),
                                        MemoryClass::Ipu21Interleaved)));

  struct Case {
    const char* name;
    TensorType b;
    bool expected;
  };
  // Swapping the list without writing strides moves shards: the column axis then gets stride 1 and
  // the row axis stride 2, so tile 1 holds the second half of the columns instead of the second
  // quarter of the rows.
  const std::vector<Case> cases = {
      // Default strides 1 and 4 written out, or the axes listed the other way round with the same strides.
      {"explicit default strides", type({32, 64}, TensorTiling{8, 1, {start(0, 4, 1), start(1, 2, 4)}}), true},
      {"axes swapped, strides kept", type({32, 64}, TensorTiling{8, 1, {start(1, 2, 4), start(0, 4, 1)}}), true},
      {"FromEnd names the same axes",
       type({32, 64}, TensorTiling{8, 1, {AxisTiling{.axis = TensorAxis::from_end(2), .partitions = 4},
                                          AxisTiling{.axis = TensorAxis::from_end(1), .partitions = 2}}}),
       true},
      {"axes swapped, default strides", type({32, 64}, TensorTiling{8, 1, {start(1, 2), start(0, 4)}}), false},
      {"other shape", type({32, 32}, a.format.layout.tiling), false},
      {"other tile count", type({32, 64}, TensorTiling{4, 1, {start(0, 4)}}), false},
      {"unresolvable", type({30, 64}, TensorTiling{8, 1, {start(0, 4, 3), start(1, 2, 3)}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_distribution(a, c.b), c.expected) << c.name;

  // A stride on an axis with one partition places nothing.
  const TensorType one = type({32, 64}, TensorTiling{4, 1, {start(0, 4), start(1, 1)}});
  EXPECT_TRUE(same_distribution(one, type({32, 64}, TensorTiling{4, 1, {start(0, 4), start(1, 1, 9)}})));
  // Shard padding keeps the padded shape and the logical ranges but stores more.
  AxisTiling padded = start(0, 4);
  // Each shard holds 32 / 4 = 8 rows but now reserves 16, so only the physical ends differ from
  // the unpadded tiling.
  padded.shard_padding_multiple = 16;
  padded.padding = Padding::Zero;
  EXPECT_FALSE(same_distribution(one, type({32, 64}, TensorTiling{4, 1, {padded}})));
}

TEST(SameDistribution, LinearTilingsOnlyMatchEqualTilings) {
  const AxisTiling linear{.axis = TensorAxis::linear(), .block_size = 8};
  // The 64 elements give each of the 4 tiles 16, which is two blocks of 8 and also exactly one
  // row.
  const TensorType a = type({4, 16}, TensorTiling{4, 1, {linear}});
  EXPECT_TRUE(same_distribution(a, type({4, 16}, TensorTiling{4, 1, {linear}}, ElementOrder::amp(AmpOrder::Left))));
  AxisTiling padded = linear;
  padded.padding = Padding::Zero;  // not examined by linear tilings, still a different tiling
  EXPECT_FALSE(same_distribution(a, type({4, 16}, TensorTiling{4, 1, {padded}})));
  // Rows over 4 tiles hold what the 8-element blocks hold, but a linear tiling never equals a split one.
  EXPECT_FALSE(same_distribution(a, type({4, 16}, TensorTiling{4, 1, {start(0, 4)}})));
}

TEST(ProjectTiling, KeptAxesCarryTheirSourceStrides) {
  // The source axes have 2, 3 and 2 partitions, 12 tiles in all, and default strides of 1, 2 and
  // 6.
  const TensorType source = type({2, 32, 64}, TensorTiling{12, 1, {start(0, 2), start(1, 3), start(2, 2)}});
  // Drop the innermost axis, put one new axis in front: attention workspaces do this.
  const auto projected = project_tiling(source, [](std::size_t l) -> std::optional<std::size_t> {
    if (l + 1 < 3) return l + 1;
    return std::nullopt;
  });
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(projected->tile_count, 12u);
  // The kept axes cover 2 * 3 = 6 different shards, so 12 tiles hold each one twice.
  EXPECT_EQ(projected->replicas, 2u);
  ASSERT_EQ(projected->axes.size(), 2u);
  // Strides come out written explicitly. Left empty, they would be derived again from the shorter
  // axis list, which need not match the source when an axis in the middle or front is dropped.
  EXPECT_EQ(projected->axes[0], start(1, 2, 1));
  EXPECT_EQ(projected->axes[1], start(2, 3, 2));
  // The derived shards sit on the tiles of their source shards.
  const auto derived = Layout{ElementOrder::row_major(), *projected, MemoryClass::Ipu21Standard}
                           .shard_extents(TensorShape{{1, 2, 32}})
                           .value();
  const auto original = source.format.layout.shard_extents(source.shape).value();
  for (std::size_t t = 0; t < 12; ++t) {
    EXPECT_EQ(derived[t].extents[1].start, original[t].extents[0].start) << t;
    EXPECT_EQ(derived[t].extents[2].start, original[t].extents[1].start) << t;
  }

  // With no axis kept, every tile holds the same whole tensor, so the replicas equal the 12 tiles.
  const auto none = project_tiling(source, [](std::size_t) { return std::optional<std::size_t>(); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->axes.empty());
  EXPECT_EQ(none->replicas, source.format.layout.tiling.tile_count);

  auto identity = [](std::size_t l) { return std::optional<std::size_t>(l); };
  // FromEnd(3) names no axis in a tensor of rank 1, so there is nothing to project.
  EXPECT_FALSE(project_tiling(type({4}, TensorTiling{2, 1, {AxisTiling{.axis = TensorAxis::from_end(3), .partitions = 2}}}),
                              identity));
  // An axis index is 16 bits wide, and 65536 is the first value past it.
  EXPECT_FALSE(project_tiling(source, [](std::size_t) { return std::optional<std::size_t>(65536); }));
  EXPECT_FALSE(project_tiling(type({4}, TensorTiling{2, 1, {start(0, 2, 0)}}), identity));  // strides fail
  // Dropping both axes would need 300 * 300 = 90,000 replicas, more than 16 bits can count.
  EXPECT_FALSE(project_tiling(type({4, 4}, TensorTiling{0, 300, {start(0, 300), start(1, 300)}}),
                              [](std::size_t) { return std::optional<std::size_t>(); }));  // replicas overflow
}

TEST(BroadcastOperandTiling, FollowsTheResultShards) {
  const TensorType result = type({32, 64}, TensorTiling{8, 1, {start(0, 4), start(1, 2)}});
  // The operand's single row stretches over the 4 row partitions of the result, so these become 4
  // replicas. The column axis keeps stride 4, which puts columns 0 to 31 on tiles 0 to 3 and the
  // rest on tiles 4 to 7.
  const auto row = broadcast_operand_tiling(TensorShape{{1, 64}}, result);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (TensorTiling{8, 4, {start(1, 2, 4)}}));
  const auto row_shards = Layout{ElementOrder::row_major(), *row, MemoryClass::Ipu21Standard}
                              .shard_extents(TensorShape{{1, 64}})
                              .value();
  for (std::uint16_t t = 0; t < 8; ++t) EXPECT_EQ(row_shards[t].extents[1].start, t < 4 ? 0u : 32u) << t;

  // Shapes align at the innermost axis, so axis 0 of a rank 1 operand follows axis 1 of the
  // result.
  EXPECT_EQ(broadcast_operand_tiling(TensorShape{{64}}, result), (TensorTiling{8, 4, {start(0, 2, 4)}}));
  EXPECT_EQ(broadcast_operand_tiling(TensorShape{{32, 1}}, result), (TensorTiling{8, 2, {start(0, 4, 1)}}));
  // An operand of the result's own shape gets the result's tiling unchanged, with the strides
  // still empty.
  EXPECT_EQ(broadcast_operand_tiling(TensorShape{{32, 64}}, result), result.format.layout.tiling);
  // Neither a dimension of 3 against 32 nor an operand of higher rank than the result can be
  // stretched to it.
  EXPECT_EQ(broadcast_operand_tiling(TensorShape{{3, 64}}, result), std::nullopt);
  EXPECT_EQ(broadcast_operand_tiling(TensorShape{{2, 32, 64}}, result), std::nullopt);
}

TEST(AxisTilingLookup, FirstEntryNamingTheAxis) {
  const AxisTiling from_end{.axis = TensorAxis::from_end(1), .partitions = 2};
  // Both later entries name axis 1, since FromEnd(1) is axis 1 at rank 2. The one listed first
  // wins, and the linear entry matches no axis.
  const TensorType t = type({4, 8}, TensorTiling{4, 1, {AxisTiling{.axis = TensorAxis::linear()}, from_end, start(1, 4)}});
  EXPECT_EQ(axis_tiling(t, 1), from_end);
  EXPECT_EQ(axis_tiling(t, 0), std::nullopt);
}

}  // namespace
