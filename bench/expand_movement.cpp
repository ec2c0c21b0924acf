// Copy mappings and their preparation. The window mappings of a reshaped
// copy should cost about twice as much for a destination with twice the
// merge indices (compare the two arguments of the Window case); preparing
// the same copy again on a warm cache should cost a fraction of the first
// time (compare PrepareCold with PrepareWarm).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/expand/builder.h"

namespace {

using namespace zaz_ozazoda;
using low::BlockValue;
using low::BlockValueId;
using low::ShardView;
using low::expand::TileGraphBuilder;
using Pairs = std::vector<std::pair<ShardView, ShardView>>;

TileGraphBuilder builder(std::uint16_t tiles) {
  mid::MidProgram program;
  program.tile_count = tiles;
  return *TileGraphBuilder::make(program);
}

BlockValueId add(TileGraphBuilder& b, std::uint16_t tile, std::vector<tensor::ShardExtent> extents) {
  BlockValue v;
  v.tile = tile;
  for (const auto& e : extents) v.tensor_type.shape.dims.push_back(e.physical_end);
  v.extents = std::move(extents);
  v.definition = low::ShardDefinition::staging();
  return *b.push_shard(std::move(v));
}

// A [64, 512] source in 16 row blocks, reshaped with factor 4 into [256, 128]:
// the destination holds `rows` merged rows.
void BM_Window(benchmark::State& state) {
  const auto rows = static_cast<std::uint32_t>(state.range(0));
  TileGraphBuilder b = builder(32);
  std::vector<ShardView> sources;
  for (std::uint32_t i = 0; i < 16; ++i) {
    const BlockValueId id = add(b, static_cast<std::uint16_t>(i), {{0, 4 * i, 4 * i + 4, 4 * i + 4}, {1, 0, 512, 512}});
    sources.push_back(b.full_view(id));
  }
  const BlockValueId target = add(b, 20, {{0, 0, rows, rows}, {1, 0, 128, 128}});
  const std::vector<BlockValueId> targets{target};
  const tensor::AxisFactorView view{1, 0, 4, false};
  for (auto _ : state) {
    auto pairs = b.window_view_mappings(sources, tensor::TensorShape{{64, 512}}, targets, view, {});
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(BM_Window)->Arg(64)->Arg(128);

// Sixteen row blocks gathered into one shard on another tile, semantically.
Pairs gather(TileGraphBuilder& b) {
  const BlockValueId target = add(b, 31, {{0, 0, 64, 64}, {1, 0, 500, 500}});
  Pairs pairs;
  for (std::uint32_t i = 0; i < 16; ++i) {
    const BlockValueId id = add(b, static_cast<std::uint16_t>(i), {{0, 4 * i, 4 * i + 4, 4 * i + 4}, {1, 0, 500, 500}});
    pairs.emplace_back(b.full_view(id), ShardView{target, {{0, 4 * i, 4 * i + 4, 4 * i + 4}, {1, 0, 500, 500}}});
  }
  return pairs;
}

void prepare(TileGraphBuilder& b, const Pairs& pairs) {
  low::expand::MaterializationBatch batch;
  low::BlockRegion region;
  auto prepared = b.prepare_mapped_views(pairs, storage::movement::CopyOrder::Semantic, mid::PackingPolicy::Automatic,
                                         {}, batch, region);
  benchmark::DoNotOptimize(prepared);
}

void BM_PrepareCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TileGraphBuilder b = builder(32);
    const Pairs pairs = gather(b);
    state.ResumeTiming();
    prepare(b, pairs);
  }
}
BENCHMARK(BM_PrepareCold);

void BM_PrepareWarm(benchmark::State& state) {
  TileGraphBuilder first = builder(32);
  const auto cache = first.cache;
  prepare(first, gather(first));
  for (auto _ : state) {
    state.PauseTiming();
    TileGraphBuilder b = builder(32);
    b.cache = cache;
    const Pairs pairs = gather(b);
    state.ResumeTiming();
    prepare(b, pairs);
  }
}
BENCHMARK(BM_PrepareWarm);

}  // namespace

BENCHMARK_MAIN();
