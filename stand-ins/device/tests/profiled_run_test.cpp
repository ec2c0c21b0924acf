// A compiled package with cycle profiling, run on the simulated card: the
// samples every tile takes come from the device's cycle counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "ipu-driver/host_staging.h"
#include "runtime/runtime.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tests/tile_program.h"
#include "zaz-ozazoda/compile/build.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace stand_ins::device {
namespace {

namespace fs = std::filesystem;
namespace compile = zaz_ozazoda::compile;

// Points the kernel cache at a scratch directory for the length of a test, so compiled kernels
// neither come from a shared cache nor stay behind in one.
class ProfiledRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    scratch_ = fs::temp_directory_path() / fmt::format("korvel-profiled-run-{}", ::getpid());
    fs::create_directories(scratch_);
    ::setenv("IPU_KERNEL_CACHE", (scratch_ / "kernels").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("IPU_KERNEL_CACHE");
    // With an error code passed in, a failed removal is ignored instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  fs::path scratch_;
};

// Returns the first call of that name, or null if there is none. The pointer reaches into the
// application's own list, so it is valid only while the application lives and that list is
// unchanged.
const ipu_package::HostCall* find_call(const ipu_package::Application& app, std::string_view name) {
  for (const auto& call : app.host_exchange.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

// Compiles a small matrix product with profiling on, runs it through the host session, and decodes
// the output of the run call into samples per tile. The checks hold the samples to an order and to
// lower bounds, not to exact cycle counts.
TEST_F(ProfiledRun, EveryTilesSamplesFollowItsCycleCounter) {
  // y = x · w in FP16 on 64 tiles.
  zaz_ozazoda::graph::ComputeGraph graph;
  const auto x = *graph.host_input("x", {64, 64});
  const auto w = *graph.parameter("w", {64, 64});
  ASSERT_TRUE(graph.set_outputs({*graph.gemm(x, w)}));
  compile::config::PackageConfig config;
  config.toolchain = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
  config.runtime_source = KORVEL_DEFAULT_RUNTIME_SOURCE;
  config.kernel_directory = KORVEL_STAND_IN_DEVICE_DIR;
  config.pipeline = compile::config::PipelineConfig::make(64);
  config.pipeline.optimization_steps = 0;
  config.pipeline.profiling = true;
  config.pipeline.automatic_inputs = {{x, zaz_ozazoda::tensor::Precision::f16()},
                                      {w, zaz_ozazoda::tensor::Precision::f16()}};
  const auto compiled = compile::build_package(graph, config);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const ipu_package::Application& app = compiled->application;
  // An empty list would leave the per-tile loop below with nothing to check.
  ASSERT_FALSE(app.profile_tiles.empty());

  auto sim = SimulatedD600::create();
  sim->set_logging(false);
  // The opener hands the runtime the card created above, so the test can still ask that same card
  // for protocol errors at the end. It captures the card by reference and must not outlive it.
  const runtime::DeviceOpener opener = [&](std::string_view path) { return open_simulated(path, sim); };
  const std::vector<std::uint8_t> configuration{'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
  auto device = runtime::Runtime::open("/dev/ipu-test", configuration, opener);
  ASSERT_TRUE(device) << device.error().message();
  auto loaded = runtime::Runtime::load(*device, app, testing::bootloader_file(), app.host_exchange.startup_mark);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto session = runtime::Runtime::host_session(*device, app);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(session->start());
  // The order matters: initialize goes first, so that run finds the card set up. A name the
  // package does not have is passed over.
  for (const char* name : {"initialize", "run"}) {
    const ipu_package::HostCall* call = find_call(app, name);
    if (call == nullptr) continue;
    // Any values do: only the counters are read.
    const std::vector<std::uint8_t> input(ipu_driver::host_data_size(call->inputs), 0x3c);
    auto invoked = session->invoke_streaming_deferred(name, input);
    ASSERT_TRUE(invoked) << name << ": " << invoked.error().message();
    auto output = session->finish(*invoked);
    ASSERT_TRUE(output) << name << ": " << output.error().message();
    // Only the output of run is decoded as a profile; initialize just has to finish without error.
    if (std::string_view(name) != "run") continue;

    auto report = app.profile_report(*output, 1'850'000'000);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->tiles.size(), app.profile_tiles.size());
    std::set<ipu_package::profile::ProfileStepKind> kinds;
    for (const auto& tile : report->tiles) {
      SCOPED_TRACE(tile.tile);
      ASSERT_FALSE(tile.samples.empty());
      // Each start is compared with the end of the sample before it, and the first with zero.
      // Samples may touch but not overlap: 10 to 40 followed by 40 to 55 passes, while 39 to 55 in
      // second place fails.
      std::uint32_t previous = 0;
      for (const auto& sample : tile.samples) {
        EXPECT_LE(previous, sample.start_cycle) << sample.step.label;
        EXPECT_LE(sample.start_cycle, sample.end_cycle) << sample.step.label;
        previous = sample.end_cycle;
        // A phase lasts at least as long as its schedule; a kernel call adds its cycles.
        using Kind = ipu_package::profile::ProfileStepKind;
        if (sample.step.kind == Kind::Exchange) {
          // The subtraction is unsigned, so an end before its start would wrap to a huge length
          // and pass here. The order check above is what catches that case.
          EXPECT_GE(sample.end_cycle - sample.start_cycle, sample.step.exchange_cycles) << sample.step.label;
        } else if (sample.step.kind == Kind::Compute) {
          EXPECT_GT(sample.end_cycle - sample.start_cycle, 20u) << sample.step.label;
        }
        // Gathered over all tiles, since a single tile need not show both kinds of step.
        kinds.insert(sample.step.kind);
      }
      // Work takes time: the last sample lies past the first.
      EXPECT_LT(tile.samples.front().start_cycle, tile.samples.back().end_cycle);
    }
    // The package both exchanges and computes.
    EXPECT_TRUE(kinds.contains(ipu_package::profile::ProfileStepKind::Exchange));
    EXPECT_TRUE(kinds.contains(ipu_package::profile::ProfileStepKind::Compute));
  }
  EXPECT_TRUE(sim->protocol_errors().empty());
}

}  // namespace
}  // namespace stand_ins::device
