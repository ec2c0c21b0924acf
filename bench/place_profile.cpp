// Writing the placement profile (index, chunk files and page) of 736 and then
// 1,472 tiles: every tile is written once, so doubling the tiles should at
// most double the time (compare the two runs of one execution).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "fmt/format.h"
#include "support/atomic_file.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/place/profile.h"

namespace {

using namespace zaz_ozazoda::place::profile;

// 48 entries per tile, every fourth reusing the addresses of the one before.
Profile synthetic(std::int64_t tiles) {
  Profile p;
  for (std::int64_t t = 0; t < tiles; ++t) {
    Tile tile;
    tile.logical = static_cast<std::uint16_t>(t);
    tile.physical = static_cast<std::uint16_t>(t);
    std::uint32_t at = 0x58800;
    for (std::uint32_t i = 0; i < 48; ++i) {
      const bool reuse = i % 4 == 3;
      const std::uint32_t start = reuse ? at - 0x400 : at;
      const auto label = p.labels.intern(fmt::format("value {} · origin {}\nF16 [64, 128] · Ipu21Standard", i, i % 7));
      tile.allocations.push_back({start, start + 0x400, start + 0x3f0, label, "activation", reuse ? 10 + i : i,
                                  reuse ? 10 + i : i + 1, {static_cast<std::uint32_t>(t * 48 + i)}});
      if (!reuse) at += 0x400;
    }
    p.tiles.push_back(std::move(tile));
  }
  return p;
}

void BM_WriteProfile(benchmark::State& state) {
  const Profile profile = synthetic(state.range(0));
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-placement-profile-{}", ::getpid());
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    auto index = support::write_file_atomic(dir / "placement.json", index_json(profile));
    auto page = write_html(profile, dir / "placement.html");
    if (!index || !page) state.SkipWithError("could not write the profile");
  }
  std::filesystem::remove_all(dir);
  state.counters["tiles"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WriteProfile)->Arg(736)->Arg(1472)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
