// Parameter homes on 1,472 tiles: each group tries at most 128 offsets, so
// doubling the number of groups should at most double the time. The uniform
// run places groups spread evenly over every tile, which skip the offset
// search; the other run's groups leave tiles empty and search 123 offsets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zaz-ozazoda/planner/parameter_homes.h"

namespace {

using namespace zaz_ozazoda;
using mid::MidValueId;

constexpr std::uint16_t kTiles = 1472;

// `groups` parameters of [owners, 64] F16, one storage group each: on every
// tile, or on all but 1 to 16 of them.
std::vector<mid::MidValue> parameters(std::int64_t groups, bool uniform) {
  std::vector<mid::MidValue> values;
  for (std::int64_t g = 0; g < groups; ++g) {
    const auto owners = static_cast<std::uint16_t>(uniform ? kTiles : kTiles - 1 - g % 16);
    tensor::Layout layout{
        tensor::ElementOrder::row_major(),
        tensor::TensorTiling{owners, 1, {tensor::AxisTiling{tensor::TensorAxis::from_end(2), owners}}},
        tensor::MemoryClass::Ipu21Standard};
    const MidValueId id(static_cast<std::uint32_t>(g));
    values.push_back(mid::MidValue{{{{owners, 64}}, {tensor::Precision::f16(), std::move(layout)}},
                                   {},
                                   id,
                                   graph::ValueId(id.value),
                                   id});
  }
  return values;
}

void run(benchmark::State& state, bool uniform) {
  const std::vector<mid::MidValue> values = parameters(state.range(0), uniform);
  std::vector<MidValueId> ids;
  for (const auto& v : values) ids.push_back(v.id);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<mid::MidValue> table = values;
    state.ResumeTiming();
    benchmark::DoNotOptimize(planner::parameter_homes::assign_parameter_tiles(table, ids, {}, kTiles));
  }
  state.SetComplexityN(state.range(0));
}

void BM_AssignParameterTiles(benchmark::State& state) { run(state, false); }
void BM_AssignParameterTilesUniform(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_AssignParameterTiles)->RangeMultiplier(2)->Range(16, 256)->Complexity(benchmark::oN);
BENCHMARK(BM_AssignParameterTilesUniform)->RangeMultiplier(2)->Range(16, 256)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
