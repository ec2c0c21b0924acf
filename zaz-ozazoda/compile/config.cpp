#include "zaz-ozazoda/compile/config.h"

#include <algorithm>

#include "support/debug.h"

namespace zaz_ozazoda::compile::config {

PipelineConfig PipelineConfig::make(std::uint16_t tile_count) {
  PipelineConfig config;
  config.tile_count = tile_count;
  for (std::uint16_t active : planner::catalogue::candidate_active_tile_counts(tile_count)) {
    auto entries = planner::catalogue::operator_candidates_for_tile_count(active);
    config.operator_candidates.insert(config.operator_candidates.end(), std::make_move_iterator(entries.begin()),
                                      std::make_move_iterator(entries.end()));
  }
  return config;
}

PipelineConfig PipelineConfig::with_gemm_plan_constraint(GemmPlanConstraint constraint) && {
  std::erase_if(gemm_plan_constraints,
                [&](const GemmPlanConstraint& c) { return c.source_operation == constraint.source_operation; });
  gemm_plan_constraints.push_back(std::move(constraint));
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_operator_candidate_limit(std::size_t limit) && {
  operator_candidate_limit = std::max<std::size_t>(limit, 1);
  return std::move(*this);
}

void debug_write(std::string& out, GemmOutputPacking v) {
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

}  // namespace zaz_ozazoda::compile::config
