// One operator choice applied to programs of n values: every value takes
// the home's shared embedding list instead of a copy of it, so doubling n
// should at most double the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "zaz-ozazoda/mid/ownership.h"

namespace {

using namespace zaz_ozazoda;
using mid::MidValueId;

constexpr std::uint16_t kTiles = 64;

mid::MidValueId add_value(mid::MidProgram& program) {
  const MidValueId id(static_cast<std::uint32_t>(program.values.size()));
  tensor::TensorType type{tensor::TensorShape{{64, 64}}, tensor::TensorFormat{}};
  type.format.layout.tiling.tile_count = 4;
  program.values.push_back(mid::MidValue{std::move(type), {}, id, graph::ValueId(id.value), id});
  return id;
}

// A chain of copies from one input, all lowered from graph operation 0.
mid::MidProgram chain(std::int64_t n) {
  mid::MidProgram program;
  program.tile_count = kTiles;
  MidValueId v = add_value(program);
  program.inputs.push_back(mid::MidInput{"in", v, false});
  for (std::int64_t k = 1; k < n; ++k) {
    const MidValueId next = add_value(program);
    mid::MidOperation copy;
    copy.source = graph::OperationId(0);
    copy.inputs = {v};
    copy.results = {next};
    program.operations.push_back(std::move(copy));
    v = next;
  }
  program.yields = {v};
  return program;
}

void BM_ApplyOperatorChoice(benchmark::State& state) {
  const mid::MidProgram program = chain(state.range(0));
  std::vector<std::uint16_t> tiles(kTiles);
  std::iota(tiles.rbegin(), tiles.rend(), std::uint16_t{0});  // reversed: not the identity
  mid::OwnerChoices choices;
  choices.operators[graph::OperationId(0)] = tensor::OwnerMap::with_embedding(tiles, 1);
  for (auto _ : state) {
    state.PauseTiming();
    mid::MidProgram copy = program;
    state.ResumeTiming();
    benchmark::DoNotOptimize(copy.apply_ownership(choices));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplyOperatorChoice)->RangeMultiplier(2)->Range(256, 8192)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
