// Loading packages of 64 and 1,472 tiles into the simulated D600: the time
// per tile should stay flat (at most 1.2x for 1,472 tiles against 64), with
// one transport buffer per load.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ipu-driver/loader.h"
#include "ipu-target/ipu21/tile_memory_map.h"
#include "stand-ins/device/open.h"
#include "support/log.h"

namespace {

namespace tile_memory = ipu_target::ipu21::tile_memory;

// A 32-bit ELF file whose one loadable segment, at the start of tile memory, holds `bytes` bytes.
std::vector<std::uint8_t> bootloader_elf(std::uint32_t bytes) {
  // 84 bytes are the 52-byte ELF header plus one 32-byte program header; the segment's data
  // follows at offset 84.
  std::vector<std::uint8_t> out(84, 0);
  // Both helpers write the low byte first, as the little-endian mark in `ident` promises, whatever
  // the host's byte order.
  auto put16 = [&](std::size_t at, std::uint16_t v) { out[at] = v & 0xff, out[at + 1] = v >> 8; };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), out.begin());
  put16(16, 2);
  put32(20, 1);
  put32(28, 52);
  put16(40, 52);
  put16(42, 32);
  put16(44, 1);
  // The program header starts at 52: a loadable segment whose data lies at file offset 84. File
  // size and memory size are equal, so nothing is left to zero-fill.
  put32(52, 1);
  put32(56, 84);
  put32(60, tile_memory::kTileMemoryStart);
  put32(64, tile_memory::kTileMemoryStart);
  put32(68, bytes);
  put32(72, bytes);
  // Only the bytes added past the headers get the fill value.
  out.resize(84 + bytes, 0x5a);
  return out;
}

// Every tile carries the same 20,000 bytes of code, so the payload grows strictly with the tile
// count: 1,280,000 bytes for 64 tiles, 29,440,000 for 1,472. The second segment spans the runtime
// state but supplies no bytes.
ipu_package::Application application(std::uint32_t tiles) {
  ipu_package::Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    std::vector<std::uint8_t> code(20'000, static_cast<std::uint8_t>(t));
    const auto state = tile_memory::kRuntimeState;
    app.tiles.push_back({t, 0x4c010, 0, state.start,
                         {{0x4c010, 20'000, 5, std::move(code)}, {state.start, state.end - state.start, 3, {}}}});
  }
  return app;
}

void BM_LoadTiles(benchmark::State& state) {
  support::log::install(support::log::Filter(support::log::Level::Warn), support::log::Format::Text);
  const auto tiles = static_cast<std::uint32_t>(state.range(0));
  const auto app = application(tiles);
  auto sim = stand_ins::device::SimulatedD600::create();
  sim->set_logging(false);
  auto device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
  // The loader is made once and reused, so its setup stays out of the per-tile time.
  auto loader = ipu_driver::Loader::make(device, bootloader_elf(1000)).value();
  for (auto _ : state) {
    auto r = loader.load(app, 0);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  // The rate is tiles times iterations over time, and the invert flag turns it into seconds per
  // tile: a 32 ms load of 64 tiles would show 0.5 ms.
  state.counters["per_tile"] =
      benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadTiles)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
