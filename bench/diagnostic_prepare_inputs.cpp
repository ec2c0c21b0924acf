// Reference inputs with their binding images for the vision encoder's large
// tensors: each shape beside the shape with half its elements; the time
// should at most double when the elements double.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "korvel/diagnostic/inputs.h"

namespace {

using namespace korvel::diagnostic;
namespace graph = zaz_ozazoda::graph;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::ShardExtent;

constexpr std::uint32_t kTiles = 64;

struct Workload {
  graph::ComputeGraph graph;
  ipu_package::Application application;
  std::vector<DiagnosticTensor> descriptions;
};

// One F16 parameter split along its middle axis over 64 tiles, one binding slice per tile.
Workload workload(std::array<std::uint32_t, 3> dims) {
  Workload w;
  // The description below carries this value's id, which ties it to the graph's parameter.
  const auto value = *w.graph.parameter("vit.encoder.mlp.up.weight", {dims[0], dims[1], dims[2]});
  const Precision precision = Precision::f16();
  DiagnosticTensor d{"vit.encoder.mlp.up.weight", {{dims[0], dims[1], dims[2]}}, {}, value, precision};
  // Takes its name from the description, so the two agree; `d` is moved away only after the loop.
  ipu_package::Binding binding{*d.name, "f16", {dims[0], dims[1], dims[2]}, {}};
  std::uint64_t offset = 0;
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    // An even split where 64 divides the axis (576 gives 9 rows per tile), otherwise slices differ
    // by one: with 2,152 rows tile 0 takes 0 to 33 and tile 1 takes 33 to 67.
    const std::uint32_t begin = dims[1] * t / kTiles;
    const std::uint32_t end = dims[1] * (t + 1) / kTiles;
    DiagnosticShard shard;
    shard.block.id = zaz_ozazoda::low::BlockValueId(t);
    shard.block.tile = static_cast<std::uint16_t>(t);
    shard.block.tensor_type.shape = d.shape;
    shard.block.tensor_type.format.precision = precision;
    shard.block.extents = {ShardExtent{0, 0, dims[0], dims[0]}, ShardExtent{1, begin, end, end},
                           ShardExtent{2, 0, dims[2], dims[2]}};
    shard.view = {shard.block.id, shard.block.extents};
    shard.address = 0x60000;
    shard.physical_tile = static_cast<std::uint16_t>(t);
    d.shards.push_back(shard);
    // Bytes of this tile's F16 slice: for 1x576x4304 that is 9 * 4304 * 2 = 77,472, and the next
    // slice follows directly in the image.
    const std::uint64_t size = std::uint64_t{dims[0]} * (end - begin) * dims[2] * 2;
    binding.slices.push_back({t, 0x60000, offset, size});
    offset += size;
  }
  w.descriptions.push_back(std::move(d));
  w.application.weights.push_back(std::move(binding));
  return w;
}

// Read these in pairs, 0 with 1, 2 with 3 and 4 with 5: the second of each doubles one axis of the
// first. Across pairs the counts do not double; entry 2 has 2,479,104 elements, fewer than entry 1
// with 3,359,232. The last two pairs have equal counts but swap the long axis, so the split falls
// on a different one.
const std::array<std::array<std::uint32_t, 3>, 6> kShapes{{
    {2, 729, 1152}, {4, 729, 1152}, {1, 576, 4304}, {1, 1152, 4304}, {1, 2152, 1152}, {1, 4304, 1152},
}};

// The workload is built once and only read, so every iteration prepares the same inputs. Releasing
// the prepared result at the end of an iteration is timed too.
void BM_PrepareAndPack(benchmark::State& state) {
  const auto dims = kShapes[static_cast<std::size_t>(state.range(0))];
  const Workload w = workload(dims);
  for (auto _ : state) {
    auto prepared = prepare_inputs(w.graph, w.application, w.descriptions, false);
    if (!prepared) state.SkipWithError(prepared.error().message().c_str());
    benchmark::DoNotOptimize(prepared);
  }
  state.SetLabel(std::to_string(dims[0]) + "x" + std::to_string(dims[1]) + "x" + std::to_string(dims[2]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * dims[0] * dims[1] * dims[2]);
}
BENCHMARK(BM_PrepareAndPack)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
