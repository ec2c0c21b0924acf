/*
 * Exercises the step runner with tiny steps that append their own name to a shared log, so one
 * comparison of event lists shows which steps ran, in what order, and where releases fell. The
 * runner's callbacks write to or read the same log, which ties releases and abandonment to the
 * steps' progress. Further tests cover jumping back, finishing early, printing to stderr and
 * matching names in a comma-separated list.
 */
#include "support/steps.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Failed {
  std::string step;
  // EXPECT_EQ compares errors by value, which needs this operator.
  bool operator==(const Failed&) const = default;
};

// What the steps did, in order, and when to fail.
struct Log {
  std::vector<std::string> events;
  std::string fail_at;
  int runs_of_b = 0;
};

using LogStep = support::Step<Log, Failed>;

// The name is logged before the failure check, so a failing step still appears in events. With
// fail_at set to "b", the log ends as a, b.
std::expected<void, Failed> record(Log& log, const char* name) {
  log.events.push_back(name);
  if (log.fail_at == name) return std::unexpected(Failed{name});
  return {};
}

// The callbacks hold the log by reference, so it must outlive the runner. The abandon_after_b flag
// is tested first, which keeps back() from being called on an empty log in tests that never
// abandon.
support::StepRunner<Log, Failed> runner(Log& log, bool abandon_after_b = false) {
  return {.describe = {},
          .release = [&log] { log.events.push_back("release"); },
          .abandoned = [&log, abandon_after_b] { return abandon_after_b && log.events.back() == "b"; },
          .abandonment = [] { return Failed{"abandoned"}; }};
}

TEST(StepRunner, RunsTheStepsInOrderAndStopsAtTheFirstFailure) {
  const std::vector<LogStep> steps{{"a", [](Log& l) { return record(l, "a"); }},
                                   {"b", [](Log& l) { return record(l, "b"); }},
                                   {"c", [](Log& l) { return record(l, "c"); }}};
  Log whole;
  ASSERT_TRUE(runner(whole).run(whole, steps));
  EXPECT_EQ(whole.events, (std::vector<std::string>{"a", "b", "c"}));

  Log failing{.fail_at = "b"};
  const auto failed = runner(failing).run(failing, steps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Failed{"b"});
  EXPECT_EQ(failing.events, (std::vector<std::string>{"a", "b"}));
}

TEST(StepRunner, ReleasesAndChecksAbandonmentOnlyWhereAStepAsks) {
  using support::kCheckAbandoned, support::kReleaseAfter, support::kReleaseBefore;
  const std::vector<LogStep> steps{{"a", [](Log& l) { return record(l, "a"); }, kReleaseBefore},
                                   {"b", [](Log& l) { return record(l, "b"); }, kReleaseAfter},
                                   {"c", [](Log& l) { return record(l, "c"); }, kCheckAbandoned}};
  Log log;
  ASSERT_TRUE(runner(log).run(log, steps));
  EXPECT_EQ(log.events, (std::vector<std::string>{"release", "a", "b", "release", "c"}));

  // Abandoned after "b", but only "c" asks: the sequence ends after "c".
  const std::vector<LogStep> checked{{"b", [](Log& l) { return record(l, "b"); }, kCheckAbandoned},
                                     {"c", [](Log& l) { return record(l, "c"); }}};
  Log abandoned;
  const auto result = runner(abandoned, true).run(abandoned, checked);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Failed{"abandoned"});
  EXPECT_EQ(abandoned.events, (std::vector<std::string>{"b"}));
}

TEST(StepRunner, AStepCanFinishEarlyOrGoBack) {
  // Returning StepFlow instead of void lets this step steer the sequence. The first run sends the
  // runner back to "a" and the second finishes, so "c" never runs.
  const auto b = [](Log& l) -> std::expected<support::StepFlow, Failed> {
    l.events.push_back("b");
    // The run count lives in the log because the lambda captures nothing. Without it each pass
    // would ask to go back again and the sequence would not end.
    if (++l.runs_of_b == 1) return support::StepFlow::again("a");
    return support::StepFlow::finish();
  };
  const std::vector<LogStep> steps{{"a", [](Log& l) { return record(l, "a"); }},
                                   {"b", b, support::kReleaseAfter},
                                   {"c", [](Log& l) { return record(l, "c"); }}};
  Log log;
  ASSERT_TRUE(runner(log).run(log, steps));
  // The release after "b" is skipped once the sequence has finished.
  EXPECT_EQ(log.events, (std::vector<std::string>{"a", "b", "release", "a", "b"}));
}

TEST(StepRunner, PrintsTheProgramAfterTheNamedSteps) {
  const std::vector<LogStep> steps{{"a", [](Log& l) { return record(l, "a"); }},
                                   {"b", [](Log& l) { return record(l, "b"); }}};
  Log log;
  auto printing = runner(log);
  // The expected "2 events" shows that the description is made after "b" has logged itself. The
  // callback adds no newline, so the one in the expected output comes from the runner.
  printing.describe = [](std::string& out, const Log& l) { out += std::to_string(l.events.size()) + " events"; };
  printing.print_after = [](std::string_view step) { return step == "b"; };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(printing.run(log, steps));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "korvel: program after b\n2 events\n");
}

TEST(StepRunner, AStepListIsOneNameOrSeveralSeparatedByCommas) {
  struct Case {
    const char* list;
    const char* step;
    bool listed;
  };
  // Names must match whole after surrounding spaces are dropped, so "expand-more" does not list
  // "expand". Empty entries are skipped and match nothing, not even an empty step name.
  const Case cases[] = {
      {"expand", "expand", true},          {"place,expand", "expand", true}, {" place , expand ", "expand", true},
      {"expand-more", "expand", false},    {"", "expand", false},            {",,", "", false},
      {"place,,cost", "cost", true},
  };
  for (const Case& c : cases) EXPECT_EQ(support::step_listed(c.list, c.step), c.listed) << c.list << " / " << c.step;
}

}  // namespace
