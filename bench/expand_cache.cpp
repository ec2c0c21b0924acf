// The expansion cache and the copy regions. A copy-shape or geometry hit
// should cost a small fraction of the miss that computed it (compare each
// Miss case with its Hit case), and a query of the copy regions should grow
// only with the logarithm of the number of source views (compare the two
// arguments of the Regions case).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/low/expand/ownership.h"

namespace {

using namespace zaz_ozazoda;
using low::BlockValue;
using low::BlockValueId;
using low::ShardView;
using low::expand::ExpansionCache;
using storage::movement::CopyOrder;

// Shards of [rows, 256] F16 elements, one per tile.
std::vector<BlockValue> shards(std::uint32_t count, std::uint32_t rows) {
  std::vector<BlockValue> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    BlockValue v;
    v.id = BlockValueId(i);
    v.tile = static_cast<std::uint16_t>(i % 1472);
    v.tensor_type.shape.dims = {rows * count, 256};
    v.extents = {{0, rows * i, rows * (i + 1), rows * (i + 1)}, {1, 0, 256, 256}};
    v.definition = low::ShardDefinition::staging();
    out.push_back(std::move(v));
  }
  return out;
}

ShardView columns(const BlockValue& shard, std::uint32_t first, std::uint32_t end) {
  ShardView view{shard.id, shard.extents};
  view.extents[1] = {1, first, end, end};
  return view;
}

const std::vector<BlockValue> kPair = shards(2, 512);

void BM_CopyShapeMiss(benchmark::State& state) {
  for (auto _ : state) {
    ExpansionCache cache(true);
    auto copy = cache.copy(kPair, columns(kPair[0], 16, 144), columns(kPair[1], 32, 160), CopyOrder::Semantic);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyShapeMiss);

void BM_CopyShapeHit(benchmark::State& state) {
  ExpansionCache cache(true);
  (void)cache.copy(kPair, columns(kPair[0], 16, 144), columns(kPair[1], 32, 160), CopyOrder::Semantic);
  for (auto _ : state) {
    auto copy = cache.copy(kPair, columns(kPair[0], 16, 144), columns(kPair[1], 32, 160), CopyOrder::Semantic);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyShapeHit);

const std::vector<BlockValue> kEight = shards(8, 32);

std::vector<std::pair<ShardView, ShardView>> geometry_pairs() {
  std::vector<std::pair<ShardView, ShardView>> pairs;
  for (std::uint32_t i = 1; i < 8; ++i) {
    ShardView destination{kEight[0].id, kEight[0].extents};
    destination.extents[1] = {1, 32 * i, 32 * i + 32, 32 * i + 32};
    pairs.emplace_back(columns(kEight[i], 0, 32), destination);
  }
  return pairs;
}

void BM_GeometryMiss(benchmark::State& state) {
  const auto pairs = geometry_pairs();
  for (auto _ : state) {
    ExpansionCache cache(true);
    auto geometry = cache.geometry(kEight, pairs, kEight[0].id, CopyOrder::Semantic);
    benchmark::DoNotOptimize(geometry);
  }
}
BENCHMARK(BM_GeometryMiss);

void BM_GeometryHit(benchmark::State& state) {
  const auto pairs = geometry_pairs();
  ExpansionCache cache(true);
  (void)cache.geometry(kEight, pairs, kEight[0].id, CopyOrder::Semantic);
  for (auto _ : state) {
    auto geometry = cache.geometry(kEight, pairs, kEight[0].id, CopyOrder::Semantic);
    benchmark::DoNotOptimize(geometry);
  }
}
BENCHMARK(BM_GeometryHit);

// Distinct queries, each two rows straddling a boundary between source views.
void BM_Regions(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  const std::vector<BlockValue> sources = shards(count, 4);
  std::vector<ShardView> views;
  for (const BlockValue& s : sources) views.push_back(ShardView{s.id, s.extents});
  constexpr std::uint32_t kQueries = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    auto regions = low::expand::ownership::CopyRegions::make(sources, views);
    state.ResumeTiming();
    for (std::uint32_t q = 0; q < kQueries; ++q) {
      const std::uint32_t row = 4 * ((q * 7919u) % (count - 1)) + 3;
      const std::vector<tensor::ShardExtent> query{{0, row, row + 2, row + 2}, {1, 0, 256, 256}};
      auto pieces = regions.intersections(query, static_cast<std::uint16_t>(q % 1472));
      benchmark::DoNotOptimize(pieces);
    }
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_Regions)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
