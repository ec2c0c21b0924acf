// Format binding against regions of growing length: the search for a cast to
// share is one backward scan of the region, so doubling the region should at
// most double the time of a binding that finds nothing to share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zaz-ozazoda/planner/bind.h"

namespace {

using namespace zaz_ozazoda;
using mid::MidValueId;
using tensor::Precision;

tensor::Layout rows(std::uint16_t tiles) {
  return tensor::Layout{tensor::ElementOrder::row_major(),
                        tensor::TensorTiling{tiles, 1, {tensor::AxisTiling{tensor::TensorAxis::from_end(2), tiles}}},
                        tensor::MemoryClass::Ipu21Standard};
}

void BM_EnsureFormatScan(benchmark::State& state) {
  const estimate::cycles::Ipu21CostModel model;
  planner::bind::ValueBuilder builder;
  const tensor::TensorType type{{{64, 64}}, {Precision::f16(), rows(4)}};
  for (std::uint32_t i = 0; i < 2; ++i) {
    builder.values.push_back(mid::MidValue{type, {}, MidValueId(i), graph::ValueId(i), MidValueId(i)});
  }
  // Casts of another value: each is looked at and none is shared.
  std::vector<mid::MidOperation> region;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    mid::MidOperation cast;
    cast.inputs = {MidValueId(1)};
    cast.results = {MidValueId(1)};
    cast.kind = mid::Compute(mid::Compute::Kernel{kernel::TileKernelSpec::Cast{Precision::f16(), Precision::f32()},
                                                  {mid::OperandIndexing::Elementwise{0}},
                                                  {}});
    region.push_back(std::move(cast));
  }
  const std::size_t length = region.size();
  const tensor::TensorFormat required{Precision::f32(), rows(4)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(planner::bind::ensure_format(MidValueId(0), required,
                                                          planner::plan::OperandMaterialization::Complete,
                                                          graph::OperationId(0), "boundary", model, builder, region));
    region.resize(length);
    builder.values.resize(2);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EnsureFormatScan)->RangeMultiplier(2)->Range(1024, 32768)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
