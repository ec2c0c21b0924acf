// One candidate's evaluation of a small GEMM through the stand-in SDK, in
// full and with the shortcuts the search takes for candidates that cannot
// win.
#include "zaz-ozazoda/compile/evaluate.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/planner/build.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::compile {
namespace {

namespace fs = std::filesystem;

class Evaluate : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / fmt::format("korvel-compile-evaluate-{}", ::getpid());
    fs::create_directories(scratch_);
    ::setenv("IPU_KERNEL_CACHE", (scratch_ / "kernels").c_str(), 1);
    config_.toolchain = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
    config_.runtime_source = KORVEL_DEFAULT_RUNTIME_SOURCE;
    config_.kernel_directory = KORVEL_STAND_IN_DEVICE_DIR;
    config_.pipeline = config::PipelineConfig::make(64);
    // y = x · w in FP16, 64 x 64 each.
    const auto x = *graph_.host_input("x", {64, 64});
    const auto w = *graph_.parameter("w", {64, 64});
    const auto y = *graph_.gemm(x, w);
    ASSERT_TRUE(graph_.set_outputs({y}).has_value());
    config_.pipeline.automatic_inputs = {{x, tensor::Precision::f16()}, {w, tensor::Precision::f16()}};
    const estimate::cycles::MemoizedCostModel<estimate::cycles::Ipu21CostModel> model;
    auto baseline = planner::build_baseline(graph_, config_.pipeline, model);
    ASSERT_TRUE(baseline.has_value()) << baseline.error().message();
    program_ = std::move(*baseline);
    auto runtime = compile_runtime_object(config_);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    runtime_ = std::move(*runtime);
  }
  void TearDown() override {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  std::expected<EvaluatedCandidate, package::PackageBuildError> evaluate(const EvaluationShortcuts& shortcuts) {
    return evaluate_candidate(program_, config_, low::expand::ExpansionCache::make(true), {}, runtime_, shortcuts);
  }

  fs::path scratch_;
  config::PackageConfig config_;
  graph::ComputeGraph graph_;
  mid::MidProgram program_;
  std::vector<std::uint8_t> runtime_;
};

TEST_F(Evaluate, OnlyACandidateThatCanWinIsEmitted) {
  const auto full = evaluate({});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  ASSERT_FALSE(full->application.tiles.empty());

  struct Case {
    std::uint64_t beat;
    bool emitted;
  };
  for (const Case& c : {Case{full->cycles, false}, Case{full->cycles + 1, true}}) {
    SCOPED_TRACE(c.beat);
    const auto evaluated = evaluate({c.beat, {}});
    ASSERT_TRUE(evaluated.has_value()) << evaluated.error().message();
    // The search compares by cycles, which a loser still reports.
    EXPECT_EQ(evaluated->cycles, full->cycles);
    EXPECT_EQ(evaluated->schedule_cache.size(), full->schedule_cache.size());
    EXPECT_EQ(!evaluated->application.tiles.empty(), c.emitted);
    if (c.emitted) {
      EXPECT_EQ(evaluated->application.tiles, full->application.tiles);
    }
  }
}

TEST_F(Evaluate, AnAbandonedEvaluationStopsAtTheNextStage) {
  support::log::Capture capture;
  std::size_t polls = 0;
  const auto evaluated = evaluate({std::nullopt, [&] { return ++polls > 1; }});
  ASSERT_FALSE(evaluated.has_value());
  // Abandoned after the provisional placement: nothing is scheduled.
  EXPECT_EQ(polls, 2u);
  for (const auto& event : capture.find("package build phase finished"))
    EXPECT_NE(event.field("phase"), "schedule_provisional_exchanges");
  EXPECT_TRUE(capture.find("costed final placed program").empty());
}

}  // namespace
}  // namespace zaz_ozazoda::compile
