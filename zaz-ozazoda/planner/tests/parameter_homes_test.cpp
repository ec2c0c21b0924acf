#include "zaz-ozazoda/planner/parameter_homes.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace {

using namespace zaz_ozazoda;
using mid::MidValue;
using mid::MidValueId;
using planner::parameter_homes::assign_parameter_tiles;
using planner::parameter_homes::compact_parameter_layout;
using tensor::AmpOrder;
using tensor::AxisTiling;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::OwnerMap;
using tensor::Precision;
using tensor::TensorAxis;
using tensor::TensorType;

// Parameters of shape [owners, 4] in F16 split by rows: 8 bytes per owner.
struct Table {
  std::vector<MidValue> values;

  MidValueId add(std::uint16_t owners, std::uint32_t rows_per_owner = 1, OwnerMap map = {},
                 std::optional<MidValueId> group = std::nullopt) {
    const MidValueId id(static_cast<std::uint32_t>(values.size()));
    values.push_back(MidValue{planner::testing::type({owners * rows_per_owner, 4}, Precision::f16(),
                                                     planner::testing::row_major(owners)),
                              std::move(map), id, graph::ValueId(id.value), group.value_or(id)});
    return id;
  }
  std::uint16_t rotation(MidValueId id) const { return values[id.value].owners.rotation; }
};

TEST(AssignParameterTiles, NoParametersChangeNothing) {
  Table t;
  t.add(4, 1, OwnerMap(3, nullptr));
  const auto before = t.values;
  ASSERT_TRUE(assign_parameter_tiles(t.values, {}, {}, 64));
  EXPECT_EQ(t.values, before);
}

// A wide group fills the first tiles; a one-owner group then lands on the
// first free tile the offset search reaches.
TEST(AssignParameterTiles, SearchesEveryStepOfTheTileCount) {
  struct Case {
    std::uint16_t tiles, wide;
    std::uint16_t expected;
  };
  for (const Case c : {Case{1472, 1460, 1464}, Case{64, 60, 60}}) {
    SCOPED_TRACE(c.tiles);
    Table t;
    const MidValueId wide = t.add(c.wide, 4);
    const MidValueId one = t.add(1, 1);
    const std::vector<MidValueId> parameters{one, wide};
    ASSERT_TRUE(assign_parameter_tiles(t.values, parameters, {}, c.tiles));
    EXPECT_EQ(t.rotation(wide), 0);
    EXPECT_EQ(t.rotation(one), c.expected);
  }
}

TEST(AssignParameterTiles, PlacesLargestFirstThenByGroupIdAtTheSmallestBestOffset) {
  Table t;
  const MidValueId small_late = t.add(1, 1);
  const MidValueId equal_b = t.add(1, 2);
  const MidValueId equal_a = t.add(1, 2);
  const MidValueId large = t.add(1, 3);
  const std::vector<MidValueId> parameters{equal_a, small_late, large, equal_b};
  ASSERT_TRUE(assign_parameter_tiles(t.values, parameters, {}, 4));
  // large (24 bytes) at 0; the two equal groups (16), smaller id first, at 1
  // and 2; the small one (8) ties at the peak of 24 on tiles 1, 2 and 3 and
  // takes the first of them.
  EXPECT_EQ(t.rotation(large), 0);
  EXPECT_EQ(t.rotation(equal_b), 1);
  EXPECT_EQ(t.rotation(equal_a), 2);
  EXPECT_EQ(t.rotation(small_late), 1);
}

// A group held where its reader works keeps offset 0 even when smaller and
// not uniform, and the others settle around it.
TEST(AssignParameterTiles, InPlaceGroupsStayAtZeroAndAreCountedFirst) {
  Table t;
  const MidValueId held = t.add(2, 1);
  const MidValueId large = t.add(1, 3);
  const std::set<MidValueId> in_place{held};
  ASSERT_TRUE(assign_parameter_tiles(t.values, std::vector{large, held}, {}, 4, in_place));
  EXPECT_EQ(t.rotation(held), 0);
  EXPECT_EQ(t.rotation(large), 2);
}

TEST(AssignParameterTiles, WeightsScaleAGroupsLoad) {
  Table t;
  const MidValueId light = t.add(1, 1);
  const MidValueId heavy = t.add(1, 2);
  ASSERT_TRUE(assign_parameter_tiles(t.values, std::vector{light, heavy}, {{light, 3}}, 4));
  EXPECT_EQ(t.rotation(light), 0);
  EXPECT_EQ(t.rotation(heavy), 1);
}

TEST(AssignParameterTiles, UniformGroupsStartAtZeroAndGroupMembersFollow) {
  Table t;
  const MidValueId one = t.add(1, 1);
  const MidValueId all = t.add(16, 1, OwnerMap(3, nullptr));
  // Shares the one-owner group's storage; not a parameter itself.
  const MidValueId follower = t.add(1, 1, OwnerMap::with_embedding({5, 6, 7, 8}, 1), one);
  const MidValueId wide_follower = t.add(1, 1, OwnerMap::with_embedding(std::vector<std::uint16_t>(16, 0)), one);
  const MidValueId stranger = t.add(1, 1, OwnerMap(9, nullptr));
  ASSERT_TRUE(assign_parameter_tiles(t.values, std::vector{one, all}, {}, 16));
  EXPECT_EQ(t.rotation(all), 0);
  EXPECT_EQ(t.rotation(one), 0);
  EXPECT_EQ(t.rotation(follower), 0);
  EXPECT_EQ(*t.values[follower.value].owners.embedding, (std::vector<std::uint16_t>{5, 6, 7, 8}));
  EXPECT_EQ(t.rotation(wide_follower), 0);
  EXPECT_EQ(t.rotation(stranger), 9);

  // An explicit list no longer than the offset takes the offset modulo its length.
  Table u;
  const MidValueId wide = u.add(10, 2);
  const MidValueId single = u.add(1, 1);
  const MidValueId short_list = u.add(1, 1, OwnerMap::with_embedding({1, 2, 3, 4}), single);
  const MidValueId long_list = u.add(1, 1, OwnerMap::with_embedding(std::vector<std::uint16_t>(16, 1)), single);
  ASSERT_TRUE(assign_parameter_tiles(u.values, std::vector{wide, single}, {}, 16));
  EXPECT_EQ(u.rotation(single), 10);
  EXPECT_EQ(u.rotation(short_list), 2);
  EXPECT_EQ(u.rotation(long_list), 10);
}

TEST(AssignParameterTiles, FailsOnTheFirstBadParameterWithoutWriting) {
  Table t;
  const MidValueId good = t.add(1, 1);
  const MidValueId too_wide = t.add(8, 1);
  const MidValueId empty = t.add(1, 1);
  t.values[empty.value].tensor_type.format.layout.tiling.tile_count = 0;
  const MidValueId bad_shape = t.add(4, 1);
  t.values[bad_shape.value].tensor_type.shape.dims = {16};  // no row axis
  const auto before = t.values;

  auto result = assign_parameter_tiles(t.values, std::vector{good, too_wide, empty}, {}, 4);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "layout requires 8 tiles but the graph has 4");
  result = assign_parameter_tiles(t.values, std::vector{good, empty, too_wide}, {}, 4);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "layout has an empty tile group");
  result = assign_parameter_tiles(t.values, std::vector{good, bad_shape}, {}, 4);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<planner::error::LoweringError::Layout>());
  EXPECT_EQ(t.values, before);
}

compile::config::PipelineConfig config(std::uint16_t tiles, std::uint64_t budget = 586'960,
                                       std::uint64_t reservation = 0) {
  auto c = compile::config::PipelineConfig::make(tiles);
  c.tile_memory_budget_bytes = budget;
  c.standard_memory_reservation_bytes = reservation;
  return c;
}

TensorType linear(std::uint32_t elements, std::uint16_t tiles, std::uint32_t block = 1) {
  Layout layout{ElementOrder::row_major(),
                tensor::TensorTiling{tiles, 1, {AxisTiling{TensorAxis::linear(), tiles, 1, block, block}}},
                tensor::MemoryClass::Ipu21Interleaved};
  return TensorType{{{elements}}, {Precision::f16(), std::move(layout)}};
}

std::uint16_t partitions(const Layout& layout) { return layout.tiling.axes.front().partitions; }

TEST(CompactParameterLayout, RowMajorSpreadsOnePartitionPer256Bytes) {
  auto small = compact_parameter_layout(linear(128, 64), 1, config(64));
  ASSERT_TRUE(small);
  EXPECT_EQ(partitions(*small), 1);
  EXPECT_EQ(small->tiling.tile_count, 1);
  EXPECT_EQ(small->memory_class, tensor::MemoryClass::Ipu21Standard);

  auto spread = compact_parameter_layout(linear(5'000, 64), 1, config(64));
  ASSERT_TRUE(spread);
  EXPECT_EQ(partitions(*spread), 40);

  // The budget, not the byte spread, sets the partitions: 400 bytes and
  // two copies of 2 bytes each allow 100 elements per tile.
  auto tight = compact_parameter_layout(linear(5'000, 64), 2, config(64, 500, 100));
  ASSERT_TRUE(tight);
  EXPECT_EQ(partitions(*tight), 50);

  // More tiles needed than the current layout has.
  EXPECT_FALSE(compact_parameter_layout(linear(5'000, 8), 2, config(64, 500, 100)));
  // A reservation above the budget leaves nothing.
  EXPECT_FALSE(compact_parameter_layout(linear(8, 8), 1, config(64, 1'000, 2'000)));
  // Not a single linear tiling.
  EXPECT_FALSE(compact_parameter_layout(planner::testing::type({64, 4}, Precision::f16(),
                                                               planner::testing::row_major(4)),
                                        1, config(64)));
}

TEST(CompactParameterLayout, MatrixPicksTheCheapestGrid) {
  const Layout block_major{ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16)), {4, 1, {}},
                           tensor::MemoryClass::Ipu21Interleaved};
  auto layout = compact_parameter_layout(TensorType{{{64, 64}}, {Precision::f16(), block_major}}, 1, config(4));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->order, ElementOrder::amp(AmpOrder::TransposedLeft));
  EXPECT_EQ(layout->memory_class, tensor::MemoryClass::Ipu21Interleaved);
  EXPECT_EQ(layout->tiling.tile_count, 4);
  ASSERT_EQ(layout->tiling.axes.size(), 2u);
  EXPECT_EQ(layout->tiling.axes[0],
            (AxisTiling{TensorAxis::from_end(2), 1, 1, 16, 16, 1, tensor::Padding::Zero, std::nullopt}));
  EXPECT_EQ(layout->tiling.axes[1],
            (AxisTiling{TensorAxis::from_end(1), 4, 1, 16, 16, 1, tensor::Padding::Zero, std::nullopt}));

  // FP8 Amp(Left): 16-row blocks, 32-column blocks; 64 x 64 over 8 tiles
  // gives 4 row blocks and 2 column blocks: a 4 x 2 grid of one block each.
  const Layout amp{ElementOrder::amp(AmpOrder::Left), {8, 1, {}}, tensor::MemoryClass::Ipu21Standard};
  auto fp8 = compact_parameter_layout(TensorType{{{64, 64}}, {Precision::f8f143(0), amp}}, 1, config(8));
  ASSERT_TRUE(fp8);
  EXPECT_EQ(fp8->order, ElementOrder::amp(AmpOrder::Left));
  EXPECT_EQ(fp8->tiling.axes[0].partitions, 4);
  EXPECT_EQ(fp8->tiling.axes[0].block_size, 16u);
  EXPECT_EQ(fp8->tiling.axes[1].partitions, 2);
  EXPECT_EQ(fp8->tiling.axes[1].block_size, 32u);

  EXPECT_FALSE(compact_parameter_layout(TensorType{{{64}}, {Precision::f16(), amp}}, 1, config(8)));
}

TEST(CompactParameterLayout, FinalFitCheckSeesTheLargestShard) {
  // Output order: 1-row blocks, 16-column blocks. 10 x 20 on 4 tiles: the
  // best grid is 2 x 2, with 5 rows of 16 columns (20 padded to 32) = 80
  // elements on the fullest tile, 160 bytes, 320 with two copies.
  const Layout output{ElementOrder::amp(AmpOrder::Output), {4, 1, {}}, tensor::MemoryClass::Ipu21Standard};
  const TensorType type{{{10, 20}}, {Precision::f16(), output}};
  auto fits = compact_parameter_layout(type, 2, config(4, 320 + 50, 50));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->tiling.axes[0].partitions, 2);
  EXPECT_EQ(fits->tiling.axes[1].partitions, 2);
  EXPECT_FALSE(compact_parameter_layout(type, 2, config(4, 320 + 49, 50)));
}

}  // namespace
