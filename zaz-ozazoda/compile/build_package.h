#pragma once
// The compiler's front door: a graph and a package configuration in, a
// compiled package (or the baseline's exchange schedule) out.
#include <cstdint>
#include <expected>
#include <vector>

#include "zaz-ozazoda/compile/evaluated_candidate.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/exchange/snapshot.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/package/compiled_package.h"

namespace zaz_ozazoda::compile {

// A tile count is a nonzero multiple of 64 and at most the D600's 1472 tiles.
std::expected<void, package::PackageBuildError> check_tile_count(std::uint16_t tile_count);

// Compiles inside the span "zaz_ozazoda.package.build" {tile_count, operations}.
std::expected<package::CompiledPackage, package::PackageBuildError> build_package(
    const graph::ComputeGraph& graph, const config::PackageConfig& config);

// Compiles with a checkpoint after every operation and without profiling,
// recording what each checkpoint's results hold.
std::expected<package::CompiledPackage, package::PackageBuildError> build_diagnostic_package(
    const graph::ComputeGraph& graph, const config::PackageConfig& config);

// The body of both: compiles with a copy of `config` set for `checkpoints`.
std::expected<package::CompiledPackage, package::PackageBuildError> build_package_with_checkpoints(
    const graph::ComputeGraph& graph, const config::PackageConfig& config, bool checkpoints);

// The tile-count check, the parameter fit, the static runtime, the planning
// phase and the placement profile; the best candidate's package, described
// with checkpoints as `config` asks.
std::expected<package::CompiledPackage, package::PackageBuildError> compile_graph(const graph::ComputeGraph& graph,
                                                                                 const config::PackageConfig& config);

// The exchange schedule of the baseline plan, placed provisionally, with the
// configured tile mapping applied; no search, kernels or state files.
std::expected<exchange::ExchangeScheduleSnapshot, package::PackageBuildError> capture_exchange_baseline(
    const graph::ComputeGraph& graph, const config::PackageConfig& config);

}  // namespace zaz_ozazoda::compile
