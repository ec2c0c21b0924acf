// Checking a device output against its reference: the vision encoder's large
// outputs beside shapes with half their elements, by element, and the
// same-output check of a repeated inference. The time should at most double
// when the elements double, and a check should cost no more than a few times
// packing the same image (BM_PackImage, as the reference inputs are packed).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "korvel/diagnostic/compare.h"

namespace {

using namespace korvel::diagnostic;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::ShardExtent;

constexpr std::uint32_t kTiles = 64;

// The binding's slices in `application` and the shards in `description` are filled by one loop, so
// slice t and shard t cover the same part of the tensor. Change one side only and the packed image
// no longer matches the description.
struct Output {
  ipu_package::Application application;
  DiagnosticTensor description;
  std::vector<float> reference;
  std::vector<std::uint8_t> image;
};

// An F16 output split along its middle axis over 64 tiles, one slice per tile.
Output output(std::array<std::uint32_t, 3> dims) {
  Output o;
  const Precision precision = Precision::f16();
  o.description = DiagnosticTensor{"output.0", {{dims[0], dims[1], dims[2]}}, {}, zaz_ozazoda::graph::ValueId(0),
                                   precision};
  ipu_package::Binding binding{"output.0", "f16", {dims[0], dims[1], dims[2]}, {}};
  std::uint64_t offset = 0;
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    // Multiplying before dividing spreads the remainder over the tiles and leaves no gap: with 729
    // rows tile 0 takes 0 to 11, tile 1 takes 11 to 22, tile 2 takes 22 to 34, and tile 63 ends
    // exactly at 729.
    const std::uint32_t begin = dims[1] * t / kTiles;
    const std::uint32_t end = dims[1] * (t + 1) / kTiles;
    DiagnosticShard shard;
    shard.block.id = zaz_ozazoda::low::BlockValueId(t);
    shard.block.tile = static_cast<std::uint16_t>(t);
    shard.block.tensor_type.shape = o.description.shape;
    shard.block.tensor_type.format.precision = precision;
    shard.block.extents = {ShardExtent{0, 0, dims[0], dims[0]}, ShardExtent{1, begin, end, end},
                           ShardExtent{2, 0, dims[2], dims[2]}};
    shard.view = {shard.block.id, shard.block.extents};
    shard.address = 0x60000;
    shard.physical_tile = static_cast<std::uint16_t>(t);
    o.description.shards.push_back(shard);
    // Two bytes per F16 element, widened to 64 bits before the product. For 1x729x576 tile 0 holds
    // 1 * 11 * 576 * 2 = 12,672 bytes, so tile 1's slice starts at image offset 12,672.
    const std::uint64_t size = std::uint64_t{dims[0]} * (end - begin) * dims[2] * 2;
    binding.slices.push_back({t, 0x60000, offset, size});
    offset += size;
  }
  o.application.outputs.push_back(std::move(binding));
  const std::uint64_t n = o.description.shape.elements();
  // Values run from -6 to 96 * 0.125 - 6 = 6 in steps of 1/8, which F16 holds exactly, so packing
  // them loses no precision.
  for (std::uint64_t i = 0; i < n; ++i) o.reference.push_back(static_cast<float>(i % 97) * 0.125f - 6.0f);
  ValueMap values{{o.description.value, HostTensor{o.description.shape, o.reference}}};
  // The image is packed from the reference itself, so the checks compare matching data. The
  // binding must already be in `outputs` here.
  o.image = *pack_bindings(o.application.outputs, std::vector{o.description}, values);
  return o;
}

// Each shape has twice the elements of the one before, from 419,904 up to 3,359,232, so
// neighbouring rows give the growth directly.
const std::array<std::array<std::uint32_t, 3>, 4> kShapes{{
    {1, 729, 576}, {1, 729, 1152}, {2, 729, 1152}, {4, 729, 1152},
}};

// Call after the timing loop, when the iteration count is final. With items set to elements times
// iterations, linear cost shows as a steady items-per-second rate.
void label(benchmark::State& state, const std::array<std::uint32_t, 3>& dims) {
  state.SetLabel(std::to_string(dims[0]) + "x" + std::to_string(dims[1]) + "x" + std::to_string(dims[2]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * dims[0] * dims[1] * dims[2]);
}

void BM_VerifyElementwise(benchmark::State& state) {
  const auto dims = kShapes[static_cast<std::size_t>(state.range(0))];
  const Output o = output(dims);
  for (auto _ : state) {
    auto r = verify_logical_output(o.application, o.description, o.image, o.reference, Elementwise{0.02f, 0});
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  label(state, dims);
}
// Both ends of the range are included and index `kShapes`; a change in the number of shapes needs
// the same change here and in the two registrations below.
BENCHMARK(BM_VerifyElementwise)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_SameOutput(benchmark::State& state) {
  const auto dims = kShapes[static_cast<std::size_t>(state.range(0))];
  const Output o = output(dims);
  // A separate buffer with equal bytes stands for the second inference, so the check reads two
  // images from memory.
  const auto copy = o.image;
  // Points into `o`, which therefore has to outlive the loop.
  const ipu_package::OutputBindingRef binding{&o.application.outputs[0], 0};
  for (auto _ : state) {
    auto r = verify_same_output(binding, o.description, o.image, copy, 2);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  label(state, dims);
}
BENCHMARK(BM_SameOutput)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_PackImage(benchmark::State& state) {
  const auto dims = kShapes[static_cast<std::size_t>(state.range(0))];
  const Output o = output(dims);
  // Values and descriptions are built before the loop, so only the packing is timed.
  ValueMap values{{o.description.value, HostTensor{o.description.shape, o.reference}}};
  const std::vector<DiagnosticTensor> descriptions{o.description};
  for (auto _ : state) {
    auto image = pack_bindings(o.application.outputs, descriptions, values);
    benchmark::DoNotOptimize(image);
  }
  label(state, dims);
}
BENCHMARK(BM_PackImage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
