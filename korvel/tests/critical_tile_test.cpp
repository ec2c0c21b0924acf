#include "korvel/run/critical_tile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "korvel/vit/encoder_graph.h"
#include "zaz-ozazoda/graph/region_builder.h"

namespace {

using ipu_package::profile::CycleSample;
using ipu_package::profile::ProfileReport;
using ipu_package::profile::ProfileStep;
using ipu_package::profile::ProfileStepKind;
using ipu_package::profile::TileProfile;
using korvel::run::add_bound;
using korvel::run::AddOperand;
using korvel::run::attention_bounds;
using korvel::run::AttentionShape;
using korvel::run::critical_tile_record;
using korvel::run::critical_tile_split;
using korvel::run::CriticalTileSplit;
using korvel::run::even_split_gemm_bound;
using korvel::run::EvenSplitBound;
using korvel::run::gelu_bound;
using korvel::run::graph_flops;
using korvel::run::graph_kernel_bounds;
using korvel::run::layer_norm_bound;
using korvel::run::OperationBound;
using zaz_ozazoda::graph::ComputeGraph;
using zaz_ozazoda::graph::ValueId;

CycleSample sample(ProfileStepKind kind, std::uint32_t start, std::uint32_t end) {
  ProfileStep step;
  step.kind = kind;
  return CycleSample{step, start, end};
}

TEST(CriticalTileSplit, TheLongestSpanSummedByKind) {
  using K = ProfileStepKind;
  ProfileReport report;
  report.tiles = {
      TileProfile{4, {sample(K::Exchange, 100, 600), sample(K::Compute, 600, 900)}},
      // The longest span, with a gap between steps and a counter that wraps.
      TileProfile{9,
                  {sample(K::Exchange, 0xFFFFFF00u, 0x100), sample(K::Sync, 0x100, 0x140),
                   sample(K::Compute, 0x150, 0x350), sample(K::Idle, 0x350, 0x360)}},
      TileProfile{2, {}},
      // As long as tile 9: the first listed wins.
      TileProfile{1, {sample(K::Compute, 0, 0x460)}},
  };
  const auto split = critical_tile_split(report);
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (CriticalTileSplit{9, 0x460, 0x200, 0x200, 0x40, 0x10}));

  report.tiles = {TileProfile{2, {}}};
  EXPECT_FALSE(critical_tile_split(report));
  EXPECT_FALSE(critical_tile_split(ProfileReport{}));
}

TEST(EvenSplitGemmBound, BestSplitOverBothWeightClasses) {
  struct Case {
    std::uint32_t rows, inner, columns;
    std::uint16_t tiles;
    std::optional<EvenSplitBound> bound;
  };
  const Case cases[] = {
      // The benchmark's default product on the whole chip: 368 x 4 blocks of
      // 357 x 16, 4 x (4 x 357 + 160) + 294 cycles with interleaved weights
      // (standard weights: 4 x (266 + 1428) + 294 = 7070).
      {131072, 64, 64, 1472, EvenSplitBound{6646, 368, 4, 357, 16, true}},
      // Three tiles: 2 rows each beat 4 rows on halves of the columns.
      {4, 64, 16, 3, EvenSplitBound{966, 3, 1, 2, 16, true}},
      // Four columns of 64 rows: standard weights, 266 + 64 + 294, beat
      // interleaved, 4 x 64 + 160 + 294.
      {64, 16, 4, 1, EvenSplitBound{624, 1, 1, 64, 4, false}},
      // More tiles than rows: one row per part.
      {2, 16, 16, 8, EvenSplitBound{1 * 1 * (4 + 160) + 294, 2, 1, 1, 16, true}},
      // One row over a long inner dimension: 32 inner parts of 32, each
      // 2 x (4 + 160) + 294 cycles, then each of the 32 tiles sums one of
      // the 16 outputs' 32 partials, 6 x (2 x 32 + 9) + 282.
      {1, 1024, 16, 64, EvenSplitBound{622 + 720, 1, 1, 1, 16, true, 32, 720}},
      // The MLP benchmark's down product on the whole chip: 10 inner parts
      // of 431 on 2 x 72 blocks of 1458 x 16, 27 x (4 x 1458 + 160) + 294,
      // and the sum of 10 partials of 2333 elements, 6 x 49 x 29 + 282.
      {2916, 4304, 1152, 1472, EvenSplitBound{162078 + 8808, 2, 72, 1458, 16, true, 10, 8808}},
      {0, 64, 64, 4, std::nullopt},
      {64, 0, 64, 4, std::nullopt},
      {64, 64, 0, 4, std::nullopt},
      {64, 64, 64, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.inner << "x" << c.columns << " on " << c.tiles);
    EXPECT_EQ(even_split_gemm_bound(c.rows, c.inner, c.columns, c.tiles), c.bound);
  }
}

OperationBound bound(std::string kind, std::uint64_t cycles, std::string split, std::string tile) {
  return OperationBound{std::move(kind), cycles, 1, std::move(split), std::move(tile), "-"};
}

TEST(OperationBounds, ElementwiseKinds) {
  struct Case {
    const char* name;
    std::optional<OperationBound> got;
    std::optional<OperationBound> expected;
  };
  const Case cases[] = {
      // 8 x 64 over 4 tiles: 2 rows each; the fast addition repeats the
      // smaller operand, 18 x ceil(128 / 24) + 504 for a whole block.
      {"add whole", add_bound(8, 64, AddOperand::Whole, 4), bound("add", 612, "4x1", "2x64")},
      // One row added to both rows: two repeats, 2 x 18 x 3 + 504 + 234.
      {"add row", add_bound(8, 64, AddOperand::Row, 4), bound("add", 846, "4x1", "2x64")},
      // One element: the slow form, 54 x ceil(128 / 12) + 450.
      {"add element", add_bound(8, 64, AddOperand::Element, 4), bound("add", 1044, "4x1", "2x64")},
      {"add empty", add_bound(0, 64, AddOperand::Whole, 4), std::nullopt},
      // 250 elements a tile, or 256 in whole blocks of 16, 3 x 462 + 330,
      // which beats 250's odd pairs.
      {"gelu", gelu_bound(1000, 4), bound("gelu", 1716, "4", "256")},
      {"gelu empty", gelu_bound(0, 4), std::nullopt},
      // Two rows of 96 on 4 tiles: whole rows, one a tile, beat two parts
      // of 48 (whose statistics take the slow form).
      {"layernorm whole rows", layer_norm_bound(2, 96, 4), bound("layernorm", 1983, "2x1", "1x96")},
      // One row of 1152 on 8 tiles: statistics of 8 parts of 144,
      // 1446 + 2040, against 6735 for the whole row on one tile.
      {"layernorm statistics", layer_norm_bound(1, 1152, 8), bound("layernorm", 3486, "1x8", "1x144")},
      // Four rows: two parts, so every tile holds half a row.
      {"layernorm halves", layer_norm_bound(4, 1152, 8), bound("layernorm", 5106, "4x2", "1x576")},
      {"layernorm empty", layer_norm_bound(4, 0, 8), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(OperationBounds, AttentionSplitFusedAndMoreGroupsThanTiles) {
  // Two groups of 8 queries over 128 keys on 8 tiles, 4 a group: the
  // query-key product on 1 x 4 blocks of 8 x 32, the softmax of 2 whole rows
  // a tile (128 columns), the probability-value product in 4 inner parts
  // with the sum of its partials (678 + 384), the merge of 2 rows.
  const AttentionShape wide{2, 8, 128, 16, 16};
  const std::vector<OperationBound> split{
      OperationBound{"qk", 678, 1, "2x1x4", "8x32", "interleaved"},
      bound("softmax", 2010, "2x4", "2x128"),
      OperationBound{"pv", 1062, 1, "2x1x1x4", "8x16", "interleaved"},
      bound("merge", 666, "2x4", "2x16"),
  };
  EXPECT_EQ(attention_bounds(wide, 8), split);
  // Over 20 keys the fused kernel's 4 x 2 x 20 x 32 / 6 + 11 is less.
  EXPECT_EQ(attention_bounds(AttentionShape{2, 8, 20, 16, 16}, 8),
            std::vector{bound("flash", 865, "2x4", "2x20")});
  // Four groups on two tiles run two after another on each.
  const auto one_each = attention_bounds(AttentionShape{2, 8, 128, 16, 16}, 2);
  auto twice = attention_bounds(AttentionShape{4, 8, 128, 16, 16}, 2);
  ASSERT_EQ(twice.size(), one_each.size());
  for (std::size_t i = 0; i < twice.size(); ++i) EXPECT_EQ(twice[i].cycles, 2 * one_each[i].cycles) << i;
  EXPECT_TRUE(attention_bounds(AttentionShape{2, 8, 0, 16, 16}, 8).empty());
}

std::uint64_t total(const std::vector<OperationBound>& bounds) {
  std::uint64_t sum = 0;
  for (const auto& b : bounds) sum += b.cycles * b.runs;
  return sum;
}

std::vector<std::string> splits(const std::vector<OperationBound>& bounds) {
  std::vector<std::string> out;
  for (const auto& b : bounds) out.push_back(fmt::format("{}{}:{}", b.runs > 1 ? fmt::format("{}*", b.runs) : "", b.kind, b.split));
  return out;
}

// rows x 1152 through the MLP benchmark's products and GeLU, once or in a repeat.
ComputeGraph mlp_graph(std::uint32_t blocks) {
  ComputeGraph g;
  const ValueId x = *g.host_input("left", {4, 729, 1152});
  const ValueId up = *g.parameter("up", {1, 1152, 4304});
  const ValueId down = *g.parameter("down", {1, 4304, 1152});
  ValueId out;
  if (blocks == 1) {
    out = *g.gemm(*g.gelu(*g.gemm(x, up)), down);
  } else {
    const auto ups = *g.value_sequence("ups", std::vector<ValueId>(blocks, up));
    const auto downs = *g.value_sequence("downs", std::vector<ValueId>(blocks, down));
    out = g.repeat(blocks, {x}, {}, {ups, downs},
                   [](zaz_ozazoda::graph::RegionBuilder& b, const zaz_ozazoda::graph::RepeatArguments& a)
                       -> std::expected<std::vector<ValueId>, zaz_ozazoda::graph::GraphError> {
                     return std::vector<ValueId>{*b.gemm(*b.gelu(*b.gemm(a.carried[0], a.iterated[0])), a.iterated[1])};
                   })
              ->at(0);
  }
  EXPECT_TRUE(g.set_outputs({out}));
  return g;
}

TEST(GraphKernelBounds, TheBenchmarkGraphsOnTheWholeChip) {
  // Up product without inner parts, GeLU of 8528 elements a tile
  // (89 x 462 + 330), the down product in 10 inner parts.
  const auto mlp = graph_kernel_bounds(mlp_graph(1), 1472);
  ASSERT_TRUE(mlp);
  EXPECT_EQ(total(*mlp), 389244u);
  EXPECT_EQ(splits(*mlp), (std::vector<std::string>{"gemm:4x359", "gelu:1472", "gemm:2x72x10"}));
  EXPECT_EQ(mlp->at(1).cycles, 41448u);
  EXPECT_EQ(mlp->at(2).cycles, 170886u);
  // Blocks in a repeat: the body's entries run once per block.
  const auto repeated = graph_kernel_bounds(mlp_graph(3), 1472);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(total(*repeated), 3 * 389244u);
  EXPECT_EQ(splits(*repeated), (std::vector<std::string>{"3*gemm:4x359", "3*gelu:1472", "3*gemm:2x72x10"}));
  EXPECT_DOUBLE_EQ(graph_flops(mlp_graph(3)), 3 * 4.0 * 2916 * 1152 * 4304);

  // The attention benchmark: three projections of 729 x 1152 x 1152 in 4
  // inner parts (15,294 each) and 16 heads of attention.
  ComputeGraph attention_graph;
  const ValueId input = *attention_graph.host_input("input", {1, 729, 1152});
  std::vector<ValueId> heads;
  for (const char* name : {"query", "key", "value"}) {
    const ValueId weight = *attention_graph.parameter(name, {1152, 1152});
    heads.push_back(*attention_graph.split_heads(*attention_graph.gemm(input, weight), 16));
  }
  ASSERT_TRUE(attention_graph.set_outputs({*attention_graph.flash_attention(heads[0], heads[1], heads[2])}));
  const auto projected = graph_kernel_bounds(attention_graph, 1472);
  ASSERT_TRUE(projected);
  EXPECT_EQ(total(*projected), 3 * 15294u + 41918u);
  EXPECT_EQ(splits(*projected), (std::vector<std::string>{"gemm:5x72x4", "gemm:5x72x4", "gemm:5x72x4",
                                                          "qk:16x2x46", "softmax:16x92", "pv:16x3x5x6",
                                                          "merge:16x92"}));

  // One encoder layer at its default shape: the attention's 16 heads on 92
  // tiles each, every view left out.
  const auto vit = korvel::vit::build(korvel::vit::Options{}, false);
  ASSERT_TRUE(vit);
  const auto encoder = graph_kernel_bounds(*vit, 1472);
  ASSERT_TRUE(encoder);
  std::uint64_t attention = 0;
  for (const auto& b : *encoder) {
    if (b.kind == "qk" || b.kind == "softmax" || b.kind == "pv" || b.kind == "merge") attention += b.cycles;
  }
  // The layer's attention (8394 + 19356 + 11270 + 2898) and the pooling's
  // single query (1114 + 5208 + 1314 + 1560).
  EXPECT_EQ(attention, 41918u + 9196u);
  EXPECT_EQ(total(*encoder), 302674u);
  // Two layers more add two layers' bound.
  korvel::vit::Options three;
  three.vit_layers = 3;
  const auto deeper = graph_kernel_bounds(*korvel::vit::build(three, false), 1472);
  ASSERT_TRUE(deeper);
  EXPECT_EQ(total(*deeper) - total(*encoder), 2 * 228938u);
}

TEST(GraphKernelBounds, FlopsOfProductsAndAttention) {
  ComputeGraph g;
  const ValueId q = *g.host_input("q", {2, 8, 16});
  const ValueId k = *g.host_input("k", {2, 128, 16});
  const ValueId v = *g.host_input("v", {2, 128, 32});
  const ValueId w = *g.parameter("w", {32, 64});
  const ValueId o = *g.gemm(*g.flash_attention(q, k, v), w);
  ASSERT_TRUE(g.set_outputs({o}));
  // Scores 2 x 8 x 128 over 16 + 32 widths, then 16 rows x 32 x 64.
  EXPECT_DOUBLE_EQ(graph_flops(g), 2.0 * 2 * 8 * 128 * (16 + 32) + 2.0 * 16 * 32 * 64);
  const auto bounds = graph_kernel_bounds(g, 8);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->back().kind, "gemm");
  EXPECT_FALSE(graph_kernel_bounds(g, 0));
}

TEST(CriticalTileRecord, FieldsAndRatio) {
  using korvel::run::product_bound;
  EXPECT_EQ(critical_tile_record(CriticalTileSplit{0, 19932, 8556, 11376, 0, 0},
                                 std::vector{product_bound(EvenSplitBound{6646, 368, 4, 357, 16, true})}, 19936),
            "criticalTile=0 criticalTileSpan=19932 computeCycles=8556 exchangeCycles=11376 syncCycles=0 idleCycles=0 "
            "kernelBoundCycles=6646 kernelBoundSplit=gemm:368x4 kernelBoundTile=357x16 "
            "kernelBoundWeights=interleaved kernelBoundRatio=3.00\n");
  EXPECT_EQ(critical_tile_record(CriticalTileSplit{3, 10, 1, 2, 3, 4},
                                 std::vector{product_bound(EvenSplitBound{624, 1, 1, 64, 4, false})}, 1248),
            "criticalTile=3 criticalTileSpan=10 computeCycles=1 exchangeCycles=2 syncCycles=3 idleCycles=4 "
            "kernelBoundCycles=624 kernelBoundSplit=gemm:1x1 kernelBoundTile=64x4 kernelBoundWeights=standard "
            "kernelBoundRatio=2.00\n");
  // A product in inner parts, then an operation without weights that runs
  // twice: the bounds add up, each entry's split listed in order.
  EXPECT_EQ(critical_tile_record(CriticalTileSplit{5, 900, 600, 300, 0, 0},
                                 std::vector{product_bound(EvenSplitBound{300, 8, 2, 16, 32, true, 4, 50}),
                                             OperationBound{"gelu", 75, 2, "64", "256", "-"}},
                                 900),
            "criticalTile=5 criticalTileSpan=900 computeCycles=600 exchangeCycles=300 syncCycles=0 idleCycles=0 "
            "kernelBoundCycles=450 kernelBoundSplit=gemm:8x2x4+2*gelu:64 kernelBoundTile=16x32+256 "
            "kernelBoundWeights=interleaved+- kernelBoundRatio=2.00\n");
}

}  // namespace
