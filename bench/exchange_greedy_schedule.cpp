// Greedy list scheduling of one phase over all 1,472 tiles. The ready queue
// is corrected lazily (only its top is recomputed before a selection), so
// doubling the phase should at most a little over double the time.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
