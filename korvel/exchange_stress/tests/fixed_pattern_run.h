#pragma once
// The fixed stress patterns through the run driver's exchange-stress road:
// built against the stand-in SDK through a kernel cache of the suite's own,
// written, loaded onto a fresh simulated card and run under the watchdog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ipu-elf/toolchain.h"
#include "korvel/options/arguments.h"
#include "korvel/run/program.h"
#include "korvel/run/startup.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"

namespace korvel::exchange_stress::testing {

class StandInSdk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     fmt::format("fixed-stress-patterns-{}", ::getpid()));
    std::filesystem::create_directories(*dir_);
    ::setenv("IPU_KERNEL_CACHE", (*dir_ / "kernels").c_str(), 1);
    std::ofstream(*dir_ / "config.bin", std::ios::binary).write("DUDIZU1\0\0\0\0\0", 12);
  }
  static void TearDownTestSuite() {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static ipu_elf::Toolchain toolchain() { return ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR); }
  static std::filesystem::path runtime_source() { return KORVEL_DEFAULT_RUNTIME_SOURCE; }

  // The options of an exchange-stress run of `pattern` on the simulated card.
  static options::Arguments arguments(options::ExchangeStressPattern pattern) {
    options::Arguments a;
    a.workload = options::Workload::ExchangeStress;
    a.exchange_pattern = pattern;
    a.package = *dir_ / "stress.ipuexe";
    a.configuration = *dir_ / "config.bin";
    a.sdk = KORVEL_STAND_IN_SDK_DIR;
    a.device = (*dir_ / "no-ipu").string();
    a.device_lock = *dir_ / "ipu.lock";
    return a;
  }

  struct Outcome {
    std::expected<void, support::ErrorChain> result;
    std::string out;
    std::string err;
  };
  // Runs the road on a fresh card left in `sim_`.
  Outcome run(const options::Arguments& a) {
    const runtime::DeviceOpener opener = [this](std::string_view path) {
      sim_ = stand_ins::device::SimulatedD600::create();
      return stand_ins::device::open_simulated(path, sim_);
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto result = run::run_road(a, run::derive(a, runtime_source()), opener);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {std::move(result), std::move(out), std::move(err)};
  }

  std::shared_ptr<stand_ins::device::SimulatedD600> sim_;
  static std::filesystem::path* dir_;
};
inline std::filesystem::path* StandInSdk::dir_ = nullptr;

}  // namespace korvel::exchange_stress::testing
