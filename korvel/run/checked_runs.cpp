/*
 * Runs a freshly compiled package on the open device and passes on whether its numbers held up.
 * Each entry point first gets the package from the shared null check, then hands the device,
 * application and package to a runner, and returns that runner's error chain unchanged. The two
 * runs that compare with the host reference write their record only after success; the GEMM run
 * returns its runner's result directly. The other pointers in the loaded run are dereferenced
 * unchecked, so the caller must have set those that its run uses.
 */
#include "korvel/run/checked_runs.h"

#include <optional>
#include <string>

#include "korvel/run/gemm_smoke.h"
#include "korvel/run/progress.h"
#include "korvel/run/reference_run.h"
#include "korvel/run/run_error.h"

namespace korvel::run {

namespace {

// The package compiled in this run, or the arm's own refusal.
std::expected<const zaz_ozazoda::package::CompiledPackage*, support::ErrorChain> fresh_package(const LoadedRun& run,
                                                                                              const char* missing) {
  // A null package is an expected state here, so it becomes an error that carries the caller's own
  // text rather than a dereference.
  if (run.fresh == nullptr)
    return std::unexpected(support::ErrorChain::from(RunError(RunError::NeedsFreshPackage{missing})));
  return run.fresh;
}

}  // namespace

std::expected<void, support::ErrorChain> checked_reference_run(const LoadedRun& run) {
  auto compiled = fresh_package(run, "reference validation needs logical storage metadata");
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  const options::Arguments& a = *run.args;
  std::optional<ProfileRequest> profile;
  // The profile request exists only when an output path was given; otherwise the optional stays
  // empty and the clock rate goes unused.
  if (a.profile_output) profile = ProfileRequest{*a.profile_output, a.clock_hz};
  auto result = run_reference(*run.device, *run.application, *run.graph, **compiled, a.timeout_seconds,
                              diagnostic::Elementwise{a.diagnostic_atol, a.diagnostic_rtol}, a.reference_fp32,
                              a.reference_inferences, a.save_reference_inputs, profile);
  if (!result) return std::unexpected(std::move(result.error()));
  // Reached only when the runner succeeded, so a failed comparison returns its error and leaves no
  // record from here.
  progress::record(reference_record(result->largest_error));
  return {};
}

std::expected<void, support::ErrorChain> checked_mlp_smoke(const LoadedRun& run) {
  auto compiled = fresh_package(run, "MLP smoke requires a newly compiled package");
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  auto result = run_reference(*run.device, *run.application, *run.graph, **compiled, run.args->timeout_seconds,
                              diagnostic::Elementwise{0.02f, 0.0f}, false, 1, std::nullopt, std::nullopt);
  if (!result) return std::unexpected(std::move(result.error()));
  // The tile count is widened before the multiplication so that the product is formed in 64 bits;
  // 1000 tiles give 64000 checks.
  progress::record(mlp_smoke_record(std::uint64_t{run.derived->tile_count} * 64, result->largest_error));
  return {};
}

std::expected<void, support::ErrorChain> checked_gemm_smoke(const LoadedRun& run) {
  auto compiled = fresh_package(run, "GEMM smoke requires a newly compiled package for logical storage metadata");
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return run_gemm(*run.device, *run.application, **compiled, run.args->timeout_seconds);
}

}  // namespace korvel::run
