// A whole-chip package (the default shapes on every tile of the card,
// baseline plan) loaded onto the simulated D600 and run, on one thread and
// on all cores. Counters: "device_cycles_per_second", the card's simulated
// cycles (the largest tile cycle counter) per host second of the run, and
// "kernel_flops_per_second", the arithmetic of the matrix products and
// attention kernels the card computed (a multiply-add as two) per host
// second. Loading is outside the timing; the package compiles once per
// workload, which takes a while (up to a minute or two for attention).
// Memory, from the process's own figures: "card_memory_beyond_tiles_mib",
// the peak resident size of the load and run above the resident size before
// the card was created, less "tile_memory_mib", the tile memory the card
// holds (its allocated pages); the rest is the card's and the host side's
// own. For that figure run one case per process (--benchmark_filter): a
// case run before leaves freed pages the next one may reuse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "bench/simulated_package.h"
#include "ipu-driver/requests.h"
#include "stand-ins/device/tile.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/compile/benchmark.h"
#include "zaz-ozazoda/compile/freed_memory.h"

namespace {

using korvel::options::Workload;

using Package = bench::SimulatedPackage;

const Package* package(Workload workload) {
  static std::map<Workload, std::unique_ptr<Package>> built;
  if (auto it = built.find(workload); it != built.end()) return it->second.get();
  korvel::options::Arguments a;
  a.workload = workload;
  auto p = bench::compile_for_simulated_card(a);
  if (!p) return nullptr;
  return built.emplace(workload, std::move(p)).first->second.get();
}

struct Ran {
  double seconds = 0;
  std::uint64_t cycles = 0;
  std::uint64_t flops = 0;
  std::int64_t growth_bytes = 0;  // peak resident bytes of load and run over those before
  std::uint64_t tile_bytes = 0;   // tile memory pages the card holds
};

// From here on the process's peak resident size ("VmHWM") starts again at
// its current one; false when the system refuses.
bool restart_peak_resident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Loads the package onto a fresh card and times its run from the weights'
// upload to the output.
std::optional<Ran> run_once(const Package& p) {
  zaz_ozazoda::compile::release_freed_memory();
  const bool peak_restarted = restart_peak_resident();
  const auto before = zaz_ozazoda::compile::benchmark::process_memory();
  std::shared_ptr<stand_ins::device::SimulatedD600> sim;
  auto device = bench::load_on_simulated_card(p, sim);
  if (!device) return std::nullopt;
  const std::uint64_t flops_before = sim->tiles().kernel_flops();
  const auto start = std::chrono::steady_clock::now();
  auto out = korvel::run::run_initialized_program(*device, p.application, p.inputs.weights, p.inputs.inputs, 3600);
  const auto end = std::chrono::steady_clock::now();
  if (!out) return std::nullopt;
  Ran ran{std::chrono::duration<double>(end - start).count(), 0, sim->tiles().kernel_flops() - flops_before};
  for (std::uint32_t t = 0; t < ipu_driver::kDebugTiles; ++t) ran.cycles = std::max(ran.cycles, sim->tiles().tile_cycles(t));
  const auto after = zaz_ozazoda::compile::benchmark::process_memory();
  if (!peak_restarted || !before || !after) return std::nullopt;
  ran.growth_bytes = static_cast<std::int64_t>(after->peak_resident_bytes) -
                     static_cast<std::int64_t>(before->resident_bytes);
  ran.tile_bytes = sim->tiles().allocated_pages() * std::uint64_t{stand_ins::device::TileMemory::kPageBytes};
  return ran;
}

// Arguments: the workload, then the threads (0: all cores).
void BM_SimulatedCardRun(benchmark::State& state) {
  support::log::install(support::log::Filter(support::log::Level::Error), support::log::Format::Text);
  const Package* p = package(static_cast<Workload>(state.range(0)));
  if (!p) {
    state.SkipWithError("the package did not compile");
    return;
  }
  const auto threads = static_cast<std::size_t>(state.range(1));
  Ran total;
  for (auto _ : state) {
    std::optional<Ran> ran;
    auto one = [&] { ran = run_once(*p); };
    if (threads == 0) one();
    else support::parallel::with_concurrency(threads, one);
    if (!ran) {
      state.SkipWithError("the run failed");
      return;
    }
    total.seconds += ran->seconds;
    total.cycles += ran->cycles;
    total.flops += ran->flops;
    total.growth_bytes = std::max(total.growth_bytes, ran->growth_bytes);
    total.tile_bytes = std::max(total.tile_bytes, ran->tile_bytes);
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["device_cycles_per_second"] = static_cast<double>(total.cycles) / total.seconds;
  state.counters["kernel_flops_per_second"] = static_cast<double>(total.flops) / total.seconds;
  state.counters["tile_memory_mib"] = static_cast<double>(total.tile_bytes) / kMiB;
  state.counters["card_memory_beyond_tiles_mib"] =
      static_cast<double>(total.growth_bytes - static_cast<std::int64_t>(total.tile_bytes)) / kMiB;
  state.counters["threads"] = static_cast<double>(threads == 0 ? support::parallel::concurrency() : threads);
}
BENCHMARK(BM_SimulatedCardRun)
    ->ArgNames({"workload", "threads"})
    ->Args({static_cast<long>(Workload::GemmBenchmark), 1})
    ->Args({static_cast<long>(Workload::GemmBenchmark), 0})
    ->Args({static_cast<long>(Workload::SiglipAttentionBenchmark), 1})
    ->Args({static_cast<long>(Workload::SiglipAttentionBenchmark), 0})
    ->Args({static_cast<long>(Workload::SiglipVitBenchmark), 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
