#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/compile/config.h"

namespace zaz_ozazoda::compile::config {
namespace {

TEST(PipelineConfig, DefaultsAndCatalogue) {
  const PipelineConfig config = PipelineConfig::make(64);
  std::vector<planner::catalogue::OperatorCandidate> expected;
  for (std::uint16_t t : {64, 32, 16, 8, 4, 2, 1}) {
    auto entries = planner::catalogue::operator_candidates_for_tile_count(t);
    expected.insert(expected.end(), entries.begin(), entries.end());
  }
  EXPECT_EQ(config.operator_candidates, expected);
  EXPECT_EQ(config.tile_count, 64);
  EXPECT_EQ(config.operator_candidate_limit, 64u);
  EXPECT_EQ(config.conversion_streaming, ConversionStreamingPolicy::WhenRequired);
  EXPECT_EQ(config.gemm_output_packing, GemmOutputPacking::Automatic);
  EXPECT_EQ(config.attention_strategy, AttentionStrategy::Automatic);
  EXPECT_EQ(config.attention_products, AttentionProducts::Automatic);
  EXPECT_EQ(config.attention_fp8_scales, (std::array<std::optional<std::int8_t>, 2>{}));
  EXPECT_TRUE(config.gemm_plan_constraints.empty());
  EXPECT_TRUE(config.gemm_precisions.empty());
  EXPECT_FALSE(config.memory_profile_directory.has_value());
  EXPECT_FALSE(config.capacity_baseline);
  EXPECT_TRUE(config.shape_aware_active_tile_counts);
  EXPECT_EQ(config.standard_memory_reservation_bytes, 49'152u);
  EXPECT_EQ(config.tile_memory_budget_bytes, 586'960u);
}

TEST(PipelineConfig, Updates) {
  GemmPlanConstraint a{.source_operation = 1, .row_partitions = 2};
  GemmPlanConstraint b{.source_operation = 2};
  GemmPlanConstraint c{.source_operation = 1, .row_partitions = 4};
  PipelineConfig config = PipelineConfig::make(1)
                              .with_gemm_plan_constraint(a)
                              .with_gemm_plan_constraint(b)
                              .with_gemm_plan_constraint(c)
                              .with_operator_candidate_limit(0);
  EXPECT_EQ(config.gemm_plan_constraints, (std::vector{b, c}));
  EXPECT_EQ(config.operator_candidate_limit, 1u);
  EXPECT_EQ(support::debug(b),
            "GemmPlanConstraint { source_operation: 2, orientation: Normal, row_partitions: 1, column_partitions: 1, "
            "inner_partitions: 1, result_row_partitions: 1, result_column_partitions: 1, output_column_block: 64, "
            "weight_memory_class: Ipu21Standard, reduction_staging: Complete, local_weight_staging: Direct }");
}

}  // namespace
}  // namespace zaz_ozazoda::compile::config
