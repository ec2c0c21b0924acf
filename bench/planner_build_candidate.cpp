// Candidate building of a small MLP block (FP8 GEMM, GeLU, addition, layer
// norm) on 1,472 tiles. BM_BuildCold builds with a fresh fragment cache,
// BM_BuildWarm with one that already holds every fragment: the warm build
// builds no fragment ("fragments_built" stays 0) and should cost a fraction
// of the cold one. BM_EightRecipes builds eight recipes sharing one warm
// cache on one thread and on four: with four threads the wall time should
// fall well below the single-threaded one.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/planner/cache.h"

namespace {

using namespace zaz_ozazoda;
using tensor::Precision;

constexpr std::uint16_t kTiles = 1472;

struct Setup {
  graph::ComputeGraph graph;
  compile::config::PipelineConfig config = compile::config::PipelineConfig::make(kTiles);
  estimate::cycles::Ipu21CostModel model;
  std::vector<planner::recipe::Recipe> recipes;

  Setup() {
    const auto x = *graph.host_input("x", {1024, 512});
    const auto w = *graph.parameter("w", {512, 512});
    const auto y = *graph.host_input("y", {1024, 512});
    const auto scale = *graph.parameter("scale", {512});
    const auto bias = *graph.parameter("bias", {512});
    const auto h = *graph.gemm(x, w);
    config.gemm_precisions[graph.operations().back().id] = Precision::f8f143(0);
    const auto n = *graph.layer_norm(*graph.add(*graph.gelu(h), y), scale, bias);
    (void)graph.set_outputs({n});
    for (auto host : {x, y}) {
      config.inputs[host] = tensor::TensorFormat{
          Precision::f16(), *planner::build::canonical(*graph.value_shape(host), Precision::f16(), kTiles, false)};
    }
    for (auto parameter : {w, scale, bias}) config.automatic_inputs[parameter] = Precision::f16();

    planner::cache::FragmentCache cache;
    const auto incumbent = planner::build::build_candidate(graph, config, model, cache, {});
    recipes.push_back({});
    if (incumbent) {
      recipes.push_back(incumbent->recipe);
      for (const auto& [id, plans] : incumbent->alternatives) {
        for (std::size_t i = 0; i < plans.size() && recipes.size() < 8; ++i) {
          auto recipe = incumbent->recipe;
          recipe.plans[id] = plans[i];
          recipes.push_back(std::move(recipe));
        }
      }
    }
    while (recipes.size() < 8) recipes.push_back(recipes.back());
  }

  void build(planner::cache::FragmentCache& cache, const planner::recipe::Recipe& recipe) const {
    benchmark::DoNotOptimize(planner::build::build_candidate(graph, config, model, cache, recipe));
  }
};

const Setup& setup() {
  static const Setup instance;
  return instance;
}

void BM_BuildCold(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    planner::cache::FragmentCache cache;
    s.build(cache, s.recipes.front());
  }
}
BENCHMARK(BM_BuildCold)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BuildWarm(benchmark::State& state) {
  const Setup& s = setup();
  planner::cache::FragmentCache cache;
  s.build(cache, s.recipes.front());
  const std::size_t warm = cache.size();
  for (auto _ : state) s.build(cache, s.recipes.front());
  state.counters["fragments_built"] = static_cast<double>(cache.size() - warm);
}
BENCHMARK(BM_BuildWarm)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EightRecipes(benchmark::State& state) {
  const Setup& s = setup();
  const auto threads = static_cast<std::size_t>(state.range(0));
  planner::cache::FragmentCache cache;
  for (const auto& recipe : s.recipes) s.build(cache, recipe);
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (std::size_t i = t; i < s.recipes.size(); i += threads) s.build(cache, s.recipes[i]);
      });
    }
    for (auto& worker : workers) worker.join();
  }
}
BENCHMARK(BM_EightRecipes)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
