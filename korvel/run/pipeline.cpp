/*
 * Turns the parsed options into what the compiler takes: first a workload graph with its pipeline
 * configuration, then the package configuration wrapped around that pipeline. configure_pipeline
 * edits one PipelineConfig step by step, and since later steps overwrite earlier ones, the order
 * of its statements decides which setting wins. configure_package then takes the finished pipeline
 * and adds the toolchain, the runtime source and the optional tile mapping. After a failed build,
 * retry_with_capacity_baseline reads the error and that same pipeline to decide on a second
 * attempt. The functions share no state, and their failures come back as RunError values.
 */
#include "korvel/run/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "korvel/reference_fixture/calibration.h"
#include "korvel/run/workload.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/unique_fd.h"
#include "zaz-ozazoda/place/placement_error.h"

namespace korvel::run {

using options::Arguments;
using namespace zaz_ozazoda::compile::config;

namespace {

// Exclusive bound on a KiB budget, so that its byte count fits 64 bits: 2^54 * 1024 is 2^64, which
// wraps to 0, while the largest accepted value, 2^54 - 1, gives 2^64 - 1024.
constexpr std::uint64_t kKibLimit = std::uint64_t{1} << 54;

// Auto leaves the switch and shares the final return with values outside the enumeration. Without
// a default label, a compiler that warns about unhandled enumerators can point here when a mode is
// added.
AttentionStrategy strategy(options::AttentionMode mode) {
  switch (mode) {
    case options::AttentionMode::Flash:
      return AttentionStrategy::Flash;
    case options::AttentionMode::Materialized:
      return AttentionStrategy::Materialized;
    case options::AttentionMode::Auto:
      break;
  }
  return AttentionStrategy::Automatic;
}

AttentionProducts products(options::AttentionProductMode mode) {
  switch (mode) {
    case options::AttentionProductMode::SharedRows:
      return AttentionProducts::SharedRows;
    case options::AttentionProductMode::QkOnly:
      return AttentionProducts::QkOnly;
    case options::AttentionProductMode::PvOnly:
      return AttentionProducts::PvOnly;
    case options::AttentionProductMode::Independent:
      return AttentionProducts::Independent;
    case options::AttentionProductMode::Auto:
      break;
  }
  return AttentionProducts::Automatic;
}

}  // namespace

std::expected<CompileSetup, RunError> configure_pipeline(const Arguments& a, const Derived& d) {
  PipelineConfig config = PipelineConfig::make(d.tile_count);
  // The with_ functions return the updated configuration, so each result is assigned back to
  // config.
  if (a.operator_candidate_limit)
    config = std::move(config).with_operator_candidate_limit(static_cast<std::size_t>(*a.operator_candidate_limit));
  config.optimization_steps = static_cast<std::size_t>(a.optimization_steps);
  config.load_search_state = a.load_search_state;
  config.save_search_state = a.save_search_state;
  config.capacity_baseline = a.capacity_baseline;
  config.exchange_stream_words = a.exchange_stream_words;
  config.max_parallel_reductions = static_cast<std::size_t>(a.max_parallel_reductions);
  config.attention_strategy = strategy(a.attention_strategy);
  config.attention_products = products(a.attention_products);
  config.attention_fp8_scales = {a.attention_qk_fp8_scale, a.attention_pv_fp8_scale};
  config.exchange_diagnostics = a.exchange_diagnostics;
  // For the snapshot and the activities only the presence of the option counts; the path and the
  // phase themselves are used after the compile, in compiled_road.
  config.exchange_schedule_snapshot = a.export_exchange_schedule.has_value();
  config.exchange_activities = a.exchange_replay_phase.has_value();

  // Any text other than "native" and "packed" selects Automatic.
  if (a.gemm_output_packing == "native") config.gemm_output_packing = GemmOutputPacking::Native;
  else if (a.gemm_output_packing == "packed") config.gemm_output_packing = GemmOutputPacking::Packed;
  else config.gemm_output_packing = GemmOutputPacking::Automatic;

  for (const auto& constraint : a.gemm_plan_constraint)
    config = std::move(config).with_gemm_plan_constraint(constraint);

  // Without the option the default from make stays. The bound is tested before the multiplication,
  // because a wrapped product would look like a small valid budget; 600 KiB becomes 614400 bytes.
  if (a.tile_memory_budget_kib) {
    if (*a.tile_memory_budget_kib >= kKibLimit) return std::unexpected(RunError::TileMemoryBudget{});
    config.tile_memory_budget_bytes = *a.tile_memory_budget_kib * 1024;
  }
  if (a.exchange_table_budget_kib) {
    if (*a.exchange_table_budget_kib >= kKibLimit) return std::unexpected(RunError::ExchangeTableBudget{});
    config.exchange_table_budget_bytes = *a.exchange_table_budget_kib * 1024;
  }
  if (a.exchange_transfer_limit_per_tile) config.exchange_transfer_limit_per_tile = *a.exchange_transfer_limit_per_tile;

  // Streaming wins when both options are set, and with neither the default stays. The workload can
  // still replace the choice with Never below.
  if (a.stream_conversions) config.conversion_streaming = ConversionStreamingPolicy::Always;
  else if (a.materialize_conversions) config.conversion_streaming = ConversionStreamingPolicy::Never;

  // The workload comes after the copied options, so the settings it carries override them.
  auto workload = build_workload_graph(a, d);
  if (!workload) return std::unexpected(std::move(workload.error()));
  // Clearing comes before the f16 filter, so a workload that asks for both ends with an empty
  // candidate list.
  if (workload->clear_operator_candidates) config.operator_candidates.clear();
  if (workload->never_stream_conversions) config.conversion_streaming = ConversionStreamingPolicy::Never;
  if (workload->keep_only_f16_gemms) keep_f16_gemms(config.operator_candidates);
  if (workload->profiling) config.profiling = *workload->profiling;

  // Works on the candidates left by the steps above, and must run before the workload's input
  // lists are copied into config, since it can change them.
  if (auto r = apply_fp8_scale(a, d.tile_count, config.operator_candidates, *workload); !r)
    return std::unexpected(std::move(r.error()));
  // Fixed formats first: an FP8 operand scale turns a fixed input into an
  // automatic one, as applying the scale after the workload would.
  for (const auto& [value, format] : workload->fixed_inputs) config = std::move(config).with_input(value, format);
  for (const auto& [value, precision] : workload->automatic_inputs)
    config = std::move(config).with_automatic_input(value, precision);
  for (const auto& [value, format] : workload->fixed_outputs) config = std::move(config).with_output(value, format);
  if (a.reference_calibration) {
    auto calibrated = reference_fixture::configure(workload->graph, config, *a.reference_calibration);
    if (!calibrated) return std::unexpected(RunError::Calibration{std::move(calibrated.error())});
    // The calibration writes the configuration itself and comes last, so its
    // precisions stand; the workload's list is kept in agreement.
    for (const auto& [value, precision] : *calibrated) workload->set_automatic_input(value, precision);
  }

  config.memory_profile_directory = a.memory_profile_directory;
  return CompileSetup{std::move(workload->graph), std::move(config)};
}

// Collects the whole file before parsing, so the JSON reader sees one complete text; an empty file
// reaches it as an empty text.
std::expected<std::vector<std::uint16_t>, RunError> read_tile_mapping(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(RunError::TileMappingRead{support::OsError::last("")});
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so the same read is repeated and
      // the text gathered so far stays valid.
      if (errno == EINTR) continue;
      return std::unexpected(RunError::TileMappingRead{support::OsError::last("")});
    }
    // Only a count of zero means the end of the file; a read shorter than the buffer just
    // continues the loop.
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto mapping = support::json::from_string<std::vector<std::uint16_t>>(text);
  if (!mapping) return std::unexpected(RunError::TileMappingJson{std::move(mapping.error())});
  return std::move(*mapping);
}

// "/opt/rt/rt.S" gives "/opt/rt", while "/" is refused.
std::expected<std::filesystem::path, RunError> runtime_source_directory(const std::filesystem::path& runtime_source) {
  // The root and the empty path have no parent; the parent of "rt.S" is the
  // empty path, the working directory.
  if (runtime_source.empty() || runtime_source == runtime_source.root_path())
    return std::unexpected(RunError::RuntimeSourceParent{});
  return runtime_source.parent_path();
}

std::expected<PackageConfig, RunError> configure_package(const Arguments& a, const Derived& d,
                                                         PipelineConfig pipeline) {
  // Stays empty without the option, which keeps "no mapping given" distinct from a mapping file
  // that holds an empty list.
  std::optional<std::vector<std::uint16_t>> tile_mapping;
  if (a.tile_mapping) {
    auto mapping = read_tile_mapping(*a.tile_mapping);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    tile_mapping = std::move(*mapping);
  }
  auto toolchain = ipu_elf::Toolchain::from_sdk(a.sdk);
  auto directory = runtime_source_directory(d.runtime_source);
  if (!directory) return std::unexpected(std::move(directory.error()));
  // The values are given by position, so their order here must follow PackageConfig. The pipeline
  // is moved in; callers go on with the one inside the result.
  return PackageConfig{std::move(toolchain), d.runtime_source, std::move(*directory), std::move(pipeline),
                       std::move(tile_mapping), a.reference_inferences};
}

std::expected<std::string, RunError> write_captured_schedule(
    const std::filesystem::path& path, const zaz_ozazoda::exchange::ExchangeScheduleSnapshot& snapshot) {
  // The snapshot is turned into text before the file is touched, and the record is made only once
  // the write has succeeded. The record has no newline; compiled_road adds it.
  if (auto r = support::write_file_atomic(path, zaz_ozazoda::exchange::write_snapshot(snapshot)); !r)
    return std::unexpected(RunError::FileWrite{std::move(r.error())});
  return fmt::format("Captured {} exchange phases to {}", snapshot.phases.size(), path.string());
}

bool retry_with_capacity_baseline(const zaz_ozazoda::package::PackageBuildError& error,
                                  const zaz_ozazoda::compile::config::PipelineConfig& pipeline) {
  // With the capacity baseline already on, a retry would repeat the same compile.
  if (pipeline.capacity_baseline || pipeline.load_search_state) return false;
  // The cause sits two levels down: a Placement build error whose source is a PlacementError of
  // kind OutOfMemory. Another kind at either level leaves a null pointer or fails the last test,
  // and the answer is false.
  const auto* placement = error.get<zaz_ozazoda::package::PackageBuildError::Placement>();
  const auto* cause = placement ? placement->source.get<zaz_ozazoda::place::PlacementError>() : nullptr;
  return cause && cause->is<zaz_ozazoda::place::PlacementError::OutOfMemory>();
}

}  // namespace korvel::run
