/*
 * Checks how the needs of later operations are carried back to the values they read, and how a
 * planner uses them to choose output layouts. Small operation lists with shapes and a config go
 * into OutputDemands::make, and the demands and read orders it collects per value are compared
 * with exact lists. Further tests match one demand against a concrete layout, derive the layouts
 * attention wants from its operands, compare operation kinds with plan families, and repack a GEMM
 * output. The last test asks a candidate search whether the layout of a result matters to its
 * reader. The tests share only the constant demands and one layout helper, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/planner/candidates/demand.h"
#include "zaz-ozazoda/planner/candidates/search.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::candidates {
namespace {

using compile::config::PipelineConfig;
using demand::OutputDemand;
using demand::OutputDemands;
using graph::OperationId;
using graph::ValueId;
using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::TensorShape;

using testing::op;

// The fields are the element order, the number of groups on the last axis, and the panel size. A 1
// in either number asks for nothing beyond the order.
const OutputDemand kAmpLeft{ElementOrder::amp(AmpOrder::Left), 1, 1};
// Differs from kAmpLeft only in the panel of 32, which is enough for the two to be stored as
// separate demands on one value.
const OutputDemand kFp8Left{ElementOrder::amp(AmpOrder::Left), 1, 32};
const OutputDemand kFp8Right{ElementOrder::amp(AmpOrder::TransposedLeft), 1, 32};
const OutputDemand kWeight{ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)), 1, 1};

// A GEMM asks different things of its two operands, and the GeLU hands the demand on its result
// back to its own input. The same graph is then planned with an FP8 entry, with an FP8 catalogue,
// and with an F16 entry over that catalogue.
TEST(OutputDemands, GemmDemandsPassThroughAGelu) {
  // v0 -> gelu -> v1; gemm(v1, v2) -> v3.
  const std::vector ops{op(0, {0}, 1, graph::Gelu{}), op(1, {1, 2}, 3, graph::GemmOptions{})};
  // v3 is left out because no operation reads it; looking up its demands still has to give an
  // empty list.
  const graph::ShapeMap shapes{{ValueId(0), {{64, 64}}}, {ValueId(1), {{64, 64}}}, {ValueId(2), {{64, 64}}}};
  PipelineConfig config = PipelineConfig::make(4);

  const auto plain = OutputDemands::make(ops, shapes, config);
  EXPECT_EQ(std::vector(plain.find(ValueId(1)).begin(), plain.find(ValueId(1)).end()), std::vector{kAmpLeft});
  EXPECT_EQ(std::vector(plain.find(ValueId(0)).begin(), plain.find(ValueId(0)).end()), std::vector{kAmpLeft});
  EXPECT_EQ(std::vector(plain.find(ValueId(2)).begin(), plain.find(ValueId(2)).end()), std::vector{kWeight});
  EXPECT_TRUE(plain.find(ValueId(3)).empty());

  // The entry is keyed by the GEMM, operation 1, and not by the GeLU. The FP8 demand joins the
  // plain one instead of replacing it, so v0 and v2 each end up with two.
  config.gemm_precisions[OperationId(1)] = tensor::Precision::f8f143(0);
  const auto fp8 = OutputDemands::make(ops, shapes, config);
  EXPECT_EQ(std::vector(fp8.find(ValueId(0)).begin(), fp8.find(ValueId(0)).end()), (std::vector{kAmpLeft, kFp8Left}));
  EXPECT_EQ(std::vector(fp8.find(ValueId(2)).begin(), fp8.find(ValueId(2)).end()), (std::vector{kWeight, kFp8Right}));

  // Without an entry the catalogue decides; an F16 entry overrides an FP8 catalogue.
  config.gemm_precisions.clear();
  // With the precision map cleared, this candidate is the only thing that can bring FP8 in, so the
  // count of 2 below comes from the catalogue alone.
  config.operator_candidates.push_back(
      catalogue::ParallelGemm{4, tensor::Precision::f8f143(0), {}, kernel::AccumulationPrecision::F16});
  EXPECT_EQ(OutputDemands::make(ops, shapes, config).find(ValueId(1)).size(), 2u);
  config.gemm_precisions[OperationId(1)] = tensor::Precision::f16();
  EXPECT_EQ(OutputDemands::make(ops, shapes, config).find(ValueId(1)).size(), 1u);
}

// The inserts are deliberately out of order and kFp8Left comes twice, so the expected list shows
// both sorting and removal of duplicates. Row major sorts before block major and block major
// before AMP; the two AMP demands differ only in panel, and 1 comes before 32.
TEST(OutputDemands, InsertKeepsDistinctSortedDemands) {
  OutputDemands demands;
  demands.insert(ValueId(1), kFp8Left);
  demands.insert(ValueId(1), kWeight);
  demands.insert(ValueId(1), kAmpLeft);
  demands.insert(ValueId(1), kFp8Left);
  demands.insert(ValueId(1), OutputDemand{ElementOrder::row_major(), 4, 1});
  const std::vector expected{OutputDemand{ElementOrder::row_major(), 4, 1}, kWeight, kAmpLeft, kFp8Left};
  EXPECT_EQ(std::vector(demands.find(ValueId(1)).begin(), demands.find(ValueId(1)).end()), expected);
}

// Each split of the last axis into axis 0 multiplies the groups by its factor, working back from
// the reader. The add wants 1 group on v2; the factor 4 view makes that 4 on v1, since 32 columns
// become 4 runs of 8; the factor 2 view makes it 8 on v0, where 64 columns hold 8 runs of 8.
TEST(OutputDemands, ViewsSplittingTheLastAxisMultiplyTheGroups) {
  // v0 [2, 4, 64] -view factor 2-> v1 [4, 4, 32] -view factor 4-> v2 [16, 4, 8] -add-> v3.
  const PipelineConfig config = PipelineConfig::make(4);
  const graph::ShapeMap shapes{{ValueId(0), {{2, 4, 64}}}, {ValueId(1), {{4, 4, 32}}}, {ValueId(2), {{16, 4, 8}}}};
  const std::vector ops{op(0, {0}, 1, tensor::AxisFactorView{2, 0, 2, false}),
                        op(1, {1}, 2, tensor::AxisFactorView{2, 0, 4, false}), op(2, {2, 2}, 3, graph::Add{})};
  const auto demands = OutputDemands::make(ops, shapes, config);
  const OutputDemand row{ElementOrder::row_major(), 1, 1};
  // The add reads v2 as both operands, yet the equal demands collapse into one.
  EXPECT_EQ(std::vector(demands.find(ValueId(2)).begin(), demands.find(ValueId(2)).end()), std::vector{row});
  EXPECT_EQ(demands.find(ValueId(1))[0], (OutputDemand{ElementOrder::row_major(), 4, 1}));
  EXPECT_EQ(demands.find(ValueId(0))[0], (OutputDemand{ElementOrder::row_major(), 8, 1}));

  // Into axis 1, or reversed: nothing passes.
  for (auto view : {tensor::AxisFactorView{2, 1, 2, false}, tensor::AxisFactorView{2, 0, 2, true}}) {
    // Only the first view is replaced. The second still passes its demand to v1, so an empty list
    // on v0 shows that the changed view stopped it.
    auto other = ops;
    other[0].kind = view;
    EXPECT_TRUE(OutputDemands::make(other, shapes, config).find(ValueId(0)).empty());
  }
}

// Starts from the row major fixture, so the tiling stays as it was and only the element order
// changes. The column block is fixed at 16 and the row block varies.
Layout block_major_rows(std::uint16_t row_block, std::uint16_t partitions) {
  Layout layout = testing::row_major(partitions);
  layout.order = ElementOrder::block_major(BlockMajorOrder::matrix(row_block, 16));
  return layout;
}

TEST(OutputDemand, Matches) {
  const TensorShape shape{{88, 64}};
  const Layout matrix32 = block_major_rows(32, 1);
  // The layout has row blocks of 32 while the demand names 64, so a block major demand is met
  // without an equal row block.
  EXPECT_TRUE((OutputDemand{ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)), 1, 1}.matches(matrix32, shape)));
  EXPECT_TRUE((OutputDemand{ElementOrder::amp(AmpOrder::TransposedLeft), 1, 1}.matches(matrix32, shape)));
  EXPECT_FALSE((OutputDemand{ElementOrder::row_major(), 1, 1}.matches(matrix32, shape)));
  EXPECT_FALSE((OutputDemand{ElementOrder::amp(AmpOrder::Left), 1, 1}.matches(matrix32, shape)));

  // Panel 32 on the row axis: 88 rows in blocks of 40 (shards 40, 40, 8) fail; in blocks of 32 pass.
  auto blocked_rows = [](std::uint32_t block) {
    // Three partitions are enough for either block size: 88 rows need three blocks of 40 or three
    // of 32. The padding multiple follows the block, so the short last block is filled with zeros.
    // Blocks of 32 cut the rows at 32 and 64, on panel boundaries; blocks of 40 cut at 40, inside
    // a panel.
    Layout rows = block_major_rows(16, 3);
    rows.tiling.axes[0].block_size = block;
    rows.tiling.axes[0].padding_multiple = block;
    rows.tiling.axes[0].padding = tensor::Padding::Zero;
    return rows;
  };
  const OutputDemand panel{ElementOrder::amp(AmpOrder::TransposedLeft), 1, 32};
  EXPECT_FALSE(panel.matches(blocked_rows(40), TensorShape{{88, 64}}));
  EXPECT_TRUE(panel.matches(blocked_rows(32), TensorShape{{88, 64}}));
  // 64 rows over 2 partitions give shards of 32, exactly one panel each.
  EXPECT_TRUE(panel.matches(block_major_rows(16, 2), TensorShape{{64, 64}}));
  EXPECT_FALSE(panel.matches(block_major_rows(16, 4), TensorShape{{64, 64}}));  // largest shard 16
  EXPECT_FALSE(panel.matches(block_major_rows(16, 2), TensorShape{{64}}));      // does not resolve

  // Groups: padding groups, or partitions and blocks that divide the last axis.
  Layout columns = testing::row_major(1);
  columns.tiling.axes = {tensor::AxisTiling{tensor::TensorAxis::from_end(1), 4, 1, 8, 8, 1, tensor::Padding::Reject,
                                            std::nullopt}};
  columns.tiling.tile_count = 4;
  const OutputDemand grouped{ElementOrder::row_major(), 2, 1};
  // 64 columns in blocks of 8 are 8 blocks, two for each of the 4 partitions, which agrees with
  // the 2 groups demanded.
  EXPECT_TRUE(grouped.matches(columns, TensorShape{{4, 64}}));
  EXPECT_FALSE(grouped.matches(columns, TensorShape{{4, 72}}));  // 72 / 8 is not a multiple of 4 partitions
  columns.tiling.axes[0].axis = tensor::TensorAxis::from_start(1);
  EXPECT_FALSE(grouped.matches(columns, TensorShape{{4, 64}}));  // the last axis named another way
  columns.tiling.axes[0].axis = tensor::TensorAxis::from_end(1);
  columns.tiling.axes[0].partitions = 3;
  columns.tiling.axes[0].padding_groups = 2;
  // 63 columns are not a whole number of blocks of 8, so the partition rule cannot apply here. The
  // match rests on the padding groups being equal to the 2 groups demanded.
  EXPECT_TRUE(grouped.matches(columns, TensorShape{{4, 63}}));
}

TEST(OutputDemands, AttentionConsumerLayouts) {
  const graph::AttentionOptions options{};
  // v2 is both the key and the value operand, so asking for its consumer layouts gives two
  // answers, key first. v1 is the query and gives one.
  const std::vector ops{op(0, {1, 2, 2}, 3, options)};
  const TensorShape shape{{12, 197, 64}};
  const auto key = demand::direct_consumer_layouts(ops, ValueId(2), shape, 1472);
  ASSERT_EQ(key.size(), 2u);
  EXPECT_EQ(key[0], Layout::attention_key(12, 4));
  EXPECT_EQ(key[0].tiling.tile_count, 48);
  EXPECT_EQ(key[1].order, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));
  const auto query = demand::direct_consumer_layouts(ops, ValueId(1), shape, 1472);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].order, ElementOrder::amp(AmpOrder::Left));
  // The 1472 tiles are shared evenly among 12 heads: 1472 / 12 rounds down to 122 tiles per head,
  // so 1464 are used and 8 stay idle.
  EXPECT_EQ(query[0].tiling.tile_count, 12 * 122);
  // A shape without matrix axes gives no layouts, and neither does one with zero heads, where
  // there is nothing to divide the tiles among.
  EXPECT_TRUE(demand::direct_consumer_layouts(ops, ValueId(2), TensorShape{{12}}, 1472).empty());
  EXPECT_TRUE(demand::direct_consumer_layouts(ops, ValueId(2), TensorShape{{0, 5}}, 1472).empty());
  EXPECT_TRUE(demand::direct_consumer_layouts(ops, ValueId(2), TensorShape{{2000, 5}}, 1472).empty());  // no tile per head
}

// Read orders are kept apart from demands: they record the order an attention operand is read in,
// and travel back through views that split the last axis into heads. Query, key and value each
// have their own order, so the three chains must not mix.
TEST(OutputDemands, AttentionReadOrdersPassBackThroughHeadSplits) {
  // v0, v2, v4 [1, 64, 128] -split into 2 heads-> v1, v3, v5 [2, 64, 64]; attention(v1, v3, v5) -> v6;
  // gemm(v0, v2) -> v7 reads v0 and v2 again.
  const graph::ShapeMap shapes{{ValueId(0), {{1, 64, 128}}}, {ValueId(1), {{2, 64, 64}}},
                               {ValueId(2), {{1, 64, 128}}}, {ValueId(3), {{2, 64, 64}}},
                               {ValueId(4), {{1, 64, 128}}}, {ValueId(5), {{2, 64, 64}}}};
  const tensor::AxisFactorView heads{2, 0, 2, false};
  std::vector ops{op(0, {0}, 1, heads), op(1, {2}, 3, heads), op(2, {4}, 5, heads),
                  op(3, {1, 3, 5}, 6, graph::AttentionOptions{}), op(4, {0, 2}, 7, graph::GemmOptions{})};
  const PipelineConfig config = PipelineConfig::make(64);
  // Copies the orders of one value into a vector so that they can be compared with the expected
  // lists.
  const auto orders = [](const OutputDemands& d, std::uint32_t v) {
    return std::vector(d.read_orders(ValueId(v)).begin(), d.read_orders(ValueId(v)).end());
  };
  const auto demands = OutputDemands::make(ops, shapes, config);
  const std::vector query{ElementOrder::amp(AmpOrder::Left)};
  const std::vector key{ElementOrder::amp(AmpOrder::TransposedRight)};
  const std::vector value{ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))};
  EXPECT_EQ(orders(demands, 1), query);
  EXPECT_EQ(orders(demands, 0), query);  // the GEMM may read it otherwise: only the attention is fixed
  EXPECT_EQ(orders(demands, 3), key);
  EXPECT_EQ(orders(demands, 2), key);
  EXPECT_EQ(orders(demands, 4), value);
  EXPECT_TRUE(orders(demands, 6).empty());

  // A reversed view or one merging into the rows reads its operand some other way.
  for (auto view : {tensor::AxisFactorView{2, 1, 2, false}, tensor::AxisFactorView{2, 0, 2, true}}) {
    auto other = ops;
    other[0].kind = view;
    const auto d = OutputDemands::make(other, shapes, config);
    // The GEMM still reads v0 here, so the empty list also shows that a GEMM adds no read order of
    // its own.
    EXPECT_TRUE(orders(d, 0).empty());
    EXPECT_EQ(orders(d, 1), query);
  }
}

// Being the same kind of operation is not enough: the options have to agree too, as the transposed
// GEMM, the rescaled attention and the view with factor 4 instead of 2 show.
TEST(OutputDemands, OperatorMatches) {
  using plan::OperatorFamily;
  const graph::AttentionOptions flash{};
  const graph::AttentionOptions scaled{false, graph::AttentionScale::value(0.5f)};
  const tensor::Precision f16 = tensor::Precision::f16();
  EXPECT_TRUE(demand::operator_matches(graph::GemmOptions{},
                                       OperatorFamily(plan::family::Gemm{{}, tensor::Precision::f32(), {}})));
  EXPECT_FALSE(demand::operator_matches(graph::GemmOptions{true, false}, OperatorFamily(plan::family::Gemm{{}, f16, {}})));
  EXPECT_TRUE(demand::operator_matches(graph::Gelu{}, OperatorFamily(plan::family::Gelu{})));
  EXPECT_FALSE(demand::operator_matches(graph::Gelu{}, OperatorFamily(plan::family::Add{})));
  EXPECT_TRUE(demand::operator_matches(flash, OperatorFamily(plan::family::FlashAttention{flash, {}})));
  EXPECT_FALSE(demand::operator_matches(flash, OperatorFamily(plan::family::FlashAttention{scaled, {}})));
  EXPECT_FALSE(demand::operator_matches(tensor::AxisFactorView{1, 0, 2, false},
                                        OperatorFamily(plan::family::View{{1, 0, 4, false}})));
  EXPECT_FALSE(demand::operator_matches(graph::Repeat{}, OperatorFamily(plan::family::Gelu{})));
}

TEST(OutputDemands, PackedGemmOutput) {
  const auto plan = testing::normal_gemm(2);
  // Packing changes more than the output order. Rows are padded to 16 and columns to 64 to fill
  // whole blocks, and the inputs must be padded alike, because the left operand supplies the rows
  // of the result and the weight its columns.
  const auto packed = demand::packed_gemm_output(plan, TensorShape{{128, 128}});
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->requirements.output.format.layout.order,
            ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)));
  const auto& out = packed->requirements.output.format.layout.tiling.axes;
  // One row part per tile: the rows are listed first, then the columns.
  EXPECT_EQ(out[0].shard_padding_multiple, 16u);
  EXPECT_EQ(out[1].shard_padding_multiple, 64u);
  EXPECT_EQ(packed->requirements.inputs[0].format.layout.tiling.axes[0].shard_padding_multiple, 16u);  // left rows
  EXPECT_EQ(packed->requirements.inputs[1].format.layout.tiling.axes[0].shard_padding_multiple, 64u);  // weight columns

  // Works on a copy so that the plan used by the later checks keeps its own precision.
  auto fp8 = plan;
  fp8.family.get_if<plan::family::Gemm>()->multiply = tensor::Precision::f8f143(0);
  EXPECT_FALSE(demand::packed_gemm_output(fp8, TensorShape{{128, 128}}).has_value());
  auto two_rows = testing::normal_gemm(2, plan::distribution::ParallelReduction{1, 2, 4, 2, 1, {}});
  EXPECT_FALSE(demand::packed_gemm_output(two_rows, TensorShape{{128, 128}}).has_value());
  EXPECT_FALSE(demand::packed_gemm_output(plan, TensorShape{{128}}).has_value());
  // Several matrices per shard take a packed output only in one column group
  // of 64, where they lie back to back.
  EXPECT_FALSE(demand::packed_gemm_output(plan, TensorShape{{3, 128, 128}}).has_value());
  // 64 columns form a single group, so three matrices are accepted; with 128 columns there would
  // be two groups. A leading axis of 1 is still one matrix, and 128 columns are then fine.
  EXPECT_TRUE(demand::packed_gemm_output(plan, TensorShape{{3, 128, 64}}).has_value());
  EXPECT_TRUE(demand::packed_gemm_output(plan, TensorShape{{1, 128, 128}}).has_value());
}

TEST(CandidateSearch, LayoutSensitiveResult) {
  const PipelineConfig config = PipelineConfig::make(4);
  const OutputDemands demands;
  // gemm(v0, v1) -> v2; gelu(v2) -> v3; gemm(v3, v1) -> v4 (read twice by nothing).
  const std::vector ops{op(0, {0, 1}, 2, graph::GemmOptions{}), op(1, {2}, 3, graph::Gelu{}),
                        op(2, {3, 1}, 4, graph::GemmOptions{})};
  // Reads per value. v1 has 2 because both GEMMs use it, and v4 has no entry, which counts as
  // having no reader.
  std::map<ValueId, std::uint32_t> counts{{ValueId(1), 2}, {ValueId(2), 1}, {ValueId(3), 1}};
  using search::CandidateSearch;
  // The GeLU reading v2 preserves its input layout in the catalogue.
  const auto first = CandidateSearch::make(&ops, 0, false, &counts, &config, &demands);
  EXPECT_TRUE(first.layout_sensitive_result());
  // The following operations include the current one, so starting at index 0 gives all three.
  EXPECT_EQ(first.following().size(), 3u);
  EXPECT_EQ(first.operation().id, OperationId(0));
  // v3 is read by a GEMM: only concrete plans, no preserving policy.
  EXPECT_FALSE(CandidateSearch::make(&ops, 1, false, &counts, &config, &demands).layout_sensitive_result());
  // Same operation and reader as above; only the third argument differs, and setting it is enough
  // to make the result sensitive.
  EXPECT_TRUE(CandidateSearch::make(&ops, 1, true, &counts, &config, &demands).layout_sensitive_result());
  // The last result has no reader; a result read twice is not sensitive.
  EXPECT_FALSE(CandidateSearch::make(&ops, 2, false, &counts, &config, &demands).layout_sensitive_result());
  // The operation list still has one reader of v2, so the change in the answer shows that the
  // count map decides this.
  counts[ValueId(2)] = 2;
  EXPECT_FALSE(CandidateSearch::make(&ops, 0, false, &counts, &config, &demands).layout_sensitive_result());
  // No result at all.
  auto bare = ops;
  bare[0].results.clear();
  // The flag is set here, yet without a result there is no layout to be sensitive about.
  EXPECT_FALSE(CandidateSearch::make(&bare, 0, true, &counts, &config, &demands).layout_sensitive_result());
  // ParallelGemm entries never count.
  PipelineConfig gemms_only = config;
  std::erase_if(gemms_only.operator_candidates, [](const auto& c) { return c.template is<catalogue::ConcreteOperatorCandidate>(); });
  // Puts the single read back, so that the false below comes from the reduced catalogue and not
  // from the count.
  counts[ValueId(2)] = 1;
  EXPECT_FALSE(CandidateSearch::make(&ops, 0, false, &counts, &gemms_only, &demands).layout_sensitive_result());
  // A view or an attention relays the result to tiles of its own, whatever
  // the catalogue holds.
  for (const graph::OperationKind& reader :
       {graph::OperationKind(tensor::AxisFactorView{1, 0, 4, false}), graph::OperationKind(graph::AttentionOptions{})}) {
    // Uses the reduced catalogue with the flag off, the same setting that gave false for the GeLU,
    // so only the kind of reader can make the result sensitive.
    const std::vector relayed{op(0, {0, 1}, 2, graph::GemmOptions{}), op(1, {2}, 3, reader)};
    EXPECT_TRUE(CandidateSearch::make(&relayed, 0, false, &counts, &gemms_only, &demands).layout_sensitive_result());
  }
}

}  // namespace
}  // namespace zaz_ozazoda::planner::candidates
