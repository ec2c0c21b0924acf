/*
 * Fills the pipeline options with their starting values, adjusts them through chained calls and
 * renders them as debug text. The chained methods work on a temporary and move it onward, as in
 * PipelineConfig::make(64).with_input(...).with_output(...), and the two input methods together
 * keep a value from being both fixed and automatic. The text is more than a log aid: saved search
 * states are matched against it, so renaming, reordering or adding a field can stop an older state
 * from matching.
 */
#include "zaz-ozazoda/compile/config.h"

#include <algorithm>

#include "support/debug.h"

namespace zaz_ozazoda::compile::config {
namespace {

// A path shows as its quoted text, like any other string.
std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  // An unset path stays nullopt instead of becoming an empty string, so the writer can tell the
  // two apart.
  if (!path) return std::nullopt;
  return path->string();
}

}  // namespace

// The tile count is stored unchecked here; check_tile_count judges it when a compilation starts.
PipelineConfig PipelineConfig::make(std::uint16_t tile_count) {
  PipelineConfig config;
  config.tile_count = tile_count;
  for (std::uint16_t active : planner::catalogue::candidate_active_tile_counts(tile_count)) {
    auto entries = planner::catalogue::operator_candidates_for_tile_count(active);
    // Candidates follow the order of the active tile counts, then each catalogue's own order, and
    // duplicates are not removed. The elements are moved because `entries` is discarded after each
    // round.
    config.operator_candidates.insert(config.operator_candidates.end(), std::make_move_iterator(entries.begin()),
                                      std::make_move_iterator(entries.end()));
  }
  return config;
}

// The trailing && means a named configuration must be passed through std::move before this can be
// called on it. A second call for the same value replaces its format.
PipelineConfig PipelineConfig::with_input(graph::ValueId value, tensor::TensorFormat format) && {
  inputs.insert_or_assign(value, std::move(format));
  // Erasing does nothing when the value was not automatic, so the order of earlier calls does not
  // matter: the last one decides which map holds the value.
  automatic_inputs.erase(value);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value, tensor::Precision precision) && {
  inputs.erase(value);
  automatic_inputs.insert_or_assign(value, precision);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_output(graph::ValueId value, tensor::TensorFormat format) && {
  outputs.insert_or_assign(value, std::move(format));
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_gemm_plan_constraint(GemmPlanConstraint constraint) && {
  // The old entry is removed and the new one appended, so it moves to the end: replacing operation
  // 5 among 3, 5, 7 gives 3, 7, 5. The lambda reads `constraint` by reference, so the move must
  // come after this.
  std::erase_if(gemm_plan_constraints,
                [&](const GemmPlanConstraint& c) { return c.source_operation == constraint.source_operation; });
  gemm_plan_constraints.push_back(std::move(constraint));
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_operator_candidate_limit(std::size_t limit) && {
  // 0 becomes 1 and 64 stays 64. The field is public, so a direct assignment bypasses this floor.
  operator_candidate_limit = std::max<std::size_t>(limit, 1);
  return std::move(*this);
}

void debug_write(std::string& out, GemmOutputPacking v) {
  // Indexed by the enumerator's value, so Packed (2) takes the third name. The names must keep the
  // enum's declaration order, and a new enumerator needs a name here, since operator[] does not
  // check the index. The three writers below follow the same rule.
  static constexpr std::array<std::string_view, 3> kNames{"Automatic", "Native", "Packed"};
  out += kNames[static_cast<std::size_t>(v)];
}
void debug_write(std::string& out, ConversionStreamingPolicy v) {
  static constexpr std::array<std::string_view, 3> kNames{"Never", "WhenRequired", "Always"};
  out += kNames[static_cast<std::size_t>(v)];
}
void debug_write(std::string& out, AttentionStrategy v) {
  static constexpr std::array<std::string_view, 3> kNames{"Automatic", "Flash", "Materialized"};
  out += kNames[static_cast<std::size_t>(v)];
}
void debug_write(std::string& out, AttentionProducts v) {
  static constexpr std::array<std::string_view, 5> kNames{"Automatic", "SharedRows", "QkOnly", "PvOnly",
                                                          "Independent"};
  out += kNames[static_cast<std::size_t>(v)];
}

void debug_write(std::string& out, const GemmPlanConstraint& v) {
  // This text is nested in that of any PipelineConfig holding constraints, so a change to a label
  // or the order here changes that text too.
  support::DebugStruct(out, "GemmPlanConstraint")
      .field("source_operation", v.source_operation)
      .field("orientation", v.orientation)
      .field("row_partitions", v.row_partitions)
      .field("column_partitions", v.column_partitions)
      .field("inner_partitions", v.inner_partitions)
      .field("result_row_partitions", v.result_row_partitions)
      .field("result_column_partitions", v.result_column_partitions)
      .field("output_column_block", v.output_column_block)
      .field("weight_memory_class", v.weight_memory_class)
      .field("reduction_staging", v.reduction_staging)
      .field("local_weight_staging", v.local_weight_staging)
      .finish();
}

void debug_write(std::string& out, const PipelineConfig& v) {
  // A named writer, not one chained expression, so that the conditional fields can be added before
  // finish() is called.
  support::DebugStruct text(out, "PipelineConfig");
  // These fields appear even at their defaults. A new option added here alters the text of every
  // configuration; one that must leave existing texts alone belongs with the conditional fields at
  // the end.
  text
      .field("tile_count", v.tile_count)
      .field("optimization_steps", v.optimization_steps)
      .field("load_search_state", path_text(v.load_search_state))
      .field("save_search_state", path_text(v.save_search_state))
      .field("capacity_baseline", v.capacity_baseline)
      .field("parameters_in_reader_layout", v.parameters_in_reader_layout)
      .field("exchange_stream_words", v.exchange_stream_words)
      .field("inputs", v.inputs)
      .field("automatic_inputs", v.automatic_inputs)
      .field("operator_candidates", v.operator_candidates)
      .field("gemm_precisions", v.gemm_precisions)
      .field("shape_aware_active_tile_counts", v.shape_aware_active_tile_counts)
      .field("operator_candidate_limit", v.operator_candidate_limit)
      .field("exchange_table_budget_bytes", v.exchange_table_budget_bytes)
      .field("exchange_transfer_limit_per_tile", v.exchange_transfer_limit_per_tile)
      .field("exchange_table_cost_per_byte", v.exchange_table_cost_per_byte)
      .field("gemm_plan_constraints", v.gemm_plan_constraints)
      .field("gemm_output_packing", v.gemm_output_packing)
      .field("max_parallel_reductions", v.max_parallel_reductions)
      .field("standard_memory_reservation_bytes", v.standard_memory_reservation_bytes)
      .field("memory_profile_directory", path_text(v.memory_profile_directory))
      .field("tile_memory_budget_bytes", v.tile_memory_budget_bytes)
      .field("profiling", v.profiling)
      .field("diagnostic_checkpoints", v.diagnostic_checkpoints)
      .field("exchange_diagnostics", v.exchange_diagnostics)
      .field("conversion_streaming", v.conversion_streaming)
      .field("attention_strategy", v.attention_strategy)
      .field("attention_products", v.attention_products)
      .field("attention_fp8_scales", v.attention_fp8_scales);
  // Listed only when set, so that search states saved without fixed outputs,
  // a snapshot or kept activities keep matching their configuration.
  if (!v.outputs.empty()) text.field("outputs", v.outputs);
  // A missing field means false, so the literal true is the only value ever written for these two
  // flags.
  if (v.exchange_schedule_snapshot) text.field("exchange_schedule_snapshot", true);
  if (v.exchange_activities) text.field("exchange_activities", true);
  text.finish();
}

}  // namespace zaz_ozazoda::compile::config
