// Screening one GEMM's plans by their fragments, and enumerating the
// parallel-reduction grids. Read as ratios within one run:
// - BM_ScreenCold/1 against BM_ScreenCold/N: the evaluation's speed-up on N pool threads;
// - BM_ScreenWarm against BM_ScreenCold at the same thread count: a second
//   screening with every plan's estimates remembered costs a small fraction
//   of the first;
// - BM_EnumerateGrids/736 against /1472: the time per enumerated grid
//   (items per second) stays the same.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <vector>

#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/planner/candidates/parallel_grids.h"
#include "zaz-ozazoda/planner/candidates/screening.h"
#include "zaz-ozazoda/planner/catalogue.h"

namespace {

using namespace zaz_ozazoda;

const std::vector<tensor::TensorType> kOperands{
    tensor::TensorType{tensor::TensorShape{{2944, 1024}}, {}},
    tensor::TensorType{tensor::TensorShape{{1024, 4096}}, {}},
};
const tensor::TensorShape kResult{{2944, 4096}};

// The first 200 GEMM plans of the 1,472-tile catalogue.
std::vector<planner::plan::OperatorPlan> gemm_plans() {
  std::vector<planner::plan::OperatorPlan> plans;
  for (const auto& c : planner::catalogue::operator_candidates_for_tile_count(1472)) {
    const auto* concrete = c.get_if<planner::catalogue::ConcreteOperatorCandidate>();
    if (concrete && concrete->plan.family.is<planner::plan::family::Gemm>() && plans.size() < 200) {
      plans.push_back(concrete->plan);
    }
  }
  return plans;
}

void BM_ScreenCold(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  const auto plans = gemm_plans();
  const estimate::cycles::Ipu21CostModel model;
  for (auto _ : state) {
    planner::cache::FragmentCache cache;
    benchmark::DoNotOptimize(planner::candidates::retain_operator_candidates_for_demands(
        plans, kOperands, kResult, model, cache, 16, {}, false));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * plans.size()));
}
BENCHMARK(BM_ScreenCold)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ScreenWarm(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  const auto plans = gemm_plans();
  const estimate::cycles::Ipu21CostModel model;
  planner::cache::FragmentCache cache;
  planner::candidates::retain_operator_candidates_for_demands(plans, kOperands, kResult, model, cache, 16, {}, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(planner::candidates::retain_operator_candidates_for_demands(
        plans, kOperands, kResult, model, cache, 16, {}, false));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * plans.size()));
}
BENCHMARK(BM_ScreenWarm)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EnumerateGrids(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const planner::plan::OperatorFamily gemm =
      planner::plan::family::Gemm{{}, tensor::Precision::f16(), kernel::AccumulationPrecision::F16};
  std::size_t grids = 0;
  for (auto _ : state) {
    const auto found = planner::candidates::enumerate_parallel_grids(gemm, tiles, kOperands,
                                                                     planner::plan::GemmOrientation::Normal, {});
    grids += found.size();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(grids));
}
BENCHMARK(BM_EnumerateGrids)->Arg(736)->Arg(1472);

}  // namespace

BENCHMARK_MAIN();
