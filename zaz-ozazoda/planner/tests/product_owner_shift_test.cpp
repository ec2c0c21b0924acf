// Where a row-split product's values sit against the row splits it is
// converted from and to: a tile holding part of both would convert its share
// alone while every other tile waits for it.
#include <gtest/gtest.h>

#include <map>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/planner/catalogue.h"

namespace zaz_ozazoda::planner::build {
namespace {

using tensor::AxisTiling;
using tensor::Layout;
using tensor::Precision;
using tensor::TensorAxis;
using tensor::TensorFormat;

// Splits the second-to-last axis, the rows, into as many parts as there are tiles, with one copy
// of each part. Here and in the layouts below, the tile count equals the product of the axis parts
// and the number of copies.
Layout rows(std::uint16_t parts) {
  return Layout{tensor::ElementOrder::row_major(),
                tensor::TensorTiling{parts,
                                     1,
                                     {AxisTiling{TensorAxis::from_end(2), parts, 1, 1, 1, 1, tensor::Padding::Reject,
                                                 std::nullopt}}},
                tensor::MemoryClass::Ipu21Standard};
}

// A product split by rows only. Left operand and result share one layout, so each tile produces
// the same rows that it reads, while the right operand has no split axis and is held whole on each
// of the tiles.
plan::OperatorPlan product(std::uint16_t parts, plan::GemmDistribution distribution =
                                                    plan::distribution::OutputStationary{}) {
  Layout left = rows(parts);
  left.order = tensor::ElementOrder::amp(tensor::AmpOrder::Left);
  const Layout right{tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16)),
                     tensor::TensorTiling{parts, parts, {}}, tensor::MemoryClass::Ipu21Standard};
  return catalogue::gemm_plan(plan::family::Gemm{{}, Precision::f16(), kernel::AccumulationPrecision::F16}, left,
                              right, left,
                              plan::dispatch::BlockedGemm{64, 64, plan::GemmOrientation::Normal, distribution});
}

// A product whose `parts` row parts each span `columns` column parts on
// neighbouring tiles: the left rows are replicated across them.
plan::OperatorPlan grid(std::uint16_t parts, std::uint16_t columns) {
  // The product of two 16-bit values is an int, so it needs the cast back.
  const auto tiles = static_cast<std::uint16_t>(parts * columns);
  // The last field is the distance in tiles between neighbouring row parts. With the column axis
  // at distance 1, row part r and column part c meet on tile r * columns + c, so in grid(8, 2) row
  // part 3 lies on tiles 6 and 7.
  const AxisTiling row_axis{TensorAxis::from_end(2), parts, 1, 1, 1, 1, tensor::Padding::Reject, columns};
  const Layout left{tensor::ElementOrder::amp(tensor::AmpOrder::Left), tensor::TensorTiling{tiles, columns, {row_axis}},
                    tensor::MemoryClass::Ipu21Standard};
  // The mirror image of the left operand: the column parts are split and each is copied once per
  // row part.
  const Layout right{tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16)),
                     tensor::TensorTiling{tiles, parts,
                                          {AxisTiling{TensorAxis::from_end(1), columns, 1, 32, 32, 1,
                                                      tensor::Padding::Zero, std::uint16_t{1}}}},
                     tensor::MemoryClass::Ipu21Standard};
  // The result is split along both axes, so each tile holds a block of its own and the number of
  // copies is 1.
  const Layout result{tensor::ElementOrder::amp(tensor::AmpOrder::Left),
                      tensor::TensorTiling{tiles,
                                           1,
                                           {AxisTiling{TensorAxis::from_end(1), columns, 1, 32, 32, 1,
                                                       tensor::Padding::Zero, std::uint16_t{1}},
                                            row_axis}},
                      tensor::MemoryClass::Ipu21Interleaved};
  return catalogue::gemm_plan(plan::family::Gemm{{}, Precision::f16(), kernel::AccumulationPrecision::F16}, left,
                              right, result,
                              plan::dispatch::BlockedGemm{64, 32, plan::GemmOrientation::Normal,
                                                          plan::distribution::OutputStationary{}});
}

// The shift counts tiles modulo 16, so 15 means one tile back. Take 1536 rows: 12 parts hold 128
// rows each and 8 parts hold 192. Unshifted, tile 1 has product rows 128 to 256 and operand rows
// 192 to 384, which overlap in part. Shifted by one, tile 1 has product rows 0 to 128, and on
// later tiles the product rows also end before the operand rows begin. A coarser product needs the
// opposite direction.
TEST(ProductOwnerShift, OneTileOverWhenFinerOrCoarserThanBothSides) {
  const TensorFormat eight{Precision::f16(), rows(8)};
  const TensorFormat twelve{Precision::f16(), rows(12)};
  struct Case {
    const char* name;
    plan::OperatorPlan plan;
    Layout left;
    std::optional<TensorFormat> boundary;
    std::optional<std::uint16_t> shift;
  };
  // The last cases expect no shift. Against 8 parts a product of 12 would have to move forward and
  // against 16 parts backward, so no single step suits both sides. The parallel reduction differs
  // from the first case in its distribution alone.
  const Case cases[] = {
      {"finer than both", product(12), rows(8), eight, 1},
      {"coarser than both", product(8), rows(12), twelve, 15},
      {"finer than the operand, no boundary", product(12), rows(8), std::nullopt, 1},
      {"as fine as the operand", product(12), rows(12), eight, std::nullopt},
      {"finer than one side only", product(12), rows(8), TensorFormat{Precision::f16(), rows(16)}, std::nullopt},
      {"a parallel reduction", product(12, plan::distribution::ParallelReduction{12, 1, 1, 1, 1, {}}), rows(8),
       eight, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(product_owner_shift(c.plan, c.left, c.boundary, 16), c.shift) << c.name;
}

// A left operand of nullopt stands for one that takes the product's own layout and moves with it,
// which leaves the boundary as the only side to compare with. A grid moves by a whole row part, so
// with two column parts the shift is 2.
TEST(ProductOwnerShift, GroupsOfTilesAndLeftOperandsThatMoveAlong) {
  const TensorFormat eight{Precision::f16(), rows(8)};
  const TensorFormat sixteen{Precision::f16(), rows(16)};
  struct Case {
    const char* name;
    plan::OperatorPlan plan;
    std::optional<Layout> left;
    std::optional<TensorFormat> boundary;
    std::optional<std::uint16_t> shift;
  };
  // The grid cases compare by tiles used, not by row parts: grid(8, 2) and rows(8) both have eight
  // row parts, yet the 16-tile grid counts as finer and is shifted, while against rows(16) it is
  // not.
  const Case cases[] = {
      {"two column parts per row part, finer than both", grid(8, 2), rows(8), eight, 2},
      {"two column parts per row part, as fine as the boundary", grid(8, 2), rows(8), sixteen, std::nullopt},
      {"a left operand moving along, finer than the boundary", product(16), std::nullopt, eight, 1},
      {"a left operand moving along, grid finer than the boundary", grid(8, 2), std::nullopt, eight, 2},
      {"a left operand moving along, as fine as the boundary", product(16), std::nullopt, sixteen, std::nullopt},
      {"a left operand moving along, coarser than the boundary", product(8), std::nullopt, sixteen, 15},
      {"a left operand moving along, no boundary", product(16), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(product_owner_shift(c.plan, c.left, c.boundary, 16), c.shift) << c.name;
}

// Device tile -> rows [start, end) that a value holds there.
std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> rows_by_tile(const mid::MidValue& value,
                                                                             std::uint16_t tiles) {
  // Shards that land on the same tile overwrite each other, so a tile keeps one row range. Column
  // parts of a grid sit on separate tiles and each record their own rows.
  std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> out;
  const auto& type = value.tensor_type;
  const auto shards = type.format.layout.shard_extents(type.shape);
  EXPECT_TRUE(shards.has_value());
  // EXPECT_TRUE records a failure but does not leave the function, so this return prevents the
  // dereference below.
  if (!shards) return out;
  for (const auto& shard : *shards) {
    // The layout numbers its tiles from zero, and the value's owners translate that number into a
    // device tile. A shift shows up only after this step, so comparing layouts alone would miss
    // it.
    const auto tile = value.owners.tile(shard.tile, tiles);
    EXPECT_TRUE(tile.has_value());
    // Rows are the second-to-last axis, so the value needs a rank of at least two.
    const auto& extent = shard.extents.at(type.shape.rank() - 2);
    // A shard without logical rows holds padding at most and is left out, since it has nothing to
    // convert.
    if (tile && extent.logical_extent() > 0) out[*tile] = {extent.start, extent.logical_end};
  }
  return out;
}

// Tiles holding rows of both values that overlap without being the same rows.
std::size_t partial_overlaps(const mid::MidValue& a, const mid::MidValue& b, std::uint16_t tiles) {
  const auto x = rows_by_tile(a, tiles);
  const auto y = rows_by_tile(b, tiles);
  std::size_t count = 0;
  for (const auto& [tile, range] : x) {
    const auto other = y.find(tile);
    if (other == y.end()) continue;
    // Both ranges are half open. Rows 128 to 256 against 192 to 384 count, 128 to 256 against 256
    // to 384 only touch and do not, and identical ranges are excluded by the next line because
    // nothing has to move between them.
    const bool overlap = range.first < other->second.second && other->second.first < range.second;
    if (overlap && range != other->second) ++count;
  }
  return count;
}

TEST(ProductOwnerShift, NoTileConvertsAShareOfARowSplitProductAlone) {
  // 1536 rows of 64 columns: the default layout holds 128 rows on each of 12
  // tiles; spread over all 16 tiles the product's row parts start on tile 0 too.
  constexpr std::uint16_t kTiles = 16;
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic input" : "fixed input");
    graph::ComputeGraph graph;
    const auto x = *graph.host_input("x", {1536, 64});
    const auto w = *graph.parameter("w", {64, 64});
    const auto y = *graph.gemm(x, w);
    ASSERT_TRUE(graph.set_outputs({y}).has_value());
    auto config = compile::config::PipelineConfig::make(kTiles);
    // An automatic input takes the product's own rows and moves with them.
    if (!automatic) {
      // Fixes x to the canonical layout, which the checks below expect on 12 tiles. In this round
      // x is listed among the automatic inputs too, and the 12-tile expectation shows that the
      // fixed format wins.
      config.inputs[x] =
          TensorFormat{Precision::f16(), *canonical(*graph.value_shape(x), Precision::f16(), kTiles, false)};
    }
    config.automatic_inputs = {{x, Precision::f16()}, {w, Precision::f16()}};
    const estimate::cycles::Ipu21CostModel model;
    const auto program = build_baseline(graph, config, model);
    ASSERT_TRUE(program.has_value()) << program.error().message();

    // The graph has one gemm, so the search expects one product among the copies and casts around
    // it. If there were several, the last would be kept.
    const mid::MidOperation* product = nullptr;
    for (const auto& op : program->operations) {
      const auto* compute = op.kind.get_if<mid::Compute>();
      if (compute && std::holds_alternative<mid::Product>(compute->value)) product = &op;
    }
    ASSERT_NE(product, nullptr);
    // The four values follow the data: the program input, the operand the product reads after any
    // conversion, its result, and the value the program yields.
    const auto& left = program->values.at(program->inputs.at(0).value.value);
    const auto& operand = program->values.at(product->inputs.at(0).value);
    const auto& result = program->values.at(product->results.at(0).value);
    const auto& output = program->values.at(program->yields.at(0).value);
    ASSERT_EQ(operand.tensor_type.format.layout.tiling.tile_count, kTiles);
    EXPECT_EQ(left.tensor_type.format.layout.tiling.tile_count, automatic ? kTiles : 12);
    // The 16 product parts hold 96 rows each. Unshifted, tile 1 would have rows 96 to 192 of the
    // operand and 128 to 256 of the input and would convert 64 rows alone.
    EXPECT_EQ(partial_overlaps(left, operand, kTiles), 0u);
    EXPECT_EQ(partial_overlaps(result, output, kTiles), 0u);
    if (automatic) {
      // With an automatic input no conversion stands between the two: the product reads the
      // program input itself, and input and result agree on the rows of each tile.
      EXPECT_EQ(product->inputs.at(0), program->inputs.at(0).value);
      EXPECT_EQ(rows_by_tile(left, kTiles), rows_by_tile(result, kTiles));
    }
  }
}

}  // namespace
}  // namespace zaz_ozazoda::planner::build
