// The selection signatures of the expansion benchmark over programs of n
// copies and kernels: one signature per operation, its storage-group pattern
// from that operation's operands alone, so doubling n should at most double
// the time. "Floor" prints the same operations' kinds and nothing else.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "support/debug.h"
#include "zaz-ozazoda/compile/benchmark.h"
#include "zaz-ozazoda/mid/program.h"

namespace {

using namespace zaz_ozazoda;

mid::MidProgram program_of(std::int64_t n) {
  mid::MidProgram program;
  program.tile_count = 64;
  const auto add = [&](std::uint32_t rows, std::uint16_t tiles) {
    const mid::MidValueId id(static_cast<std::uint32_t>(program.values.size()));
    tensor::TensorTiling tiling{tiles, 1, {}};
    tiling.axes.push_back(tensor::AxisTiling{.axis = tensor::TensorAxis::from_start(0), .partitions = tiles});
    program.values.push_back(mid::MidValue{
        tensor::TensorType{tensor::TensorShape{{rows, 64}},
                           tensor::TensorFormat{tensor::Precision::f16(), tensor::Layout{{}, std::move(tiling)}}},
        {}, id, graph::ValueId(id.value), id});
    return id;
  };
  mid::MidValueId previous = add(64, 64);
  for (std::int64_t i = 0; i < n; ++i) {
    // A handful of shapes, so signatures repeat as a real program's do.
    const mid::MidValueId next = add(64 * static_cast<std::uint32_t>(1 + i % 4), i % 2 ? 32 : 64);
    mid::MidOperation op;
    op.inputs = {previous};
    op.results = {next};
    op.kind = mid::MidOperationKind::Copy{};
    program.operations.push_back(std::move(op));
    previous = next;
  }
  return program;
}

void BM_Selections(benchmark::State& state) {
  const mid::MidProgram program = program_of(state.range(0));
  for (auto _ : state) {
    compile::benchmark::SelectionTable table;
    compile::benchmark::selections_in(program, program.operations, table);
    benchmark::DoNotOptimize(table);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Selections)->RangeMultiplier(2)->Range(256, 4096)->Complexity(benchmark::oN);

void BM_Floor(benchmark::State& state) {
  const mid::MidProgram program = program_of(state.range(0));
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const mid::MidOperation& op : program.operations) bytes += support::debug(op.kind).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Floor)->RangeMultiplier(2)->Range(256, 4096)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
