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
#include "zaz-ozazoda/compile/tests/stand_in_compile.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::compile {
namespace {


class Evaluate : public fixtures::StandInCompile {
 protected:
  Evaluate() : StandInCompile("evaluate") {}
  void SetUp() override {
    StandInCompile::SetUp();
    // y = x · w in FP16, 64 x 64 each.
    graph_ = fixtures::gemm_graph(config_.pipeline);
    const estimate::cycles::MemoizedCostModel<estimate::cycles::Ipu21CostModel> model;
    auto baseline = planner::build_baseline(graph_, config_.pipeline, model);
    ASSERT_TRUE(baseline.has_value()) << baseline.error().message();
    program_ = std::move(*baseline);
    auto runtime = compile_runtime_object(config_);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    runtime_ = std::move(*runtime);
  }
  std::expected<EvaluatedCandidate, package::PackageBuildError> evaluate(const EvaluationShortcuts& shortcuts) {
    return evaluate_candidate(program_, config_, low::expand::ExpansionCache::make(true), {}, runtime_, shortcuts);
  }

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
