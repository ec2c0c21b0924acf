// The cost of the parallel loop and memo on the process-wide pool; the
// scaling case compares cached hits on one thread with all cores.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>

#include "bench/thread_scaling.h"
#include "support/once.h"
#include "support/parallel.h"

static void BM_TryForEach(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint64_t> out(n);
  for (auto _ : state) {
    auto r = support::parallel::try_for_each(n, [&](std::size_t i) -> std::expected<void, int> {
      out[i] = i * i;
      return {};
    });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TryForEach)->Arg(1 << 10)->Arg(1 << 16);

static void BM_MemoHit(benchmark::State& state) {
  static support::KeyedMemo<std::uint64_t, std::uint64_t> memo;  // shared by the threads
  for (std::uint64_t k = 0; k < 1024; ++k) memo.get_or_compute(k, [&] { return k; });
  std::uint64_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memo.get_or_compute(k++ & 1023, [] { return std::uint64_t{0}; }));
  }
}
BENCHMARK(BM_MemoHit)->Threads(1)->Threads(4);

// Cached hits on one thread against all cores, in one run.
static void BM_MemoHitScaling(benchmark::State& state) {
  static support::KeyedMemo<std::uint64_t, std::uint64_t> memo;
  for (std::uint64_t k = 0; k < 1024; ++k) memo.get_or_compute(k, [&] { return k; });
  bench::report_scaling(state, 20'000'000, [&](unsigned, std::uint64_t i) {
    benchmark::DoNotOptimize(memo.get_or_compute(i & 1023, [] { return std::uint64_t{0}; }));
  });
}
BENCHMARK(BM_MemoHitScaling)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
