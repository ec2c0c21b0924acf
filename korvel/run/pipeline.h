#pragma once
// The compiled road's inputs to the compiler: the workload graph with its
// pipeline configuration, and the tile mapping and runtime directory that the
// package configuration adds.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "korvel/options/arguments.h"
#include "korvel/run/run_error.h"
#include "korvel/run/startup.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/exchange/snapshot.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/build_error.h"

namespace korvel::run {

struct CompileSetup {
  zaz_ozazoda::graph::ComputeGraph graph;
  zaz_ozazoda::compile::config::PipelineConfig pipeline;
};

// The graph and its configuration, in the order the options apply: defaults,
// the candidate limit, the copied options, packing, constraints, budgets,
// conversion streaming, the workload's graph and settings, the FP8 operand
// scale, the calibration file, the memory profile directory.
std::expected<CompileSetup, RunError> configure_pipeline(const options::Arguments& args, const Derived& derived);

// The `--tile-mapping` file: a JSON array of u16 execution tile indices. A
// read or parse failure is the system's or the JSON reader's own error.
std::expected<std::vector<std::uint16_t>, RunError> read_tile_mapping(const std::filesystem::path& path);

// The directory of the runtime source; refused for a path without a parent.
std::expected<std::filesystem::path, RunError> runtime_source_directory(const std::filesystem::path& runtime_source);

// The package configuration in its order: the SDK's tools, the runtime
// source and its directory, `pipeline`, the tile mapping file's list and the
// inference count.
std::expected<zaz_ozazoda::compile::config::PackageConfig, RunError> configure_package(
    const options::Arguments& args, const Derived& derived, zaz_ozazoda::compile::config::PipelineConfig pipeline);

// Whether a compile that failed with `error` is tried once more with the
// planner's capacity-first baseline: when a tile's memory could not hold what
// the default plans put there, the run did not ask for that baseline itself
// and does not resume a saved search (whose plans belong to its own baseline).
bool retry_with_capacity_baseline(const zaz_ozazoda::package::PackageBuildError& error,
                                  const zaz_ozazoda::compile::config::PipelineConfig& pipeline);

// Writes a captured exchange baseline as compact JSON, whole or not at all,
// and gives the record "Captured {} exchange phases to {}". A failure is the
// system's error without context.
std::expected<std::string, RunError> write_captured_schedule(
    const std::filesystem::path& path, const zaz_ozazoda::exchange::ExchangeScheduleSnapshot& snapshot);

}  // namespace korvel::run
