#pragma once
// The checked runs of the run table: what a loaded package computes, compared
// with the host reference or a closed form, each followed by its record.
#include <expected>

#include "ipu-package/application.h"
#include "korvel/options/arguments.h"
#include "korvel/run/startup.h"
#include "runtime/runtime.h"
#include "support/error.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/compiled_package.h"

namespace korvel::run {

// What every run of the table receives once the device is open and loaded.
// None of it is owned; `fresh` is the package compiled in this run, null
// after --reuse-package and --diagnostic-run.
struct LoadedRun {
  const options::Arguments* args = nullptr;
  const Derived* derived = nullptr;
  const zaz_ozazoda::graph::ComputeGraph* graph = nullptr;
  const zaz_ozazoda::package::CompiledPackage* fresh = nullptr;
  const ipu_package::Application* application = nullptr;
  const runtime::DeviceHandle* device = nullptr;
};

// --reference-run: the reference run by element with --diagnostic-atol and
// --diagnostic-rtol, then "referenceMaximumAbsoluteError={:.6} numericalTest=PASS".
std::expected<void, support::ErrorChain> checked_reference_run(const LoadedRun& run);

// mlp-smoke: one inference within 0.02 of the device-precision reference,
// then "mlpNumericalChecks={} maximumAbsoluteError={:.6} numericalTest=PASS".
std::expected<void, support::ErrorChain> checked_mlp_smoke(const LoadedRun& run);

// gemm-smoke and batched-gemm-smoke: the closed-form product, exactly.
std::expected<void, support::ErrorChain> checked_gemm_smoke(const LoadedRun& run);

}  // namespace korvel::run
