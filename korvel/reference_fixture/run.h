#pragma once
// Running a reference fixture on a loaded device: the fixture's parameters
// uploaded once, then every case's inputs, its output written beside the
// fixture as "device-{k}.bin" and compared with the expected output by
// embedding cosine similarity. A failed comparison is reported and the next
// case runs; the run fails at the end, naming every failed case.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "ipu-package/application.h"
#include "korvel/run/checked_runs.h"
#include "korvel/run/reference_run.h"
#include "runtime/runtime.h"
#include "support/error.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/compiled_package.h"

namespace korvel::reference_fixture {

// The least embedding cosine similarity every case must exceed.
inline constexpr double kMinimumCosine = 0.99;

// Prints "referenceFixtureCase={}", the similarity record and a pass record
// per case on standard output and "numericalTest=FAIL ..." for a failed
// comparison on standard error.
std::expected<void, support::ErrorChain> run(run::InferenceDevice& device, const ipu_package::Application& application,
                                             const zaz_ozazoda::graph::ComputeGraph& graph,
                                             const zaz_ozazoda::package::CompiledPackage& compiled,
                                             const std::filesystem::path& directory, std::uint64_t timeout_seconds,
                                             std::uint32_t inferences);

// The same through the application's host exchange session on `device`.
std::expected<void, support::ErrorChain> run(const runtime::DeviceHandle& device,
                                             const ipu_package::Application& application,
                                             const zaz_ozazoda::graph::ComputeGraph& graph,
                                             const zaz_ozazoda::package::CompiledPackage& compiled,
                                             const std::filesystem::path& directory, std::uint64_t timeout_seconds,
                                             std::uint32_t inferences);

// The run table's arm for --reference-fixture: the fixture run of the
// package compiled in this run with --timeout-seconds and --reference-inferences.
std::expected<void, support::ErrorChain> checked_run(const run::LoadedRun& loaded);

}  // namespace korvel::reference_fixture
