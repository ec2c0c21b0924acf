// Phase schedule selection. A phase without paired candidates should cost
// one schedule, about as much as optimizing it directly, and replaying the
// recipe of an unchanged phase at most half of its fresh selection.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/exchange_snapshot_phase.h"
#include "zaz-ozazoda/exchange/select.h"

namespace {

using namespace zaz_ozazoda::exchange;
constexpr std::uint16_t kTiles = 256;

// Point-to-point and small multicast transfers of odd word counts (so none
// admits a paired form), each reading and writing its own bytes.
//
// With KORVEL_BENCH_SNAPSHOT naming a captured schedule snapshot, its largest
// phase (or phase KORVEL_BENCH_PHASE) is also selected as the compiler
// selects it, fresh, on the whole chip, and its horizon is printed.
std::vector<PendingTransfer> phase(std::size_t count) {
  std::mt19937 rng(11);
  std::vector<std::uint32_t> next_free(kTiles, 0x60000);
  std::vector<PendingTransfer> transfers;
  while (transfers.size() < count) {
    PendingTransfer t;
    t.source = static_cast<std::uint16_t>(rng() % kTiles);
    t.words = 9 + 2 * (rng() % 28);
    const auto tile = static_cast<std::uint16_t>(rng() % kTiles);
    if (tile == t.source) continue;
    t.destinations.push_back({tile, next_free[tile]});
    next_free[tile] += 8 * t.words;
    t.source_addresses = {next_free[t.source]};
    next_free[t.source] += 8 * t.words;
    t.refresh_source_elements();
    transfers.push_back(std::move(t));
  }
  return transfers;
}

const std::vector<PendingTransfer>& cached() {
  static const std::vector<PendingTransfer> transfers = phase(1500);
  return transfers;
}

const zaz_ozazoda::low::ExchangePhaseId kPhase(0);

void BM_OptimizeDirectly(benchmark::State& state) {
  const auto topology = ipu_target::Topology::d600();
  for (auto _ : state) {
    auto scheduled = optimize_owned_pending(topology, cached(), kTiles, 0);
    benchmark::DoNotOptimize(scheduled);
  }
}
BENCHMARK(BM_OptimizeDirectly)->Unit(benchmark::kMillisecond);

void BM_SelectWithoutCandidates(benchmark::State& state) {
  const auto topology = ipu_target::Topology::d600();
  for (auto _ : state) {
    ExchangeScheduleCache cache;
    auto scheduled = select_phase(kPhase, topology, cached(), kTiles, 0, cache);
    benchmark::DoNotOptimize(scheduled);
  }
}
BENCHMARK(BM_SelectWithoutCandidates)->Unit(benchmark::kMillisecond);

void BM_SelectReplay(benchmark::State& state) {
  const auto topology = ipu_target::Topology::d600();
  ExchangeScheduleCache recorded;
  if (!select_phase(kPhase, topology, cached(), kTiles, 0, recorded)) {
    state.SkipWithError("selection failed");
    return;
  }
  for (auto _ : state) {
    ExchangeScheduleCache cache = recorded;
    auto scheduled = select_phase(kPhase, topology, cached(), kTiles, 0, cache);
    if (!scheduled || scheduled->schedule.selected_kind != "reused") {
      state.SkipWithError("not replayed");
      return;
    }
    benchmark::DoNotOptimize(scheduled);
  }
}
BENCHMARK(BM_SelectReplay)->Unit(benchmark::kMillisecond);

void BM_SelectSnapshot(benchmark::State& state, const exchange_bench::SnapshotPhase* phase) {
  const auto topology = ipu_target::Topology::d600();
  for (auto _ : state) {
    ExchangeScheduleCache cache;
    auto scheduled = select_phase(zaz_ozazoda::low::ExchangePhaseId(phase->phase), topology, phase->transfers,
                                  phase->tile_count, 0, cache);
    if (!scheduled) {
      state.SkipWithError(scheduled.error().message().c_str());
      return;
    }
    state.counters["horizon"] = scheduled->schedule.schedule.horizon;
  }
  state.counters["transfers"] = static_cast<double>(phase->transfers.size());
}

// The snapshot phase replayed from the recipe its own selection recorded,
// as lowering replays a phase that kept its structure: the selection runs
// once, outside the timing.
void BM_ReplaySnapshot(benchmark::State& state, const exchange_bench::SnapshotPhase* phase) {
  const auto topology = ipu_target::Topology::d600();
  const zaz_ozazoda::low::ExchangePhaseId id(phase->phase);
  ExchangeScheduleCache recorded;
  if (auto selected = select_phase(id, topology, phase->transfers, phase->tile_count, 0, recorded); !selected) {
    state.SkipWithError(selected.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    ExchangeScheduleCache cache = recorded;
    auto scheduled = select_phase(id, topology, phase->transfers, phase->tile_count, 0, cache);
    if (!scheduled) {
      state.SkipWithError(scheduled.error().message().c_str());
      return;
    }
    state.counters["horizon"] = scheduled->schedule.schedule.horizon;
  }
  state.counters["transfers"] = static_cast<double>(phase->transfers.size());
}

}  // namespace

int main(int argc, char** argv) {
  static exchange_bench::SnapshotPhase phase;
  if (const char* path = std::getenv("KORVEL_BENCH_SNAPSHOT")) {
    phase = exchange_bench::load_snapshot_phase(path);
    benchmark::RegisterBenchmark("BM_SelectSnapshot", BM_SelectSnapshot, &phase)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReplaySnapshot", BM_ReplaySnapshot, &phase)
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
