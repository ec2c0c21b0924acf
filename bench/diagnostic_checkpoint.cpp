// Servicing one checkpoint of a diagnostic run on the simulated card at the
// default sample limit. A result tensor of 10^6 elements should cost about as
// much as one of 10^4 ("ratio" near 1: the samples are found by position and
// read once each, never by walking the tensor).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "ipu-target/ipu21/tile_memory_map.h"
#include "korvel/diagnostic/checkpoint_run.h"
#include "stand-ins/device/open.h"
#include "support/log.h"

namespace {

using namespace korvel::diagnostic;
namespace low = zaz_ozazoda::low;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::ShardExtent;

// A [rows, 1000] F32 result kept as one shard per tile, zero in memory and in
// the reference, on two halted tiles.
struct Checkpoint {
  std::shared_ptr<stand_ins::device::SimulatedD600> sim = stand_ins::device::SimulatedD600::create();
  std::shared_ptr<ipu_driver::Device> device;
  ipu_package::Application application;
  std::vector<DiagnosticCheckpoint> checkpoints;
  ValueMap reference;

  explicit Checkpoint(std::uint32_t rows) {
    support::log::install(support::log::Filter(support::log::Level::Warn), support::log::Format::Text);
    sim->set_logging(false);
    device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
    DiagnosticTensor tensor{std::nullopt, {{rows, 1000}}, {}, zaz_ozazoda::graph::ValueId(1), Precision::f32()};
    for (std::uint16_t t = 0; t < 2; ++t) {
      application.tiles.push_back({t, 0x4c010, 0, ipu_target::ipu21::tile_memory::kRuntimeState.start, {}});
      DiagnosticShard shard;
      shard.block.id = low::BlockValueId(t);
      shard.block.tile = t;
      shard.block.tensor_type.shape.dims = {rows, 1000};
      shard.block.tensor_type.format.precision = Precision::f32();
      shard.block.extents = {ShardExtent{0, t * rows / 2, (t + 1) * rows / 2, (t + 1) * rows / 2},
                             ShardExtent{1, 0, 1000, 1000}};
      shard.block.definition = low::ShardDefinition::value(zaz_ozazoda::mid::MidValueId(0));
      shard.view = low::ShardView{shard.block.id, shard.block.extents};
      shard.address = 0x60000;
      shard.physical_tile = t;
      tensor.shards.push_back(shard);
    }
    reference[tensor.value] = HostTensor{tensor.shape, std::vector<float>(std::size_t{rows} * 1000, 0.0f)};
    checkpoints = {{zaz_ozazoda::graph::OperationId(0), {tensor}, 0}};
  }
  void service() {
    for (std::uint32_t t = 0; t < 2; ++t) {
      sim->tiles().set_context_state(t, 0, 2);
      sim->tiles().set_context_status(t, 0, 0x20);
    }
    CheckpointProgress progress;
    benchmark::DoNotOptimize(service_checkpoint(progress, *device, application, checkpoints, reference, {}));
  }
};

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ServiceCheckpoint(benchmark::State& state) {
  Checkpoint small(10), large(1000);
  double small_s = 0, large_s = 0;
  for (auto _ : state) {
    small_s += seconds_of([&] { small.service(); });
    large_s += seconds_of([&] { large.service(); });
  }
  state.counters["ratio"] = large_s / small_s;
  state.counters["bound"] = 1.0;
}
BENCHMARK(BM_ServiceCheckpoint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
