#pragma once
// The siglip-vit-benchmark workload's checked run: the reference run of the
// compiled encoder, every pooled embedding compared with the host reference
// by cosine similarity.
#include <expected>

#include "korvel/run/checked_runs.h"
#include "support/error.h"

namespace korvel::vit {

// The least embedding cosine similarity the device's embeddings must exceed.
inline constexpr double kMinimumCosine = 0.99;

// run_reference with --reference-fp32, --reference-inferences,
// --save-reference-inputs and --profile-output, then
// "referenceMaximumAbsoluteError={:.6} numericalTest=PASS"; unless
// --no-profile, then the device cycles record of the whole encoder and the
// critical tile's against the graph's kernel bound.
std::expected<void, support::ErrorChain> checked_reference_run(const run::LoadedRun& loaded);

}  // namespace korvel::vit
