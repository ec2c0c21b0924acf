#pragma once
// What the compile tests share: a package configuration on the stand-in SDK
// with a kernel cache of the test's own, and a small GEMM graph.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::compile::fixtures {

// y = x · w in FP16 (x rows x inner, w inner x columns), the single
// operation and single output; the planner lays out both inputs.
inline graph::ComputeGraph gemm_graph(config::PipelineConfig& config, std::uint32_t rows = 64,
                                      std::uint32_t inner = 64, std::uint32_t columns = 64) {
  graph::ComputeGraph graph;
  const graph::ValueId x = *graph.host_input("x", {rows, inner});
  const graph::ValueId w = *graph.parameter("w", {inner, columns});
  const graph::ValueId y = *graph.gemm(x, w);
  EXPECT_TRUE(graph.set_outputs({y}).has_value());
  config.automatic_inputs = {{x, tensor::Precision::f16()}, {w, tensor::Precision::f16()}};
  return graph;
}

// 64 tiles on the stand-in SDK; the scratch directory (kernel cache
// included) is the test's own and goes with it.
class StandInCompile : public ::testing::Test {
 protected:
  explicit StandInCompile(std::string_view name) : name_(name) {}

  void SetUp() override {
    scratch_ = std::filesystem::temp_directory_path() / fmt::format("korvel-compile-{}-{}", name_, ::getpid());
    std::filesystem::create_directories(scratch_);
    ::setenv("IPU_KERNEL_CACHE", (scratch_ / "kernels").c_str(), 1);
    config_.toolchain = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
    config_.runtime_source = KORVEL_DEFAULT_RUNTIME_SOURCE;
    config_.kernel_directory = KORVEL_STAND_IN_DEVICE_DIR;
    config_.pipeline = config::PipelineConfig::make(64);
  }
  void TearDown() override {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  std::string_view name_;
  std::filesystem::path scratch_;
  config::PackageConfig config_;
};

}  // namespace zaz_ozazoda::compile::fixtures
