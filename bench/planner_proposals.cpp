// The recipe proposals of an incumbent on 1,472 tiles with exchange traffic
// to model: the owner-mapping search costs one traffic score per (block
// size, divisor) pair, so the time should track the "scores" counter (the
// number of mappings scored, read from the summary event) times the cost of
// one score (compare bench_exchange_mapping_traffic).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/exchange/traffic.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/planner/proposals.h"

namespace {

using namespace zaz_ozazoda;
constexpr std::uint16_t kTiles = 1472;

exchange::traffic::MappingTraffic traffic() {
  std::mt19937 rng(3);
  exchange::traffic::MappingTraffic m;
  m.tile_count = kTiles;
  for (int phase = 0; phase < 8; ++phase) {
    std::vector<exchange::PendingTransfer> transfers;
    for (int i = 0; i < 200; ++i) {
      exchange::PendingTransfer t;
      t.source = static_cast<std::uint16_t>(rng() % kTiles);
      t.words = 16;
      const std::uint32_t address = 0x40000 + 0x40 * (rng() % 256);
      t.source_addresses = {address};
      const auto pair = static_cast<std::uint16_t>(2 * (rng() % (kTiles / 2)));
      t.destinations = {{pair, address}, {static_cast<std::uint16_t>(pair + 1), address}};
      t.refresh_source_elements();
      transfers.push_back(std::move(t));
    }
    m.phases.push_back(*exchange::traffic::MappingPhase::make(transfers, kTiles));
    m.multiplicities.push_back(1);
  }
  return m;
}

struct Setup {
  graph::ComputeGraph graph;
  compile::config::PipelineConfig config = compile::config::PipelineConfig::make(kTiles);
  planner::candidate::Candidate incumbent;
  exchange::traffic::MappingTraffic model = traffic();

  Setup() {
    const auto x = *graph.host_input("x", {1472, 64});
    (void)graph.set_outputs({*graph.gelu(x)});
    incumbent.program.tile_count = kTiles;
    incumbent.program.estimated_cycles = 1'000'000;
    incumbent.recipe.cast_storage = mid::CastStoragePolicy{};
    // Values split with tile strides add block sizes to the search.
    for (std::uint16_t stride : {4, 16, 46}) {
      tensor::AxisTiling axis{tensor::TensorAxis::from_end(2), 8, 1, 1, 1, 1, tensor::Padding::Reject, stride};
      mid::MidValue value;
      value.tensor_type.format.layout.tiling = tensor::TensorTiling{kTiles, 1, {axis}};
      incumbent.program.values.push_back(std::move(value));
    }
  }
};

void BM_ProposalsWithTraffic(benchmark::State& state) {
  const Setup setup;
  std::string scores;
  {
    support::log::Capture capture;
    (void)planner::proposals::proposals(setup.graph, setup.config, setup.incumbent, &setup.model);
    const auto summary = capture.find("screened ownership proposal by exchange resource load");
    if (!summary.empty()) scores = summary.front().field("candidates").value_or("0");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(planner::proposals::proposals(setup.graph, setup.config, setup.incumbent, &setup.model));
  }
  state.counters["scores"] = scores.empty() ? 0.0 : std::stod(scores);
}
BENCHMARK(BM_ProposalsWithTraffic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
