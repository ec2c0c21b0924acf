// The compile entry points: the tile-count check, the build span, a small
// graph compiled end to end through the stand-in SDK, the diagnostic build
// and the exchange baseline capture.
#include "zaz-ozazoda/compile/build_package.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/compile/tests/stand_in_compile.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::compile {
namespace {

namespace fs = std::filesystem;
using fixtures::gemm_graph;
using graph::ComputeGraph;
using graph::ValueId;

// Compared in full, so the three entry points and the check itself must all give exactly this
// message.
constexpr std::string_view kTileCountText =
    "invalid package build: tile count must be a nonzero multiple of 64 and at most 1472";
// Must match the logged message exactly. Several tests assert that no such event was found, and
// those would pass for the wrong reason if the wording drifted; the GEMM test, which requires at
// least one, is what would then fail.
constexpr std::string_view kPhaseFinished = "package build phase finished";
constexpr std::string_view kBuildSpan = "zaz_ozazoda.package.build";

// Sets the search steps to zero for the tests below; those that need a search set their own count.
// The base class's SetUp runs first, so the zero stands whatever that call puts into the
// configuration.
class Build : public fixtures::StandInCompile {
 protected:
  Build() : StandInCompile("build") {}
  void SetUp() override {
    StandInCompile::SetUp();
    config_.pipeline.optimization_steps = 0;
  }
};

TEST(TileCount, NonzeroMultiplesOf64UpToTheD600Pass) {
  struct Case {
    std::uint16_t tiles;
    bool passes;
  };
  // The cases surround both limits: 1472 is 23 times 64 and passes, while 1536 is 24 times 64 and
  // fails on size alone. Zero is a multiple of 64 too, so it needs its own refusal. 65535 is the
  // largest value the type can hold.
  for (const Case c : {Case{0, false}, Case{100, false}, Case{1536, false}, Case{65535, false}, Case{32, false},
                       Case{64, true}, Case{1408, true}, Case{1472, true}}) {
    SCOPED_TRACE(c.tiles);
    const auto checked = check_tile_count(c.tiles);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), kTileCountText);
    }
  }
}

TEST_F(Build, BadTileCountsFailInEveryEntryPointBeforeAnyPhase) {
  // Made before the loop spoils the tile count, so the graph itself is sound and the count is the
  // one thing to refuse.
  const ComputeGraph graph = gemm_graph(config_.pipeline);
  for (const std::uint16_t tiles : {0, 100, 1536, 65535}) {
    SCOPED_TRACE(tiles);
    config_.pipeline.tile_count = tiles;
    // Saving the state would show that the search ran.
    config_.pipeline.save_search_state = scratch_ / "state.json";
    // A fresh capture in each round covers the three calls together; a phase finished by any of
    // them would show up below.
    support::log::Capture capture;
    const auto plain = build_package(graph, config_);
    const auto diagnostic = build_diagnostic_package(graph, config_);
    const auto baseline = capture_exchange_baseline(graph, config_);
    ASSERT_FALSE(plain.has_value());
    ASSERT_FALSE(diagnostic.has_value());
    ASSERT_FALSE(baseline.has_value());
    EXPECT_EQ(plain.error().message(), kTileCountText);
    EXPECT_EQ(diagnostic.error().message(), kTileCountText);
    EXPECT_EQ(baseline.error().message(), kTileCountText);
    EXPECT_TRUE(capture.find(kPhaseFinished).empty());
    EXPECT_FALSE(fs::exists(scratch_ / "state.json"));
  }
}

// Follows one product from graph to package and then reads the captured log to see which phases
// ran, how often and inside which span.
TEST_F(Build, GemmCompilesToAValidatedPackageInsideTheBuildSpan) {
  const ComputeGraph graph = gemm_graph(config_.pipeline);
  support::log::Capture capture;
  const auto compiled = build_package(graph, config_);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();

  EXPECT_TRUE(compiled->application.validate().has_value());
  ASSERT_EQ(compiled->inputs.size(), 2u);
  EXPECT_EQ(compiled->inputs[0].name, "x");
  EXPECT_EQ(compiled->inputs[1].name, "w");
  ASSERT_EQ(compiled->outputs.size(), 1u);
  EXPECT_EQ(compiled->outputs[0].name, "output.0");
  EXPECT_FALSE(compiled->outputs[0].shards.empty());
  // Checkpoints belong to the diagnostic build; a plain one must not carry them.
  EXPECT_TRUE(compiled->checkpoints.empty());
  EXPECT_FALSE(compiled->value_precisions.empty());

  // Every phase lies inside the one build span; the runtime is compiled once.
  const auto phases = capture.find(kPhaseFinished);
  ASSERT_FALSE(phases.empty());
  std::size_t runtime_phases = 0;
  for (const auto& event : phases) {
    ASSERT_FALSE(event.spans.empty());
    // The front of the list is the outermost span, so this also fails if something else were to
    // enclose the build span.
    EXPECT_EQ(event.spans.front().name, kBuildSpan);
    EXPECT_EQ(event.spans.front().target, "zaz_ozazoda::compile");
    // The fields are compared in order: 64 tiles, then one operation, the graph's single GEMM.
    EXPECT_EQ(event.spans.front().fields,
              (std::vector<support::log::Field>{{"tile_count", std::uint16_t{64}}, {"operations", std::size_t{1}}}));
    if (event.field("phase") == "compile_runtime") ++runtime_phases;
    EXPECT_EQ(event.field("success"), "true");
  }
  EXPECT_EQ(runtime_phases, 1u);
  // These phases must each appear at least once. The list neither fixes their order nor forbids
  // others, so adding a phase does not break the test.
  for (const std::string_view phase : {"compile_runtime", "plan_package", "place_provisional_storage",
                                       "schedule_provisional_exchanges", "plan_kernels", "compile_kernels",
                                       "place_storage", "lower_exchanges", "optimize_exchange_placement"}) {
    bool seen = false;
    for (const auto& event : phases) seen = seen || event.field("phase") == phase;
    EXPECT_TRUE(seen) << phase;
  }
  const auto costed = capture.find("costed final placed program");
  ASSERT_EQ(costed.size(), 1u);
  EXPECT_TRUE(costed[0].field("final_cycles").has_value());
  EXPECT_TRUE(costed[0].field("final_exchange").has_value());
  // No profile directory, no profile files; no export, no schedule snapshot.
  EXPECT_FALSE(fs::exists(scratch_ / "profile"));
  // The schedule is kept only on request, and this configuration does not set
  // exchange_schedule_snapshot.
  EXPECT_TRUE(compiled->exchange_schedule.phases.empty());
}

TEST_F(Build, PackageBytesDoNotDependOnTheThreadCount) {
  // Large enough that the exchange phases, their paired and ordinary
  // candidates and the rows of every tile run on the pool.
  const ComputeGraph graph = gemm_graph(config_.pipeline, 128, 256, 128);
  // Compiles and encodes under the given thread count. The inner lambda returns nothing because
  // the ASSERT macros need a void function to return from; on failure the bytes stay empty.
  const auto bytes_on = [&](std::size_t threads) {
    std::vector<std::uint8_t> bytes;
    auto compile = [&] {
      const auto compiled = build_package(graph, config_);
      ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
      auto encoded = compiled->application.encode();
      ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
      bytes = std::move(*encoded);
    };
    support::parallel::with_concurrency(threads, compile);
    return bytes;
  };
  const std::vector<std::uint8_t> one = bytes_on(1);
  // Without this, two failed compilations would compare equal as two empty vectors.
  ASSERT_FALSE(one.empty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of both packages.
  EXPECT_TRUE(one == bytes_on(8));
}

TEST_F(Build, DiagnosticBuildRecordsCheckpointsWithoutProfilingOrSpan) {
  const ComputeGraph graph = gemm_graph(config_.pipeline);
  // Profiling is asked for so that the empty profile_tiles below shows the diagnostic build
  // overriding it, not merely the default.
  config_.pipeline.profiling = true;
  support::log::Capture capture;
  const auto compiled = build_diagnostic_package(graph, config_);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();

  EXPECT_TRUE(compiled->application.validate().has_value());
  EXPECT_TRUE(compiled->application.profile_tiles.empty());
  ASSERT_EQ(compiled->outputs.size(), 1u);
  EXPECT_EQ(compiled->outputs[0].name, "output.0");
  ASSERT_FALSE(compiled->checkpoints.empty());
  // Breakpoints alternate between 0 and 1 in checkpoint order: checkpoint 0 uses 0, checkpoint 1
  // uses 1, checkpoint 2 uses 0 again.
  for (std::size_t k = 0; k < compiled->checkpoints.size(); ++k)
    EXPECT_EQ(compiled->checkpoints[k].breakpoint, k % 2) << k;
  EXPECT_FALSE(capture.find("recorded diagnostic tensor").empty());

  // Walks every captured event, not just finished phases, since the span must be absent from the
  // whole build.
  for (const auto& event : capture.events())
    for (const auto& span : event.spans) EXPECT_NE(span.name, kBuildSpan) << event.message;
}

TEST_F(Build, BaselineCaptureRunsNoPhaseAndWritesNoState) {
  const ComputeGraph graph = gemm_graph(config_.pipeline);
  // Both output paths are set so that a capture that searched or profiled would leave something on
  // disk to find.
  config_.pipeline.save_search_state = scratch_ / "state.json";
  config_.pipeline.memory_profile_directory = scratch_ / "profile";
  support::log::Capture capture;
  const auto snapshot = capture_exchange_baseline(graph, config_);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  EXPECT_TRUE(capture.find(kPhaseFinished).empty());
  EXPECT_FALSE(fs::exists(scratch_ / "state.json"));
  EXPECT_FALSE(fs::exists(scratch_ / "profile"));
}

}  // namespace
}  // namespace zaz_ozazoda::compile

namespace zaz_ozazoda::compile {
namespace {

// Sees a phase through its finishing event, so a phase that began but never logged its end counts
// as not run.
bool any_phase(const support::log::Capture& capture, std::string_view phase) {
  for (const auto& event : capture.find(kPhaseFinished))
    if (event.field("phase") == phase) return true;
  return false;
}

// The GEMM graph with its host input held in the default rows, so the
// product's operands are exchanged in: laid out by the planner, both would
// lie where the product reads them.
ComputeGraph exchanged_gemm_graph(config::PipelineConfig& pipeline) {
  ComputeGraph graph = gemm_graph(pipeline);
  // The first graph input is x, as the input names checked in the GEMM test show. The function
  // changes the caller's configuration as well as returning the graph, so call it before building
  // and use both together.
  const ValueId x = graph.inputs().front().value;
  pipeline.inputs[x] = tensor::TensorFormat{
      tensor::Precision::f16(), *planner::build::canonical(*graph.value_shape(x), tensor::Precision::f16(), 64, false)};
  return graph;
}

TEST_F(Build, TransferLimitFailsScreeningBeforeAnyEvaluationPhase) {
  const ComputeGraph graph = exchanged_gemm_graph(config_.pipeline);
  // One transfer per tile is too few for this graph, so the very first screening must refuse it.
  config_.pipeline.exchange_transfer_limit_per_tile = 1;
  support::log::Capture capture;
  const auto compiled = build_package(graph, config_);
  ASSERT_FALSE(compiled.has_value());
  // Checks the kind of error and not its text, so that the message may change freely.
  EXPECT_TRUE(
      std::holds_alternative<package::PackageBuildError::ExchangeTransferLimitExceeded>(compiled.error().variant))
      << compiled.error().message();
  EXPECT_FALSE(any_phase(capture, "place_provisional_storage"));
  EXPECT_FALSE(any_phase(capture, "compile_kernels"));
  EXPECT_TRUE(capture.find("costed final placed program").empty());

  // The capture fails as the compilation does.
  const auto baseline = capture_exchange_baseline(graph, config_);
  ASSERT_FALSE(baseline.has_value());
  // Compares the whole error, so the capture must report the same figures as the compilation, not
  // just the same kind.
  EXPECT_EQ(baseline.error(), compiled.error());
}

// The estimated rows of the first program screened in `capture`.
std::uint64_t first_estimated_rows(const support::log::Capture& capture) {
  const auto screened = capture.find("screened exchange table geometry");
  // EXPECT is used because this function returns a value, which ASSERT does not allow. With no
  // event it returns 0 instead of reading the front of an empty list, and the test is already
  // marked as failed.
  EXPECT_FALSE(screened.empty());
  return screened.empty() ? 0 : std::stoull(*screened.front().field("estimated_row_bytes"));
}

TEST_F(Build, TableBudgetNoPlanMeetsFailsScreeningNamingTheTile) {
  const ComputeGraph graph = exchanged_gemm_graph(config_.pipeline);
  // Eight bytes is far below what the screened programs need, so no repair can succeed and the
  // failure path is certain.
  config_.pipeline.exchange_table_budget_bytes = 8;
  support::log::Capture capture;
  const auto compiled = build_package(graph, config_);
  ASSERT_FALSE(compiled.has_value());
  const auto* over = compiled.error().get<package::PackageBuildError::ExchangeBudgetExceeded>();
  // The pointer is null when the error is of another kind, so it must be checked before its fields
  // are read.
  ASSERT_NE(over, nullptr) << compiled.error().message();
  // The first screening is that of the incumbent. The repairs are screened later, and their
  // figures must not replace this one in the error.
  EXPECT_EQ(over->bytes, first_estimated_rows(capture));  // the incumbent's figure
  EXPECT_EQ(over->budget, 8u);
  const auto named = capture.find("screened program breaks a per-tile exchange limit");
  ASSERT_FALSE(named.empty());
  EXPECT_TRUE(named.front().field("tile").has_value());
  // Repairs were tried, each stopped by its screening before any evaluation phase.
  EXPECT_EQ(capture.find("repairing incumbent over an exchange limit").size(), 1u);
  EXPECT_FALSE(any_phase(capture, "place_provisional_storage"));
  EXPECT_TRUE(capture.find("costed final placed program").empty());
}

TEST_F(Build, RepairsBuiltAfterTheIncumbentsEvaluationDoNotDependOnTheSearchSteps) {
  // Without search steps the planner's caches are let go once the incumbent
  // is evaluated; the repairs of an incumbent over a limit are built after
  // that, and must find the candidates a searching compilation finds.
  const ComputeGraph graph = exchanged_gemm_graph(config_.pipeline);
  config_.pipeline.exchange_table_budget_bytes = 8;
  struct Repairs {
    std::string recipes, candidates;
    std::vector<std::string> screened_rows;
  };
  // Compiles with the given number of search steps, expects failure, and gathers from the log what
  // the repair stage had to work with. The capture is local, so the two runs do not mix.
  auto repairs = [&](std::size_t steps) {
    config_.pipeline.optimization_steps = steps;
    support::log::Capture capture;
    EXPECT_FALSE(build_package(graph, config_).has_value());
    Repairs seen;
    const auto repairing = capture.find("repairing incumbent over an exchange limit");
    EXPECT_EQ(repairing.size(), 1u);
    // EXPECT does not stop the lambda, so the size is tested again before the front is read.
    if (repairing.size() == 1) {
      seen.recipes = repairing.front().field("recipes").value_or("");
      seen.candidates = repairing.front().field("candidates").value_or("");
    }
    // Rows are kept in logging order, so the comparison below covers the sequence of screenings
    // and not just the set of figures.
    for (const auto& event : capture.find("screened exchange table geometry"))
      seen.screened_rows.push_back(event.field("estimated_row_bytes").value_or(""));
    return seen;
  };
  const Repairs released = repairs(0);
  const Repairs kept = repairs(1);
  // Guards the comparisons below: two runs that both found no candidates would agree and prove
  // nothing.
  EXPECT_NE(released.candidates, "0");
  EXPECT_EQ(released.recipes, kept.recipes);
  EXPECT_EQ(released.candidates, kept.candidates);
  EXPECT_EQ(released.screened_rows, kept.screened_rows);
  // More than one screening means that at least one program was tried after the incumbent.
  EXPECT_GT(released.screened_rows.size(), 1u);
}

TEST_F(Build, IncumbentOverAReducedTableBudgetIsRepairedWithinIt) {
  // x 128 x 128, w 128 x 128: large enough for a row-major input to be
  // written to its panels in many segments.
  const ComputeGraph graph = gemm_graph(config_.pipeline, 128, 128, 128);
  // Held in the default rows: an input the planner lays out would be written
  // in the product's own panels and never exchanged.
  const ValueId x = graph.inputs().front().value;
  config_.pipeline.inputs[x] = tensor::TensorFormat{
      tensor::Precision::f16(), *planner::build::canonical(*graph.value_shape(x), tensor::Precision::f16(), 64, false)};
  std::uint64_t naive = 0;
  {
    // The inner scope ends this capture before the second one starts, so the events of the
    // unrestricted build are not counted among those of the restricted one.
    support::log::Capture capture;
    const auto compiled = build_package(graph, config_);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
    naive = first_estimated_rows(capture);
  }
  ASSERT_GT(naive, 0u);
  // One byte under the measured need is the smallest cut that rules out the same program. If it
  // needed 5000 bytes, the budget would be 4999, and the bytes saved by the repair decide the
  // outcome.
  config_.pipeline.exchange_table_budget_bytes = naive - 1;
  support::log::Capture capture;
  const auto compiled = build_package(graph, config_);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  // Its row-major input, staged whole and rearranged on the product's tiles
  // instead of written panel segment by panel segment, brings it within the
  // budget before packing or any other plan is needed.
  EXPECT_EQ(capture.find("staged row-major conversions to meet the per-tile exchange limits").size(), 1u);
  EXPECT_TRUE(capture.find("packed row-major sources on their tiles to meet the per-tile exchange limits").empty());
  // This event would mean that the incumbent was still over the limit after the conversions were
  // staged.
  EXPECT_TRUE(capture.find("incumbent breaks an exchange limit").empty());
  // The tables laid out for the repaired program fit the reduced budget.
  const auto tables = capture.find("exchange table and repeat patch storage");
  ASSERT_FALSE(tables.empty());
  // Checks each logged table size, so tables laid out earlier in the build must fit as well as the
  // last.
  for (const auto& event : tables)
    EXPECT_LE(std::stoull(*event.field("exchange_table_bytes")), naive - 1);
  EXPECT_TRUE(compiled->application.validate().has_value());
}

TEST_F(Build, OnlyTheFinalScheduleLogsExchangeDiagnosticsAndKeepsItsSnapshot) {
  const ComputeGraph graph = exchanged_gemm_graph(config_.pipeline);
  config_.pipeline.exchange_diagnostics = true;
  config_.pipeline.exchange_schedule_snapshot = true;
  support::log::Capture capture;
  const auto compiled = build_package(graph, config_);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  ASSERT_FALSE(compiled->exchange_phases.empty());
  // The snapshot must hold one entry for each exchange phase of the package, so a partial or
  // doubled snapshot fails.
  EXPECT_EQ(compiled->exchange_schedule.phases.size(), compiled->exchange_phases.size());
  const auto logged = capture.find("exchange scheduler diagnostics");
  ASSERT_FALSE(logged.empty());
  for (const auto& event : logged) {
    ASSERT_FALSE(event.spans.empty());
    // The innermost span tells which phase the scheduler ran in, and its first field is the phase
    // name. An event from the provisional scheduling would carry exactly the field refused below.
    const auto& fields = event.spans.back().fields;
    ASSERT_FALSE(fields.empty());
    EXPECT_NE(fields.front(), (support::log::Field{"phase", "schedule_provisional_exchanges"}));
  }
}

TEST_F(Build, ExchangeActivitiesStayOnlyForAReplayAndChangeNoPackage) {
  const ComputeGraph graph = exchanged_gemm_graph(config_.pipeline);
  config_.pipeline.profiling = true;
  // Profiling stays on for both builds, so exchange_activities is the one setting that differs
  // between them.
  const auto released = build_package(graph, config_);
  ASSERT_TRUE(released.has_value()) << released.error().message();
  config_.pipeline.exchange_activities = true;
  const auto kept = build_package(graph, config_);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();

  const auto released_bytes = released->application.encode();
  const auto kept_bytes = kept->application.encode();
  ASSERT_TRUE(released_bytes && kept_bytes);
  EXPECT_EQ(*released_bytes, *kept_bytes);
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(released->exchange_phases.size(), kept->exchange_phases.size());
  bool any = false;
  for (std::size_t p = 0; p < kept->exchange_phases.size(); ++p) {
    EXPECT_EQ(released->exchange_phases[p].rows, kept->exchange_phases[p].rows) << p;
    for (const auto& tile : released->exchange_phases[p].activities) EXPECT_TRUE(tile.empty()) << p;
    // One tile with activities in any phase is enough, because a tile may have nothing to do in a
    // given phase.
    for (const auto& tile : kept->exchange_phases[p].activities) any = any || !tile.empty();
  }
  // Without this the test would also pass if activities were never recorded at all, and the empty
  // lists of the first build would mean nothing.
  EXPECT_TRUE(any);
}

TEST_F(Build, ProfiledExchangesAreSizedWithTheirActivities) {
  // The support code is sized with the provisional schedules' activities,
  // which the profile instrumentation reads.
  const ComputeGraph graph = exchanged_gemm_graph(config_.pipeline);
  config_.pipeline.profiling = true;
  const auto compiled = build_package(graph, config_);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  EXPECT_FALSE(compiled->application.profile_tiles.empty());
  // Makes sure the program really exchanges data; a profile of a program without exchanges would
  // not exercise the sizing.
  ASSERT_FALSE(compiled->exchange_phases.empty());
}

TEST_F(Build, BaselineCaptureFollowsTheTileMapping) {
  const ComputeGraph graph = exchanged_gemm_graph(config_.pipeline);
  const auto plain = capture_exchange_baseline(graph, config_);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();

  // Reverses the tiles, so 0 maps to 63 and 63 to 0. Each tile is still used exactly once, which
  // keeps the mapping valid while moving every tile.
  std::vector<std::uint16_t> reversed(64);
  for (std::uint16_t t = 0; t < 64; ++t) reversed[t] = static_cast<std::uint16_t>(63 - t);
  config_.tile_mapping = reversed;
  const auto mapped = capture_exchange_baseline(graph, config_);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  // The mapping renames tiles without changing how many there are, so the count agrees while the
  // snapshots as a whole differ.
  EXPECT_EQ(mapped->tile_count, plain->tile_count);
  EXPECT_NE(*mapped, *plain);

  // A mapping that does not cover the program's tiles is a layout error.
  config_.tile_mapping = std::vector<std::uint16_t>{0, 1};
  const auto refused = capture_exchange_baseline(graph, config_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<package::PackageBuildError::Program>(refused.error().variant))
      << refused.error().message();
}

// The counterpart of the baseline capture test: the same two output paths are set, and here a full
// build must write to both.
TEST_F(Build, SearchStepSavesTheStateAndTheProfileGoesToItsDirectory) {
  const ComputeGraph graph = gemm_graph(config_.pipeline);
  // One step is enough to run the search, which the fixture otherwise turns off.
  config_.pipeline.optimization_steps = 1;
  config_.pipeline.save_search_state = scratch_ / "state.json";
  config_.pipeline.memory_profile_directory = scratch_ / "profile";
  const auto compiled = build_package(graph, config_);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  EXPECT_TRUE(compiled->application.validate().has_value());
  EXPECT_TRUE(fs::exists(scratch_ / "state.json"));
  ASSERT_TRUE(fs::is_directory(scratch_ / "profile"));
  // The directory alone is not enough; something must have been written into it.
  EXPECT_FALSE(fs::is_empty(scratch_ / "profile"));
}

}  // namespace
}  // namespace zaz_ozazoda::compile
