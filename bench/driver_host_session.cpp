// Host calls on the simulated D600: "run" with 8 and 16 input and output
// batches. Doubling the batches should at most double the call (2.2x
// allowed); the phase loop itself allocates nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ipu-driver/host_session.h"
#include "stand-ins/device/open.h"
#include "support/log.h"

namespace {

// One 4096-byte window per batch, 64 batches' worth of data page.
ipu_package::HostExchange exchange(std::uint32_t batches) {
  ipu_package::HostExchange e;
  e.pages = {{0, 4096}, {1, 4096ull * 2 * batches}};
  e.attached_pages = {0, 1};
  e.command_page = 0;
  ipu_package::HostCall run;
  run.name = "run";
  run.command = 2;
  for (std::uint32_t b = 0; b < batches; ++b) {
    run.inputs.push_back({1, 4096ull * b, 4096ull * b, 4096});
    run.input_batch_ends.push_back(b + 1);
    run.outputs.push_back({1, 4096ull * (batches + b), 4096ull * b, 4096});
    run.output_batch_ends.push_back(b + 1);
  }
  run.phases = 4 * batches - 1;
  e.calls = {run};
  return e;
}

void BM_RunCall(benchmark::State& state) {
  support::log::install(support::log::Filter(support::log::Level::Warn), support::log::Format::Text);
  const auto batches = static_cast<std::uint32_t>(state.range(0));
  auto sim = stand_ins::device::SimulatedD600::create();
  sim->set_logging(false);
  sim->mark_application_running();
  auto device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
  auto session = ipu_driver::HostSession::make(device, exchange(batches)).value();
  if (!session.start()) state.SkipWithError("start failed");
  const std::vector<std::uint8_t> input(4096ull * batches, 7);
  for (auto _ : state) {
    auto call = session.invoke_streaming_deferred("run", input);
    if (!call) {
      state.SkipWithError(call.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(session.finish(*call));
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_RunCall)->Arg(8)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
