// Compiled packages run on the simulated card: a profiled one, whose samples
// come from the device's cycle counters, and a diagnostic one, whose tiles the
// host resumes from every checkpoint while it waits for the device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "ipu-driver/host_session.h"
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

class CompiledRun : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / fmt::format("korvel-compiled-run-{}", ::getpid());
    fs::create_directories(scratch_);
    ::setenv("IPU_KERNEL_CACHE", (scratch_ / "kernels").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  fs::path scratch_;
};

const ipu_package::HostCall* find_call(const ipu_package::Application& app, std::string_view name) {
  for (const auto& call : app.host_exchange.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

// y = x · w in FP16 on 64 tiles.
zaz_ozazoda::graph::ComputeGraph gemm_graph(compile::config::PackageConfig& config) {
  zaz_ozazoda::graph::ComputeGraph graph;
  const auto x = *graph.host_input("x", {64, 64});
  const auto w = *graph.parameter("w", {64, 64});
  EXPECT_TRUE(graph.set_outputs({*graph.gemm(x, w)}));
  config.toolchain = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
  config.runtime_source = KORVEL_DEFAULT_RUNTIME_SOURCE;
  config.kernel_directory = KORVEL_STAND_IN_DEVICE_DIR;
  config.pipeline = compile::config::PipelineConfig::make(64);
  config.pipeline.optimization_steps = 0;
  config.pipeline.automatic_inputs = {{x, zaz_ozazoda::tensor::Precision::f16()},
                                      {w, zaz_ozazoda::tensor::Precision::f16()}};
  return graph;
}

// The package loaded and its host session started.
struct Started {
  std::shared_ptr<SimulatedD600> sim = SimulatedD600::create();
  std::optional<ipu_driver::HostSession> session;

  explicit Started(const ipu_package::Application& app) {
    sim->set_logging(false);
    const runtime::DeviceOpener opener = [&](std::string_view path) { return open_simulated(path, sim); };
    const std::vector<std::uint8_t> configuration{'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
    auto device = runtime::Runtime::open("/dev/ipu-test", configuration, opener);
    EXPECT_TRUE(device) << device.error().message();
    if (!device) return;
    auto loaded = runtime::Runtime::load(*device, app, testing::bootloader_file(), app.host_exchange.startup_mark);
    EXPECT_TRUE(loaded) << loaded.error().message();
    auto made = runtime::Runtime::host_session(*device, app);
    EXPECT_TRUE(made) << made.error().message();
    if (!loaded || !made) return;
    auto started = made->start();
    EXPECT_TRUE(started) << started.error().message();
    if (started) session = std::move(*made);
  }

  // Runs the call with input bytes of the right size (any values do here).
  std::optional<std::vector<std::uint8_t>> call(const ipu_package::Application& app, std::string_view name,
                                                const ipu_driver::DevicePollCallback* poll = nullptr) {
    const ipu_package::HostCall* found = find_call(app, name);
    if (found == nullptr || !session) return std::nullopt;
    const std::vector<std::uint8_t> input(ipu_driver::host_data_size(found->inputs), 0x3c);
    auto invoked = poll != nullptr ? session->invoke_streaming_deferred_with_poll(name, input, *poll)
                                   : session->invoke_streaming_deferred(name, input);
    EXPECT_TRUE(invoked) << name << ": " << invoked.error().message();
    if (!invoked) return std::nullopt;
    auto output = session->finish(*invoked);
    EXPECT_TRUE(output) << name << ": " << output.error().message();
    if (!output) return std::nullopt;
    return std::move(*output);
  }
};

TEST_F(CompiledRun, EveryTilesSamplesFollowItsCycleCounter) {
  compile::config::PackageConfig config;
  const auto graph = gemm_graph(config);
  config.pipeline.profiling = true;
  const auto compiled = compile::build_package(graph, config);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const ipu_package::Application& app = compiled->application;
  ASSERT_FALSE(app.profile_tiles.empty());

  Started started(app);
  started.call(app, "initialize");
  const auto output = started.call(app, "run");
  ASSERT_TRUE(output);
  auto report = app.profile_report(*output, 1'850'000'000);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->tiles.size(), app.profile_tiles.size());
  std::set<ipu_package::profile::ProfileStepKind> kinds;
  for (const auto& tile : report->tiles) {
    SCOPED_TRACE(tile.tile);
    ASSERT_FALSE(tile.samples.empty());
    std::uint32_t previous = 0;
    for (const auto& sample : tile.samples) {
      EXPECT_LE(previous, sample.start_cycle) << sample.step.label;
      EXPECT_LE(sample.start_cycle, sample.end_cycle) << sample.step.label;
      previous = sample.end_cycle;
      // A phase lasts at least as long as its schedule; a kernel call adds its cycles.
      using Kind = ipu_package::profile::ProfileStepKind;
      if (sample.step.kind == Kind::Exchange) {
        EXPECT_GE(sample.end_cycle - sample.start_cycle, sample.step.exchange_cycles) << sample.step.label;
      } else if (sample.step.kind == Kind::Compute) {
        EXPECT_GT(sample.end_cycle - sample.start_cycle, 20u) << sample.step.label;
      }
      kinds.insert(sample.step.kind);
    }
    // Work takes time: the last sample lies past the first.
    EXPECT_LT(tile.samples.front().start_cycle, tile.samples.back().end_cycle);
  }
  // The package both exchanges and computes.
  EXPECT_TRUE(kinds.contains(ipu_package::profile::ProfileStepKind::Exchange));
  EXPECT_TRUE(kinds.contains(ipu_package::profile::ProfileStepKind::Compute));
  EXPECT_TRUE(started.sim->protocol_errors().empty());
}

TEST_F(CompiledRun, TheHostResumesEveryCheckpointWhileItWaitsAndTheRunCompletes) {
  compile::config::PackageConfig config;
  const auto graph = gemm_graph(config);
  const auto compiled = compile::build_diagnostic_package(graph, config);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const ipu_package::Application& app = compiled->application;
  ASSERT_FALSE(compiled->checkpoints.empty());

  Started started(app);
  started.call(app, "initialize");
  // As the diagnostic run services a checkpoint: once every tile has stopped
  // at the expected breakpoint, a harmless word over each checkpoint and the
  // exception cleared.
  std::size_t serviced = 0;
  const ipu_driver::DevicePollCallback poll =
      [&](const std::shared_ptr<ipu_driver::Device>& device) -> std::expected<void, ipu_driver::DriverError> {
    for (const auto& image : app.tiles) {
      const auto tile = static_cast<std::uint16_t>(image.physical_tile);
      if (device->tile_context_state(tile, 0).value() != kStateStopped) return {};
    }
    const std::uint32_t expected = serviced < compiled->checkpoints.size()
                                       ? kExceptionPatchedBreak0 + compiled->checkpoints[serviced].breakpoint
                                       : 0;
    for (const auto& image : app.tiles) {
      const auto tile = static_cast<std::uint16_t>(image.physical_tile);
      EXPECT_EQ(device->read_tile_context_status(tile, 0).value() >> 4 & 0xF, expected) << tile;
      const std::uint32_t pc = device->read_tile_program_counter(tile, 0).value();
      if (auto r = device->write_tile_word_from_stopped_context(tile, 0, pc, 0x19E00000); !r) return r;
      if (auto r = device->clear_tile_exception(tile, 0); !r) return r;
    }
    ++serviced;
    return {};
  };
  ASSERT_TRUE(started.call(app, "run", &poll));
  EXPECT_EQ(serviced, compiled->checkpoints.size());
  for (const auto& image : app.tiles) {
    EXPECT_EQ(started.sim->context_state(image.physical_tile, 0), kStateHalted) << image.physical_tile;
    EXPECT_EQ(started.sim->tile_word(image.physical_tile, kCompletionAddress), 1u) << image.physical_tile;
  }
  EXPECT_TRUE(started.sim->protocol_errors().empty());
}

}  // namespace
}  // namespace stand_ins::device
