/*
 * Checks how product_variants expands one attention plan into plans with different grids for its
 * two products, and how the config narrows that list. The helpers make the operand types and a
 * starting plan without grids; the tests then read the Attention dispatch of each variant to see
 * its grids and whether it reads its operands directly. List order is tested too, since a direct
 * plan must follow its prepared counterpart. The last test is separate and probes the byte limits
 * of plan_fits_operator_memory from both sides.
 */
#include <gtest/gtest.h>

#include <set>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/planner/bind.h"
#include "zaz-ozazoda/planner/candidates/attention.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner {
namespace {

using compile::config::AttentionProducts;
using compile::config::PipelineConfig;
using testing::type;
using tensor::Layout;
using tensor::Precision;
using tensor::TensorFormat;
using tensor::TensorType;

// Key and value always get the same shape, so key_rows sets the inner dimension of the
// probability-value product.
std::vector<TensorType> operands(std::uint32_t groups, std::uint32_t query_rows, std::uint32_t key_rows) {
  return {type({groups, query_rows, 64}, Precision::f16(), {}), type({groups, key_rows, 64}, Precision::f16(), {}),
          type({groups, key_rows, 64}, Precision::f16(), {})};
}

// Takes a pointwise plan and replaces its dispatch. Both grids start out empty, which makes this
// plan equal to the variant without any grid.
plan::OperatorPlan attention(bool materialized) {
  const TensorFormat rm{Precision::f16(), testing::row_major(4)};
  auto p = testing::pointwise_plan(plan::family::FlashAttention{{}, kernel::AccumulationPrecision::F32}, {},
                                   {rm, rm, rm}, rm);
  p.dispatch = plan::dispatch::Attention{{}, std::nullopt, std::nullopt, materialized, 64, 64, 64};
  return p;
}

using candidates::attention::product_variants;

TEST(ProductVariants, OptionsDecide) {
  PipelineConfig config = PipelineConfig::make(1);
  config.tile_count = 64;
  const auto ops = operands(2, 128, 200);
  const auto gemm = testing::normal_gemm(2);
  // Plans that are not materialized attention come back as the only entry, unchanged.
  EXPECT_EQ(product_variants(gemm, ops, config), std::vector{gemm});
  EXPECT_EQ(product_variants(attention(false), ops, config), std::vector{attention(false)});

  const auto all = product_variants(attention(true), ops, config);
  // qk counts prepared plans with a query-key grid alone and pv those with a probability-value
  // grid alone, which gives the number of choices on each side. Adding the choice of no grid, 2
  // and 3 grids would make 3 * 4 = 12 prepared plans and 11 direct ones.
  std::size_t qk = 0, pv = 0, direct = 0;
  for (const auto& v : all) {
    const auto& d = *v.dispatch.get_if<plan::dispatch::Attention>();
    if (d.direct_operands) {
      ++direct;
      continue;
    }
    if (d.query_key && !d.probability_value) ++qk;
    if (!d.query_key && d.probability_value) ++pv;
  }
  // Every pair of grids twice, prepared and direct; no grid at all only prepared.
  EXPECT_EQ(all.size() - direct, (qk + 1) * (pv + 1));
  EXPECT_EQ(direct, (qk + 1) * (pv + 1) - 1);
  EXPECT_GT(qk, 0u);
  EXPECT_GT(pv, 0u);
  // The plan without grids closes the list. Each query-key grid heads a run of 2 * (pv + 1) plans,
  // so index pv still lies within the first run.
  EXPECT_EQ(all.back(), attention(true));
  // Query-key major: the first variants share the first query-key grid.
  EXPECT_EQ(all[0].dispatch.get_if<plan::dispatch::Attention>()->query_key,
            all[pv].dispatch.get_if<plan::dispatch::Attention>()->query_key);

  // The accepted scales run from -16 to 15, and both ends are tried together with their first
  // rejected neighbours.
  for (auto [scale, ok] : {std::pair{16, false}, {-17, false}, {15, true}, {-16, true}}) {
    SCOPED_TRACE(scale);
    // Each round works on its own copy, so neither the scale nor the SharedRows setting leaks into
    // the next round or the checks after the loop.
    PipelineConfig scaled = config;
    scaled.attention_fp8_scales[1] = static_cast<std::int8_t>(scale);
    EXPECT_EQ(product_variants(attention(true), ops, scaled).empty(), !ok);
    EXPECT_TRUE(product_variants(attention(false), ops, scaled).empty());  // any scale rejects flash
    scaled.attention_products = AttentionProducts::SharedRows;
    EXPECT_TRUE(product_variants(attention(true), ops, scaled).empty());
  }

  // No query-key grid fits when there are more groups than tiles.
  const auto crowded = operands(100, 128, 200);
  // 100 groups exceed the 64 tiles, so only the plan without grids is left. QkOnly below does not
  // accept that plan as a fallback, and the list becomes empty.
  EXPECT_EQ(product_variants(attention(true), crowded, config), std::vector{attention(true)});
  PipelineConfig qk_only = config;
  qk_only.attention_products = AttentionProducts::QkOnly;
  EXPECT_TRUE(product_variants(attention(true), crowded, qk_only).empty());
  EXPECT_TRUE(product_variants(attention(false), ops, qk_only).empty());
}

std::set<std::uint16_t> pv_inner(const std::vector<plan::OperatorPlan>& variants) {
  std::set<std::uint16_t> out;
  for (const auto& v : variants) {
    // The dispatch is dereferenced unchecked, so the list may hold attention variants only.
    // Variants without this grid are passed over, and the set merges grids that share an inner
    // count.
    if (const auto& g = v.dispatch.get_if<plan::dispatch::Attention>()->probability_value) out.insert(g->inner);
  }
  return out;
}

TEST(ProductVariants, LastInnerPartNeverEmpty) {
  PipelineConfig config = PipelineConfig::make(1);
  config.tile_count = 64;
  config.attention_products = AttentionProducts::PvOnly;
  // The sets are compared exactly, so a fourth inner part for 40 key rows fails the test, as does
  // a third for 33 rows with a scale.
  EXPECT_EQ(pv_inner(product_variants(attention(true), operands(1, 64, 40), config)),
            (std::set<std::uint16_t>{1, 2, 3}));
  config.attention_fp8_scales[1] = std::int8_t{0};
  EXPECT_EQ(pv_inner(product_variants(attention(true), operands(1, 64, 33), config)), (std::set<std::uint16_t>{1, 2}));
  // Few query rows bound the grid rows.
  config.attention_fp8_scales = {};
  for (const auto& v : product_variants(attention(true), operands(1, 3, 40), config)) {
    const auto& g = v.dispatch.get_if<plan::dispatch::Attention>()->probability_value;
    // PvOnly must give each variant a probability-value grid, and with three query rows a fourth
    // grid row would have no rows to work on.
    ASSERT_TRUE(g.has_value());
    EXPECT_LE(g->rows, 3);
  }
}

TEST(ProductVariants, DirectOperandsNeedAGridThatReadsThemUnscaled) {
  PipelineConfig config = PipelineConfig::make(1);
  config.tile_count = 64;
  // Returns the number of direct variants and checks the position of each on the way. Clearing the
  // flag on a copy and comparing whole plans shows that nothing else differs.
  auto direct_twins = [&](const PipelineConfig& c, std::uint32_t key_rows = 200) {
    std::size_t twins = 0;
    const auto all = product_variants(attention(true), operands(2, 128, key_rows), c);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& d = *all[i].dispatch.get_if<plan::dispatch::Attention>();
      if (!d.direct_operands) continue;
      ++twins;
      // Right behind the prepared plan it differs from in this alone.
      EXPECT_TRUE(d.query_key || d.probability_value);
      EXPECT_GT(i, 0u);
      auto prepared = all[i];
      prepared.dispatch.get_if<plan::dispatch::Attention>()->direct_operands = false;
      EXPECT_EQ(all[i - 1], prepared);
    }
    return twins;
  };
  EXPECT_GT(direct_twins(config), 0u);
  // 65 rows are one more than the single block of the next check, so the two calls mark the
  // boundary on both sides.
  EXPECT_GT(direct_twins(config, 65), 0u);
  // A key of one block is prepared whole: no second way.
  EXPECT_EQ(direct_twins(config, 64), 0u);
  config.attention_products = AttentionProducts::SharedRows;
  EXPECT_EQ(direct_twins(config), 0u);
  // A scaled value is prepared to be cast: a probability-value grid alone
  // leaves nothing to read directly.
  config.attention_products = AttentionProducts::PvOnly;
  config.attention_fp8_scales[1] = std::int8_t{0};
  EXPECT_EQ(direct_twins(config), 0u);
  // The scale has to be cleared first; the same PvOnly setting then yields direct plans again,
  // which ties their absence above to the scale.
  config.attention_fp8_scales = {};
  EXPECT_GT(direct_twins(config), 0u);
}

TEST(PlanFitsOperatorMemory, Bounds) {
  const Layout one_tile{{}, tensor::TensorTiling{1, 1, {}}, tensor::MemoryClass::Ipu21Standard};
  Layout interleaved = one_tile;
  interleaved.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  // The plan stores both values in an 8-bit format on one tile, so an element count equals a byte
  // count. The types passed in say F32, but the sizes must follow the formats of the plan. The
  // operand goes to interleaved memory and the result to standard memory.
  auto fits = [&](std::uint32_t interleaved_bytes, std::uint32_t standard_bytes, const PipelineConfig& config) {
    const TensorFormat in{Precision::f8f143(0), interleaved};
    const TensorFormat out{Precision::f8f143(0), one_tile};
    const auto p = testing::pointwise_plan(plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{}, {in}, out);
    return bind::plan_fits_operator_memory(p, std::vector{type({interleaved_bytes}, Precision::f32(), {})},
                                           type({standard_bytes}, Precision::f32(), {}), config);
  };
  PipelineConfig config = PipelineConfig::make(1);
  EXPECT_TRUE(fits(424'880, 8, config));
  EXPECT_FALSE(fits(424'881, 8, config));
  config.tile_memory_budget_bytes = 1'000'000'000;  // capped at 586,960
  // This is the exact limit: 1 + 537,807 + 49,152 = 586,960. One more byte in the next line goes
  // over it, although the configured budget is far larger.
  EXPECT_TRUE(fits(1, 586'960 - 49'152 - 1, config));
  EXPECT_FALSE(fits(1, 586'960 - 49'152, config));
  // A budget below the cap does take effect and rejects the sizes that have just fitted.
  config.tile_memory_budget_bytes = 100'000;
  EXPECT_FALSE(fits(1, 586'960 - 49'152 - 1, config));
  // The budget goes back to the cap, so that the reservation alone causes the rejection.
  config.tile_memory_budget_bytes = 586'960;
  config.standard_memory_reservation_bytes = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(fits(1, 1, config));  // the sum saturates instead of wrapping into a fit

  // No operands: the result alone decides.
  const auto lone = testing::pointwise_plan(plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{}, {},
                                            TensorFormat{Precision::f8f143(0), one_tile});
  EXPECT_TRUE(bind::plan_fits_operator_memory(lone, {}, type({1000}, Precision::f32(), {}), PipelineConfig::make(1)));
}

}  // namespace
}  // namespace zaz_ozazoda::planner
