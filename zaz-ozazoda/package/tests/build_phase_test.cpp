/*
 * Checks that build_phase runs a body under a named log span, hands back the body's result, and
 * closes with one event carrying the phase name, elapsed time and success. Three tests read the
 * log through support::log::Capture, which also records the spans entered around each event. The
 * last one instead installs a real filter and reads the text written to stderr, so it has to put
 * the global logger back itself.
 */
#include "zaz-ozazoda/package/build_phase.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "support/log.h"

namespace zaz_ozazoda::package {
namespace {

using support::log::Level;

TEST(BuildPhase, RunsTheBodyOnceInsideItsSpanAndReportsSuccess) {
  support::log::Capture capture;
  int runs = 0;
  auto result = build_phase(phase::kPlanKernels, [&]() -> std::expected<int, PackageBuildError> {
    ++runs;
    KORVEL_EVENT(Debug, "zaz_ozazoda::compile", "inside the phase");
    return 7;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(runs, 1);

  const auto inside = capture.find("inside the phase");
  ASSERT_EQ(inside.size(), 1u);
  // Exactly one span means build_phase adds a single level around the body; the message itself is
  // logged under a different target.
  ASSERT_EQ(inside[0].spans.size(), 1u);
  EXPECT_EQ(inside[0].spans[0].name, "zaz_ozazoda.package.phase");
  EXPECT_EQ(inside[0].spans[0].target, "zaz_ozazoda::package");
  EXPECT_EQ(inside[0].spans[0].fields, (std::vector<support::log::Field>{{"phase", "plan_kernels"}}));

  const auto finished = capture.find("package build phase finished");
  ASSERT_EQ(finished.size(), 1u);
  const auto& event = finished[0];
  EXPECT_EQ(event.level, Level::Info);
  EXPECT_EQ(event.target, "zaz_ozazoda::package");
  ASSERT_EQ(event.fields.size(), 3u);
  EXPECT_EQ(event.fields[0], (support::log::Field{"phase", "plan_kernels"}));
  EXPECT_EQ(event.fields[1].name, "elapsed_ms");
  // The elapsed time differs from run to run, so only its type is pinned down, not its value.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(event.fields[1].value));
  EXPECT_EQ(event.fields[2], (support::log::Field{"success", true}));
  // The closing event is emitted while the span is still entered.
  ASSERT_EQ(event.spans.size(), 1u);
  EXPECT_EQ(event.spans[0].name, "zaz_ozazoda.package.phase");
}

TEST(BuildPhase, FailingBodyReturnsItsErrorUnchanged) {
  support::log::Capture capture;
  const PackageBuildError error = PackageBuildError::ExchangeBudgetExceeded{90'000, 81'920};
  auto result = build_phase(phase::kSizeTileCode,
                            [&]() -> std::expected<void, PackageBuildError> { return std::unexpected(error); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error);
  const auto finished = capture.find("package build phase finished");
  ASSERT_EQ(finished.size(), 1u);
  // field() gives the value as text, so the boolean compares with "false" here, while the first
  // test compares the typed Field.
  EXPECT_EQ(finished[0].field("phase"), "size_tile_code");
  EXPECT_EQ(finished[0].field("success"), "false");
}

TEST(BuildPhase, NestedPhaseSpanLiesInsideTheOuterOne) {
  support::log::Capture capture;
  auto result = build_phase(phase::kPlanPackage, [&]() -> std::expected<int, PackageBuildError> {
    // The inner call's result is returned as the outer body's own, so one value passes through
    // both phases.
    return build_phase(phase::kPlaceStorage, []() -> std::expected<int, PackageBuildError> { return 1; });
  });
  ASSERT_TRUE(result.has_value());
  const auto finished = capture.find("package build phase finished");
  ASSERT_EQ(finished.size(), 2u);
  // The inner phase ends first, so its closing event is logged first, with both spans still
  // entered and the outer one listed first.
  EXPECT_EQ(finished[0].field("phase"), "place_storage");
  ASSERT_EQ(finished[0].spans.size(), 2u);
  EXPECT_EQ(finished[0].spans[0].fields, (std::vector<support::log::Field>{{"phase", "plan_package"}}));
  EXPECT_EQ(finished[0].spans[1].fields, (std::vector<support::log::Field>{{"phase", "place_storage"}}));
  EXPECT_EQ(finished[1].field("phase"), "plan_package");
  EXPECT_EQ(finished[1].spans.size(), 1u);
}

TEST(BuildPhase, WithInfoOffForThePackageThereIsNeitherSpanNorEvent) {
  // Info stays on in general but the package target needs Warn, which silences the Info span and
  // closing event and nothing else.
  support::log::install(*support::log::Filter::parse("info,zaz_ozazoda::package=warn"), support::log::Format::Text);
  testing::internal::CaptureStderr();
  auto result = build_phase(phase::kCompileRuntime, []() -> std::expected<int, PackageBuildError> {
    KORVEL_EVENT(Warn, "zaz_ozazoda::compile", "inside a quiet phase");
    return 3;
  });
  const std::string out = testing::internal::GetCapturedStderr();
  // The filter is restored before the first ASSERT, because a failing ASSERT returns at once and
  // would leave later tests with the quiet filter.
  support::log::install(support::log::Filter(Level::Info), support::log::Format::Text);

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 3);
  // Finding the body's own warning proves that stderr was captured, so the two absences checked
  // next mean something.
  EXPECT_NE(out.find("zaz_ozazoda::compile: inside a quiet phase"), std::string::npos) << out;
  EXPECT_EQ(out.find("zaz_ozazoda.package.phase"), std::string::npos) << out;
  EXPECT_EQ(out.find("package build phase finished"), std::string::npos) << out;
}

}  // namespace
}  // namespace zaz_ozazoda::package
