/*
 * Adapts the loaded run and its command-line values to the benchmark functions and the attention
 * smoke run. The benchmarks go through one gate that refuses a run without a freshly compiled
 * package, then build a shape from arguments and derived values and pass on the shared settings.
 * The smoke run skips the gate.
 */
#include "korvel/run/benchmark_arms.h"

#include "korvel/run/attention_smoke.h"
#include "korvel/run/benchmarks.h"
#include "korvel/run/run_error.h"

namespace korvel::run {

namespace {

using zaz_ozazoda::package::CompiledPackage;

// Runs `arm` with the package compiled in this run, or refuses with `missing`.
template <class Arm>
std::expected<void, support::ErrorChain> with_fresh(const LoadedRun& run, const char* missing, Arm&& arm) {
  // Tested before `arm` is entered, so the arms get a reference and need no null test of their
  // own.
  if (run.fresh == nullptr) return std::unexpected(support::ErrorChain::from(RunError(RunError::NeedsFreshPackage{missing})));
  return arm(*run.fresh);
}

// Filled by position, with the clock ahead of the timeout; swapping the two numbers would still
// compile. The flag is inverted, since the option turns profiling off.
BenchmarkRun benchmark_run(const options::Arguments& a) {
  return BenchmarkRun{a.clock_hz, a.timeout_seconds, a.profile_output, !a.no_profile};
}

}  // namespace

std::expected<void, support::ErrorChain> checked_gemm_benchmark(const LoadedRun& run) {
  const options::Arguments& a = *run.args;
  return with_fresh(run, "GEMM validation needs logical storage metadata", [&](const CompiledPackage& compiled) {
    // Also positional: tile count, rows, inner size, columns.
    const GemmBenchmarkShape shape{run.derived->tile_count, a.benchmark_rows, a.benchmark_inner, a.benchmark_columns};
    return run_gemm_benchmark(*run.device, *run.application, compiled, shape, benchmark_run(a));
  });
}

std::expected<void, support::ErrorChain> checked_siglip_mlp_benchmark(const LoadedRun& run) {
  const options::Arguments& a = *run.args;
  return with_fresh(run, "large MLP numerical validation requires rebuilding the package without --reuse-package",
                    [&](const CompiledPackage& compiled) {
                      // The hidden width comes from the derived values, while the other sizes are
                      // taken from the arguments as given.
                      const MlpBenchmarkShape shape{run.derived->tile_count, a.mlp_batch, a.mlp_tokens, a.mlp_dim,
                                                    run.derived->mlp_hidden_dim, a.mlp_blocks};
                      return run_siglip_mlp_benchmark(*run.device, *run.application, *run.graph, compiled, shape,
                                                      benchmark_run(a));
                    });
}

std::expected<void, support::ErrorChain> checked_projected_attention_benchmark(const LoadedRun& run) {
  const options::Arguments& a = *run.args;
  return with_fresh(run, "attention validation needs logical storage metadata", [&](const CompiledPackage& compiled) {
    // The graph goes along as a pointer; the benchmark omits the cycle record when it is null.
    const AttentionBenchmark shape{a.attention_blocks, a.attention_heads, run.graph, run.derived->tile_count};
    return run_projected_attention_benchmark(*run.device, *run.application, compiled, shape, benchmark_run(a));
  });
}

std::expected<void, support::ErrorChain> checked_attention_smoke(const LoadedRun& run) {
  const options::Arguments& a = *run.args;
  // Dereferences neither `fresh` nor the graph.
  return run_attention_smoke(*run.device, *run.application, a.clock_hz, a.timeout_seconds, a.profile_output);
}

}  // namespace korvel::run
