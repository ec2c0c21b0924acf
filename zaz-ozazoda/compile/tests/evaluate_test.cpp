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
#include "zaz-ozazoda/compile/diagnostics.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/exchange/lowering.h"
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

  // A GEMM large enough to exchange, planned under the configuration as it stands.
  void plan_exchanging_gemm() {
    const estimate::cycles::MemoizedCostModel<estimate::cycles::Ipu21CostModel> model;
    auto exchanging = planner::build_baseline(fixtures::gemm_graph(config_.pipeline, 128, 256, 128), config_.pipeline,
                                              model);
    ASSERT_TRUE(exchanging.has_value()) << exchanging.error().message();
    program_ = std::move(*exchanging);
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

// A candidate whose provisional schedules already cost far more than the
// cycles to beat ends there: no final placement or lowering is made for it,
// and it reports the provisional cost, which still loses.
TEST_F(Evaluate, ACandidateFarBehindEndsOnItsProvisionalSchedules) {
  ASSERT_NO_FATAL_FAILURE(plan_exchanging_gemm());
  const auto full = evaluate({});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  ASSERT_FALSE(full->exchanges.phases.empty());
  const std::uint64_t beat = full->cycles / 2;
  const auto evaluated = evaluate({beat, {}});
  ASSERT_TRUE(evaluated.has_value()) << evaluated.error().message();
  EXPECT_GT(evaluated->cycles, beat);
  EXPECT_TRUE(evaluated->application.tiles.empty());
  EXPECT_TRUE(evaluated->exchanges.phases.empty());
  EXPECT_FALSE(evaluated->schedule_cache.empty());
}

// The final phases' activities wait in a file from their lowering until the
// tile code is made: kept for a replay, they come back as a lowering of the
// final placement makes them, and a profiled package's plans hold them.
TEST_F(Evaluate, TheFinalPhasesActivitiesComeBackForTheTileCode) {
  config_.pipeline.profiling = true;
  config_.pipeline.exchange_activities = true;
  ASSERT_NO_FATAL_FAILURE(plan_exchanging_gemm());
  const auto evaluated = evaluate({});
  ASSERT_TRUE(evaluated.has_value()) << evaluated.error().message();
  ASSERT_FALSE(evaluated->exchanges.phases.empty());
  const auto topology = program_topology(evaluated->program.graph->tile_count);
  ASSERT_TRUE(topology.has_value());
  exchange::ExchangeScheduleCache cache = evaluated->schedule_cache;
  const auto again = exchange::lower_exchanges_cached(evaluated->program, evaluated->placement, *topology,
                                                      config_.pipeline.exchange_stream_words.value_or(0), false, false,
                                                      cache);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_EQ(again->phases.size(), evaluated->exchanges.phases.size());
  std::size_t activities = 0;
  for (std::size_t p = 0; p < again->phases.size(); ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(evaluated->exchanges.phases[p].activities, again->phases[p].activities);
    EXPECT_EQ(evaluated->exchanges.phases[p], again->phases[p]);
    for (const auto& tile : again->phases[p].activities) activities += tile.size();
  }
  EXPECT_GT(activities, 0u);
  std::size_t described = 0;
  for (const auto& [tile, steps] : evaluated->application.profile_tiles)
    for (const auto& step : steps) described += step.exchange.size();
  EXPECT_GT(described, 0u);

  // Released as the tile code is made otherwise, to the same code and plans.
  config_.pipeline.exchange_activities = false;
  const auto released = evaluate({});
  ASSERT_TRUE(released.has_value()) << released.error().message();
  EXPECT_EQ(released->application.tiles, evaluated->application.tiles);
  EXPECT_TRUE(released->application.profile_tiles == evaluated->application.profile_tiles);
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
