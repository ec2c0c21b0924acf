#pragma once
// The compiler's options with their defaults.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/planner/catalogue.h"
#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/tensor/format.h"
#include "zaz-ozazoda/tensor/layout.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::compile::config {

// Compare native and packed GEMM stores, or force one.
enum class GemmOutputPacking : std::uint8_t { Automatic, Native, Packed };
// Whether eligible one-use layout conversions stream into their consumers.
enum class ConversionStreamingPolicy : std::uint8_t { Never, WhenRequired, Always };
enum class AttentionStrategy : std::uint8_t { Automatic, Flash, Materialized };
// Ownership of the attention products.
enum class AttentionProducts : std::uint8_t { Automatic, SharedRows, QkOnly, PvOnly, Independent };

// One retained GEMM plan family of one graph operation.
struct GemmPlanConstraint {
  std::uint32_t source_operation = 0;
  planner::plan::GemmOrientation orientation = planner::plan::GemmOrientation::Normal;
  std::uint16_t row_partitions = 1;
  std::uint16_t column_partitions = 1;
  std::uint16_t inner_partitions = 1;
  std::uint16_t result_row_partitions = 1;
  std::uint16_t result_column_partitions = 1;
  std::uint32_t output_column_block = 64;
  tensor::MemoryClass weight_memory_class = tensor::MemoryClass::Ipu21Standard;
  mid::ReductionStaging reduction_staging;
  planner::plan::LocalOperandStaging local_weight_staging = planner::plan::LocalOperandStaging::Direct;

  bool operator==(const GemmPlanConstraint&) const = default;
};

// Every option of the compiler. The run driver fills it; the compiler only
// reads it. Fields are in the order the debug text lists them.
struct PipelineConfig {
  std::uint16_t tile_count = 0;  // the tile count the program is planned for
  // Candidate evaluations the local search may spend beyond those a loaded
  // search state already records.
  std::size_t optimization_steps = 8;
  std::optional<std::filesystem::path> load_search_state;
  // Written atomically after the incumbent and after each improvement.
  std::optional<std::filesystem::path> save_search_state;
  // Use the capacity-first baseline before local optimisation.
  bool capacity_baseline = false;
  // Hold a parameter one operation reads in place in that operation's layout
  // while such parameters fit their share of the budget.
  bool parameters_in_reader_layout = true;
  // Compact exchange rows with endpoint-balanced waves of this many words;
  // nonzero when present.
  std::optional<std::uint32_t> exchange_stream_words;
  // Graph inputs whose format is fixed.
  std::map<graph::ValueId, tensor::TensorFormat> inputs;
  // Graph inputs whose layout the planner chooses, with their precision.
  std::map<graph::ValueId, tensor::Precision> automatic_inputs;
  // The operator plans the planner may choose from.
  std::vector<planner::catalogue::OperatorCandidate> operator_candidates;
  // Per-operation GEMM precisions.
  std::map<graph::OperationId, tensor::Precision> gemm_precisions;
  bool shape_aware_active_tile_counts = true;
  // Per-operator screening breadth; never below 1.
  std::size_t operator_candidate_limit = 64;
  // Cap on one tile's encoded exchange tables (80 KiB).
  std::uint64_t exchange_table_budget_bytes = 81'920;
  // Cap on one tile's geometry-derived static transfer fragments.
  std::uint64_t exchange_transfer_limit_per_tile = 16'384;
  // Cost weight of exchange-table bytes in operator screening.
  std::uint64_t exchange_table_cost_per_byte = 0;
  std::vector<GemmPlanConstraint> gemm_plan_constraints;
  GemmOutputPacking gemm_output_packing = GemmOutputPacking::Automatic;
  // Batches of up to this many independent reductions; 1 disables batching.
  std::size_t max_parallel_reductions = 3;
  // Tile memory held back in standard memory for the runtime and support code.
  std::uint64_t standard_memory_reservation_bytes = 49'152;
  // Where planner memory profiles and the placement profile go; none disables them.
  std::optional<std::filesystem::path> memory_profile_directory;
  // Plan as though only this much memory per tile were free; uses cap it at
  // the tile's real capacity (memory::kProgramData).
  std::uint64_t tile_memory_budget_bytes = 586'960;
  bool profiling = false;
  // Expand with operator checkpoints for diagnostic readback.
  bool diagnostic_checkpoints = false;
  // Log scheduling lower bounds and critical chains in the final exchange lowering.
  bool exchange_diagnostics = false;
  // Keep the final exchange schedules' snapshot for their export: it holds
  // every transfer of the program once more while the phases are lowered.
  bool exchange_schedule_snapshot = false;
  // Keep every tile's exchange activities in the final phases, for the replay
  // of one compiled phase; otherwise a tile's go once its code is made.
  bool exchange_activities = false;
  ConversionStreamingPolicy conversion_streaming = ConversionStreamingPolicy::WhenRequired;
  AttentionStrategy attention_strategy = AttentionStrategy::Automatic;
  AttentionProducts attention_products = AttentionProducts::Automatic;
  // FP8 scale exponents of the materialised query-key and probability-value products.
  std::array<std::optional<std::int8_t>, 2> attention_fp8_scales{};
  // Graph outputs whose format is fixed, for a run that reads them in a known
  // layout; the other results end in their canonical layout.
  std::map<graph::ValueId, tensor::TensorFormat> outputs;

  // Every option at its default for `tile_count` tiles; the candidates are the
  // catalogues of every active tile count, concatenated.
  static PipelineConfig make(std::uint16_t tile_count);

  // Fixes the input's format; it is no longer an automatic input.
  PipelineConfig with_input(graph::ValueId value, tensor::TensorFormat format) &&;
  // Leaves the input's layout to the planner; it is no longer a fixed input.
  PipelineConfig with_automatic_input(graph::ValueId value, tensor::Precision precision) &&;
  // Fixes the format the graph output is stored in.
  PipelineConfig with_output(graph::ValueId value, tensor::TensorFormat format) &&;
  // Replaces any constraint of the same operation, keeping the others' order.
  PipelineConfig with_gemm_plan_constraint(GemmPlanConstraint constraint) &&;
  // A limit of 0 is stored as 1.
  PipelineConfig with_operator_candidate_limit(std::size_t limit) &&;

  bool operator==(const PipelineConfig&) const = default;
};

void debug_write(std::string& out, GemmOutputPacking v);
void debug_write(std::string& out, ConversionStreamingPolicy v);
void debug_write(std::string& out, AttentionStrategy v);
void debug_write(std::string& out, AttentionProducts v);
void debug_write(std::string& out, const GemmPlanConstraint& v);
// One line: "PipelineConfig { tile_count: 64, ... }", every field in order.
void debug_write(std::string& out, const PipelineConfig& v);

}  // namespace zaz_ozazoda::compile::config
