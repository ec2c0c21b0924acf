/*
 * Tests the matrix-product builders, which append operations to a FragmentBuilder and return the
 * final value, or nothing when plan, grid or types do not suit. The usual path copies both
 * operands into block storage, multiplies, and, where the inner axis is divided among tiles, sums
 * the partial products. With inner blocks on one set of tiles the product instead accumulates step
 * by step into the same storage. Operations are checked by index, so the order in which the
 * builders append them is part of what is tested.
 */
#include <gtest/gtest.h>

#include "zaz-ozazoda/planner/gemm.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::gemm {
namespace {

using fragments::FragmentBuilder;
using mid::LocalSite;
using mid::MidValueId;
using testing::row_major;
using testing::type;
using tensor::AxisTiling;
using tensor::Layout;
using tensor::Precision;
using tensor::TensorAxis;
using tensor::TensorType;

const mid::Product& product_of(const mid::MidOperation& op) {
  return std::get<mid::Product>(op.kind.get_if<mid::Compute>()->value);
}

// Lists the sites in the order the operations were appended, so comparing the list checks names,
// sequence and count together.
std::vector<LocalSite> sites(const mid::MidProgram& p) {
  std::vector<LocalSite> out;
  for (const auto& op : p.operations) out.push_back(*op.site);
  return out;
}

TEST(BlockedGemmFragment, SwappedOrientationTakesTheRightOperandAsLeft) {
  auto plan = testing::normal_gemm(2);
  // Swapped computes the transposed product: operand 1 takes the left role and operand 0 the
  // right, and rows and columns of the result change places. The matrices are all 64 by 64, so the
  // axes, not the sizes, show which role each operand has.
  plan.dispatch.get_if<plan::dispatch::BlockedGemm>()->orientation = plan::GemmOrientation::Swapped;
  FragmentBuilder b(std::vector{type({64, 64}, Precision::f16(), row_major(1)),
                                type({64, 64}, Precision::f16(), row_major(1))});
  // The result's rows, for this orientation its last axis, over two tiles.
  Layout columns = row_major(2);
  // row_major splits the first axis, so the split is moved to the last one to divide the rows of
  // the swapped product.
  columns.tiling.axes[0].axis = TensorAxis::from_end(1);
  const auto result = blocked_gemm(b, plan, type({64, 64}, Precision::f16(), columns));
  ASSERT_TRUE(result.has_value());
  const auto& ops = b.program().operations;
  ASSERT_EQ(ops.size(), 3u);
  // The left role is operand 1: its inner axis is 0.
  EXPECT_EQ(ops[0].inputs, std::vector{MidValueId(1)});
  EXPECT_EQ(ops[1].inputs, std::vector{MidValueId(0)});
  const auto& p = product_of(ops[2]);
  EXPECT_EQ(p.axes.left_inner, TensorAxis::from_start(0));
  EXPECT_EQ(p.axes.right_inner, TensorAxis::from_start(1));
  // For the swapped product the output's columns run along the result's first axis, which is
  // from_end(2) at rank 2.
  EXPECT_EQ(p.axes.output_column, TensorAxis::from_end(2));
  // The left block's rows (axis 1) follow the result's rows (its last axis).
  const auto& left_block = b.type(ops[0].results[0]);
  EXPECT_EQ(left_block.format.layout.tiling.axes[0].axis, TensorAxis::from_start(1));
  EXPECT_EQ(left_block.format.layout.tiling.axes[0].partitions, 2);
}

TEST(BlockedGemmFragment, OperandsInBlockStorageNeedOneProduct) {
  const auto plan = testing::normal_gemm(2);
  // The left operand and the result use the formats the plan asks for, so neither needs a copy
  // before or after the product.
  const TensorType left{{{128, 128}}, plan.requirements.inputs[0].format};
  // The weight replicated on both tiles, as the projected block storage has it.
  TensorType right{{{128, 128}}, plan.requirements.inputs[1].format};
  // Both axes have a single partition, so nothing is split: the tile count of 2 comes from the 2
  // replicas, and each tile holds the whole weight.
  right.format.layout.tiling = tensor::TensorTiling{
      2, 2,
      {AxisTiling{TensorAxis::from_start(1), 1, 1, 64, 64, 1, tensor::Padding::Zero, std::uint16_t{1}},
       AxisTiling{TensorAxis::from_end(2), 1, 1, 64, 64, 1, tensor::Padding::Zero, std::nullopt}}};
  FragmentBuilder b(std::vector{left, right});
  const TensorType result{{{128, 128}}, plan.requirements.output.format};
  const auto r = blocked_gemm(b, plan, result);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(b.program().operations.size(), 1u);
  // A product done in one step has the plain site "product", without the inner offset that stepped
  // products carry.
  EXPECT_EQ(*b.program().operations[0].site, LocalSite::from("product"));
  EXPECT_EQ(product_of(b.program().operations[0]).mode, kernel::GemmKernelMode::Initialize);
  EXPECT_EQ(b.type(*r), result);
}

TEST(BlockedGemmFragment, InnerBlocksAccumulate) {
  auto plan = testing::normal_gemm(2);
  // An inner dimension of 100 in steps of 32 gives blocks at 0, 32, 64 and 96, the last one 4
  // wide.
  plan.dispatch.get_if<plan::dispatch::BlockedGemm>()->inner_block = 32;
  FragmentBuilder b(std::vector{type({64, 100}, Precision::f16(), row_major(1)),
                                type({100, 64}, Precision::f16(), row_major(1))});
  const auto r = blocked_gemm(b, plan, type({64, 64}, Precision::f16(), row_major(2)));
  ASSERT_TRUE(r.has_value());
  const auto& ops = b.program().operations;
  // 4 blocks × 3 operations (left copy, right copy, product). There is no closing copy, as the
  // products already write the result.
  ASSERT_EQ(ops.size(), 12u);
  const std::uint32_t widths[] = {32, 32, 32, 4};
  for (std::uint32_t block = 0; block < 4; ++block) {
    const std::uint32_t k = block * 32;
    SCOPED_TRACE(k);
    const auto& left = ops[3 * block];
    const auto& right = ops[3 * block + 1];
    const auto& product = ops[3 * block + 2];
    EXPECT_EQ(*left.site, LocalSite::from("left").at(k));
    EXPECT_EQ(*right.site, LocalSite::from("right").at(k));
    EXPECT_EQ(*product.site, LocalSite::from("product").at(k));
    EXPECT_EQ(b.type(left.results[0]).shape.dims[1], widths[block]);
    EXPECT_EQ(b.type(right.results[0]).shape.dims[0], widths[block]);
    // The left copy takes all rows and starts at column k, so its offsets are {0, k}; for the
    // right operand the inner axis is its first dimension.
    EXPECT_EQ(left.kind.get_if<mid::MidOperationKind::Copy>()->mapping.offsets, (std::vector<std::uint32_t>{0, k}));
    // The narrow last block keeps whole zero-padded inner blocks.
    const auto& inner = b.type(left.results[0]).format.layout.tiling.axes.back();
    // For the block at 96 this means 4 real elements and 28 of zero padding, which add nothing to
    // the product.
    EXPECT_EQ(inner.block_size, 32u);
    EXPECT_EQ(inner.padding, tensor::Padding::Zero);
    EXPECT_EQ(b.type(right.results[0]).format.layout.memory_class, tensor::MemoryClass::Ipu21Interleaved);
    const auto& p = product_of(product);
    // The first product has to initialize, since there is no earlier sum to add to. The later ones
    // accumulate.
    if (block == 0) {
      EXPECT_EQ(p.mode, kernel::GemmKernelMode::Initialize);
      EXPECT_EQ(product.inputs.size(), 2u);
      EXPECT_TRUE(p.output_aliases.empty());
    } else {
      EXPECT_EQ(p.mode, kernel::GemmKernelMode::Accumulate);
      EXPECT_EQ(product.inputs.size(), 3u);
      // 3 * block - 1 is the product of the block before: for block 1 it is operation 2. Feeding
      // it in as the third input chains the steps together.
      EXPECT_EQ(product.inputs[2], ops[3 * block - 1].results[0]);
      // The result reuses the storage of input 2, the running sum, so accumulating needs no second
      // output buffer.
      EXPECT_EQ(p.output_aliases, std::vector{(mid::OutputAlias{0, 2})});
    }
  }
  EXPECT_EQ(*r, ops.back().results[0]);

  // A saved plan with an inner block of 0 has no fragment.
  plan.dispatch.get_if<plan::dispatch::BlockedGemm>()->inner_block = 0;
  // A new builder, since the first one already holds the 12 operations. A step of 0 would never
  // get past the first inner column.
  FragmentBuilder zero(std::vector{type({64, 100}, Precision::f16(), row_major(1)),
                                   type({100, 64}, Precision::f16(), row_major(1))});
  EXPECT_FALSE(blocked_gemm(zero, plan, type({64, 64}, Precision::f16(), row_major(2))).has_value());
}

TEST(BlockedGemmFragment, PlansNotSuitingTheBuilderGiveNoFragment) {
  auto plan = testing::normal_gemm(2);
  FragmentBuilder one(std::vector{type({64, 64}, Precision::f16(), row_major(1))});
  EXPECT_FALSE(blocked_gemm(one, plan, type({64, 64}, Precision::f16(), row_major(2))).has_value());
  // Now the builder has both operands but the plan describes just one input, which is refused as
  // well.
  plan.requirements.inputs.pop_back();
  FragmentBuilder two(std::vector{type({64, 64}, Precision::f16(), row_major(1)),
                                  type({64, 64}, Precision::f16(), row_major(1))});
  EXPECT_FALSE(blocked_gemm(two, plan, type({64, 64}, Precision::f16(), row_major(2))).has_value());
  // Starts from an unshortened plan, so the family is the one thing that does not fit.
  auto gelu = testing::normal_gemm(2);
  gelu.family = plan::family::Gelu{};
  EXPECT_FALSE(blocked_gemm(two, gelu, type({64, 64}, Precision::f16(), row_major(2))).has_value());
}

// Describes a grid of rows × columns × inner tiles. The left input's layout is replaced to match,
// since the distribution and that layout have to describe the same grid.
plan::OperatorPlan parallel_plan(std::uint16_t rows, std::uint16_t columns, std::uint16_t inner) {
  auto plan = testing::normal_gemm(
      1, plan::distribution::ParallelReduction{rows, columns, inner, 1, 1, mid::ReductionStaging::streamed()});
  plan.requirements.inputs[0].format.layout = Layout::amp_left_parallel_grid(64, 1, rows, columns, inner);
  return plan;
}

TEST(BlockedGemmFragment, ParallelReductionOverATileGrid) {
  const auto plan = parallel_plan(2, 4, 8);
  FragmentBuilder b(std::vector{type({128, 512}, Precision::f16(), row_major(1)),
                                type({512, 256}, Precision::f16(), row_major(1))});
  // The inner count 8 comes before rows 2 and columns 4 here, while the left layout takes rows,
  // columns, inner.
  const TensorType result = type({128, 256}, Precision::f16(), Layout::amp_left_result_grid(64, 8, 2, 4, false));
  const auto r = blocked_gemm(b, plan, result);
  ASSERT_TRUE(r.has_value());
  const auto& ops = b.program().operations;
  EXPECT_EQ(sites(b.program()), (std::vector{LocalSite::from("left"), LocalSite::from("right"),
                                             LocalSite::from("partials"), LocalSite::from("reduce")}));
  EXPECT_TRUE(ops[0].kind.get_if<mid::MidOperationKind::Copy>()->reuse_local);
  const auto& right = b.type(ops[1].results[0]);
  EXPECT_EQ(right.format.layout.memory_class, tensor::MemoryClass::Ipu21Interleaved);
  // 2 rows × 4 columns × 8 inner parts = 64 tiles.
  EXPECT_EQ(right.format.layout.tiling.tile_count, 64);
  // The weight is split into 8 inner × 4 column parts, 32 in all, so on 64 tiles each part is held
  // twice, once for each row part.
  EXPECT_EQ(right.format.layout.tiling.replicas, 2);

  const auto& partials = b.type(ops[2].results[0]);
  // A leading dimension of 8 is added, one slice for each inner part; the sum over axis 0 removes
  // it again.
  EXPECT_EQ(partials.shape.dims, (std::vector<std::uint32_t>{8, 128, 256}));
  EXPECT_EQ(partials.format.layout.tiling.tile_count, 64);
  const auto& lead = partials.format.layout.tiling.axes.back();
  EXPECT_EQ(lead.axis, TensorAxis::from_start(0));
  EXPECT_EQ(lead.partitions, 8);
  // A tile's index is row × 32 + inner × 4 + column: inner parts lie 4 tiles apart, past the 4
  // columns, and rows 8 × 4 = 32 apart. The partials to be summed for row 0, column 0 are thus on
  // tiles 0, 4, 8 and so on up to 28.
  EXPECT_EQ(lead.tile_stride, std::optional<std::uint16_t>(4));
  for (const auto& a : partials.format.layout.tiling.axes) {
    if (a.axis == TensorAxis::from_start(1)) {
      EXPECT_EQ(a.tile_stride, std::optional<std::uint16_t>(32));
    }
  }
  const auto* sum = std::get_if<mid::Compute::Sum>(&ops[3].kind.get_if<mid::Compute>()->value);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->axis, 0);
  EXPECT_EQ(sum->staging, mid::ReductionStaging::streamed());
  EXPECT_EQ(b.type(*r), result);

  // A remote-matching weight is copied without reusing local data.
  auto remote = plan;
  remote.requirements.inputs[1].local_staging = plan::LocalOperandStaging::MatchRemote;
  FragmentBuilder c(std::vector{type({128, 512}, Precision::f16(), row_major(1)),
                                type({512, 256}, Precision::f16(), row_major(1))});
  ASSERT_TRUE(blocked_gemm(c, remote, result).has_value());
  EXPECT_FALSE(c.program().operations[1].kind.get_if<mid::MidOperationKind::Copy>()->reuse_local);

  // More than 65,535 grid tiles: no fragment.
  FragmentBuilder d(std::vector{type({128, 512}, Precision::f16(), row_major(1)),
                                type({512, 256}, Precision::f16(), row_major(1))});
  // 256 × 256 × 2 = 131,072 tiles.
  EXPECT_FALSE(blocked_gemm(d, parallel_plan(256, 256, 2), result).has_value());
}

// Rank-3 operands: groups, rows, inner; the right operand's inner axis is 1.
struct ProductCase {
  FragmentBuilder builder{std::vector{type({8, 64, 100}, Precision::f16(), row_major(1)),
                                      type({8, 100, 64}, Precision::f16(), row_major(1))}};
  TensorType output = type({8, 64, 64}, Precision::f16(), row_major(8));
  // Inner is the last axis of {8, 64, 100} and axis 1 of {8, 100, 64}; the output's columns are
  // its last axis.
  mid::ProductAxes axes{TensorAxis::from_end(1), TensorAxis::from_start(1), TensorAxis::from_end(1), std::nullopt,
                        std::nullopt};

  // Appends to this case's own builder, and the tests count operations from 0, so each ProductCase
  // is run once.
  std::optional<MidValueId> run(plan::ProductGrid grid, bool scaled = false, std::int8_t scale = 0) {
    return distributed_product(builder, LocalSite::from("qk"), MidValueId(0), MidValueId(1), output, axes, grid,
                               scaled, scale);
  }
};

TEST(DistributedProduct, OnePartPerAxis) {
  ProductCase c;
  ASSERT_TRUE(c.run({1, 1, 1}).has_value());
  const auto& ops = c.builder.program().operations;
  EXPECT_EQ(sites(c.builder.program()), (std::vector{LocalSite::from("qk/left.copy"), LocalSite::from("qk/right.copy"),
                                                     LocalSite::from("qk/partials"), LocalSite::from("qk/output")}));
  const auto& left = c.builder.type(ops[0].results[0]);
  // The 8 groups lie on separate tiles: 8 × 1 × 1 × 1 = 8.
  EXPECT_EQ(left.format.layout.tiling.tile_count, 8);
  EXPECT_EQ(left.format.layout.order, tensor::ElementOrder::amp(tensor::AmpOrder::Left));
  const auto& right = c.builder.type(ops[1].results[0]);
  EXPECT_EQ(right.format.layout.order,
            tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(112, 16)));
  EXPECT_EQ(right.format.layout.memory_class, tensor::MemoryClass::Ipu21Interleaved);
  const auto& p = product_of(ops[2]);
  EXPECT_EQ(p.multiply, Precision::f16());
  // f16 factors are accumulated in f32. In the scaled case below, f8 factors are accumulated in
  // f16.
  EXPECT_EQ(p.accumulate, kernel::AccumulationPrecision::F32);
  EXPECT_EQ(p.output_columns, 64u);
}

TEST(DistributedProduct, InnerPartsAreSummed) {
  ProductCase c;
  ASSERT_TRUE(c.run({1, 2, 2}).has_value());
  const auto& ops = c.builder.program().operations;
  // The sum already has the output's storage: no "output" copy follows.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(*ops[3].site, LocalSite::from("qk/reduce"));
  // Each of the two parts holds 50 of the 100 inner elements, rounded up to 4 × 16 = 64, so the
  // padded inner dimension is 2 × 64 = 128.
  EXPECT_EQ(c.builder.type(ops[0].results[0]).shape.dims[2], 128u);  // two inner blocks of 64
  EXPECT_EQ(product_of(ops[2]).inner_block, 64u);
  const auto& partials = c.builder.type(ops[2].results[0]);
  EXPECT_EQ(partials.shape.dims, (std::vector<std::uint32_t>{2, 8, 64, 64}));
  // 8 groups × 1 × 2 × 2 = 32 tiles.
  EXPECT_EQ(partials.format.layout.tiling.tile_count, 32);
  EXPECT_EQ(c.builder.type(ops[3].results[0]).shape, c.output.shape);

  ProductCase scaled;
  ASSERT_TRUE(scaled.run({1, 1, 2}, true, -3).has_value());
  const auto& sops = scaled.builder.program().operations;
  // The casts follow both copies, so the data is moved and padded in f16 first and then converted
  // where it is used.
  EXPECT_EQ(*sops[2].site, LocalSite::from("qk/left.cast"));
  EXPECT_EQ(*sops[3].site, LocalSite::from("qk/right.cast"));
  const auto& p = product_of(sops[4]);
  EXPECT_EQ(p.inner_block, 64u);
  // The scale passed to run ends up in the precision of the multiplication, negative values
  // included.
  EXPECT_EQ(p.multiply, Precision::f8f143(-3));
  EXPECT_EQ(p.accumulate, kernel::AccumulationPrecision::F16);
  EXPECT_EQ(scaled.builder.type(sops[0].results[0]).shape.dims[2], 128u);
}

TEST(DistributedProduct, UnsupportedShapesGiveNothing) {
  ProductCase f32;
  f32.output.format.precision = Precision::f32();
  EXPECT_FALSE(f32.run({1, 1, 1}).has_value());
  ProductCase linear;
  linear.axes.right_inner = TensorAxis::linear();
  EXPECT_FALSE(linear.run({1, 1, 1}).has_value());
  ProductCase many;
  // 8 groups × 128 × 128 = 131,072 tiles, more than a 16-bit tile count can hold.
  EXPECT_FALSE(many.run({128, 128, 1}).has_value());
  ProductCase zero;
  EXPECT_FALSE(zero.run({1, 0, 1}).has_value());
  // The refusals come before anything is appended, so the builder's program is left without
  // half-built steps.
  for (auto* c : {&f32, &linear, &many, &zero}) EXPECT_TRUE(c->builder.program().operations.empty());
}

}  // namespace
}  // namespace zaz_ozazoda::planner::gemm
