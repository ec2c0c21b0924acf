// The region builder over n independent GeLU operations on 1,472 tiles with a
// warm fragment cache: doubling n should at most double the time, both when
// every plan is searched and priced and when the recipe pins every plan (the
// pinned run skips the search and the pricing and shows their share).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/planner/cache.h"

namespace {

using namespace zaz_ozazoda;

constexpr std::uint16_t kTiles = 1472;

struct Setup {
  graph::ComputeGraph graph;
  compile::config::PipelineConfig config = compile::config::PipelineConfig::make(kTiles);
  estimate::cycles::Ipu21CostModel model;
  planner::cache::FragmentCache cache;
  planner::recipe::Recipe pinned;

  explicit Setup(std::int64_t operations) {
    std::vector<graph::ValueId> outputs;
    for (std::int64_t i = 0; i < operations; ++i) {
      const auto x = *graph.host_input("x", {2944, 256});
      outputs.push_back(*graph.gelu(x));
    }
    (void)graph.set_outputs(outputs);
    planner::build::Builder warm = build({});
    pinned.plans = warm.recipe.plans;
  }

  planner::build::Builder build(const planner::recipe::Recipe& recipe) {
    auto builder = planner::build::Builder::make(recipe, &graph, &config, &model, &cache);
    for (const auto& input : graph.inputs()) {
      const mid::MidValueId id(static_cast<std::uint32_t>(builder.values.values.size()));
      const auto layout = *planner::build::canonical(input.shape, tensor::Precision::f16(), kTiles, false);
      builder.values.values.push_back(mid::MidValue{
          tensor::TensorType{input.shape, {tensor::Precision::f16(), layout}}, tensor::OwnerMap{}, id, input.value, id});
      builder.value_map.insert_or_assign(input.value, id);
    }
    benchmark::DoNotOptimize(builder.region(graph.operations(), graph.outputs(), graph.shapes()));
    return builder;
  }
};

void BM_RegionSearched(benchmark::State& state) {
  Setup setup(state.range(0));
  const planner::recipe::Recipe empty;
  for (auto _ : state) setup.build(empty);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RegionSearched)->RangeMultiplier(2)->Range(8, 64)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_RegionPinned(benchmark::State& state) {
  Setup setup(state.range(0));
  for (auto _ : state) setup.build(setup.pinned);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RegionPinned)->RangeMultiplier(2)->Range(8, 64)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
