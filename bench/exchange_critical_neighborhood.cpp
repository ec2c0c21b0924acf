// Broader critical-neighbourhood repair of a greedy schedule over all 1,472
// tiles. One queue entry stands for a whole group of transfers and entries
// are corrected lazily, so doubling the phase should at most a little over
// double the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/exchange_random_phase.h"
#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/order.h"

namespace {

using namespace zaz_ozazoda::exchange;

void BM_CriticalNeighborhoodBroader(benchmark::State& state) {
  const auto& transfers = exchange_bench::cached_random_phase(static_cast<std::size_t>(state.range(0)));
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
