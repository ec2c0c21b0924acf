#pragma once
// Packages run on the simulated card as the run driver runs them: opened,
// loaded through the bootloader, and their host calls made through the host
// exchange session; kernels and the runtime compile into a private cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ipu-driver/host_session.h"
#include "ipu-driver/host_staging.h"
#include "ipu-package/application.h"
#include "runtime/runtime.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/tests/tile_program.h"

namespace stand_ins::device::testing {

// Each test compiles into a kernel cache of its own, removed afterwards.
class PrivateKernelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::filesystem::temp_directory_path() /
               fmt::format("korvel-device-run-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(scratch_);
    ::setenv("IPU_KERNEL_CACHE", (scratch_ / "kernels").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
  std::filesystem::path scratch_;
};

inline const ipu_package::HostCall* find_call(const ipu_package::Application& app, std::string_view name) {
  for (const auto& call : app.host_exchange.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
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
    return std::vector<std::uint8_t>(output->begin(), output->end());
  }
};

}  // namespace stand_ins::device::testing
