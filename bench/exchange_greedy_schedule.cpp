// Greedy list scheduling of one phase over all 1,472 tiles. The ready queue
// is corrected lazily (only its top is recomputed before a selection), so
// doubling the phase should at most a little over double the time.
//
// With KORVEL_BENCH_SNAPSHOT naming a captured schedule snapshot, the largest
// phase of that snapshot (or phase KORVEL_BENCH_PHASE) is scheduled once
// deferred, once validated and once as the compiler schedules it (deferred,
// then placed again with validation when its rows fail alignment), and each
// run's time and a fingerprint of its selections and offsets are printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/exchange_random_phase.h"
#include "bench/exchange_snapshot_phase.h"
#include "support/hash.h"
#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/packet.h"
#include "zaz-ozazoda/exchange/replay.h"
#include "zaz-ozazoda/exchange/snapshot.h"

namespace {

using namespace zaz_ozazoda::exchange;
using exchange_bench::fingerprint;
using exchange_bench::load_snapshot_phase;
using exchange_bench::SnapshotPhase;

void BM_GreedySchedule(benchmark::State& state) {
  const auto& transfers = exchange_bench::cached_random_phase(static_cast<std::size_t>(state.range(0)));
  const auto topology = ipu_target::Topology::d600();
  const auto problem = SchedulingProblem::make(transfers, 1472);
  const auto config = receive_configuration(transfers, 1472);
  for (auto _ : state) {
    auto schedule = materialize_greedy_schedule_impl(topology, problem, *config, false, 0);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(schedule->horizon);
  }
  state.counters["transfers"] = static_cast<double>(transfers.size());
}
BENCHMARK(BM_GreedySchedule)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same schedule with every placement's rows validated as it is made, as
// the retry after an instruction-alignment failure builds it. "ratio" is the
// validated run's time over the deferred one's in the same iteration: the
// check should cost a bounded factor per transfer, not grow with the phase.
void BM_GreedyScheduleValidated(benchmark::State& state) {
  const auto& transfers = exchange_bench::cached_random_phase(static_cast<std::size_t>(state.range(0)));
  const auto topology = ipu_target::Topology::d600();
  const auto problem = SchedulingProblem::make(transfers, 1472);
  const auto config = receive_configuration(transfers, 1472);
  double deferred_s = 0, validated_s = 0;
  const auto seconds_of = [](auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    deferred_s += seconds_of([&] {
      auto schedule = materialize_greedy_schedule_impl(topology, problem, *config, false, 0);
      benchmark::DoNotOptimize(schedule);
    });
    bool failed = false;
    validated_s += seconds_of([&] {
      auto schedule = materialize_greedy_schedule_impl(topology, problem, *config, true, 0);
      failed = !schedule;
      benchmark::DoNotOptimize(schedule);
    });
    if (failed) {
      state.SkipWithError("validated schedule failed");
      return;
    }
  }
  state.counters["ratio"] = validated_s / deferred_s;
  state.counters["validated_us_per_transfer"] =
      1e6 * validated_s / static_cast<double>(state.iterations()) / static_cast<double>(transfers.size());
}
BENCHMARK(BM_GreedyScheduleValidated)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// How a snapshot phase is scheduled.
enum class SnapshotRun { Deferred, Validated, Compiled };
constexpr const char* kSnapshotRunNames[] = {"deferred", "validated", "compiled"};

void BM_GreedyScheduleSnapshot(benchmark::State& state, const SnapshotPhase* phase, SnapshotRun run) {
  auto topology = replay::replay_topology(phase->tile_count);
  const auto problem = SchedulingProblem::make(phase->transfers, phase->tile_count);
  const auto config = receive_configuration(phase->transfers, phase->tile_count);
  if (!topology || !config) {
    state.SkipWithError("snapshot phase");
    return;
  }
  for (auto _ : state) {
    auto schedule = run == SnapshotRun::Compiled
                        ? materialize_greedy_schedule_with_priority(*topology, problem, *config, 0)
                        : materialize_greedy_schedule_impl(*topology, problem, *config,
                                                           run == SnapshotRun::Validated, 0);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    state.counters["horizon"] = schedule->horizon;
    std::fprintf(stderr, "%s fingerprint %016zx horizon %u\n", kSnapshotRunNames[static_cast<int>(run)],
                 fingerprint(*schedule), schedule->horizon);
  }
  state.counters["transfers"] = static_cast<double>(phase->transfers.size());
}

}  // namespace

int main(int argc, char** argv) {
  static SnapshotPhase phase;
  if (const char* path = std::getenv("KORVEL_BENCH_SNAPSHOT")) {
    phase = load_snapshot_phase(path);
    for (const SnapshotRun run : {SnapshotRun::Deferred, SnapshotRun::Validated, SnapshotRun::Compiled}) {
      const std::string name = std::string("BM_GreedyScheduleSnapshot/") + kSnapshotRunNames[static_cast<int>(run)];
      benchmark::RegisterBenchmark(name.c_str(), BM_GreedyScheduleSnapshot, &phase, run)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
