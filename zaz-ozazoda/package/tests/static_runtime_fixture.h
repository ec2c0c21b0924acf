/*
 * Compiles static_runtime.S before each test and leaves its object bytes in objects_, ready for
 * the linker. The cache path travels through the process environment, so SetUp sets it before
 * compiling, and TearDown clears it and deletes the directory.
 */
#pragma once
// The stand-in SDK's static runtime compiled through a private kernel cache,
// as packages link it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "ipu-elf/toolchain.h"

namespace zaz_ozazoda::package::fixture {

class StaticRuntimeObject : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time out of each other's directory.
    cache_ = std::filesystem::temp_directory_path() / fmt::format("static-runtime-{}", ::getpid());
    ::setenv("IPU_KERNEL_CACHE", cache_.c_str(), 1);
    const auto tools = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
    auto artifact = tools.compile(std::filesystem::path(KORVEL_STAND_IN_DEVICE_DIR) / "static_runtime.S",
                                  "static_runtime", {});
    ASSERT_TRUE(artifact) << artifact.error().message();
    auto bytes = artifact->object_bytes();
    ASSERT_TRUE(bytes) << bytes.error().message();
    objects_.push_back(std::move(*bytes));
  }
  void TearDown() override {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::filesystem::remove_all(cache_);
  }

  std::filesystem::path cache_;
  std::vector<std::vector<std::uint8_t>> objects_;
};

}  // namespace zaz_ozazoda::package::fixture
