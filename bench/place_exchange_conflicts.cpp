// Scoring placements with exchange conflicts built once: a phase's views are
// resolved when the conflicts are made, so `score` is linear in the phases.
// Compare the n and 2n runs of one execution: doubling the phases should at
// most double the time.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/place/exchange.h"
#include "zaz-ozazoda/place/placement.h"

namespace {

using namespace zaz_ozazoda;

low::BlockValueId add(low::TileGraph& graph, std::uint16_t tile) {
  low::BlockValue v;
  v.id = low::BlockValueId(static_cast<std::uint32_t>(graph.values.size()));
  v.tile = tile;
  v.tensor_type.shape.dims = {512};
  v.tensor_type.format.precision = tensor::Precision::f16();
  v.extents = {{0, 0, 512, 512}};
  v.definition = low::ShardDefinition::staging();
  graph.values.push_back(v);
  return v.id;
}

low::ShardView whole(const low::TileGraph& graph, low::BlockValueId id) { return {id, graph.values[id.value].extents}; }

// Every phase: each of 16 tiles sends to its neighbour and receives from the other one.
struct Fixture {
  low::TileGraph graph;
  place::Placement placement;

  explicit Fixture(std::int64_t phases) {
    constexpr std::uint16_t kTiles = 16;
    graph.tile_count = kTiles;
    for (std::int64_t p = 0; p < phases; ++p) {
      low::ExchangePhase phase;
      phase.id = low::ExchangePhaseId(static_cast<std::uint32_t>(p));
      for (std::uint16_t t = 0; t < kTiles; ++t) {
        const auto source = add(graph, t);
        const auto destination = add(graph, static_cast<std::uint16_t>((t + 1) % kTiles));
        phase.exchanges.push_back({whole(graph, source), {whole(graph, destination)}});
        placement.addresses[source] = 0x60000 + 0x400 * static_cast<std::uint32_t>(p % 16);
        placement.addresses[destination] = 0x60000 + 0x800 * static_cast<std::uint32_t>(p % 8);
      }
      graph.exchange_phases.push_back(std::move(phase));
    }
  }
};

void BM_ScorePlacement(benchmark::State& state) {
  const Fixture f(state.range(0));
  const auto conflicts = place::ExchangeConflicts::make(f.graph);
  if (!conflicts) {
    state.SkipWithError("conflicts do not resolve");
    return;
  }
  for (auto _ : state) {
    auto score = conflicts->score(f.placement);
    benchmark::DoNotOptimize(score);
  }
  state.counters["phases"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ScorePlacement)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
