// Saving and loading a search state with n visited recipes: the file grows
// with n and both directions walk it once, so doubling n should at most
// double the time. The floor is a state with no visits, saved and loaded
// beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "zaz-ozazoda/planner/checkpoint.h"

namespace {

using namespace zaz_ozazoda;
namespace fs = std::filesystem;
using planner::checkpoint::State;

struct Fixture {
  graph::ComputeGraph graph;
  compile::config::PipelineConfig config = compile::config::PipelineConfig::make(64);
  fs::path path;

  Fixture() {
    const graph::ValueId x = *graph.host_input("x", {64, 64});
    (void)graph.set_outputs({*graph.gelu(x)});
    config.operator_candidates.resize(4);
    path = fs::temp_directory_path() / fmt::format("korvel-bench-checkpoint-{}", ::getpid()) / "state.json";
    config.save_search_state = path;
    config.load_search_state = path;
  }
  ~Fixture() { fs::remove_all(path.parent_path()); }

  State state(std::int64_t visited) const {
    State s;
    s.context = planner::checkpoint::context(graph, config, std::nullopt);
    s.recipe.cast_storage = mid::CastStoragePolicy{};
    for (std::int64_t k = 0; k < visited; ++k) {
      planner::recipe::Recipe r;
      r.open_boundaries = {graph::ValueId(static_cast<std::uint32_t>(k))};
      r.cast_storage = mid::CastStoragePolicy{};
      s.visited.push_back(std::move(r));
    }
    s.attempts = static_cast<std::uint64_t>(visited);
    return s;
  }
};

void save_and_load(benchmark::State& bench, std::int64_t visited) {
  Fixture fixture;
  State state = fixture.state(visited);
  const planner::recipe::Recipe resolved = state.recipe;
  for (auto _ : bench) {
    if (!state.save(fixture.config, resolved, {}, fixture.config)) bench.SkipWithError("save failed");
    auto loaded = State::load(fixture.graph, fixture.config, std::nullopt);
    if (!loaded) bench.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}

// The floor: the graph, configuration and recipe without visits.
void BM_SaveAndLoadEmptyState(benchmark::State& bench) { save_and_load(bench, 0); }
BENCHMARK(BM_SaveAndLoadEmptyState);

void BM_SaveAndLoadState(benchmark::State& bench) {
  save_and_load(bench, bench.range(0));
  bench.SetComplexityN(bench.range(0));
}
BENCHMARK(BM_SaveAndLoadState)->RangeMultiplier(2)->Range(512, 4096)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
