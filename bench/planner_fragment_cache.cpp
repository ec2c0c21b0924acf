// The fragment cache under threads: many tasks asking for one key should
// cost one build, and distinct keys should build side by side. Each build
// here waits a fixed 2 ms (a wait rather than work, so that the ratios do not
// depend on idle cores), so the wall time per iteration reads as a number of
// builds in a row: compare the rows against BM_OneBuild.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/parallel.h"
#include "zaz-ozazoda/planner/cache.h"

namespace {

using namespace zaz_ozazoda;

tensor::TensorType operand(std::uint32_t rows) {
  return tensor::TensorType{tensor::TensorShape{{rows, 64}}, tensor::TensorFormat{}};
}

planner::fragments::Fragment slow_build(const planner::plan::OperatorPlan&, std::span<const tensor::TensorType>,
                                        const tensor::TensorType&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return std::make_shared<const mid::MidProgram>();
}

// Tasks on the pool ask a fresh cache for a key: the same one, or one each.
void run(benchmark::State& state, bool distinct) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  const planner::plan::OperatorPlan plan;
  for (auto _ : state) {
    planner::cache::FragmentCache cache(slow_build);
    auto body = [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        const auto type = operand(distinct ? static_cast<std::uint32_t>(t + 1) : 1);
        benchmark::DoNotOptimize(cache.get(plan, std::vector{type}, type));
      }
    };
    support::parallel::for_chunks(tasks, body);
  }
  state.counters["tasks"] = static_cast<double>(tasks);
  state.counters["pool"] = static_cast<double>(support::parallel::concurrency());
}

void BM_OneBuild(benchmark::State& state) {
  const planner::plan::OperatorPlan plan;
  for (auto _ : state) {
    planner::cache::FragmentCache cache(slow_build);
    const auto type = operand(1);
    benchmark::DoNotOptimize(cache.get(plan, std::vector{type}, type));
  }
}
BENCHMARK(BM_OneBuild)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneKeyManyThreads(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_OneKeyManyThreads)->Arg(2)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DistinctKeysInParallel(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_DistinctKeysInParallel)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
