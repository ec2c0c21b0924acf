/*
 * Checks how a GEMM is split over tiles by rows, columns and inner parts, how a cheap proxy thins
 * out those grids, and which plans are built from the rest. Enumeration and the proxy frontier are
 * called directly, while whole plans go through GridRun. GridRun keeps its config, fragment cache
 * and log capture between calls, so a config change lasts for later runs and log events add up.
 * Plans are judged by pairing their formats with the operand shapes, then asking supports and, in
 * the F16 tests, the cache.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/planner/candidates/parallel_grids.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::candidates {
namespace {

using testing::type;
using tensor::Precision;
using tensor::TensorType;

// Accumulation follows the multiply precision: F32 products add up in F32, and the others, FP8
// included, in F16.
plan::OperatorFamily gemm(Precision multiply) {
  return plan::family::Gemm{{},
                            multiply,
                            multiply == Precision::f32() ? kernel::AccumulationPrecision::F32
                                                         : kernel::AccumulationPrecision::F16};
}

// The inner extent of 1024 is four times the outer ones, which leaves room for up to 64 inner
// parts of 16. The expected counts below depend on it.
const std::vector<TensorType> kOperands{type({256, 1024}, Precision::f16(), {}),
                                        type({1024, 256}, Precision::f16(), {})};

// The tile count of a search is the argument of the call, 64 by default, and not the 1 the config
// is made with.
struct GridRun {
  compile::config::PipelineConfig config = compile::config::PipelineConfig::make(1);
  cache::FragmentCache cache;
  support::log::Capture capture;

  std::vector<plan::OperatorPlan> operator()(plan::OperatorFamily family, plan::GemmOrientation orientation,
                                             const compile::config::GemmPlanConstraint* constraint = nullptr,
                                             std::uint16_t tiles = 64) {
    const estimate::cycles::Ipu21CostModel model;
    // The operands are kOperands in each call, so a run for F32 changes the family but still
    // passes F16 operand types of the same shapes.
    return parallel_reduction_candidates_for_orientation(family, tiles, kOperands, tensor::TensorShape{{256, 256}},
                                                         config, model, cache, orientation, false, constraint,
                                                         std::nullopt, {});
  }
};

TEST(ParallelGrids, EnumerationRules) {
  const auto grids = enumerate_parallel_grids(gemm(Precision::f16()), 64, kOperands, plan::GemmOrientation::Normal,
                                              std::nullopt);
  ASSERT_FALSE(grids.empty());
  std::uint16_t widest = 0;
  for (const auto& g : grids) {
    // The product is the number of tiles in use: 1 x 2 x 16 = 32 of 64 just passes and leaves 32
    // idle, while 1 x 1 x 31 would be too few.
    EXPECT_GE(std::uint32_t{g.row_partitions} * g.column_partitions * g.inner_partitions, 32u);  // at least half
    EXPECT_EQ(g.idle_tiles, 64u - std::uint32_t{g.row_partitions} * g.column_partitions * g.inner_partitions);
    widest = std::max(widest, g.inner_partitions);
  }
  EXPECT_EQ(widest, 64);  // 1024 / 16 = 64 inner blocks
  // FP8 multiplies use inner blocks of 32: at most 32 inner parts.
  const auto fp8 = enumerate_parallel_grids(gemm(Precision::f8f143(0)), 64, kOperands, plan::GemmOrientation::Normal,
                                            std::nullopt);
  ASSERT_FALSE(fp8.empty());
  for (const auto& g : fp8) EXPECT_LE(g.inner_partitions, 32);
  // A single tile cannot hold two inner parts, so there is nothing to reduce in parallel and the
  // list is empty.
  EXPECT_TRUE(enumerate_parallel_grids(gemm(Precision::f16()), 1, kOperands, plan::GemmOrientation::Normal,
                                       std::nullopt)
                  .empty());

  // The frontier keeps one survivor per inner partition count at least, and
  // equal proxies of other inner counts or grouping do not remove each other.
  const auto front = proxy_frontier(grids);
  // Sets compare which inner counts occur, not how many grids share one, so the frontier may drop
  // grids but no inner count.
  std::set<std::uint16_t> all, kept;
  for (const auto& g : grids) all.insert(g.inner_partitions);
  for (const auto& g : front) kept.insert(g.inner_partitions);
  EXPECT_EQ(all, kept);
  // a, b and c tie on cost and differ only in inner count or grouping, so all three stay. The
  // fourth differs from a only by 11 cycles against 10, and it comes first in the list, so a later
  // entry must be able to remove an earlier one.
  ParallelGridProxy a{10, 10, 10, 0, 1, 1, 2, 16, false};
  ParallelGridProxy b = a;
  b.inner_partitions = 4;
  ParallelGridProxy c = a;
  c.grouped = true;
  ParallelGridProxy worse = a;
  worse.cycles = 11;
  EXPECT_EQ(proxy_frontier({worse, a, b, c}).size(), 3u);
}

TEST(ParallelGrids, PlansLogTheirCounts) {
  GridRun run;
  const auto plans = run(gemm(Precision::f16()), plan::GemmOrientation::Normal);
  ASSERT_FALSE(plans.empty());
  // The ceiling is twice the configured limit, not the limit itself.
  EXPECT_LE(plans.size(), 2 * run.config.operator_candidate_limit);
  std::size_t buildable = 0;
  for (const auto& p : plans) {
    const auto [types, result] = p.tensor_types(kOperands, type({256, 256}, Precision::f16(), {}));
    // The cache is asked only for plans that pass supports, and the count must reach the full
    // list: a plan that cannot be built should not have been returned.
    if (p.supports(kOperands, result) && run.cache.get(p, types, result)) ++buildable;
    const auto& d = *p.dispatch.get_if<plan::dispatch::BlockedGemm>();
    EXPECT_TRUE(d.distribution.is<plan::distribution::ParallelReduction>());
    // In the normal orientation input 0 is the left operand, and it is sent in slices in each of
    // these plans.
    EXPECT_EQ(p.requirements.inputs[0].materialization, plan::OperandMaterialization::DispatchSlices);
  }
  EXPECT_EQ(buildable, plans.size());
  const auto events = run.capture.find("retained parallel GEMM candidates");
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::string> names;
  for (const auto& f : events[0].fields) names.push_back(f.name);
  // The names are compared as a sequence, so their order counts too; the next check relies on
  // retained_variants being the last field.
  EXPECT_EQ(names, (std::vector<std::string>{"orientation", "generated_grids", "proxy_frontier_grids",
                                             "generated_variants", "generated_grouped_variants",
                                             "retained_grouped_variants", "retained_variants"}));
  EXPECT_EQ(support::log::field_text(events[0].fields.back().value), std::to_string(plans.size()));

  // The swapped orientation: the left operand is the block-major weight.
  const auto swapped = run(gemm(Precision::f16()), plan::GemmOrientation::Swapped);
  ASSERT_FALSE(swapped.empty());
  std::size_t swapped_buildable = 0;
  for (const auto& p : swapped) {
    const auto [types, result] = p.tensor_types(kOperands, type({256, 256}, Precision::f16(), {}));
    if (p.supports(kOperands, result) && run.cache.get(p, types, result)) ++swapped_buildable;
  }
  EXPECT_EQ(swapped_buildable, swapped.size());
}

TEST(ParallelGrids, F32ResultsTakeTheOrderTheKernelStoresAndPassThePlanChecks) {
  // The F32 product kernel stores its results (and so its partials) in the
  // AMP output order; the grid must offer that order, as the plan checks
  // expect it, and only standard weights (no interleaved F32 weight load).
  GridRun run;
  const std::vector<TensorType> operands{type({256, 1024}, Precision::f32(), {}),
                                         type({1024, 256}, Precision::f32(), {})};
  const TensorType result = type({256, 256}, Precision::f32(), {});
  // The weight column is the index of the weight among the inputs: 1, the right operand, in the
  // normal orientation and 0 when swapped.
  const struct {
    plan::GemmOrientation orientation;
    tensor::AmpOrder order;
    std::size_t weight;
  } cases[] = {{plan::GemmOrientation::Normal, tensor::AmpOrder::Output, 1},
               {plan::GemmOrientation::Swapped, tensor::AmpOrder::TransposedOutput, 0}};
  for (const auto& c : cases) {
    // Enumeration is tested apart from planning, so an empty plan list can be told from a missing
    // grid.
    EXPECT_FALSE(enumerate_parallel_grids(gemm(Precision::f32()), 64, operands, c.orientation, std::nullopt).empty());
    const auto plans = run(gemm(Precision::f32()), c.orientation);
    ASSERT_FALSE(plans.empty());
    for (const auto& p : plans) {
      EXPECT_EQ(p.requirements.output.format.precision, Precision::f32());
      EXPECT_EQ(p.requirements.output.format.layout.order, tensor::ElementOrder::amp(c.order));
      EXPECT_EQ(p.requirements.inputs[c.weight].format.layout.memory_class, tensor::MemoryClass::Ipu21Standard);
      // Shapes and formats are checked here against F32 operands, although the run itself was
      // given the F16 ones.
      EXPECT_TRUE(p.supports(operands, result)) << support::debug(p);
      const auto& d = *p.dispatch.get_if<plan::dispatch::BlockedGemm>();
      EXPECT_TRUE(d.distribution.is<plan::distribution::ParallelReduction>());
      // The partials are declared in the same order and precision.
      const auto partial = p.dispatch.gemm_partial_tensor(p.tensor_types(operands, result).second);
      EXPECT_EQ(partial.format.precision, Precision::f32());
      EXPECT_EQ(partial.format.layout.order, tensor::ElementOrder::amp(c.order));
    }
  }
}

TEST(ParallelGrids, ConstraintsAndPacking) {
  GridRun run;
  // The grid 1 x 1 x 64 fills the 64 tiles exactly; what rules out the plans below is the
  // orientation, Swapped against a run for Normal.
  compile::config::GemmPlanConstraint constraint{.source_operation = 0,
                                                 .orientation = plan::GemmOrientation::Swapped,
                                                 .row_partitions = 1,
                                                 .column_partitions = 1,
                                                 .inner_partitions = 64};
  EXPECT_TRUE(run(gemm(Precision::f16()), plan::GemmOrientation::Normal, &constraint).empty());
  // A constraint that leaves no plan still logs its counts, unlike the failed precondition at the
  // end of this test.
  ASSERT_EQ(run.capture.find("retained parallel GEMM candidates").size(), 1u);

  // F32 plans cannot be packed: forcing packed output leaves nothing.
  run.config.gemm_output_packing = compile::config::GemmOutputPacking::Packed;
  EXPECT_TRUE(run(gemm(Precision::f32()), plan::GemmOrientation::Normal).empty());
  // Packed F16 plans all write block-major results.
  const auto packed = run(gemm(Precision::f16()), plan::GemmOrientation::Normal);
  ASSERT_FALSE(packed.empty());
  for (const auto& p : packed) {
    EXPECT_TRUE(p.requirements.output.format.layout.order.block_major_order().has_value());
  }
  // A failed precondition logs nothing.
  const std::size_t before = run.capture.find("retained parallel GEMM candidates").size();
  EXPECT_TRUE(run(plan::family::Gelu{}, plan::GemmOrientation::Normal).empty());
  EXPECT_EQ(run.capture.find("retained parallel GEMM candidates").size(), before);
}

}  // namespace
}  // namespace zaz_ozazoda::planner::candidates
