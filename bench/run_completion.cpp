// The completion wait and the failure report over 1,472 simulated tiles.
// A pass with half the tiles already complete should cost about half a full
// pass ("ratio" near 0.5: completed tiles are not read again), and a failure
// report with every tile stuck about as much as one with 16 stuck ("ratio"
// near 1: at most 16 tiles are reported in detail).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <cstdint>

#include "ipu-target/ipu21/tile_memory_map.h"
#include "korvel/completion/completion.h"
#include "korvel/run/failure_report.h"
#include "stand-ins/device/open.h"
#include "support/log.h"

namespace {

constexpr std::uint32_t kTiles = 1472;

ipu_package::Application images() {
  ipu_package::Application app;
  const std::uint32_t completion = ipu_target::ipu21::tile_memory::kRuntimeState.start;
  for (std::uint32_t t = 0; t < kTiles; ++t) app.tiles.push_back({t, 0x4c010, 0, completion, {}});
  return app;
}

struct Card {
  std::shared_ptr<stand_ins::device::SimulatedD600> sim = stand_ins::device::SimulatedD600::create();
  std::shared_ptr<ipu_driver::Device> device;
  // The first `stuck` tiles' supervisors keep running.
  explicit Card(std::uint32_t stuck) {
    support::log::install(support::log::Filter(support::log::Level::Warn), support::log::Format::Text);
    sim->set_logging(false);
    device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
    for (std::uint32_t t = 0; t < stuck; ++t) sim->tiles().set_context_state(t, 0, 1);
  }
};

double seconds_of(const std::function<void()>& f, int repeats) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CompletionPass(benchmark::State& state) {
  const auto app = images();
  Card all(kTiles);
  Card half(kTiles / 2);
  korvel::completion::CompletionWait half_done(app);
  (void)half_done.pass(*half.device);  // the completed half leaves the wait
  // Stuck tiles stay pending, so each wait makes the same pass again.
  korvel::completion::CompletionWait none_done(app);
  double full = 0, partial = 0;
  for (auto _ : state) {
    full += seconds_of([&] { benchmark::DoNotOptimize(none_done.pass(*all.device)); }, 1);
    partial += seconds_of([&] { benchmark::DoNotOptimize(half_done.pass(*half.device)); }, 1);
  }
  state.counters["ratio"] = partial / full;
  state.counters["bound"] = 0.5;
}
BENCHMARK(BM_CompletionPass)->Unit(benchmark::kMillisecond);

void BM_FailureReport(benchmark::State& state) {
  const auto app = images();
  Card all(kTiles);
  Card sixteen(16);
  double every = 0, few = 0;
  for (auto _ : state) {
    every += seconds_of([&] { benchmark::DoNotOptimize(korvel::run::device_failure_diagnostics(*all.device, app)); }, 1);
    few += seconds_of([&] { benchmark::DoNotOptimize(korvel::run::device_failure_diagnostics(*sixteen.device, app)); }, 1);
  }
  state.counters["ratio"] = every / few;
  state.counters["bound"] = 1.0;
}
BENCHMARK(BM_FailureReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
