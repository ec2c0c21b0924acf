/*
 * Carries out the encoder's checked run and reports on it. The arguments become a profile request
 * and the run's settings, run_reference does the run, and its largest error goes into the progress
 * record. The cycles record is then made from the same result's output. A failed run returns its
 * error before anything is recorded.
 */
#include "korvel/vit/reference_run.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "korvel/run/benchmarks.h"
#include "korvel/run/progress.h"
#include "korvel/run/reference_run.h"
#include "korvel/run/run_error.h"

namespace korvel::vit {

std::expected<void, support::ErrorChain> checked_reference_run(const run::LoadedRun& loaded) {
  // The run below dereferences `fresh`, so a load without it is refused first.
  if (loaded.fresh == nullptr)
    return std::unexpected(support::ErrorChain::from(
        run::RunError(run::RunError::NeedsFreshPackage{"reference validation needs logical storage metadata"})));
  const options::Arguments& a = *loaded.args;
  std::optional<run::ProfileRequest> profile;
  if (a.profile_output) profile = run::ProfileRequest{*a.profile_output, a.clock_hz};
  auto result = run::run_reference(*loaded.device, *loaded.application, *loaded.graph, *loaded.fresh,
                                   a.timeout_seconds, diagnostic::Cosine{kMinimumCosine}, a.reference_fp32,
                                   a.reference_inferences, a.save_reference_inputs, profile);
  if (!result) return std::unexpected(std::move(result.error()));
  // Stands before the --no-profile return, which drops the cycles record but not this one.
  run::progress::record(run::reference_record(result->largest_error));
  if (a.no_profile) return {};
  // Every layer's, the patch embedding's and the pooling's products count.
  const std::string head = fmt::format("benchmark=siglip-vit-f16 layers={}", a.vit.vit_layers);
  return run::record_graph_cycles(*loaded.application, result->output, *loaded.graph, head,
                                  loaded.derived->tile_count, a.clock_hz);
}

}  // namespace korvel::vit
