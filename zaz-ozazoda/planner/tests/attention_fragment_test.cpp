/*
 * These tests build attention fragments and inspect the operations that come out, without running
 * any kernel. Most go through `AttentionCase`, which sets up the three operands, passes a plan to
 * `attention`, and then finds the emitted operations by the role of their site. The plans start
 * from `flash()`, which works one key block at a time, and are edited into materialized plans with
 * scales, product grids or directly laid out operands. The checks follow values from one
 * operation's results to the next one's inputs, and cover plans that must be refused. The last
 * test calls the operand preparation by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "zaz-ozazoda/planner/attention.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::attention {
namespace {

using fragments::FragmentBuilder;
using mid::LocalSite;
using mid::MidValueId;
using testing::type;
using tensor::Layout;
using tensor::Precision;
using tensor::TensorType;

// Operands are numbered in constructor order: value 0 is the query, 1 the key and 2 the value.
// Each run adds to the one builder, so the tests use a fresh case for every plan they build.
struct AttentionCase {
  std::uint32_t key_rows;
  Precision result_precision;
  std::uint16_t parts;  // row parts of every operand and the result
  FragmentBuilder builder;

  explicit AttentionCase(std::uint32_t rows = 200, Precision precision = Precision::f16(), std::uint16_t parts = 2)
      : key_rows(rows), result_precision(precision), parts(parts),
        builder(std::vector{type({2, 64, 64}, Precision::f16(), Layout::attention_output(2, parts)),
                            type({2, rows, 64}, Precision::f16(), Layout::attention_output(2, parts)),
                            type({2, rows, 64}, Precision::f16(), Layout::attention_output(2, parts))}) {}

  // The result has the query's rows and the value's columns; only its precision varies between
  // cases.
  TensorType result() const { return type({2, 64, 64}, result_precision, Layout::attention_output(2, parts)); }

  std::optional<MidValueId> run(plan::dispatch::Attention d) { return attention(builder, result(), d); }

  // Returns the matches in program order, so index i is the i-th key block in a flash plan. The
  // pointers lead into the builder's program and must be fetched after the run. The whole role
  // must match, and every operation must carry a site.
  std::vector<const mid::MidOperation*> at(std::string_view role) const {
    std::vector<const mid::MidOperation*> out;
    for (const auto& op : builder.program().operations) {
      if (op.site->role == role) out.push_back(&op);
    }
    return out;
  }
};

// The operation must be a compute that holds a kernel; callers choose it by role first.
const mid::Compute::Kernel& kernel_of(const mid::MidOperation& op) {
  return std::get<mid::Compute::Kernel>(op.kind.get_if<mid::Compute>()->value);
}

// The base plan: no FP8 scales, no product grids, not materialized, and key blocks of 64 rows.
// Tests change fields on their own copy.
plan::dispatch::Attention flash() { return {{}, std::nullopt, std::nullopt, false, 64, 64, 64}; }

TEST(AttentionFragment, FlashPlanRunsBlockByBlock) {
  AttentionCase c;
  const auto r = c.run(flash());
  ASSERT_TRUE(r.has_value());
  const auto blocks = c.at("key.block");
  ASSERT_EQ(blocks.size(), 4u);
  // 200 key rows in blocks of 64 give three full blocks and a last one of 200 - 192 = 8 rows. A
  // block's site coordinate is its first row.
  const std::uint32_t starts[] = {0, 64, 128, 192};
  const std::uint32_t rows[] = {64, 64, 64, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(blocks[i]->site->coordinates, std::vector{starts[i]});
    EXPECT_EQ(c.builder.type(blocks[i]->results[0]).shape.dims[1], rows[i]);
    EXPECT_EQ(c.builder.type(blocks[i]->results[0]).format.layout.memory_class, tensor::MemoryClass::Ipu21Interleaved);
  }
  const auto softmax = c.at("softmax");
  ASSERT_EQ(softmax.size(), 4u);
  // The first block has no earlier state to continue from, so it takes a single input and reuses
  // no storage.
  EXPECT_EQ(softmax[0]->inputs.size(), 1u);
  EXPECT_TRUE(kernel_of(*softmax[0]).output_aliases.empty());
  for (int i = 1; i < 4; ++i) {
    // The first input is compared with itself, so this checks the input count and that the two
    // state values come from the previous block's softmax.
    EXPECT_EQ(softmax[i]->inputs, (std::vector{softmax[i]->inputs[0], softmax[i - 1]->results[0], softmax[i - 1]->results[1]}));
    // Results 0 and 1 take over the storage of inputs 1 and 2, the state carried from the block
    // before.
    EXPECT_EQ(kernel_of(*softmax[i]).output_aliases, (std::vector{mid::OutputAlias{0, 1}, mid::OutputAlias{1, 2}}));
  }
  // The last kernel is specialized for the 8 remaining rows, not for a full block of 64.
  EXPECT_EQ(std::get<kernel::TileKernelSpec::AttentionSoftmax>(kernel_of(*softmax[3]).kernel.value).key_columns, 8u);

  const auto merges = c.at("merge");
  ASSERT_EQ(merges.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const auto& m = std::get<kernel::TileKernelSpec::AttentionMerge>(kernel_of(*merges[i]).kernel.value);
    // Only the first merge starts the accumulator and only the last one finishes it; a wrong flag
    // would drop or repeat one of these steps.
    EXPECT_EQ(m.initial, i == 0);
    EXPECT_EQ(m.final_block, i == 3);
  }
  // Middle merges update the accumulator in place; the last writes the F16 result directly.
  EXPECT_EQ(merges[1]->inputs.size(), 3u);
  EXPECT_EQ(kernel_of(*merges[1]).output_aliases, std::vector{(mid::OutputAlias{0, 2})});
  // Input 2 is the accumulator. The last merge still reads it, but its result has a different
  // type, so no storage is shared.
  EXPECT_EQ(merges[3]->inputs[2], merges[2]->results[0]);
  EXPECT_TRUE(kernel_of(*merges[3]).output_aliases.empty());
  EXPECT_EQ(c.builder.type(merges[3]->results[0]), c.result());
  // Nothing follows the last merge: an F16 result needs no separate copy or cast.
  EXPECT_EQ(&c.builder.program().operations.back(), merges[3]);
  EXPECT_EQ(*r, merges[3]->results[0]);
}

TEST(AttentionFragment, F32ResultCopiesTheAccumulator) {
  AttentionCase c(200, Precision::f32());
  const auto r = c.run(flash());
  ASSERT_TRUE(r.has_value());
  // The accumulator has 66 columns against the result's 64, so the merge output cannot itself be
  // the result. One copy brings it to the requested type, and no cast is needed for F32.
  EXPECT_EQ(c.builder.type(c.at("merge")[3]->results[0]).shape.dims[2], 66u);
  EXPECT_TRUE(c.at("output.cast").empty());
  ASSERT_EQ(c.at("output").size(), 1u);
  EXPECT_EQ(c.builder.type(*r), c.result());
}

TEST(AttentionFragment, MaterializedPlanWithProbabilityValueScale) {
  AttentionCase c(100);
  auto d = flash();
  d.materialized = true;
  // One block of 128 rows covers all 100 key rows, as a materialized plan requires.
  d.key_block_rows = 128;
  // The second entry scales the probability-value product; the first, for query and key, stays
  // absent.
  d.fp8_scales = {std::nullopt, std::int8_t{-2}};
  ASSERT_TRUE(c.run(d).has_value());
  ASSERT_EQ(c.at("value.cast").size(), 1u);
  const auto& prepared = c.builder.type(c.at("value.prepare")[0]->results[0]);
  EXPECT_EQ(prepared.format.layout.order, tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16)));
  const auto softmax = c.at("softmax");
  ASSERT_EQ(softmax.size(), 1u);
  EXPECT_EQ(softmax[0]->results.size(), 4u);  // a partial FP8 block gets a third workspace
  // The probabilities come out of the softmax already in FP8 with the plan's scale of -2, the same
  // scale that has the value cast.
  EXPECT_EQ(c.builder.type(softmax[0]->results[0]).format.precision, Precision::f8f143(-2));
  const auto& merge = std::get<kernel::TileKernelSpec::AttentionMerge>(kernel_of(*c.at("merge")[0]).kernel.value);
  // With a single block, the same merge both starts and finishes the accumulator.
  EXPECT_TRUE(merge.initial);
  EXPECT_TRUE(merge.final_block);
}

TEST(AttentionFragment, MaterializedPlanWithProductGrids) {
  AttentionCase c(100);
  auto d = flash();
  d.materialized = true;
  d.key_block_rows = 128;
  // Two inner parts each produce a partial product, so the query-key side needs a reduction. The
  // grid also replaces the plain product and its separate query preparation.
  d.query_key = plan::ProductGrid{1, 1, 2};
  d.probability_value = plan::ProductGrid{1, 1, 1};
  ASSERT_TRUE(c.run(d).has_value());
  EXPECT_TRUE(c.at("query.prepare").empty());
  EXPECT_TRUE(c.at("qk/product").empty());
  EXPECT_EQ(c.at("qk/reduce").size(), 1u);
  EXPECT_EQ(c.at("pv/partials").size(), 1u);
}

TEST(AttentionFragment, ValueIsPreparedInTheRowBlocksItsGridReads) {
  // 200 key rows are 13 blocks of 16: a grid's inner parts read 7 or 4 of
  // them, and each part should come whole from one prepared row block, or
  // from the halves of one where those still fit the tiles of a group (32
  // of them over 64 tiles, 2 over 4), to spread the repack. A grid reading
  // all rows keeps the one block of the plan's key rows: a smaller block
  // would only slow the repack.
  struct Case {
    std::optional<plan::ProductGrid> grid;
    std::uint16_t parts;
    std::uint16_t row_block;
  };
  // Two inner parts read up to 7 blocks of 16 rows, which makes 112; four read up to 4, which
  // makes 64. For the 32-part case, row blocks of 32 give 7 * 4 = 28 blocks for 32 tiles, while
  // row blocks of 16 would give 13 * 4 = 52.
  const Case cases[] = {{std::nullopt, 2, 256},
                        {plan::ProductGrid{1, 1, 1}, 2, 256},
                        {plan::ProductGrid{1, 1, 2}, 2, 112},
                        {plan::ProductGrid{2, 1, 4}, 2, 64},
                        // 7 row blocks of 32 by 4 column blocks fit 32 tiles; 13 of 16 do not.
                        {plan::ProductGrid{2, 1, 4}, 32, 32},
                        // 112 rows have no half of whole blocks of 16.
                        {plan::ProductGrid{1, 1, 2}, 32, 112}};
  for (const auto& [grid, parts, row_block] : cases) {
    SCOPED_TRACE(fmt::format("inner {} over {} parts", grid ? grid->inner : 0, parts));
    AttentionCase c(200, Precision::f16(), parts);
    auto d = flash();
    d.materialized = true;
    // 256 rows hold all 200 key rows in one block; a smaller block count per plan would be refused
    // for a materialized plan.
    d.key_block_rows = 256;
    d.query_key = plan::ProductGrid{1, 1, 1};
    d.probability_value = grid;
    ASSERT_TRUE(c.run(d).has_value());
    const auto prepare = c.at("value.prepare");
    ASSERT_EQ(prepare.size(), 1u);
    const auto& prepared = c.builder.type(prepare[0]->results[0]);
    EXPECT_EQ(prepared.format.layout.order,
              tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(row_block, 16)));
    // 200 is not a multiple of any expected row block, so the layout must be able to pad: blocks
    // of 112 need 224 rows.
    EXPECT_TRUE(prepared.format.layout.padded_shape(prepared.shape).has_value());
    // The tiling must cut the row axis at the same block size as the element order, or a block
    // would be split between tiles.
    for (const auto& a : prepared.format.layout.tiling.axes) {
      if (a.axis == tensor::TensorAxis::from_start(1)) {
        EXPECT_EQ(a.block_size, row_block);
      }
    }
  }
}

TEST(AttentionFragment, DirectOperandsAreLaidOutOnceForTheGrids) {
  // The prepare spreads each operand over 4 tiles; these grids over 8 and 16.
  auto grids = [](bool direct, std::optional<std::int8_t> pv_scale) {
    auto d = flash();
    d.materialized = true;
    d.key_block_rows = 128;
    // With a leading dimension of 2, this grid covers 2 * 1 * 4 * 1 = 8 tiles and the next one 2 *
    // 1 * 4 * 2 = 16. The operands themselves lie on 2 * 2 = 4.
    d.query_key = plan::ProductGrid{1, 4, 1};
    d.probability_value = plan::ProductGrid{1, 4, 2};
    d.fp8_scales[1] = pv_scale;
    d.direct_operands = direct;
    return d;
  };
  {
    // The same grids without the direct switch are the reference: both operands go through a
    // prepare step.
    AttentionCase c(100);
    ASSERT_TRUE(c.run(grids(false, std::nullopt)).has_value());
    EXPECT_EQ(c.at("key.prepare").size(), 1u);
    EXPECT_EQ(c.at("value.prepare").size(), 1u);
    EXPECT_TRUE(c.at("value.grid").empty());
  }
  AttentionCase c(100);
  ASSERT_TRUE(c.run(grids(true, std::nullopt)).has_value());
  EXPECT_TRUE(c.at("key.prepare").empty());
  EXPECT_TRUE(c.at("value.prepare").empty());
  const auto laid_out = c.at("value.grid");
  ASSERT_EQ(laid_out.size(), 1u);
  // The grid layout reads the value operand itself, not a prepared copy of it.
  EXPECT_EQ(laid_out[0]->inputs, std::vector{MidValueId(2)});
  // The value moves beside the other operands, before any product, so the
  // copies that bring the operands in can fold into one move each.
  const auto& ops = c.builder.program().operations;
  const auto first_compute = std::find_if(ops.begin(), ops.end(), [](const mid::MidOperation& op) {
    return op.kind.get_if<mid::Compute>() != nullptr;
  });
  ASSERT_NE(first_compute, ops.end());
  // Both pointers lead into the same operations array, so the lower address is the earlier
  // operation.
  EXPECT_LT(laid_out[0], &*first_compute);
  // The product reads it as laid out, with no copy of its own.
  EXPECT_TRUE(c.at("pv/right.copy").empty());
  const auto partials = c.at("pv/partials");
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(partials[0]->inputs[1], laid_out[0]->results[0]);

  // Grids no wider than the prepare leave it to the prepare: nothing is direct.
  auto narrow = grids(true, std::nullopt);
  // Both narrow grids cover 2 * 2 = 4 tiles, exactly as many as the prepare uses.
  narrow.query_key = plan::ProductGrid{1, 1, 2};
  narrow.probability_value = plan::ProductGrid{1, 2, 1};
  EXPECT_FALSE(AttentionCase(100).run(narrow).has_value());
  // The same grids build once the switch is off, so the refusal above comes from asking for direct
  // operands.
  narrow.direct_operands = false;
  EXPECT_TRUE(AttentionCase(100).run(narrow).has_value());
  // Nor do grids that hold the operands on two row parts each.
  auto replicated = grids(true, std::nullopt);
  replicated.query_key->rows = 2;
  replicated.probability_value->rows = 2;
  EXPECT_FALSE(AttentionCase(100).run(replicated).has_value());

  // A scaled value is still prepared and cast before it is spread.
  AttentionCase scaled(100);
  ASSERT_TRUE(scaled.run(grids(true, std::int8_t{-2})).has_value());
  // The choice is made per operand: the key is still laid out directly while the scaled value
  // takes the longer path.
  EXPECT_TRUE(scaled.at("key.prepare").empty());
  EXPECT_EQ(scaled.at("value.prepare").size(), 1u);
  EXPECT_EQ(scaled.at("value.cast").size(), 1u);
  EXPECT_TRUE(scaled.at("value.grid").empty());
}

TEST(AttentionFragment, PlansThatCannotBeBuilt) {
  struct Case {
    const char* name;
    std::uint32_t key_rows;
    plan::dispatch::Attention dispatch;
  };
  // Applies one edit to a fresh flash plan, so each case lists only what it changes.
  auto with = [](auto edit) {
    auto d = flash();
    edit(d);
    return d;
  };
  const Case cases[] = {
      {"scale on a flash plan", 200, with([](auto& d) { d.fp8_scales[1] = std::int8_t{0}; })},
      {"grid on a flash plan", 200, with([](auto& d) { d.query_key = plan::ProductGrid{1, 1, 1}; })},
      {"48 key rows with a scale", 200, with([](auto& d) {
         d.materialized = true;
         d.key_block_rows = 48;
         d.fp8_scales[1] = std::int8_t{0};
       })},
      {"no key block rows", 200, with([](auto& d) { d.key_block_rows = 0; })},
      {"materialized over two blocks", 200, with([](auto& d) { d.materialized = true; })},
      {"direct operands without a grid", 200, with([](auto& d) {
         // A block of 256 rows keeps the plan to a single block, so the missing grid is what
         // remains to refuse.
         d.materialized = true;
         d.key_block_rows = 256;
         d.direct_operands = true;
       })},
      {"direct operands with a scaled value grid only", 200, with([](auto& d) {
         // The value has to be prepared for its cast and the key has no grid, so neither operand
         // could be laid out directly.
         d.materialized = true;
         d.key_block_rows = 256;
         d.probability_value = plan::ProductGrid{1, 1, 1};
         d.fp8_scales[1] = std::int8_t{0};
         d.direct_operands = true;
       })},
      {"no key rows", 0, flash()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttentionCase a(c.key_rows);
    EXPECT_FALSE(a.run(c.dispatch).has_value());
  }
  // Operands without the leading dimension are refused even though the plan and the result type
  // are ones that otherwise work.
  FragmentBuilder flat(std::vector{type({64, 64}, Precision::f16(), testing::row_major(1)),
                                   type({64, 64}, Precision::f16(), testing::row_major(1)),
                                   type({64, 64}, Precision::f16(), testing::row_major(1))});
  EXPECT_FALSE(attention(flat, type({2, 64, 64}, Precision::f16(), Layout::attention_output(2, 2)), flash()).has_value());
}

TEST(AttentionFragment, PrepareOperandOverAGrid) {
  FragmentBuilder b(std::vector{type({16, 200, 64}, Precision::f16(), Layout::attention_output(16, 4))});
  // The target describes a single row part; the request for 64 tiles must widen it to 64 / 16 = 4
  // row parts.
  TensorType target = type({16, 200, 64}, Precision::f16(), Layout::attention_key(16, 1));
  const auto prepared = prepare_attention_operand(b, "key.prepare", MidValueId(0), target, 64);
  ASSERT_TRUE(prepared.has_value());
  const auto& tiling = b.type(*prepared).format.layout.tiling;
  // 16 leading entries times 4 row parts fill the 64 tiles exactly, so each tile holds its own
  // piece and nothing is replicated.
  EXPECT_EQ(tiling.tile_count, 64);
  EXPECT_EQ(tiling.replicas, 1);
  for (const auto& a : tiling.axes) {
    if (a.axis == tensor::TensorAxis::from_start(0)) {
      // Leading entries lie on neighbouring tiles and row parts lie 16 tiles apart: entry 3 of row
      // part 2 falls on tile 3 + 2 * 16 = 35.
      EXPECT_EQ(a.tile_stride, std::optional<std::uint16_t>(1));
    }
    if (a.axis == tensor::TensorAxis::from_start(1)) {
      EXPECT_EQ(a.partitions, 4);
      EXPECT_EQ(a.tile_stride, std::optional<std::uint16_t>(16));
    }
  }
  // An empty leading dimension leaves nothing to spread over the tiles, so the call must return no
  // value.
  TensorType empty = target;
  empty.shape.dims[0] = 0;
  EXPECT_FALSE(prepare_attention_operand(b, "key.prepare", MidValueId(0), empty, 64).has_value());
}

}  // namespace
}  // namespace zaz_ozazoda::planner::attention
