// The allocation analysis over long alias chains: paths are compressed
// together with their offsets, so doubling the block values should at most a
// little over double the time (compare the n and 2n runs of one execution).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/place/allocation.h"

namespace {

using namespace zaz_ozazoda;

// `values` shards on 4 tiles, each tile's shards one chain in which every
// shard sits 4 bytes after the previous one.
low::LowProgram chains(std::int64_t values) {
  auto graph = std::make_shared<low::TileGraph>();
  graph->tile_count = 4;
  for (std::int64_t i = 0; i < values; ++i) {
    low::BlockValue v;
    v.id = low::BlockValueId(static_cast<std::uint32_t>(i));
    v.tile = static_cast<std::uint16_t>(i % 4);
    v.tensor_type.shape.dims = {16};
    v.tensor_type.format.precision = tensor::Precision::f16();
    v.extents = {{0, 0, 16, 16}};
    v.definition = i < 4 ? low::ShardDefinition::staging()
                         : low::ShardDefinition::shifted_alias(low::BlockValueId(static_cast<std::uint32_t>(i - 4)), 4);
    graph->values.push_back(std::move(v));
  }
  return low::LowProgram::project(std::move(graph), false);
}

void BM_AnalyzeAliasChains(benchmark::State& state) {
  const low::LowProgram program = chains(state.range(0));
  for (auto _ : state) {
    auto analysis = place::analyze_allocations(program);
    benchmark::DoNotOptimize(analysis);
  }
  state.counters["values"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AnalyzeAliasChains)->Arg(1 << 14)->Arg(1 << 15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
