// Memory hazards of exchange scheduling. A conflict query costs one binary
// search per element, so with 100,000 windows recorded on an element it
// should cost at most about three times as much as with 1,000. Memory
// dependencies are derived per tile, so doubling a phase's transfers over
// 1,472 tiles should at most a little over double the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zaz-ozazoda/exchange/hazards.h"

namespace {

using namespace zaz_ozazoda::exchange;

void BM_ConflictEnd(benchmark::State& state) {
  const auto windows = static_cast<std::uint32_t>(state.range(0));
  const std::vector<ExchangeMemoryElement> element{{false, 20}};
  hazards::MemoryHistory history;
  for (std::uint32_t i = 0; i < windows; ++i) history.record(element, i * 16, i * 16 + 10);
  std::uint32_t query = 0;
  for (auto _ : state) {
    const std::uint32_t start = (query * 7919) % (windows * 16);
    benchmark::DoNotOptimize(history.conflict_end(element, start, start + 5));
    ++query;
  }
  state.counters["windows"] = windows;
}
BENCHMARK(BM_ConflictEnd)->Arg(1000)->Arg(100000);

void BM_MemoryDependencies(benchmark::State& state) {
  constexpr std::uint16_t kTiles = 1472;
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::vector<PendingTransfer> transfers(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    PendingTransfer& t = transfers[i];
    t.source = static_cast<std::uint16_t>(i % kTiles);
    t.words = 16;
    const std::uint32_t slot = i / kTiles;
    t.source_addresses = {0x60000 + slot * 64};
    t.destinations = {{static_cast<std::uint16_t>((i * 7 + 1) % kTiles), 0x90000 + slot * 64}};
    t.refresh_source_elements();
  }
  for (auto _ : state) benchmark::DoNotOptimize(hazards::memory_dependencies(transfers, kTiles));
  state.counters["transfers"] = count;
}
BENCHMARK(BM_MemoryDependencies)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
