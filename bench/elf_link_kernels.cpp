// Links the stand-in static runtime with 50 and then 100 kernel objects, each
// a wrapper that calls the next one, as a tile image is linked for every tile
// of a package. The objects are built once, outside the measurement; doubling
// them should at most double the time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ipu-elf/linker.h"
#include "ipu-target/ipu21/tile_memory_map.h"
#include "stand-ins/sdk/expander.h"
#include "stand-ins/sdk/extract.h"

namespace {
namespace sdk = stand_ins::sdk;
namespace tile_memory = ipu_target::ipu21::tile_memory;
const std::filesystem::path kDevice = KORVEL_STAND_IN_DEVICE_DIR;

std::vector<std::uint8_t> compile(const std::string& source, std::vector<std::string> defines) {
  auto program = sdk::expand({"ipu21", {}, {"-O2"}, std::move(defines), kDevice / source});
  if (!program) throw std::runtime_error(program.error());
  return sdk::extract_object(*program);
}

void BM_LinkKernels(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::vector<std::vector<std::uint8_t>> objects{compile("static_runtime.S", {})};
  ipu_elf::LinkOptions options;
  options.entry = "tavrin_static_start";
  options.relocation_base = tile_memory::kTileMemoryStart;
  options.regions = {{tile_memory::kFirstLinkRegion.start, tile_memory::kFirstLinkRegion.end},
                     {tile_memory::kExecutableRegion.start, tile_memory::kExecutableRegion.end}};
  for (const char* name : {"tavrin_static_worker_sync_context", "tavrin_static_worker_stack_base",
                           "tavrin_static_prng_seed", "tavrin_static_program", "tavrin_static_completion",
                           "tavrin_static_host_staging"}) {
    options.absolute_symbols[name] = 0x60000;
  }
  for (int i = 0; i < count; ++i) {
    std::string next = i + 1 < count ? "kernel_" + std::to_string(i + 1) : "tavrin_static_complete";
    objects.push_back(compile("worker_call.S", {"WORKER_CALL_SYMBOL=kernel_" + std::to_string(i),
                                                "WORKER_CODELET_SYMBOL=" + next, "WORKER_ARGUMENTS=$m3,$m2,$m4",
                                                "WORKER_FRAME_BYTES=16"}));
    options.retained_symbols.push_back("kernel_" + std::to_string(i));
  }
  for (auto _ : state) {
    auto image = ipu_elf::link(objects, options);
    if (!image) state.SkipWithError(image.error().message().c_str());
    benchmark::DoNotOptimize(image);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_LinkKernels)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
