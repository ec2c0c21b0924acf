/*
 * Pins down the defaults of the compile configuration, the with_ calls that change it, and its
 * debug text. The tests build a configuration for a tile count, chain updates onto it, and compare
 * either single fields or the whole string from support::debug. That string matters beyond
 * logging, because the contexts of saved search states are matched against it. A field that is
 * added, renamed or moved therefore shows up here as a failed comparison and has to be decided on
 * deliberately.
 */
#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/compile/package_config.h"

namespace zaz_ozazoda::compile::config {
namespace {

TEST(PipelineConfig, DefaultsAndCatalogue) {
  const PipelineConfig config = PipelineConfig::make(64);
  std::vector<planner::catalogue::OperatorCandidate> expected;
  // The expected catalogue joins the candidates for each tile count from 64 down to 1, halving
  // each time. The vectors are compared element by element, so this descending order is part of
  // what is checked, not just which candidates are present.
  for (std::uint16_t t : {64, 32, 16, 8, 4, 2, 1}) {
    auto entries = planner::catalogue::operator_candidates_for_tile_count(t);
    expected.insert(expected.end(), entries.begin(), entries.end());
  }
  EXPECT_EQ(config.operator_candidates, expected);
  EXPECT_EQ(config.tile_count, 64);
  // Equal to the tile count by coincidence: the debug text further down comes from make(1) and
  // still shows a limit of 64.
  EXPECT_EQ(config.operator_candidate_limit, 64u);
  EXPECT_EQ(config.conversion_streaming, ConversionStreamingPolicy::WhenRequired);
  EXPECT_EQ(config.gemm_output_packing, GemmOutputPacking::Automatic);
  EXPECT_EQ(config.attention_strategy, AttentionStrategy::Automatic);
  EXPECT_EQ(config.attention_products, AttentionProducts::Automatic);
  // A value-initialized array of optionals holds two empty entries, which the debug text prints as
  // [None, None].
  EXPECT_EQ(config.attention_fp8_scales, (std::array<std::optional<std::int8_t>, 2>{}));
  EXPECT_TRUE(config.gemm_plan_constraints.empty());
  EXPECT_TRUE(config.gemm_precisions.empty());
  EXPECT_FALSE(config.memory_profile_directory.has_value());
  EXPECT_FALSE(config.capacity_baseline);
  EXPECT_TRUE(config.shape_aware_active_tile_counts);
  // 49,152 bytes are 48 KiB, and the exchange table budget of 81,920 bytes is 80 KiB. The
  // configuration for a single tile prints the same numbers, so these budgets do not scale with
  // the tile count.
  EXPECT_EQ(config.standard_memory_reservation_bytes, 49'152u);
  EXPECT_EQ(config.tile_memory_budget_bytes, 586'960u);
  EXPECT_EQ(config.optimization_steps, 8u);
  EXPECT_EQ(config.exchange_table_budget_bytes, 81'920u);
  EXPECT_EQ(config.exchange_transfer_limit_per_tile, 16'384u);
  EXPECT_EQ(config.exchange_table_cost_per_byte, 0u);
  EXPECT_EQ(config.max_parallel_reductions, 3u);
  EXPECT_FALSE(config.load_search_state.has_value());
  EXPECT_FALSE(config.save_search_state.has_value());
  EXPECT_FALSE(config.exchange_stream_words.has_value());
  EXPECT_TRUE(config.inputs.empty());
  EXPECT_TRUE(config.automatic_inputs.empty());
  EXPECT_FALSE(config.profiling);
  EXPECT_FALSE(config.diagnostic_checkpoints);
  EXPECT_FALSE(config.exchange_diagnostics);
}

// A value is either given a fixed format or left automatic with a precision, and the later call
// wins by removing the entry the earlier one made.
TEST(PipelineConfig, FixedAndAutomaticInputsExcludeEachOther) {
  const graph::ValueId value{4};
  const graph::ValueId other{9};
  const tensor::TensorFormat format{tensor::Precision::f32(), {}};
  // Value 4 is fixed first and then made automatic, so it leaves the fixed inputs. Value 9 has to
  // stay, which shows that the removal is limited to the value named in the call.
  PipelineConfig automatic = PipelineConfig::make(64)
                                 .with_input(other, format)
                                 .with_input(value, format)
                                 .with_automatic_input(value, tensor::Precision::f16());
  EXPECT_EQ(automatic.inputs, (std::map<graph::ValueId, tensor::TensorFormat>{{other, format}}));
  EXPECT_EQ(automatic.automatic_inputs, (std::map<graph::ValueId, tensor::Precision>{{value, tensor::Precision::f16()}}));

  // The same two calls in the opposite order: now the fixed format is the later one, and the
  // automatic entry has to go.
  PipelineConfig fixed =
      PipelineConfig::make(64).with_automatic_input(value, tensor::Precision::f16()).with_input(value, format);
  EXPECT_EQ(fixed.inputs, (std::map<graph::ValueId, tensor::TensorFormat>{{value, format}}));
  EXPECT_TRUE(fixed.automatic_inputs.empty());
}

TEST(PipelineConfig, DebugTextListsEveryFieldInOrder) {
  PipelineConfig config = PipelineConfig::make(1);
  // Emptied so that the expected string does not have to spell out the candidates of the
  // catalogue.
  config.operator_candidates.clear();
  // A path and a number are set so that both forms of an optional appear in the text: Some(...),
  // with the string in quotes, and None.
  config.save_search_state = "run/state.json";
  config.exchange_stream_words = 32;
  EXPECT_EQ(support::debug(config),
            "PipelineConfig { tile_count: 1, optimization_steps: 8, load_search_state: None, "
            "save_search_state: Some(\"run/state.json\"), capacity_baseline: false, parameters_in_reader_layout: true, exchange_stream_words: Some(32), "
            "inputs: {}, automatic_inputs: {}, operator_candidates: [], gemm_precisions: {}, "
            "shape_aware_active_tile_counts: true, operator_candidate_limit: 64, exchange_table_budget_bytes: 81920, "
            "exchange_transfer_limit_per_tile: 16384, exchange_table_cost_per_byte: 0, gemm_plan_constraints: [], "
            "gemm_output_packing: Automatic, max_parallel_reductions: 3, standard_memory_reservation_bytes: 49152, "
            "memory_profile_directory: None, tile_memory_budget_bytes: 586960, profiling: false, "
            "diagnostic_checkpoints: false, exchange_diagnostics: false, conversion_streaming: WhenRequired, "
            "attention_strategy: Automatic, attention_products: Automatic, attention_fp8_scales: [None, None] }");

  // Fixed outputs are listed last and only when set, so that the contexts of
  // search states saved without them still match.
  const std::string plain = support::debug(config);
  // The text for the outputs is taken from support::debug of the map itself, so the check below
  // concerns where the outputs appear, not how a layout is written.
  const tensor::TensorFormat format{tensor::Precision::f32(), tensor::Layout::attention_output(4, 16)};
  // Works on a copy, so that config and the plain text made from it stay the common starting point
  // of the checks that follow.
  PipelineConfig fixed = PipelineConfig(config).with_output(graph::ValueId(5), format);
  EXPECT_EQ(fixed.outputs, (std::map<graph::ValueId, tensor::TensorFormat>{{graph::ValueId(5), format}}));
  // Dropping the last two characters removes the closing " }", which leaves room to append the
  // extra field before closing the text again.
  EXPECT_EQ(support::debug(fixed), plain.substr(0, plain.size() - 2) + ", outputs: " + support::debug(fixed.outputs) + " }");
  // So is the schedule snapshot for an export.
  PipelineConfig exported = config;
  exported.exchange_schedule_snapshot = true;
  EXPECT_EQ(support::debug(exported), plain.substr(0, plain.size() - 2) + ", exchange_schedule_snapshot: true }");
  // And the activities kept for a replay.
  PipelineConfig replayed = config;
  replayed.exchange_activities = true;
  EXPECT_EQ(support::debug(replayed), plain.substr(0, plain.size() - 2) + ", exchange_activities: true }");

  PackageConfig package{.runtime_source = "device/runtime.S", .kernel_directory = "device", .pipeline = config};
  package.toolchain.tile_cc = "sdk/bin/tile-cc";
  const std::string text = support::debug(package);
  // The two ends alone are compared, so what lies between them can change without touching this
  // check.
  EXPECT_TRUE(text.starts_with("PackageConfig { toolchain: Toolchain { tile_cc: \"sdk/bin/tile-cc\", "))
      << text;
  EXPECT_TRUE(text.ends_with(" }, tile_mapping: None, inferences: 1 }")) << text;
}

TEST(PipelineConfig, Updates) {
  // Constraints a and c name the same source operation with different row partitions, while b
  // names another one.
  GemmPlanConstraint a{.source_operation = 1, .row_partitions = 2};
  GemmPlanConstraint b{.source_operation = 2};
  GemmPlanConstraint c{.source_operation = 1, .row_partitions = 4};
  PipelineConfig config = PipelineConfig::make(1)
                              .with_gemm_plan_constraint(a)
                              .with_gemm_plan_constraint(b)
                              .with_gemm_plan_constraint(c)
                              .with_operator_candidate_limit(0);
  // Adding c drops a and appends c at the end, so the order is b, c. Replacing a in its old
  // position would have given c, b.
  EXPECT_EQ(config.gemm_plan_constraints, (std::vector{b, c}));
  // A limit of zero is raised to one.
  EXPECT_EQ(config.operator_candidate_limit, 1u);
  // Constraint b sets nothing but its source operation, so the rest of this text records the
  // defaults.
  EXPECT_EQ(support::debug(b),
            "GemmPlanConstraint { source_operation: 2, orientation: Normal, row_partitions: 1, column_partitions: 1, "
            "inner_partitions: 1, result_row_partitions: 1, result_column_partitions: 1, output_column_block: 64, "
            "weight_memory_class: Ipu21Standard, reduction_staging: Complete, local_weight_staging: Direct }");
}

}  // namespace
}  // namespace zaz_ozazoda::compile::config
