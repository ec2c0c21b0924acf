// The footprint of a tile graph whose phases repeat one exchange shape: the
// memo keeps one traversal per view geometry and one copy geometry per pair,
// so counters "traversals" and "copies" stay flat as phases grow, and a
// strided destination costs the same whatever its block count.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "zaz-ozazoda/estimate/program.h"

namespace {

using namespace zaz_ozazoda;

// Every phase sends a rows x 16 F16 shard of each tile into the left half
// of a rows x 32 shard of the next tile.
low::TileGraph ring(std::uint16_t tiles, std::uint32_t phases, std::uint32_t rows) {
  low::TileGraph graph;
  graph.tile_count = tiles;
  const auto add = [&](std::uint16_t tile, std::uint32_t columns) {
    low::BlockValue v;
    v.id = low::BlockValueId(static_cast<std::uint32_t>(graph.values.size()));
    v.tile = tile;
    v.tensor_type.shape.dims = {rows, columns};
    v.tensor_type.format.precision = tensor::Precision::f16();
    v.extents = {{0, 0, rows, rows}, {1, 0, columns, columns}};
    v.definition = low::ShardDefinition::staging();
    graph.values.push_back(v);
    return v.id;
  };
  std::vector<low::BlockValueId> sources, targets;
  for (std::uint16_t t = 0; t < tiles; ++t) {
    sources.push_back(add(t, 16));
    targets.push_back(add(t, 32));
  }
  for (std::uint32_t p = 0; p < phases; ++p) {
    low::ExchangePhase phase;
    phase.id = low::ExchangePhaseId(p);
    for (std::uint16_t t = 0; t < tiles; ++t) {
      low::ShardView to{targets[(t + 1) % tiles], graph.values[targets[(t + 1) % tiles].value].extents};
      to.extents[1].logical_end = to.extents[1].physical_end = 16;
      phase.exchanges.push_back({{sources[t], graph.values[sources[t].value].extents}, {to}, {}});
    }
    graph.exchange_phases.push_back(std::move(phase));
    graph.schedule.operations.push_back(low::BlockOperation::exchange(low::ExchangePhaseId(p)));
  }
  return graph;
}

void BM_FootprintOverPhases(benchmark::State& state) {
  const low::TileGraph graph = ring(64, static_cast<std::uint32_t>(state.range(0)), 64);
  estimate::geometry::GeometryAnalysis analysis;
  for (auto _ : state) {
    analysis = {};
    auto footprint = estimate::program::program_footprint_analyzed(graph, analysis);
    benchmark::DoNotOptimize(footprint);
  }
  state.counters["traversals"] = static_cast<double>(analysis.traversal_count());
  state.counters["copies"] = static_cast<double>(analysis.copy_count());
  state.counters["retained_bytes"] = static_cast<double>(analysis.retained_bytes());
}
BENCHMARK(BM_FootprintOverPhases)->RangeMultiplier(4)->Range(4, 256);

void BM_PhaseEstimateOverBlockCount(benchmark::State& state) {
  const low::TileGraph graph = ring(2, 1, static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    estimate::geometry::GeometryAnalysis analysis;
    auto estimate = estimate::program::exchange_phase_estimate(graph, graph.exchange_phases[0], analysis);
    benchmark::DoNotOptimize(estimate);
  }
}
BENCHMARK(BM_PhaseEstimateOverBlockCount)->RangeMultiplier(16)->Range(16, 1 << 20);

}  // namespace

BENCHMARK_MAIN();
