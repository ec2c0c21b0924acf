// Tile code for a whole device: lay out, lower and emit all 1,472 tiles with
// 100 and with 200 exchange phases each. Twice the phases should cost at
// most a little over twice the time; the run without phases is the floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/parallel.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/tile/emit/emit.h"
#include "zaz-ozazoda/tile/lowering.h"

namespace {

using namespace zaz_ozazoda;

constexpr std::uint16_t kTiles = 1472;

struct Workload {
  low::LowProgram program;
  place::Placement placement;
  kernel::build::KernelBuildPlan plan;
  std::vector<exchange::PhysicalExchangePhase> phases;
};

// Every tile takes part in every phase; every other phase repeats the row
// shape of the one before it with other addresses, so rows are shared.
Workload workload(std::uint32_t phase_count) {
  low::TileGraph graph;
  graph.tile_count = kTiles;
  Workload w;
  for (std::uint32_t p = 0; p < phase_count; ++p) {
    graph.schedule.operations.push_back(low::BlockOperation::exchange(low::ExchangePhaseId(p)));
    exchange::PhysicalExchangePhase phase;
    phase.id = low::ExchangePhaseId(p);
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      ipu_exchange::EncodedRow row;
      row.words = {0x12340000 | ((p / 2) << 8) | (p % 2 == 0 ? 0x40 : 0x80), 0x0C000000 | (p / 2), 0x43A00000};
      row.address_word_offsets = {0};
      phase.rows.push_back(std::move(row));
    }
    phase.active.assign(kTiles, true);
    phase.receive_addresses.assign(kTiles, 0x60000);
    phase.tile_horizons.assign(kTiles, 100);
    phase.activities.resize(kTiles);
    phase.row_patches.resize(kTiles);
    phase.outgoing_bases.resize(kTiles);
    w.phases.push_back(std::move(phase));
  }
  w.program = low::LowProgram::project(std::make_shared<const low::TileGraph>(std::move(graph)), false);
  return w;
}

const tile::emit::SymbolTable kSymbols{{"tavrin_static_complete", 0x4c100},
                                       {"tavrin_static_worker_barrier", 0x4c200},
                                       {"tavrin_static_patch_row", 0x4c300}};

void BM_TileCode(benchmark::State& state) {
  const Workload w = workload(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto lowering = tile::TileProgramLowering::make(w.program, w.placement, w.plan, w.phases,
                                                    memory::kExecutableRegion.start, kTiles, false);
    if (!lowering) state.SkipWithError(lowering.error().message().c_str());
    std::vector<std::size_t> sizes(kTiles);
    support::parallel::for_each(kTiles, [&](std::size_t t) {
      auto program = lowering->lower_tile(static_cast<std::uint16_t>(t));
      if (!program) return;
      auto code = tile::emit::emit(*program, kSymbols, {}, {.base = memory::kTileMemoryStart});
      if (code) sizes[t] = code->code.size();
    });
    if (sizes[kTiles - 1] == 0) state.SkipWithError("a tile was not emitted");
    benchmark::DoNotOptimize(sizes.data());
  }
}
BENCHMARK(BM_TileCode)->Arg(0)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
