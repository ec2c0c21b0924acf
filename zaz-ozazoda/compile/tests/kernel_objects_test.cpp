// The static runtime and a candidate's kernel jobs compiled through the
// stand-in SDK and the kernel cache.
#include <gtest/gtest.h>

#include "zaz-ozazoda/compile/evaluate.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/compile/tests/stand_in_compile.h"
#include "zaz-ozazoda/kernel/build_plan.h"

namespace zaz_ozazoda::compile {
namespace {

using package::PackageBuildError;

class KernelObjects : public fixtures::StandInCompile {
 protected:
  KernelObjects() : StandInCompile("kernels") {}
};

TEST_F(KernelObjects, RuntimeFirstThenEveryJobInPlanOrder) {
  const auto runtime = compile_runtime_object(config_);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  // The size is checked first because the next line reads the second byte.
  ASSERT_GE(runtime->size(), 4u);
  // ELF files begin with the byte 0x7f followed by the letters ELF, so index 1 must be E.
  EXPECT_EQ((*runtime)[1], 'E');  // an ELF object

  const kernel::build::KernelBuildPlan empty;
  // The runtime is passed in already compiled and comes back as the first object, so even an empty
  // plan gives one object.
  const auto alone = compile_kernel_objects(config_, empty, *runtime);
  ASSERT_TRUE(alone.has_value());
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ(alone->front(), *runtime);

  kernel::build::KernelBuildPlan plan;
  plan.compilations.push_back({"gelu", "gelu_f16.S", {}, {}});
  const auto objects = compile_kernel_objects(config_, plan, *runtime);
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  ASSERT_EQ(objects->size(), 2u);
  // The job's object follows the runtime and must differ from it, so a list that merely repeated
  // the runtime fails.
  EXPECT_NE((*objects)[1], *runtime);
}

TEST_F(KernelObjects, ToolFailuresAreElfErrors) {
  // GoogleTest makes a new fixture object for each test, so this change to config_ does not reach
  // the other test.
  config_.runtime_source = scratch_ / "missing.S";
  const auto runtime = compile_runtime_object(config_);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Elf>(runtime.error().variant)) << runtime.error().message();

  kernel::build::KernelBuildPlan plan;
  plan.compilations.push_back({"nothing", "no_such_kernel.cpp", {}, {}});
  // Three arbitrary bytes serve as the runtime object here, as the failure under test is that of
  // the plan's job.
  const auto objects = compile_kernel_objects(config_, plan, {1, 2, 3});
  ASSERT_FALSE(objects.has_value());
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Elf>(objects.error().variant));
}

}  // namespace
}  // namespace zaz_ozazoda::compile
