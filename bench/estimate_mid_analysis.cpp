// The mid-level program analysis grows linearly: values x tiles to store
// every value, steps x (values + tiles) to walk. Doubling one dimension of
// the base program (5,000 values, 20,000 steps, 1,472 tiles) should at most
// double the time of the part it drives: compare each doubled case with
// the base. The worst-tile walk, with no per-tile state, for scale.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zaz-ozazoda/estimate/mid.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::tensor;
namespace estimate = zaz_ozazoda::estimate::mid;

// Every value spread over every tile; every step a local copy from one value
// to the next, so that each value is named again and again along the walk.
MidProgram program(std::uint32_t values, std::uint32_t steps, std::uint16_t tiles) {
  MidProgram p;
  p.tile_count = tiles;
  const Layout layout{ElementOrder::row_major(),
                      TensorTiling{tiles, 1, {AxisTiling{.axis = TensorAxis::from_start(0), .partitions = tiles}}},
                      MemoryClass::Ipu21Standard};
  const TensorType type{TensorShape{{std::uint32_t{tiles} * 16u}}, TensorFormat{Precision::f16(), layout}};
  for (std::uint32_t v = 0; v < values; ++v) p.values.push_back(MidValue{type, {}, MidValueId(v), {}, MidValueId(v)});
  p.inputs.push_back(MidInput{"x", MidValueId(0), false});
  for (std::uint32_t s = 0; s < steps; ++s) {
    MidOperation copy;
    copy.inputs = {MidValueId(s % values)};
    copy.results = {MidValueId((s + 1) % values)};
    p.operations.push_back(std::move(copy));
  }
  p.yields = {MidValueId(steps % values)};
  return p;
}

template <auto Walk>
void run(benchmark::State& state) {
  const MidProgram p = program(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
                               static_cast<std::uint16_t>(state.range(2)));
  for (auto _ : state) {
    auto analysis = Walk(p, {});
    if (!analysis) state.SkipWithError("program not estimated");
    benchmark::DoNotOptimize(analysis);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"values", "steps", "tiles"});
  b->Args({5'000, 20'000, 1'472});
  b->Args({10'000, 20'000, 1'472});
  b->Args({5'000, 40'000, 1'472});
  b->Args({5'000, 20'000, 2'944});
  b->Unit(benchmark::kMillisecond);
}

void BM_Analyze(benchmark::State& state) { run<estimate::analyze>(state); }
void BM_WorstTile(benchmark::State& state) { run<estimate::analyze_storage::worst_tile>(state); }
BENCHMARK(BM_Analyze)->Apply(sizes);
BENCHMARK(BM_WorstTile)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
