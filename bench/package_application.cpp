// Validating, writing and reading synthetic full-device packages. Doubling
// the segments and bindings should at most double `validate` (a little more
// for the per-tile segment sort); `tile_image` grows linearly with the image.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "ipu-package/application.h"
#include "ipu-target/ipu21/tile_memory_map.h"
#include "support/log.h"

namespace {

namespace tile_memory = ipu_target::ipu21::tile_memory;

using ipu_package::Application;

// 1,472 tiles with `segments` segments each and one binding slice per segment.
Application synthetic(std::uint32_t segments) {
  support::log::install(support::log::Filter(support::log::Level::Warn), support::log::Format::Text);
  Application app;
  app.tiles.reserve(1472);
  for (std::uint32_t t = 0; t < 1472; ++t) {
    ipu_package::TileImage image{t, 0x4c010, 0, tile_memory::kRuntimeState.start, {}};
    // Listed from the top down so that the sort has work to do.
    for (std::uint32_t s = segments; s-- > 0;) {
      image.segments.push_back({0x4c010 + s * 64, 64, 5, std::vector<std::uint8_t>(16, 1)});
    }
    app.tiles.push_back(std::move(image));
  }
  for (std::uint32_t b = 0; b < segments; ++b) {
    ipu_package::Binding binding{fmt::format("output.{}", b), "f16", {1472, 8}, {}};
    for (std::uint32_t t = 0; t < 1472; ++t) {
      binding.slices.push_back({t, tile_memory::kRegion1Start + b * 16, t * 16ull, 16});
    }
    app.outputs.push_back(std::move(binding));
  }
  return app;
}

void BM_Validate(benchmark::State& state) {
  const Application app = synthetic(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(app.validate());
  state.SetItemsProcessed(state.iterations() * state.range(0) * 1472);
}
BENCHMARK(BM_Validate)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const Application app = synthetic(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(app.encode());
}
BENCHMARK(BM_Write)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  const auto bytes = synthetic(static_cast<std::uint32_t>(state.range(0))).encode().value();
  for (auto _ : state) benchmark::DoNotOptimize(Application::decode(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Read)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// One tile whose image spans `range(0)` KiB.
void BM_TileImage(benchmark::State& state) {
  Application app;
  const auto kib = static_cast<std::uint32_t>(state.range(0));
  ipu_package::TileImage image{0, 0x4c010, 0, tile_memory::kRuntimeState.start, {}};
  for (std::uint32_t k = 0; k < kib; ++k) {
    image.segments.push_back({0x4c010 + k * 1024, 1024, 5, std::vector<std::uint8_t>(1024, 7)});
  }
  app.tiles.push_back(std::move(image));
  for (auto _ : state) benchmark::DoNotOptimize(app.tile_image(0));
  state.SetBytesProcessed(state.iterations() * kib * 1024);
}
BENCHMARK(BM_TileImage)->Arg(64)->Arg(128)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
