// The matching-wave challenger of a large point-to-point phase: its order,
// and that order placed. Each wave is a maximum matching of the ready
// transfers; the waves after the first start from what the last one left,
// so the order should cost a small part of the placement.
//
// With KORVEL_BENCH_SNAPSHOT naming a captured schedule snapshot, its largest
// phase (or phase KORVEL_BENCH_PHASE) is used instead of the random one, and
// the order and the placed schedule's fingerprints are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/exchange_snapshot_phase.h"
#include "support/hash.h"
#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/order.h"
#include "zaz-ozazoda/exchange/replay.h"

namespace {

using namespace zaz_ozazoda::exchange;

// Every tile sends `per_tile` transfers of 8 to 64 words to random other
// tiles and receives as many, each into its own bytes: a balanced
// point-to-point phase that matching waves are tried for.
exchange_bench::SnapshotPhase balanced_phase(std::size_t per_tile) {
  constexpr std::uint16_t kTiles = 1472;
  std::mt19937 rng(5);
  std::vector<std::uint16_t> receivers;
  for (std::size_t k = 0; k < per_tile; ++k) {
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) receivers.push_back(tile);
  }
  std::shuffle(receivers.begin(), receivers.end(), rng);
  std::vector<std::uint32_t> next_free(kTiles, 0x60000);
  exchange_bench::SnapshotPhase phase{0, kTiles, {}};
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    PendingTransfer t;
    t.source = static_cast<std::uint16_t>(i % kTiles);
    std::uint16_t to = receivers[i];
    if (to == t.source) to = static_cast<std::uint16_t>((to + 1) % kTiles);
    t.words = 8 + 2 * (rng() % 29);
    t.destinations.push_back({to, next_free[to]});
    next_free[to] += 4 * t.words;
    t.source_addresses = {next_free[t.source]};
    next_free[t.source] += 4 * t.words;
    t.refresh_source_elements();
    phase.transfers.push_back(std::move(t));
  }
  return phase;
}

std::size_t order_fingerprint(const std::vector<std::size_t>& order) {
  std::size_t seed = support::hash_fields(order.size());
  for (const std::size_t t : order) support::hash_combine(seed, t);
  return seed;
}

std::vector<std::size_t> phase_order(std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  return order;
}

void BM_MatchingWaveOrder(benchmark::State& state, const exchange_bench::SnapshotPhase* phase) {
  const auto problem = SchedulingProblem::make(phase->transfers, phase->tile_count);
  const auto ranks = phase_order(phase->transfers.size());
  for (auto _ : state) {
    auto order = order::point_to_point_matching_wave_order(problem, ranks);
    if (!order) {
      state.SkipWithError("no wave order");
      return;
    }
    state.PauseTiming();
    std::fprintf(stderr, "order fingerprint %016zx\n", order_fingerprint(*order));
    state.ResumeTiming();
  }
  state.counters["transfers"] = static_cast<double>(phase->transfers.size());
}

// What placing a phase's matching waves reads: made once, outside the timing.
struct WavePhase {
  ipu_target::Topology topology;
  SchedulingProblem problem;
  ReceiveConfiguration config;
  std::vector<std::size_t> order;
};

std::optional<WavePhase> wave_phase(const exchange_bench::SnapshotPhase& phase) {
  auto topology = replay::replay_topology(phase.tile_count);
  auto problem = SchedulingProblem::make(phase.transfers, phase.tile_count);
  auto config = receive_configuration(phase.transfers, phase.tile_count);
  auto order = order::point_to_point_matching_wave_order(problem, phase_order(phase.transfers.size()));
  if (!topology || !config || !order) return std::nullopt;
  return WavePhase{std::move(*topology), std::move(problem), std::move(*config), std::move(*order)};
}

void BM_MatchingWavePlacement(benchmark::State& state, const exchange_bench::SnapshotPhase* phase) {
  const auto waves = wave_phase(*phase);
  if (!waves) {
    state.SkipWithError("phase");
    return;
  }
  const auto& [topology, problem, config, order] = *waves;
  for (auto _ : state) {
    // As the compiler places it: beside the greedy schedule, whose horizon
    // is not known yet.
    const HorizonBound unknown;
    auto schedule = materialize_schedule_order_with_retry(topology, problem, config, order, {}, {}, unknown).settled;
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    state.counters["horizon"] = schedule->horizon;
    state.PauseTiming();
    std::fprintf(stderr, "placed fingerprint %016zx horizon %u\n", exchange_bench::fingerprint(*schedule),
                 schedule->horizon);
    state.ResumeTiming();
  }
  state.counters["transfers"] = static_cast<double>(phase->transfers.size());
}

// The greedy schedule given up once it is known not to be shorter than the
// placed waves, their horizon known from the start: how long the greedy
// side of the phase takes when the waves win.
void BM_GreedyAgainstWaves(benchmark::State& state, const exchange_bench::SnapshotPhase* phase) {
  const auto made = wave_phase(*phase);
  if (!made) {
    state.SkipWithError("phase");
    return;
  }
  const auto& [topology, problem, config, order] = *made;
  const auto waves = materialize_schedule_order(topology, problem, config, order, false);
  if (!waves) {
    state.SkipWithError(waves.error().message().c_str());
    return;
  }
  const HorizonBound beyond_waves(waves->horizon + 1);
  for (auto _ : state) {
    const BoundedPlacement greedy =
        materialize_greedy_schedule_with_priority(topology, problem, config, 0, {}, beyond_waves);
    state.counters["reached"] = greedy.reached.value_or(0);
    state.counters["waves_win"] = !greedy.settled || greedy.settled->horizon > waves->horizon;
  }
  state.counters["waves"] = waves->horizon;
}

}  // namespace

int main(int argc, char** argv) {
  static exchange_bench::SnapshotPhase phase;
  const char* path = std::getenv("KORVEL_BENCH_SNAPSHOT");
  phase = path != nullptr ? exchange_bench::load_snapshot_phase(path) : balanced_phase(64);
  benchmark::RegisterBenchmark("BM_MatchingWaveOrder", BM_MatchingWaveOrder, &phase)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_MatchingWavePlacement", BM_MatchingWavePlacement, &phase)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_GreedyAgainstWaves", BM_GreedyAgainstWaves, &phase)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
