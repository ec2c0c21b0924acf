// Reference-input draws: 10^6 draws should cost about 1,000 times 10^3 draws
// (the ziggurat tables are built once, not per call), on one thread and on
// the pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "korvel/diagnostic/gaussian.h"
#include "support/parallel.h"

static void BM_GaussianOneThread(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) sum += korvel::diagnostic::gaussian(0x5eed, i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_GaussianOneThread)->Arg(1000)->Arg(1000000);

static void BM_GaussianPool(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<float> out(n);
  for (auto _ : state) {
    support::parallel::for_each(n, [&](std::size_t i) { out[i] = korvel::diagnostic::gaussian(0x5eed, i); });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_GaussianPool)->Arg(1000)->Arg(1000000);

BENCHMARK_MAIN();
