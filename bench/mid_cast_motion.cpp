// FP8 cast motion over programs of n casts, each behind a chain of plain
// copies: one rebuild per region and each copy visited once per cast, so
// doubling n should at most double the time per run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <set>

#include "zaz-ozazoda/mid/cast_order.h"

namespace {

using namespace zaz_ozazoda;
using mid::MidValueId;

constexpr std::uint32_t kChain = 4;

mid::MidValueId add_value(mid::MidProgram& program, tensor::Precision precision) {
  const MidValueId id(static_cast<std::uint32_t>(program.values.size()));
  tensor::TensorType type{tensor::TensorShape{{64, 64}}, tensor::TensorFormat{precision, tensor::Layout{}}};
  program.values.push_back(mid::MidValue{std::move(type), {}, id, graph::ValueId(id.value), id});
  return id;
}

// Every cast moves: its chain of copies becomes one early cast.
struct Programs {
  mid::MidProgram program;
  std::set<mid::WorkSite> chosen;

  explicit Programs(std::int64_t casts) {
    program.tile_count = 1;
    for (std::int64_t c = 0; c < casts; ++c) {
      MidValueId v = add_value(program, tensor::Precision::f16());
      program.inputs.push_back(mid::MidInput{"in", v, false});
      for (std::uint32_t k = 0; k < kChain; ++k) {
        const MidValueId next = add_value(program, tensor::Precision::f16());
        mid::MidOperation copy;
        copy.inputs = {v};
        copy.results = {next};
        program.operations.push_back(std::move(copy));
        v = next;
      }
      const MidValueId out = add_value(program, tensor::Precision::f8f143(0));
      mid::MidOperation cast;
      cast.source = graph::OperationId(static_cast<std::uint32_t>(c));
      cast.site = mid::LocalSite::from("cast");
      cast.inputs = {v};
      cast.results = {out};
      cast.kind = mid::Compute(mid::Compute::Kernel{
          kernel::TileKernelSpec::Cast{tensor::Precision::f16(), tensor::Precision::f8f143(0)},
          {mid::OperandIndexing::Elementwise{0}},
          {}});
      chosen.insert(*cast.work_site());
      program.operations.push_back(std::move(cast));
      program.yields.push_back(out);
    }
  }
};

void BM_ReorderCasts(benchmark::State& state) {
  const Programs programs(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    mid::MidProgram program = programs.program;
    state.ResumeTiming();
    benchmark::DoNotOptimize(program.reorder_casts(programs.chosen));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReorderCasts)->RangeMultiplier(2)->Range(64, 2048)->Complexity(benchmark::oN);

// Only the report: the walk without the rewrite.
void BM_AvailableCastMotion(benchmark::State& state) {
  Programs programs(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(programs.program.reorder_casts({}));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AvailableCastMotion)->RangeMultiplier(2)->Range(64, 2048)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
