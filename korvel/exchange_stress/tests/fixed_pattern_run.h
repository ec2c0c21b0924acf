#pragma once
// Building the fixed stress patterns against the stand-in SDK through a
// kernel cache of the suite's own, and running a package on a fresh
// simulated card: load, the host call "run", the completion wait and the
// read-back of the expected spans.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ipu-elf/toolchain.h"
#include "korvel/completion/completion.h"
#include "korvel/exchange_stress/stress_package.h"
#include "korvel/run/open_and_load.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/tests/tile_program.h"

namespace korvel::exchange_stress::testing {

class StandInSdk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                       fmt::format("fixed-stress-patterns-{}", ::getpid()));
    ::setenv("IPU_KERNEL_CACHE", cache_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::filesystem::remove_all(*cache_);
    delete cache_;
  }
  static ipu_elf::Toolchain toolchain() { return ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR); }
  static std::filesystem::path runtime_source() {
    return std::filesystem::path(KORVEL_STAND_IN_DEVICE_DIR) / "static_runtime.S";
  }

  // Runs the package on a fresh card left in `sim_`; the error's message on failure.
  std::expected<void, std::string> run(const StressPackage& package) {
    const std::vector<std::uint8_t> configuration{'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
    const runtime::DeviceOpener opener = [this](std::string_view path) {
      sim_ = stand_ins::device::SimulatedD600::create();
      return stand_ins::device::open_simulated(path, sim_);
    };
    auto device = run::open_and_load_once("/dev/ipu-stress", configuration, package.application,
                                          stand_ins::device::testing::bootloader_file(),
                                          package.application.host_exchange.startup_mark, opener);
    if (!device) return std::unexpected(device.error().message());
    auto session = runtime::Runtime::host_session(*device, package.application);
    if (!session) return std::unexpected(session.error().message());
    if (auto started = session->start(); !started) return std::unexpected(started.error().message());
    auto call = session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(4, 0));
    if (!call) return std::unexpected(call.error().message());
    if (auto marked = (*device)->write_sync_mark(0x3030, 1); !marked) return std::unexpected(marked.error().message());
    if (auto done = completion::diagnose_completion(*device, package.application, std::chrono::seconds(10)); !done)
      return std::unexpected(done.error().message());
    auto output = session->collect(*call);
    if (!output) return std::unexpected(output.error().message());
    if (auto valid = package.validate_readbacks(*output); !valid) return std::unexpected(valid.error().message());
    return {};
  }

  std::shared_ptr<stand_ins::device::SimulatedD600> sim_;
  static std::filesystem::path* cache_;
};
inline std::filesystem::path* StandInSdk::cache_ = nullptr;

}  // namespace korvel::exchange_stress::testing
