#include "korvel/vit/reference_run.h"

#include <optional>

#include "korvel/run/progress.h"
#include "korvel/run/reference_run.h"
#include "korvel/run/run_error.h"

namespace korvel::vit {

std::expected<void, support::ErrorChain> checked_reference_run(const run::LoadedRun& loaded) {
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
  run::progress::record(run::reference_record(result->largest_error));
  return {};
}

}  // namespace korvel::vit
