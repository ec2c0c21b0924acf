// The static runtime and a candidate's kernel jobs compiled through the
// stand-in SDK and the kernel cache.
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zaz-ozazoda/compile/evaluate.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/kernel/build.h"

namespace zaz_ozazoda::compile {
namespace {

namespace fs = std::filesystem;
using package::PackageBuildError;

class KernelObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = fs::temp_directory_path() / fmt::format("korvel-compile-kernels-{}", ::getpid());
    ::setenv("IPU_KERNEL_CACHE", cache_.c_str(), 1);
    config_.toolchain = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
    config_.runtime_source = KORVEL_DEFAULT_RUNTIME_SOURCE;
    config_.kernel_directory = KORVEL_STAND_IN_DEVICE_DIR;
    config_.pipeline = config::PipelineConfig::make(64);
  }
  void TearDown() override {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::error_code ignored;
    fs::remove_all(cache_, ignored);
  }
  fs::path cache_;
  config::PackageConfig config_;
};

TEST_F(KernelObjects, RuntimeFirstThenEveryJobInPlanOrder) {
  const auto runtime = compile_runtime_object(config_);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  ASSERT_GE(runtime->size(), 4u);
  EXPECT_EQ((*runtime)[1], 'E');  // an ELF object

  const kernel::build::KernelBuildPlan empty;
  const auto alone = compile_kernel_objects(config_, empty, *runtime);
  ASSERT_TRUE(alone.has_value());
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ(alone->front(), *runtime);

  kernel::build::KernelBuildPlan plan;
  plan.compilations.push_back({"gelu", "gelu_f16.S", {}, {}});
  const auto objects = compile_kernel_objects(config_, plan, *runtime);
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_NE((*objects)[1], *runtime);
}

TEST_F(KernelObjects, ToolFailuresAreElfErrors) {
  config_.runtime_source = cache_ / "missing.S";
  const auto runtime = compile_runtime_object(config_);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Elf>(runtime.error().variant)) << runtime.error().message();

  kernel::build::KernelBuildPlan plan;
  plan.compilations.push_back({"nothing", "no_such_kernel.cpp", {}, {}});
  const auto objects = compile_kernel_objects(config_, plan, {1, 2, 3});
  ASSERT_FALSE(objects.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Elf>(objects.error().variant));
}

}  // namespace
}  // namespace zaz_ozazoda::compile
