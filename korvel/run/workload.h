#pragma once
// The compiled workloads: each one's graph with what it fixes of the
// compiler's configuration (input formats and precisions, profiling, the
// operator candidate list), the FP8 operand scale and the candidate filters.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/options/arguments.h"
#include "korvel/run/run_error.h"
#include "korvel/run/startup.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/planner/catalogue.h"
#include "zaz-ozazoda/tensor/format.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace korvel::run {

// A workload's graph and the configuration it asks for, in the order set.
struct WorkloadGraph {
  zaz_ozazoda::graph::ComputeGraph graph;
  std::vector<std::pair<zaz_ozazoda::graph::ValueId, zaz_ozazoda::tensor::TensorFormat>> fixed_inputs;
  // Outputs a run reads in a fixed layout rather than through the compiler's
  // storage description.
  std::vector<std::pair<zaz_ozazoda::graph::ValueId, zaz_ozazoda::tensor::TensorFormat>> fixed_outputs;
  // Precisions the planner must use, layouts left to it; a later entry for
  // the same value replaces the earlier one.
  std::vector<std::pair<zaz_ozazoda::graph::ValueId, zaz_ozazoda::tensor::Precision>> automatic_inputs;
  std::optional<bool> profiling;  // set by the benchmark workloads
  bool clear_operator_candidates = false;
  bool never_stream_conversions = false;
  bool keep_only_f16_gemms = false;

  void set_automatic_input(zaz_ozazoda::graph::ValueId value, zaz_ozazoda::tensor::Precision precision);
};

// The graph of every compiled workload. The diagnostic workload has an empty
// graph.
std::expected<WorkloadGraph, RunError> build_workload_graph(const options::Arguments& args, const Derived& derived);

// The FP8 operand scale of `--fp8-scale`: every GEMM candidate replaced by one
// F143 parallel GEMM of `tile_count` tiles, and the graph inputs (only the
// ".weight" ones for the vision encoder) made F143 automatic inputs.
std::expected<void, RunError> apply_fp8_scale(const options::Arguments& args, std::uint16_t tile_count,
                                              std::vector<zaz_ozazoda::planner::catalogue::OperatorCandidate>& candidates,
                                              WorkloadGraph& workload);

// Keeps the non-GEMM candidates and the GEMMs that multiply in F16.
void keep_f16_gemms(std::vector<zaz_ozazoda::planner::catalogue::OperatorCandidate>& candidates);
// Keeps the non-GEMM concrete candidates.
void remove_gemms(std::vector<zaz_ozazoda::planner::catalogue::OperatorCandidate>& candidates);

std::expected<void, RunError> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns);
std::expected<void, RunError> validate_mlp_benchmark_shape(std::uint32_t batch, std::uint32_t tokens,
                                                           std::uint32_t model_dim, std::uint32_t hidden_dim);
// "right.{index}" with one block, else "right.{block}.{index}".
std::string mlp_weight_name(std::uint32_t blocks, std::uint32_t block, std::uint32_t index);

}  // namespace korvel::run
