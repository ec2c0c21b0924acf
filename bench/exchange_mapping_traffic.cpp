// Scoring a tile mapping against the mapping traffic model. Scoring touches
// only the pairable transfers and one copy of each phase's loads, so ten
// times as many unpairable transfers per phase should cost about the same.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "zaz-ozazoda/exchange/traffic.h"

namespace {

using namespace zaz_ozazoda::exchange;
constexpr std::uint16_t kTiles = 1472;

PendingTransfer transfer(std::mt19937& rng, bool pairable) {
  PendingTransfer t;
  t.source = static_cast<std::uint16_t>(rng() % kTiles);
  t.words = pairable ? 16 : 15;
  const std::uint32_t address = 0x40000 + 0x40 * (rng() % 256);
  t.source_addresses = {address};
  const auto pair = static_cast<std::uint16_t>(2 * (rng() % (kTiles / 2)));
  t.destinations = {{pair, address}, {static_cast<std::uint16_t>(pair + 1), address}};
  t.refresh_source_elements();
  return t;
}

traffic::MappingTraffic model(std::size_t unpairable_factor) {
  std::mt19937 rng(3);
  traffic::MappingTraffic m;
  m.tile_count = kTiles;
  for (int phase = 0; phase < 8; ++phase) {
    std::vector<PendingTransfer> transfers;
    for (int i = 0; i < 200; ++i) {
      transfers.push_back(transfer(rng, true));
      for (std::size_t j = 0; j < unpairable_factor; ++j) transfers.push_back(transfer(rng, false));
    }
    m.phases.push_back(*traffic::MappingPhase::make(transfers, kTiles));
    m.multiplicities.push_back(1);
  }
  return m;
}

void BM_Score(benchmark::State& state) {
  const traffic::MappingTraffic m = model(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint16_t> mapping(kTiles);
  for (std::uint16_t i = 0; i < kTiles; ++i) mapping[i] = i;
  std::shuffle(mapping.begin(), mapping.end(), std::mt19937(5));
  for (auto _ : state) benchmark::DoNotOptimize(m.score(mapping));
}
BENCHMARK(BM_Score)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
