// One compiled GEMM package (128 x 128 by 128 x 128, F16) for 64 and for 128
// program tiles, loaded onto the simulated D600 and run once per iteration.
// Doubling the program's tiles should at most double the run ("ratio"
// against "bound", timed in one run), and the card allocates only tile
// memory the run touches: "allocated_bytes" stays a small part of
// "tile_memory_bytes", the memory of every tile of the card.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "bench/simulated_package.h"
#include "ipu-driver/tile_state.h"
#include "support/log.h"

namespace {

using Package = bench::SimulatedPackage;

// The package for `tiles` program tiles, compiled once (baseline plan).
const Package* package(std::uint16_t tiles) {
  static std::map<std::uint16_t, std::unique_ptr<Package>> built;
  if (auto it = built.find(tiles); it != built.end()) return it->second.get();
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::GemmBenchmark;
  a.tiles = tiles;
  a.benchmark_rows = 128;
  a.benchmark_inner = 128;
  a.benchmark_columns = 128;
  auto p = bench::compile_for_simulated_card(a);
  if (!p) return nullptr;
  return built.emplace(tiles, std::move(p)).first->second.get();
}

// Opens a fresh simulated card, loads the package and runs it once; gives the
// card's allocated pages, or nothing when a step failed.
std::optional<std::size_t> run_once(const Package& p) {
  std::shared_ptr<stand_ins::device::SimulatedD600> sim;
  auto device = bench::load_on_simulated_card(p, sim);
  if (!device) return std::nullopt;
  auto out = korvel::run::run_initialized_program(*device, p.application, p.inputs.weights, p.inputs.inputs, 600);
  if (!out) return std::nullopt;
  return sim->tiles().allocated_pages();
}

void quiet() { support::log::install(support::log::Filter(support::log::Level::Error), support::log::Format::Text); }

void BM_RunGemmPackage(benchmark::State& state) {
  quiet();
  const Package* p = package(static_cast<std::uint16_t>(state.range(0)));
  if (!p) {
    state.SkipWithError("the package did not compile");
    return;
  }
  std::size_t pages = 0;
  for (auto _ : state) {
    const auto ran = run_once(*p);
    if (!ran) {
      state.SkipWithError("the run failed");
      return;
    }
    pages = *ran;
  }
  state.counters["allocated_bytes"] = static_cast<double>(pages * stand_ins::device::TileMemory::kPageBytes);
  state.counters["tile_memory_bytes"] =
      static_cast<double>(p->application.tiles.size()) *
      static_cast<double>(ipu_driver::kTileMemoryEnd - ipu_driver::kTileMemoryStart);
}
BENCHMARK(BM_RunGemmPackage)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

// Both packages timed in one run: 128 program tiles over 64.
void BM_RunGemmPackageDoubled(benchmark::State& state) {
  quiet();
  const Package* small = package(64);
  const Package* large = package(128);
  if (!small || !large) {
    state.SkipWithError("a package did not compile");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double small_seconds = 0, large_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ran_small = run_once(*small).has_value();
    const auto middle = Clock::now();
    const bool ran_large = run_once(*large).has_value();
    const auto end = Clock::now();
    if (!ran_small || !ran_large) {
      state.SkipWithError("a run failed");
      return;
    }
    small_seconds += std::chrono::duration<double>(middle - start).count();
    large_seconds += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["ratio"] = large_seconds / small_seconds;
  state.counters["bound"] = 2;
}
BENCHMARK(BM_RunGemmPackageDoubled)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
