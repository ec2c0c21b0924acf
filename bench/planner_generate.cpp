// The candidate search of one GEMM at 1,472 tiles with the default
// catalogue: BM_GenerateWarm against BM_GenerateCold shows what a warm
// fragment cache saves (the warm call should cost a small fraction).
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/planner/candidates/search.h"

namespace {

using namespace zaz_ozazoda;

// One GEMM and the arguments its search needs. The search takes pointers to these members, so a
// Setup has to outlive any search made from it.
struct Setup {
  compile::config::PipelineConfig config = compile::config::PipelineConfig::make(1472);
  std::vector<graph::Operation> region;
  // Keyed by the ids of the GEMM's two inputs, which the constructor sets to 0 and 1; change both
  // together.
  std::map<graph::ValueId, std::uint32_t> counts{{graph::ValueId(0), 1}, {graph::ValueId(1), 1}};
  planner::candidates::demand::OutputDemands demands;
  // The shared dimension is 1024: [2944, 1024] by [1024, 4096] gives the [2944, 4096] result shape
  // that run() spells out by hand.
  std::vector<tensor::TensorType> operands{tensor::TensorType{tensor::TensorShape{{2944, 1024}}, {}},
                                           tensor::TensorType{tensor::TensorShape{{1024, 4096}}, {}}};
  bool parameters[2] = {false, true};
  bool exempt[2] = {false, false};

  Setup() {
    graph::Operation gemm;
    gemm.id = graph::OperationId(0);
    gemm.inputs = {graph::ValueId(0), graph::ValueId(1)};
    gemm.results = {graph::ValueId(2)};
    gemm.kind = graph::GemmOptions{};
    region.push_back(gemm);
  }

  // Search and cost model are rebuilt on each call, so both benchmarks pay for them and differ
  // only in what the cache already holds.
  void run(planner::cache::FragmentCache& cache) const {
    const auto search =
        planner::candidates::search::CandidateSearch::make(&region, 0, false, &counts, &config, &demands);
    const estimate::cycles::Ipu21CostModel model;
    benchmark::DoNotOptimize(search.generate(operands, parameters, exempt, tensor::TensorShape{{2944, 4096}}, model,
                                             cache));
  }
};

void BM_GenerateCold(benchmark::State& state) {
  const Setup setup;
  for (auto _ : state) {
    // Built inside the loop so that no iteration sees fragments from the one before; its
    // construction and destruction are timed too.
    planner::cache::FragmentCache cache;
    setup.run(cache);
  }
}
BENCHMARK(BM_GenerateCold)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GenerateWarm(benchmark::State& state) {
  const Setup setup;
  planner::cache::FragmentCache cache;
  // Fills the cache before timing starts; without it the first iteration would be a cold one.
  setup.run(cache);
  for (auto _ : state) setup.run(cache);
}
BENCHMARK(BM_GenerateWarm)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
