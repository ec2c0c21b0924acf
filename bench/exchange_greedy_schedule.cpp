// Greedy list scheduling of one phase over all 1,472 tiles. The ready queue
// is corrected lazily (only its top is recomputed before a selection), so
// doubling the phase should at most a little over double the time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/exchange_random_phase.h"
#include "zaz-ozazoda/exchange/greedy.h"

namespace {

using namespace zaz_ozazoda::exchange;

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

}  // namespace

BENCHMARK_MAIN();
