// Choosing the readback samples of a phase replay. With the budget of 8,192
// words, sampling a phase that touched 10^6 words should cost about as much
// as one that touched 10^4 ("ratio" near 1: the candidates tried are bounded
// by the budget, not by the touched words).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "korvel/exchange_stress/replay.h"

namespace {

using korvel::exchange_stress::ExpectedSpan;

// `words` touched words in 64 spans over 16 tiles.
std::vector<ExpectedSpan> touched(std::uint32_t words) {
  std::vector<ExpectedSpan> spans;
  for (std::uint32_t s = 0; s < 64; ++s) {
    ExpectedSpan span{static_cast<std::uint16_t>(s % 16), 0x60000 + 0x100000 * (s / 16), {}};
    span.words.resize(words / 64, s);
    spans.push_back(std::move(span));
  }
  return spans;
}

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReplaySamples(benchmark::State& state) {
  const auto small = touched(10'000), large = touched(1'000'000);
  double small_s = 0, large_s = 0;
  for (auto _ : state) {
    small_s += seconds_of([&] { benchmark::DoNotOptimize(korvel::exchange_stress::replay_samples(small, 8192)); });
    large_s += seconds_of([&] { benchmark::DoNotOptimize(korvel::exchange_stress::replay_samples(large, 8192)); });
  }
  state.counters["ratio"] = large_s / small_s;
  state.counters["bound"] = 1.0;
}
BENCHMARK(BM_ReplaySamples)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
