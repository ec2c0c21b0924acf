/*
 * Pins down the list of operator candidates built for a given tile count: its size, its order, and
 * the layouts and precisions inside it. An entry is either a `ConcreteOperatorCandidate` holding a
 * plan or a `ParallelGemm`, so the tests reach it through `get_if`. Positions in the list are part
 * of what is checked, so adding or moving a candidate shifts the indices and totals used here.
 * Some plans are also asked whether they support a given product, and `gemm_plan` is given
 * arguments that must make it abort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "zaz-ozazoda/planner/catalogue.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::catalogue {
namespace {

using testing::type;
using tensor::AmpOrder;
using tensor::ElementOrder;
using tensor::MemoryClass;
using tensor::Precision;

// The first helper returns the tile count itself and then the powers of two strictly below it, in
// falling order. That is why 64 appears once in its own list, while 1472 is followed by 1024.
TEST(Catalogue, ActiveTileCounts) {
  using V = std::vector<std::uint16_t>;
  EXPECT_EQ(candidate_active_tile_counts(0), V{0});
  EXPECT_EQ(candidate_active_tile_counts(1), V{1});
  EXPECT_EQ(candidate_active_tile_counts(3), (V{3, 2, 1}));
  EXPECT_EQ(candidate_active_tile_counts(64), (V{64, 32, 16, 8, 4, 2, 1}));
  EXPECT_EQ(candidate_active_tile_counts(1472), (V{1472, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}));
  // The top of the 16-bit range: the next power of two, 65536, would not fit in the element type,
  // so the list has to go on with 32768.
  EXPECT_EQ(candidate_active_tile_counts(65535).front(), 65535);
  EXPECT_EQ(candidate_active_tile_counts(65535)[1], 32768);

  const std::vector<tensor::TensorShape> shapes{{{768, 1152}}, {{257, 27}}, {{16, 3072}}};
  // Each dimension gives its greatest multiple that fits: 27 * 54 = 1458, 257 * 5 = 1285, and 1152
  // and 768 once. 16 * 92 is 1472 itself and is left out, and 3072 does not fit at all.
  EXPECT_EQ(shape_aware_active_tile_counts(1472, shapes), (V{1458, 1285, 1152, 768}));
  // 3 * 21 and 7 * 9 both give 63, which is listed once; 5 * 12 gives 60.
  EXPECT_EQ(shape_aware_active_tile_counts(64, std::vector<tensor::TensorShape>{{{3, 5}}, {{7}}}), (V{63, 60}));
  // 64, 32 and 1 divide 64 and would only repeat the tile count, while 65 and 70000 exceed it.
  EXPECT_EQ(shape_aware_active_tile_counts(64, std::vector<tensor::TensorShape>{{{64, 32, 1, 65, 70000}}}), V{});
  EXPECT_EQ(shape_aware_active_tile_counts(1, shapes), V{});
}

TEST(Catalogue, EntriesForSixtyFourTiles) {
  const auto entries = operator_candidates_for_tile_count(64);
  // 127 concrete candidates, counted by family below, and the `ParallelGemm` that closes the list.
  ASSERT_EQ(entries.size(), 128u);
  ASSERT_TRUE(entries.back().is<ParallelGemm>());
  EXPECT_EQ(*entries.back().get_if<ParallelGemm>(),
            (ParallelGemm{64, Precision::f16(), {}, kernel::AccumulationPrecision::F16}));

  // AMP-grid GEMMs grouped by their column tiles (the left operand's replicas).
  std::vector<std::pair<std::uint16_t, int>> per_divisor;
  std::size_t i = 0;
  for (; i < entries.size(); ++i) {
    // Dereferenced without a check, which relies on the order of the list: the break below must
    // come before the closing `ParallelGemm`, for which `get_if` gives null.
    const auto& c = *entries[i].get_if<ConcreteOperatorCandidate>();
    const auto& left = c.plan.requirements.inputs[0].format.layout;
    const auto& right = c.plan.requirements.inputs[1].format.layout;
    if (left.tiling.replicas == 1 && right.tiling.axes[0].axis == tensor::TensorAxis::from_end(1) &&
        right.tiling.axes[0].partitions == 64) {
      break;  // the row-sharded GEMMs begin
    }
    // Only the last group is compared, so entries with equal replica counts must be adjacent. A
    // scattered order would open a second group and fail the comparison.
    if (per_divisor.empty() || per_divisor.back().first != left.tiling.replicas) {
      per_divisor.push_back({left.tiling.replicas, 0});
    }
    ++per_divisor.back().second;
  }
  EXPECT_EQ(per_divisor, (std::vector<std::pair<std::uint16_t, int>>{
                             {64, 9}, {32, 16}, {16, 18}, {8, 18}, {4, 18}, {2, 18}, {1, 18}}));
  // 9 + 16 + 5 * 18 = 115 grid GEMMs, so the row-sharded ones sit at 115 to 117.
  ASSERT_EQ(i, 115u);

  std::map<std::size_t, int> families;
  for (const auto& e : entries) {
    const auto* c = e.get_if<ConcreteOperatorCandidate>();
    if (!c) continue;
    // The key is the family's position among the variant's alternatives, so reordering those
    // changes the indices checked below.
    ++families[c->plan.family.value.index()];
    const auto* gemm = c->plan.family.get_if<plan::family::Gemm>();
    if (!gemm) continue;
    const auto& r = c->plan.requirements;
    EXPECT_EQ(r.inputs[0].materialization, plan::OperandMaterialization::DispatchSlices);
    EXPECT_EQ(r.inputs[1].materialization, plan::OperandMaterialization::Complete);
    const bool f32 = gemm->multiply == Precision::f32();
    EXPECT_EQ(r.output.format.precision, f32 ? Precision::f32() : Precision::f16());
    EXPECT_EQ(r.output.format.layout.order, ElementOrder::amp(f32 ? AmpOrder::Output : AmpOrder::Left));
    const auto& d = *c->plan.dispatch.get_if<plan::dispatch::BlockedGemm>();
    // Column blocks under 64 go with a right operand in interleaved memory whose second tiling
    // axis stays whole.
    if (d.output_column_block < 64) {
      EXPECT_EQ(r.inputs[1].format.layout.memory_class, MemoryClass::Ipu21Interleaved);
      EXPECT_EQ(r.inputs[1].format.layout.tiling.axes[0].axis, tensor::TensorAxis::from_end(1));
      EXPECT_EQ(r.inputs[1].format.layout.tiling.axes[1].partitions, 1);
    }
  }
  EXPECT_EQ(families[0], 118);  // GEMMs
  EXPECT_EQ(families[1], 2);    // GeLUs
  EXPECT_EQ(families[2], 2);    // layer norms
  EXPECT_EQ(families[3], 4);    // additions
  EXPECT_EQ(families[6], 1);    // flash attention

  // Row-sharded, then the pointwise entries in their fixed order.
  const auto policy = [&](std::size_t k) { return entries[k].get_if<ConcreteOperatorCandidate>()->format_policy; };
  // The first index after the 118 GEMMs.
  EXPECT_EQ(policy(118), OperatorFormatPolicy(policy::PreserveInputLayout{0}));
  EXPECT_EQ(policy(119), OperatorFormatPolicy(policy::PreserveInputLayout{1}));
  EXPECT_EQ(policy(120), OperatorFormatPolicy(policy::RowMajorGrid{}));
  EXPECT_EQ(policy(121), OperatorFormatPolicy(policy::RowMajorRows{}));
  EXPECT_EQ(policy(122), OperatorFormatPolicy(policy::Concrete{}));
  EXPECT_EQ(policy(123), OperatorFormatPolicy(policy::PreserveInputLayout{0}));
  EXPECT_TRUE(entries[126].get_if<ConcreteOperatorCandidate>()->plan.family.is<plan::family::FlashAttention>());
}

// A product only 64 columns wide reaches every tile with one call each only
// when its columns split four ways, 16 to a tile: the kernel's per-block cost
// is then paid once per call instead of four times.
TEST(Catalogue, NarrowColumnBlocksSplitA64ColumnProductFourWays) {
  const auto entries = operator_candidates_for_tile_count(64);
  // The predicate meets the whole list: `c` is null for the `ParallelGemm` and `d` is null for a
  // plan with another dispatch, and neither counts as a match.
  const auto four_way = std::find_if(entries.begin(), entries.end(), [](const OperatorCandidate& e) {
    const auto* c = e.get_if<ConcreteOperatorCandidate>();
    const auto* d = c ? c->plan.dispatch.get_if<plan::dispatch::BlockedGemm>() : nullptr;
    return d && d->output_column_block == 16 && c->plan.requirements.inputs[0].format.layout.tiling.replicas == 4;
  });
  ASSERT_NE(four_way, entries.end());
  const auto& plan = four_way->get_if<ConcreteOperatorCandidate>()->plan;
  const std::vector operands{type({1024, 64}, Precision::f16(), {}), type({64, 64}, Precision::f16(), {})};
  ASSERT_TRUE(plan.supports(operands, type({1024, 64}, Precision::f16(), {})));
  const auto shard = plan.requirements.output.format.layout.resolve(tensor::TensorShape{{1024, 64}});
  ASSERT_TRUE(shard.has_value());
  // 16 row parts of 64 rows by 4 column parts of 16 columns.
  EXPECT_EQ(shard->maximum_tile_elements(), 64u * 16u);
}

TEST(Catalogue, SizesAndDuplicates) {
  EXPECT_EQ(operator_candidates_for_tile_count(1472).size(), 252u);
  const auto one = operator_candidates_for_tile_count(1);
  // 9 more than the 13 entries that remain for zero tiles.
  EXPECT_EQ(one.size(), 22u);
  const auto& left = one[0].get_if<ConcreteOperatorCandidate>()->plan.requirements.inputs[0].format.layout;
  EXPECT_EQ(left.tiling.axes[0].tile_stride, std::nullopt);
  // `b` starts past `a`, so each pair is compared once and no entry is compared with itself.
  for (std::size_t a = 0; a < one.size(); ++a) {
    for (std::size_t b = a + 1; b < one.size(); ++b) EXPECT_NE(one[a], one[b]) << a << " " << b;
  }
  // Zero tiles: no GEMM grid, the other entries still listed.
  EXPECT_EQ(operator_candidates_for_tile_count(0).size(), 13u);
}

TEST(Catalogue, GridGemmsRunOnTheirShapes) {
  // Every GEMM of the 8-tile catalogue validates for a product it can spread.
  const auto entries = operator_candidates_for_tile_count(8);
  int gemms = 0;
  for (const auto& e : entries) {
    const auto* c = e.get_if<ConcreteOperatorCandidate>();
    if (!c || !c->plan.family.is<plan::family::Gemm>()) continue;
    ++gemms;
    // 512 and 1024 divide evenly by 8, 4 and 2, so no split over 8 tiles leaves an uneven part.
    const std::vector operands{type({512, 512}, Precision::f16(), {}), type({512, 1024}, Precision::f16(), {})};
    EXPECT_TRUE(c->plan.supports(operands, type({512, 1024}, Precision::f16(), {}))) << support::debug(c->plan);
  }
  // Replica counts 8, 4, 2 and 1 give the first four terms; the last is the row-sharded GEMMs.
  EXPECT_EQ(gemms, 9 + 16 + 18 + 18 + 3);
}

TEST(Catalogue, GemmPlanNeedsAGemm) {
  const auto plan = amp_grid_gemm_operator_candidate(Precision::f16(), 64, 64, 4, 2, 2, {1, false}).plan;
  const auto& r = plan.requirements;
  // Each death check passes one wrong argument among matching ones, so the message tells which
  // condition fired. `EXPECT_DEATH` runs the call in a child process, and the test goes on after
  // the abort.
  EXPECT_DEATH(gemm_plan(plan::family::Gelu{}, r.inputs[0].format.layout, r.inputs[1].format.layout,
                         r.output.format.layout, plan.dispatch),
               "GEMM operand contract requires a GEMM operator");
  EXPECT_DEATH(gemm_plan(plan.family, r.inputs[0].format.layout, r.inputs[1].format.layout, r.output.format.layout,
                         plan::dispatch::View{}),
               "GEMM operand contract requires a GEMM dispatch");
  auto swapped = plan.dispatch;
  // Changes a copy, so `plan` keeps its orientation. Swapping must exchange the two
  // materializations: the right operand is now the sliced one.
  swapped.get_if<plan::dispatch::BlockedGemm>()->orientation = plan::GemmOrientation::Swapped;
  const auto s = gemm_plan(plan::family::Gemm{{}, Precision::f8f143(-2), kernel::AccumulationPrecision::F16},
                           r.inputs[0].format.layout, r.inputs[1].format.layout, r.output.format.layout, swapped);
  EXPECT_EQ(s.requirements.inputs[0].materialization, plan::OperandMaterialization::Complete);
  EXPECT_EQ(s.requirements.inputs[1].materialization, plan::OperandMaterialization::DispatchSlices);
  EXPECT_EQ(s.requirements.inputs[1].format.precision, Precision::f8f143(-2));
  EXPECT_EQ(s.requirements.output.format.precision, Precision::f16());
}

}  // namespace
}  // namespace zaz_ozazoda::planner::catalogue
