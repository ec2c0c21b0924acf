// The traffic of converting a tensor between two layouts over all 1,472
// tiles, each shard held twice. The measurement compares shard regions, not
// tiles, so the replicas are handled once; how it grows with the number of
// overlapping pieces shows in the second case, where every target region
// overlaps every source region.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "zaz-ozazoda/estimate/traffic.h"

namespace {

using namespace zaz_ozazoda::tensor;
using zaz_ozazoda::estimate::traffic::conversion_traffic;

AxisTiling split(std::uint16_t axis, std::uint16_t partitions) {
  return AxisTiling{.axis = TensorAxis::from_start(axis), .partitions = partitions};
}

Layout replicated(std::initializer_list<AxisTiling> axes) {
  return Layout{ElementOrder::row_major(), TensorTiling{1472, 2, std::vector<AxisTiling>(axes)},
                MemoryClass::Ipu21Standard};
}

const TensorShape kShape{{2944, 1024}};

// 368 x 2 blocks regridded as 16 x 46: each target region meets a few sources.
void BM_RetileGrid(benchmark::State& state) {
  const Layout source = replicated({split(0, 368), split(1, 2)});
  const Layout target = replicated({split(0, 16), split(1, 46)});
  for (auto _ : state) {
    auto t = conversion_traffic(kShape, Precision::f16(), source, target);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * 736 * 736);
}
BENCHMARK(BM_RetileGrid)->Unit(benchmark::kMillisecond);

// Row strips to column strips: 736 x 736 pieces.
void BM_RowsToColumns(benchmark::State& state) {
  const Layout source = replicated({split(0, 736)});
  const Layout target = replicated({split(1, 736)});
  const TensorShape shape{{2944, 2944}};
  for (auto _ : state) {
    auto t = conversion_traffic(shape, Precision::f16(), source, target);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * 736 * 736);
}
BENCHMARK(BM_RowsToColumns)->Unit(benchmark::kMillisecond);

// A layout converted to itself: every piece local, nothing sent.
void BM_SelfConversion(benchmark::State& state) {
  const Layout layout = replicated({split(0, 368), split(1, 2)});
  for (auto _ : state) {
    auto t = conversion_traffic(kShape, Precision::f16(), layout, layout);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * 736 * 736);
}
BENCHMARK(BM_SelfConversion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
