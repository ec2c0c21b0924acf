// The mid-level program analysis grows linearly: values x tiles to store
// every value, steps x (values + tiles) to walk. Doubling one dimension of
// the base program (5,000 values, 20,000 steps, 1,472 tiles) should at most
// double the time of the part it drives: compare each doubled case with
// the base. The worst-tile walk, with no per-tile state, for scale.
//
// The floor is a plain pass adding one 64-bit number per tile per step over
// the same program, the limit of any walk that visits every tile at every
// step. The ratio cases time the walks and the floor in one run: `analyze`
// should stay within 4 floors ("ratio" against "bound") and `worst_tile`
// within 2. Every step of the base program is the same copy between two
// identically laid out values; the distinct-copy cases give every step its
// own shapes, so that no price is found again ("per_step" is the time of one
// step).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "zaz-ozazoda/estimate/mid.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::tensor;
namespace mid_estimate = zaz_ozazoda::estimate::mid;

Layout spread_over(std::uint16_t tiles) {
  return Layout{ElementOrder::row_major(),
                TensorTiling{tiles, 1, {AxisTiling{.axis = TensorAxis::from_start(0), .partitions = tiles}}},
                MemoryClass::Ipu21Standard};
}

// Every value spread over every tile; every step a local copy from one value
// to the next, so that each value is named again and again along the walk.
// With `distinct` every value has a shape of its own.
MidProgram program(std::uint32_t values, std::uint32_t steps, std::uint16_t tiles, bool distinct = false) {
  MidProgram p;
  p.tile_count = tiles;
  const Layout layout = spread_over(tiles);
  for (std::uint32_t v = 0; v < values; ++v) {
    const std::uint32_t elements = std::uint32_t{tiles} * 16u + (distinct ? v : 0u);
    const TensorType type{TensorShape{{elements}}, TensorFormat{Precision::f16(), layout}};
    p.values.push_back(MidValue{type, {}, MidValueId(v), {}, MidValueId(v)});
  }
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

// One 64-bit addition per tile per step.
std::uint64_t floor_pass(const MidProgram& p) {
  std::vector<std::uint64_t> tiles(p.tile_count);
  for (const MidOperation& o : p.operations) {
    const std::uint64_t add = o.results.front().value;
    for (std::uint64_t& t : tiles) t += add;
    benchmark::DoNotOptimize(tiles.data());
  }
  std::uint64_t sum = 0;
  for (std::uint64_t t : tiles) sum += t;
  return sum;
}

MidProgram from(const benchmark::State& state, bool distinct = false) {
  return program(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
                 static_cast<std::uint16_t>(state.range(2)), distinct);
}

template <auto Walk>
void run(benchmark::State& state, bool distinct = false) {
  const MidProgram p = from(state, distinct);
  for (auto _ : state) {
    auto analysis = Walk(p, {});
    if (!analysis) state.SkipWithError("program not estimated");
    benchmark::DoNotOptimize(analysis);
  }
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(p.operations.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// The walk and the floor, alternately, on the same program.
template <auto Walk>
void against_floor(benchmark::State& state, double bound) {
  using Clock = std::chrono::steady_clock;
  const MidProgram p = from(state);
  double walk = 0;
  double floor = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto analysis = Walk(p, {});
    const auto middle = Clock::now();
    auto sum = floor_pass(p);
    const auto end = Clock::now();
    if (!analysis) state.SkipWithError("program not estimated");
    benchmark::DoNotOptimize(analysis);
    benchmark::DoNotOptimize(sum);
    walk += std::chrono::duration<double>(middle - start).count();
    floor += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["ratio"] = walk / floor;
  state.counters["bound"] = bound;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"values", "steps", "tiles"});
  b->Args({5'000, 20'000, 1'472});
  b->Args({10'000, 20'000, 1'472});
  b->Args({5'000, 40'000, 1'472});
  b->Args({5'000, 20'000, 2'944});
  b->Unit(benchmark::kMillisecond);
}

void base(benchmark::internal::Benchmark* b) {
  b->ArgNames({"values", "steps", "tiles"});
  b->Args({5'000, 20'000, 1'472});
  b->Unit(benchmark::kMillisecond);
}

void distinct_copies(benchmark::internal::Benchmark* b) {
  b->ArgNames({"values", "steps", "tiles"});
  b->Args({20'001, 20'000, 1'472});
  b->Unit(benchmark::kMillisecond);
}

void BM_Analyze(benchmark::State& state) { run<mid_estimate::analyze>(state); }
void BM_WorstTile(benchmark::State& state) { run<mid_estimate::analyze_storage::worst_tile>(state); }
void BM_Floor(benchmark::State& state) {
  const MidProgram p = from(state);
  for (auto _ : state) benchmark::DoNotOptimize(floor_pass(p));
}
BENCHMARK(BM_Analyze)->Apply(sizes);
BENCHMARK(BM_WorstTile)->Apply(sizes);
BENCHMARK(BM_Floor)->Apply(sizes);

void BM_AnalyzeOverFloor(benchmark::State& state) { against_floor<mid_estimate::analyze>(state, 4); }
void BM_WorstTileOverFloor(benchmark::State& state) {
  against_floor<mid_estimate::analyze_storage::worst_tile>(state, 2);
}
BENCHMARK(BM_AnalyzeOverFloor)->Apply(base);
BENCHMARK(BM_WorstTileOverFloor)->Apply(base);

void BM_AnalyzeDistinctCopies(benchmark::State& state) { run<mid_estimate::analyze>(state, true); }
void BM_WorstTileDistinctCopies(benchmark::State& state) { run<mid_estimate::analyze_storage::worst_tile>(state, true); }
BENCHMARK(BM_AnalyzeDistinctCopies)->Apply(distinct_copies);
BENCHMARK(BM_WorstTileDistinctCopies)->Apply(distinct_copies);

}  // namespace

BENCHMARK_MAIN();
