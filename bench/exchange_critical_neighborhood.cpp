// Broader critical-neighbourhood repair of a greedy schedule over all 1,472
// tiles. One queue entry stands for a whole group of transfers and entries
// are corrected lazily, so doubling the phase should at most a little over
// double the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/order.h"

namespace {

using namespace zaz_ozazoda::exchange;

// Random point-to-point and small multicast transfers of 8 to 64 words, each
// reading and writing its own bytes, so the phase has no memory dependencies.
std::vector<PendingTransfer> phase(std::size_t count) {
  constexpr std::uint16_t kTiles = 1472;
  std::mt19937 rng(7);
  std::vector<std::uint32_t> next_free(kTiles, 0x60000);
  std::vector<PendingTransfer> transfers;
  transfers.reserve(count);
  while (transfers.size() < count) {
    PendingTransfer t;
    t.source = static_cast<std::uint16_t>(rng() % kTiles);
    t.words = 8 + rng() % 57;
    const std::size_t fanout = rng() % 4 == 0 ? 2 : 1;
    while (t.destinations.size() < fanout) {
      const auto tile = static_cast<std::uint16_t>(rng() % kTiles);
      if (tile == t.source) continue;
      bool seen = false;
      for (const auto& d : t.destinations) seen = seen || d.tile == tile;
      if (seen) continue;
      t.destinations.push_back({tile, next_free[tile]});
      next_free[tile] += 4 * t.words;
    }
    t.source_addresses = {next_free[t.source]};
    next_free[t.source] += 4 * t.words;
    t.refresh_source_elements();
    transfers.push_back(std::move(t));
  }
  return transfers;
}

const std::vector<PendingTransfer>& cached_phase(std::size_t count) {
  static std::map<std::size_t, std::vector<PendingTransfer>> cache;
  auto it = cache.find(count);
  if (it == cache.end()) it = cache.emplace(count, phase(count)).first;
  return it->second;
}

void BM_CriticalNeighborhoodBroader(benchmark::State& state) {
  const auto& transfers = cached_phase(static_cast<std::size_t>(state.range(0)));
  const auto topology = ipu_target::Topology::d600();
  const auto problem = SchedulingProblem::make(transfers, 1472);
  const auto config = receive_configuration(transfers, 1472);
  auto incumbent = materialize_greedy_schedule_impl(topology, problem, *config, false, 0);
  if (!incumbent) {
    state.SkipWithError(incumbent.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto order = order::critical_neighborhood_order(problem, *incumbent, false);
    benchmark::DoNotOptimize(order);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
}
BENCHMARK(BM_CriticalNeighborhoodBroader)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
