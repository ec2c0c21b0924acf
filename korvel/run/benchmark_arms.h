#pragma once
// The run-table arms of the benchmark workloads and the attention smoke run:
// the command line's values handed to their run functions.
#include <expected>

#include "korvel/run/checked_runs.h"
#include "support/error.h"

namespace korvel::run {

std::expected<void, support::ErrorChain> checked_gemm_benchmark(const LoadedRun& run);
std::expected<void, support::ErrorChain> checked_siglip_mlp_benchmark(const LoadedRun& run);
std::expected<void, support::ErrorChain> checked_projected_attention_benchmark(const LoadedRun& run);
// Needs no fresh package: the smoke run reads only the application.
std::expected<void, support::ErrorChain> checked_attention_smoke(const LoadedRun& run);

}  // namespace korvel::run
