// The memoised cost model shared by many tasks. A new conversion asked for
// by N tasks at once is measured once: the fresh-key cases should take about
// one measurement whatever N, on one key because latecomers wait for the
// first, on distinct keys because they are measured in parallel (the map is
// not locked while measuring; given free cores). The cached cases show the
// price of a lookup, one key or distinct keys, as threads are added; the
// scaling cases compare one thread with all cores in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "bench/thread_scaling.h"
#include "zaz-ozazoda/estimate/cost_model.h"

namespace {

using namespace zaz_ozazoda::tensor;
using zaz_ozazoda::estimate::cycles::Ipu21CostModel;
using zaz_ozazoda::estimate::cycles::MemoizedCostModel;
using zaz_ozazoda::mid::CopyPolicy;

AxisTiling split(std::uint16_t axis, std::uint16_t partitions) {
  return AxisTiling{.axis = TensorAxis::from_start(axis), .partitions = partitions};
}

Layout replicated(std::initializer_list<AxisTiling> axes) {
  return Layout{ElementOrder::row_major(), TensorTiling{1472, 2, std::vector<AxisTiling>(axes)},
                MemoryClass::Ipu21Standard};
}

const TensorShape kShape{{2944, 1024}};
const Layout kSource = replicated({split(0, 368), split(1, 2)});
const Layout kTarget = replicated({split(0, 16), split(1, 46)});

// Distinct keys of equal work: the F8 scale exponent is part of the key.
Precision key_precision(std::int64_t key) { return Precision::f8f143(static_cast<std::int8_t>(key)); }

void ask(const MemoizedCostModel<Ipu21CostModel>& model, std::int64_t key) {
  auto cost = model.rearrangement_cost(kShape, key_precision(key), CopyPolicy::Automatic, kSource, kTarget);
  benchmark::DoNotOptimize(cost);
}

// One measurement without the memo, for scale.
void BM_PlainConversion(benchmark::State& state) {
  const Ipu21CostModel model;
  for (auto _ : state) {
    auto cost = model.rearrangement_cost(kShape, Precision::f16(), CopyPolicy::Automatic, kSource, kTarget);
    benchmark::DoNotOptimize(cost);
  }
}
BENCHMARK(BM_PlainConversion)->Unit(benchmark::kMillisecond);

// A fresh model per iteration; range(0) tasks ask at once.
void fresh_model(benchmark::State& state, bool distinct) {
  const auto tasks = state.range(0);
  for (auto _ : state) {
    const MemoizedCostModel<Ipu21CostModel> model;
    std::vector<std::jthread> threads;
    for (std::int64_t t = 0; t < tasks; ++t) threads.emplace_back([&, t] { ask(model, distinct ? t : 0); });
  }
}
void BM_FreshOneKey(benchmark::State& state) { fresh_model(state, false); }
void BM_FreshDistinctKeys(benchmark::State& state) { fresh_model(state, true); }
BENCHMARK(BM_FreshOneKey)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreshDistinctKeys)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every thread asks for already measured keys, all the same or one each.
const MemoizedCostModel<Ipu21CostModel>& warm_model() {
  static const MemoizedCostModel<Ipu21CostModel> model;
  for (std::int64_t key = 0; key < 8; ++key) ask(model, key);
  return model;
}
void BM_CachedOneKey(benchmark::State& state) {
  const auto& model = warm_model();
  for (auto _ : state) ask(model, 0);
}
void BM_CachedDistinctKeys(benchmark::State& state) {
  const auto& model = warm_model();
  for (auto _ : state) ask(model, state.thread_index() % 8);
}
BENCHMARK(BM_CachedOneKey)->Threads(1)->Threads(4)->Threads(8);
BENCHMARK(BM_CachedDistinctKeys)->Threads(1)->Threads(4)->Threads(8);

void BM_CachedScalingOneKey(benchmark::State& state) {
  const auto& model = warm_model();
  bench::report_scaling(state, 1'000'000, [&](unsigned, std::uint64_t) { ask(model, 0); });
}
void BM_CachedScalingDistinctKeys(benchmark::State& state) {
  const auto& model = warm_model();
  bench::report_scaling(state, 1'000'000, [&](unsigned thread, std::uint64_t) { ask(model, thread % 8); });
}
BENCHMARK(BM_CachedScalingOneKey)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedScalingDistinctKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
