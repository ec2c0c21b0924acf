/*
 * Tests how operator plans are priced and cut down to a short list. A plan's metrics come from its
 * fragment, domination and compatibility thin out the plans, and the limit, the allocation bound
 * and the demanded output orders decide which remain. The screening tests use a fixture whose
 * cache builds fragments from a table of metrics and counts the builds, so both the choice and the
 * work behind it can be checked. Later tests cover the rules that derive variants of a plan, such
 * as separate parameter storage and layer norm parts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "support/parallel.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/planner/candidates/screening.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::candidates {
namespace {

using testing::row_major;
using testing::type;
using tensor::Precision;
using tensor::TensorFormat;
using tensor::TensorType;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(PlanMetrics, Dominance) {
  // The fields are cycles, standard, interleaved and total memory, exchange rows and the largest
  // standard allocation.
  const PlanMetrics b{100, 1000, 0, 1000, 500, 10};
  PlanMetrics a = b;
  a.standard -= 10;
  a.total -= 10;
  a.exchange_rows += 20;
  // Plan a needs 10 less memory but 20 more rows. Memory is weighed together with the rows, 1000 +
  // 500 = 1500 against 990 + 520 = 1510, so b wins although its memory figure alone is larger.
  EXPECT_TRUE(PlanMetrics::dominates(b, a));
  EXPECT_FALSE(PlanMetrics::dominates(a, b));
  // Equal metrics do not dominate each other; otherwise two equal plans would remove one another.
  EXPECT_FALSE(PlanMetrics::dominates(b, b));
  // Sums saturate rather than wrap.
  const PlanMetrics huge{1, kMax - 1, 0, 0, 5, 0};
  const PlanMetrics huger{1, kMax, 0, 0, 5, 0};
  // Both sums reach the maximum once 5 rows are added, so they count as equal. If they wrapped,
  // the larger plan would look tiny and appear to win.
  EXPECT_FALSE(PlanMetrics::dominates(huge, huger));
  EXPECT_FALSE(PlanMetrics::dominates(huger, huge));
  // Without a fragment: neither way against a plan that needs memory.
  EXPECT_FALSE(PlanMetrics::dominates(PlanMetrics::unbuildable(), b));
  EXPECT_FALSE(PlanMetrics::dominates(b, PlanMetrics::unbuildable()));
}

// The argument order is rows, cycles, allocation, which differs from the order of the metrics
// fields.
ScreenedPlan entry(std::uint64_t rows, std::uint64_t cycles, std::uint64_t allocation) {
  return ScreenedPlan{testing::normal_gemm(2), PlanMetrics{cycles, 0, 0, 0, rows, allocation}, {}};
}

TEST(PlanMetrics, LeastExchangeChoice) {
  const std::vector entries{entry(5, 10, 424'881), entry(7, 1, 424'880), entry(7, 1, 0), entry(6, 0, 424'881)};
  // Without the allocation check, the fewest rows win: 5, at index 0.
  EXPECT_EQ(least_exchange(entries, false), std::optional<std::size_t>(0));
  // With the check, an allocation of 424'881 is too large, which removes indexes 0 and 3. Indexes
  // 1 and 2 tie at 7 rows and 1 cycle, and the earlier one is taken even though the other
  // allocates less.
  EXPECT_EQ(least_exchange(entries, true), std::optional<std::size_t>(1));
  // The single entry offered is over the limit, so there is no choice at all, rather than a
  // fallback to it.
  EXPECT_EQ(least_exchange(std::span(entries).first(1), true), std::nullopt);
  EXPECT_EQ(least_exchange({}, false), std::nullopt);
}

TEST(OperatorCompatibility, Summary) {
  const auto stationary = OperatorCompatibility::of(testing::normal_gemm(2));
  EXPECT_EQ(stationary.inner_partitions, std::optional<std::uint16_t>(1));
  EXPECT_FALSE(stationary.reduction_staging.has_value());
  EXPECT_EQ(stationary.orientation, plan::GemmOrientation::Normal);
  ASSERT_EQ(stationary.operands.size(), 2u);
  const auto parallel = OperatorCompatibility::of(
      testing::normal_gemm(2, plan::distribution::ParallelReduction{1, 2, 4, 2, 1, mid::ReductionStaging::streamed()}));
  // The inner count comes from the parallel reduction, 4, where the plain plan has 1. That
  // difference alone is enough to make the two summaries unequal.
  EXPECT_EQ(parallel.inner_partitions, std::optional<std::uint16_t>(4));
  EXPECT_EQ(parallel.result_partitions, (std::optional<std::pair<std::uint16_t, std::uint16_t>>({2, 1})));
  EXPECT_NE(parallel, stationary);
  const TensorFormat rm{Precision::f16(), row_major(4)};
  const auto gelu = OperatorCompatibility::of(
      testing::pointwise_plan(plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{}, {rm}, rm));
  // A pointwise plan has no inner dimension and no orientation, so both are empty instead of
  // holding a neutral number.
  EXPECT_FALSE(gelu.inner_partitions.has_value());
  EXPECT_FALSE(gelu.orientation.has_value());
}

// Plans told apart by their inner block, priced from a table.
struct Screen {
  std::map<std::uint32_t, PlanMetrics> metrics;
  // Atomic because screening may run in several threads at once, all of which reach the same
  // cache.
  std::atomic<int> builds{0};
  // The builder captures this fixture by address, so the fixture must stay where it was created.
  // It looks up the plan's inner block in the table, and at() throws for a plan that was never
  // added.
  cache::FragmentCache cache{[this](const plan::OperatorPlan& p, std::span<const TensorType>, const TensorType&) {
    ++builds;
    auto program = std::make_shared<mid::MidProgram>();
    const auto m = metrics.at(p.dispatch.get_if<plan::dispatch::BlockedGemm>()->inner_block);
    // An empty fragment is how the cache learns that a plan cannot be built.
    if (m == PlanMetrics::unbuildable()) return fragments::Fragment();
    program->estimated_cycles = m.cycles;
    program->peak_memory = {m.standard, m.interleaved, m.total, m.exchange_rows, m.maximum_standard_allocation};
    return fragments::Fragment(program);
  }};

  // The id is stored as the plan's inner block, which is how the builder finds the metrics again.
  // Adding the same id twice replaces its metrics, so two plans with one id share the last
  // figures.
  plan::OperatorPlan add(std::uint32_t id, PlanMetrics m, bool remote = false) {
    metrics[id] = m;
    auto p = testing::normal_gemm(2);
    p.dispatch.get_if<plan::dispatch::BlockedGemm>()->inner_block = id;
    if (remote) p.requirements.inputs[1].local_staging = plan::LocalOperandStaging::MatchRemote;
    return p;
  }

  std::vector<plan::OperatorPlan> retain(std::vector<plan::OperatorPlan> plans, std::size_t limit,
                                         std::vector<demand::OutputDemand> demands = {}, bool capacity = false) {
    const std::vector operands{type({128, 128}, Precision::f16(), row_major(1)),
                               type({128, 128}, Precision::f16(), row_major(1))};
    const estimate::cycles::Ipu21CostModel model;
    return retain_operator_candidates_for_demands(std::move(plans), operands, tensor::TensorShape{{128, 128}}, model,
                                                  cache, limit, demands, capacity);
  }
};

// Plans that share an inner block look the same here, so a twin has to be told apart by comparing
// the plan itself.
std::vector<std::uint32_t> ids(const std::vector<plan::OperatorPlan>& plans) {
  std::vector<std::uint32_t> out;
  for (const auto& p : plans) out.push_back(p.dispatch.get_if<plan::dispatch::BlockedGemm>()->inner_block);
  return out;
}

TEST(Screening, ShortListsComeBackUnchanged) {
  Screen s;
  const std::vector plans{s.add(3, {}), s.add(1, {}), s.add(2, {})};
  // Three plans and room for three: nothing has to be dropped, so they come back in their given
  // order and not a single fragment is built.
  EXPECT_EQ(s.retain(plans, 3), plans);
  EXPECT_EQ(s.builds, 0);
}

TEST(Screening, LimitOneTakesTheBestAndItsTwin) {
  Screen s;
  // Two plans of block 10 differ only in the weight's staging and are equally good.
  const auto twin = s.add(10, {100, 0, 0, 0, 9, 100}, true);
  const std::vector plans{s.add(1, {500, 0, 0, 0, 0, 100}), s.add(10, {100, 0, 0, 0, 9, 100}), twin,
                          s.add(2, {300, 0, 0, 0, 0, 100})};
  // The limit does not count the twin, so a limit of 1 yields two plans.
  const auto one = s.retain(plans, 1);
  EXPECT_EQ(ids(one), (std::vector<std::uint32_t>{10, 10}));
  EXPECT_EQ(one[1], twin);
  // With room for two: the exchange anchor (no rows) and the best, which brings its twin.
  EXPECT_EQ(ids(s.retain(plans, 2)), (std::vector<std::uint32_t>{10, 10, 2}));
}

TEST(Screening, PlansOverTheBoundAreNotChosenWhenSomeFit) {
  Screen s;
  // The two fastest plans exceed the bound, one of them by just 1. Plan 3 sits exactly on the
  // bound and is accepted.
  const std::vector plans{s.add(1, {10, 0, 0, 0, 0, kStandardAllocationBound + 1}),
                          s.add(2, {20, 0, 0, 0, 0, kStandardAllocationBound + 5}),
                          s.add(3, {900, 0, 0, 0, 5, kStandardAllocationBound}),
                          s.add(4, {800, 0, 0, 0, 6, 1000})};
  const auto kept = ids(s.retain(plans, 3, {}, true));
  // Two plans come back although three were allowed, since those over the bound do not fill the
  // gap. They are ordered by cycles, 800 before 900, not by input position.
  EXPECT_EQ(kept, (std::vector<std::uint32_t>{4, 3}));
  // None fits: all are eligible, ordered by how far they exceed the bound.
  Screen t;
  const std::vector over{t.add(1, {10, 0, 0, 0, 0, kStandardAllocationBound + 9}),
                         t.add(2, {20, 0, 0, 0, 0, kStandardAllocationBound + 1}),
                         t.add(3, {5, 0, 0, 0, 0, kStandardAllocationBound + 9}),
                         t.add(4, {5, 0, 0, 0, 1, kStandardAllocationBound + 50})};
  // Plan 2 exceeds the bound by 1 and wins, although plans 3 and 4 need 5 cycles against its 20.
  EXPECT_EQ(ids(t.retain(over, 1)), (std::vector<std::uint32_t>{2}));
}

TEST(Screening, DominatedPlansOfEqualCompatibilityGo) {
  Screen s;
  // Four plans against a limit of 3 make the screening run. Plan 2 matches plan 1 in all but its
  // cycles, 20 against 10, and that suffices for removal.
  const std::vector plans{s.add(1, {10, 5, 0, 5, 0, 5}), s.add(2, {20, 5, 0, 5, 0, 5}), s.add(3, {10, 5, 0, 5, 0, 5}),
                          s.add(4, PlanMetrics::unbuildable())};
  // 2 is dominated by 1; 1 and 3 are equal and both stay; the unbuildable plan stays too.
  EXPECT_EQ(ids(s.retain(plans, 3)), (std::vector<std::uint32_t>{1, 3, 4}));
}

TEST(Screening, SameResultInsideAPoolTask) {
  Screen s;
  std::vector<plan::OperatorPlan> plans;
  for (std::uint32_t i = 1; i <= 40; ++i) {
    // The remainders spread the metrics and produce ties without any randomness. Multiplication
    // and remainder bind before the sum, so i = 2 gives 1000 - 14 % 13 = 999 cycles and an
    // allocation of 1000 + 22 % 17 = 1005.
    plans.push_back(s.add(i, {1000 - 7 * i % 13, i % 5, 0, i % 5, i % 3, 1000 + 11 * i % 17}));
  }
  const auto direct = s.retain(plans, 4);
  std::vector<std::vector<plan::OperatorPlan>> nested(3);
  // Each task writes to its own slot of a vector sized beforehand, so the results need no lock.
  support::parallel::for_each(3, [&](std::size_t k) { nested[k] = s.retain(plans, 4); });
  for (const auto& n : nested) EXPECT_EQ(n, direct);
  EXPECT_EQ(s.builds, 40);  // one build per plan however often screened
}

TEST(Screening, KeepsNoFragmentOfTheScreenedPlans) {
  std::vector<plan::OperatorPlan> plans;
  Screen fresh;
  Screen built;  // every fragment asked for by a build before screening
  for (std::uint32_t i = 1; i <= 12; ++i) {
    const PlanMetrics m{500 - 9 * i % 7, i % 4, 0, i % 4, i % 3, 100 + 13 * i % 5};
    plans.push_back(fresh.add(i, m));
    // Called for its table entry; the returned plan is dropped because it equals the one already
    // taken from the other fixture.
    built.add(i, m);
  }
  plans.push_back(fresh.add(13, PlanMetrics::unbuildable()));
  built.add(13, PlanMetrics::unbuildable());
  // These must match the operands and the result shape used for screening. The cache is asked by
  // plan and types, so other types would fill entries that screening never looks up.
  const std::vector operands{type({128, 128}, Precision::f16(), row_major(1)),
                             type({128, 128}, Precision::f16(), row_major(1))};
  for (const auto& p : plans) {
    const auto [types, result] = p.tensor_types(operands, TensorType{tensor::TensorShape{{128, 128}}, {}});
    built.cache.get(p, types, result);
  }

  const auto chosen = fresh.retain(plans, 3);
  // Screening keeps the figures but lets go of the fragments themselves, so the cache holds 13
  // estimates and no fragment.
  EXPECT_EQ(fresh.cache.size(), 0u);
  EXPECT_EQ(fresh.cache.estimated(), plans.size());
  EXPECT_EQ(fresh.builds, 13);
  // Screening again builds nothing, and fragments a build holds price alike.
  EXPECT_EQ(fresh.retain(plans, 3), chosen);
  EXPECT_EQ(fresh.builds, 13);
  EXPECT_EQ(built.retain(plans, 3), chosen);
  EXPECT_EQ(built.builds, 13);
  // Every plan already had a fragment, so its price was read from there and no separate estimate
  // was stored.
  EXPECT_EQ(built.cache.estimated(), 0u);
}

TEST(Screening, DemandPatternsPickVariedOutputs) {
  Screen s;
  auto packed = s.add(2, {20, 0, 0, 0, 0, 100});
  // The output order is changed after the plan was added, which is harmless because the table is
  // keyed by the inner block alone.
  packed.requirements.output.format.layout.order =
      tensor::ElementOrder::block_major(tensor::BlockMajorOrder::transposed_matrix(64, 16));
  // Plan 3 is faster than plan 2 but has the same output order as plan 1. Going by cycles alone
  // would return 1 and 3.
  const std::vector plans{s.add(1, {10, 0, 0, 0, 0, 100}), packed, s.add(3, {15, 0, 0, 0, 0, 100})};
  const demand::OutputDemand wants_packed{
      tensor::ElementOrder::block_major(tensor::BlockMajorOrder::transposed_matrix(64, 16)), 1, 1};
  // Limit 2: the exchange anchor (1), then a plan of each demand pattern (2).
  EXPECT_EQ(ids(s.retain(plans, 2, {wants_packed})), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(ids(s.retain(plans, 2)), (std::vector<std::uint32_t>{1, 2}));  // by compatibility
}

TEST(ScreeningRules, IndependentParameterStorage) {
  auto plan = testing::normal_gemm(4);
  const auto config = compile::config::PipelineConfig::make(4);
  // 3 row blocks of 64 and 3 column blocks of 64.
  const std::vector operands{type({64, 192}, Precision::f16(), {}), type({192, 192}, Precision::f16(), {})};
  const auto alternatives = independent_parameter_storage(plan, operands, 1, config);
  ASSERT_EQ(alternatives.size(), 1u);
  const auto& layout = alternatives[0].requirements.inputs[1].format.layout;
  // The layout uses 3 tiles although the plan runs on 4, because the weight of 192 rows has just 3
  // blocks of 64 to spread.
  EXPECT_EQ(layout.tiling.tile_count, 3);
  EXPECT_EQ(layout.tiling.axes[0].partitions, 1);  // columns
  EXPECT_EQ(layout.tiling.axes[1].partitions, 3);  // rows
  EXPECT_EQ(layout.order, tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16)));
  EXPECT_TRUE(independent_parameter_storage(plan, operands, 0, config).empty());  // AMP operand
  plan.dispatch.get_if<plan::dispatch::BlockedGemm>()->output_column_block = 32;
  // Changing the column block to 32 is enough for the rule to offer no alternative for the same
  // operand.
  EXPECT_TRUE(independent_parameter_storage(plan, operands, 1, config).empty());
}

TEST(ScreeningRules, LayerNormPartsAndHelpers) {
  const TensorFormat rm{Precision::f16(), row_major(4)};
  const auto base = testing::pointwise_plan(plan::family::LayerNorm{}, kernel::TileKernelSpec::LayerNorm{},
                                            {rm, rm, rm}, rm);
  const TensorType x = type({64, 48}, Precision::f16(), {});
  const TensorType v = type({48}, Precision::f16(), {});
  const std::vector operands{x, v, v};
  // Each part takes the base's 4 tiles, so 2 and 4 parts need 8 and 16. Eight parts would need 32,
  // which still fits in 64, so that refusal has another cause than the tile count.
  for (auto [parts, ok] : {std::pair{2, true}, {4, true}, {8, false}}) {
    SCOPED_TRACE(parts);
    const auto variant = layernorm_part_variant(base, static_cast<std::uint16_t>(parts), operands, x.shape, 64);
    ASSERT_EQ(variant.has_value(), ok);
    if (!ok) continue;
    EXPECT_EQ(variant->dispatch, plan::OperatorDispatch(plan::dispatch::LayerNorm{static_cast<std::uint16_t>(parts)}));
    const auto& out = variant->requirements.output.format.layout;
    EXPECT_EQ(out.tiling.tile_count, 4 * parts);
    // The layouts must also resolve against the real shapes, for the main operand as well as the
    // vector of 48, since a tiling can have the right tile count and still not fit.
    EXPECT_TRUE(out.resolve(x.shape).has_value());
    EXPECT_TRUE(variant->requirements.inputs[1].format.layout.resolve(v.shape).has_value());
  }
  EXPECT_FALSE(layernorm_part_variant(base, 32, std::vector{type({64, 128}, Precision::f16(), {}), v, v},
                                      tensor::TensorShape{{64, 128}}, 64)
                   .has_value());  // 64 / 32 tiles is below the base's 4

  std::map<std::uint16_t, std::tuple<std::uint64_t, std::uint32_t, plan::OperatorPlan>> entries;
  entries[2] = std::make_tuple(std::uint64_t{100}, std::uint32_t{2}, base);
  entries[4] = std::make_tuple(std::uint64_t{100}, std::uint32_t{4}, base);  // beats 2: more tiles, same size
  entries[8] = std::make_tuple(std::uint64_t{50}, std::uint32_t{8}, base);
  entries[16] = std::make_tuple(std::uint64_t{80}, std::uint32_t{16}, base);
  const auto front = pareto_by_tile_count(entries);
  // An entry stays only if no other has at least as many tiles at no higher cost. The one with 16
  // tiles at 80 removes 2 and 4, which cost 100, and 8 stays because its cost of 50 is lower
  // still.
  ASSERT_EQ(front.size(), 2u);
  EXPECT_EQ(front[0].first, 8u);
  EXPECT_EQ(front[1].first, 16u);

  // 256 holds 4 blocks of 64. Spread over 3 parts, the largest share is 2 blocks, which is 128.
  EXPECT_EQ(block_aligned_share(256, 64, 3, false), std::optional<std::uint32_t>(128));
  // 250 is not a whole number of blocks, so there is no aligned share. A block size of 0 gives the
  // same answer instead of a division by zero.
  EXPECT_EQ(block_aligned_share(250, 64, 3, false), std::nullopt);
  EXPECT_EQ(block_aligned_share(256, 0, 3, false), std::nullopt);
  EXPECT_EQ(block_aligned_share(256, 64, 3, true), std::nullopt);
  EXPECT_EQ(padded_group_count(std::vector{base}), 0u);
}

}  // namespace
}  // namespace zaz_ozazoda::planner::candidates
