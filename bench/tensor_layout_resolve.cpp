// Layout resolution over all 1,472 tiles, from many threads at once: it is
// pure and takes no locks, so throughput should grow with the threads.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "zaz-ozazoda/tensor/layout.h"

namespace {

using namespace zaz_ozazoda::tensor;

// A GEMM output over a 46 x 32 grid of tiles, numbered down the rows.
const Layout& grid_layout() {
  static const Layout layout = Layout::amp_output_grid(64, 1472, 46, 32, true);
  return layout;
}
const TensorShape& grid_shape() {
  static const TensorShape shape{{2900, 2000}};
  return shape;
}

// Two replicas between the split axes: strides that only the tile-by-tile
// bijection check accepts.
const Layout& irregular_layout() {
  static const Layout layout{
      ElementOrder::row_major(),
      TensorTiling{1472, 2,
                   {AxisTiling{.axis = TensorAxis::from_start(0), .partitions = 23, .tile_stride = 1},
                    AxisTiling{.axis = TensorAxis::from_start(1), .partitions = 32, .tile_stride = 46}}},
      MemoryClass::Ipu21Standard};
  return layout;
}

void BM_ResolveGrid(benchmark::State& state) {
  for (auto _ : state) {
    auto r = grid_layout().resolve(grid_shape());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveGrid)->ThreadRange(1, 16)->UseRealTime();

void BM_ResolveIrregular(benchmark::State& state) {
  const TensorShape shape{{230, 640}};
  for (auto _ : state) {
    auto r = irregular_layout().resolve(shape);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveIrregular)->ThreadRange(1, 16)->UseRealTime();

// Resolution plus every tile's shard, as the expansion asks for it.
void BM_ShardExtents(benchmark::State& state) {
  for (auto _ : state) {
    auto shards = grid_layout().shard_extents(grid_shape());
    benchmark::DoNotOptimize(shards);
  }
  state.SetItemsProcessed(state.iterations() * 1472);
}
BENCHMARK(BM_ShardExtents)->ThreadRange(1, 16)->UseRealTime();

// Per-tile element counts of one shared resolved layout, as the cost model reads them.
void BM_TileElements(benchmark::State& state) {
  static const ResolvedLayout resolved = grid_layout().resolve(grid_shape()).value();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (std::uint16_t t = 0; t < resolved.tile_count; ++t) total += resolved.tile_elements(t);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * 1472);
}
BENCHMARK(BM_TileElements)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
