// Support sizing and package emission of one program on all 1,472 tiles:
// every tile is lowered, emitted and linked whatever the program does. The
// program's 64 tiles each run 0, 100 and then 200 local copies; the run
// without copies is the floor, and doubling the copies should at most
// double the time above it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "stand-ins/sdk/expander.h"
#include "stand-ins/sdk/extract.h"
#include "support/log.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/emit_package.h"
#include "zaz-ozazoda/package/package_support.h"

namespace {

using namespace zaz_ozazoda;
namespace sdk = stand_ins::sdk;

constexpr std::uint16_t kProgramTiles = 64;

std::vector<std::uint8_t> runtime_object() {
  auto program = sdk::expand({"ipu21", {}, {"-O2"}, {}, std::filesystem::path(KORVEL_STAND_IN_DEVICE_DIR) /
                                                            "static_runtime.S"});
  if (!program) throw std::runtime_error(program.error());
  return sdk::extract_object(*program);
}

struct Workload {
  low::LowProgram program;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> phases;
};

// Every tile copies between two placed 256-byte buffers `copies` times.
Workload workload(std::uint32_t copies) {
  low::TileGraph graph;
  graph.tile_count = kProgramTiles;
  Workload w;
  for (std::uint16_t t = 0; t < kProgramTiles; ++t) {
    const low::fixture::Shard shard{{low::fixture::axis(0, 256, 256)}, tensor::Precision::f8f143(0)};
    auto placed = shard;
    placed.tile = t;
    const auto from = low::fixture::add_value(graph, placed);
    const auto to = low::fixture::add_value(graph, placed);
    w.placement.addresses[from] = 0x60000;
    w.placement.addresses[to] = 0x61000;
    for (std::uint32_t c = 0; c < copies; ++c)
      graph.schedule.operations.push_back(
          low::fixture::add_copy(graph, low::fixture::contiguous_copy(from, 0, to, 0, 256)));
  }
  w.placement.spare_ranges.assign(kProgramTiles, {memory::AddressRange{0x62000, memory::kProgramData.end}});
  w.program = low::LowProgram::project(std::make_shared<const low::TileGraph>(std::move(graph)), false);
  return w;
}

void BM_SizeAndEmit(benchmark::State& state) {
  support::log::install(support::log::Filter(support::log::Level::Warn), support::log::Format::Text);
  const Workload w = workload(static_cast<std::uint32_t>(state.range(0)));
  const std::vector<std::vector<std::uint8_t>> objects{runtime_object()};
  const compile::config::PipelineConfig config;
  for (auto _ : state) {
    auto support = package::size_support(w.program, w.placement, w.phases, config, objects, {}, 1);
    if (!support) {
      state.SkipWithError(support.error().message().c_str());
      break;
    }
    auto application = package::emit_package(w.program, w.placement, w.phases, *support, config, 1);
    if (!application) {
      state.SkipWithError(application.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(application->tiles.data());
  }
}
BENCHMARK(BM_SizeAndEmit)->Arg(0)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
