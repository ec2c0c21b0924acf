/*
 * Follows events from the macro through the filter to where they end up: a capture in memory,
 * rendered text or JSON, or standard error. Spans open on a thread are attached to its events, and
 * a taken context carries them to another thread. The installed filter and format hold for the
 * whole process, so a later install replaces an earlier one and the tests that install set plain
 * text at Info before they end. The status line shares standard error with the events and has to
 * be erased and redrawn around them.
 */
#include "support/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include "support/json.h"
#include "support/status_line.h"

using support::log::Filter;
using support::log::Level;

TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  // A directive covers its target and what lies below it after `::`, and the most specific one
  // decides: for `zaz_ozazoda::low::passes` the limit is warn, although its parent has trace.
  // Without a bare level, targets that no directive names are off, even for errors. Level names
  // may be in capitals.
  const Case cases[] = {
      {"zaz_ozazoda::compile=debug", Level::Debug, "zaz_ozazoda::compile", true},
      {"zaz_ozazoda::compile=debug", Level::Debug, "zaz_ozazoda::compile::phase", true},
      {"zaz_ozazoda::compile=debug", Level::Debug, "zaz_ozazoda::planner", false},
      {"zaz_ozazoda::compile=debug", Level::Error, "ipu_driver", false},
      {"warn", Level::Info, "ipu_driver", false},
      {"warn", Level::Warn, "ipu_driver", true},
      {"info,zaz_ozazoda=trace,zaz_ozazoda::low=warn", Level::Trace, "zaz_ozazoda::estimate", true},
      {"info,zaz_ozazoda=trace,zaz_ozazoda::low=warn", Level::Info, "zaz_ozazoda::low::passes", false},
      {"off", Level::Error, "ipu_driver", false},
      {"TRACE", Level::Trace, "x", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  // An empty list, an unknown level, a missing target and a space in a target each fail the whole
  // parse.
  for (const char* bad : {"", ",", "a=loud", "=debug", "a b=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
  // The most detailed level of all directives, not the bare default: one target at trace is
  // enough.
  EXPECT_EQ(Filter::parse("info,ipu_exchange=trace")->max_level(), Level::Trace);
}

TEST(LogCapture, RecordsEventsWithSpansAndFields) {
  // Collects events for as long as it lives, from other threads as well, as the next test relies
  // on.
  support::log::Capture capture;
  {
    // Open until the inner block ends, so the first event carries it and the second does not.
    support::log::Span span(Level::Info, "zaz_ozazoda::compile", "zaz_ozazoda.package.phase", {{"phase", "plan_package"}});
    KORVEL_EVENT(Debug, "zaz_ozazoda::compile", "package build phase finished", {"phase", "plan_package"},
                 {"elapsed_ms", 12u}, {"success", true});
  }
  KORVEL_EVENT(Error, "zaz_ozazoda::storage", "tensor view falls outside its storage shard", {"offset", -4});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "zaz_ozazoda::compile");
  // Values are kept as text, so numbers and booleans are compared as strings.
  EXPECT_EQ(events[0].field("elapsed_ms"), "12");
  EXPECT_EQ(events[0].field("success"), "true");
  ASSERT_EQ(events[0].spans.size(), 1u);
  EXPECT_EQ(events[0].spans[0].name, "zaz_ozazoda.package.phase");
  EXPECT_TRUE(events[1].spans.empty());
  EXPECT_EQ(events[1].field("offset"), "-4");
  EXPECT_EQ(capture.find("tensor view falls outside its storage shard").size(), 1u);
}

TEST(LogCapture, TakenSpansEncloseAnotherThreadsEventsAndThenLeaveIt) {
  support::log::Capture capture;
  // Filled inside the block but used after the span there has closed, so the context must keep
  // what it needs by itself.
  std::optional<support::log::SpanContext> context;
  {
    support::log::Span span(Level::Info, "zaz_ozazoda::compile", "zaz_ozazoda.package.phase", {{"phase", "lower"}});
    context = support::log::SpanContext::current();
    // The taking thread may run the work itself: its spans are not doubled.
    {
      // The span is already open on this thread; entering it again must still list it once.
      support::log::EnteredSpans entered(*context);
      KORVEL_EVENT(Info, "zaz_ozazoda::exchange", "on the caller");
    }
    KORVEL_EVENT(Info, "zaz_ozazoda::exchange", "caller after");
  }
  std::thread worker([&] {
    support::log::Span own(Level::Info, "zaz_ozazoda::exchange", "worker");
    {
      // While entered, the taken spans stand in for the thread's own: the event shows the package
      // phase and not "worker". When this object goes, "worker" is back, as the event after the
      // block checks.
      support::log::EnteredSpans entered(*context);
      KORVEL_EVENT(Info, "zaz_ozazoda::exchange", "on the worker");
    }
    KORVEL_EVENT(Info, "zaz_ozazoda::exchange", "worker after");
  });
  // The events are read only after the join, so both of the worker's are recorded by then.
  worker.join();
  const auto spans_of = [&](std::string_view message) {
    const auto found = capture.find(message);
    EXPECT_EQ(found.size(), 1u) << message;
    std::vector<std::string> names;
    // at() throws if nothing was found, where an unchecked index would read past the end.
    for (const auto& s : found.at(0).spans) names.push_back(s.name);
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(spans_of("on the caller"), Names{"zaz_ozazoda.package.phase"});
  EXPECT_EQ(spans_of("caller after"), Names{"zaz_ozazoda.package.phase"});
  EXPECT_EQ(spans_of("on the worker"), Names{"zaz_ozazoda.package.phase"});
  // The fields of the span travel with it, not just its name.
  EXPECT_EQ(capture.find("on the worker").at(0).spans.at(0).fields.at(0).name, "phase");
  EXPECT_EQ(spans_of("worker after"), Names{"worker"});
}

TEST(LogRender, JsonLineHasLevelTargetMessageAndFields) {
  support::log::Event e{Level::Debug, "ipu_exchange", "assembled multicast exchange", {{"tiles", 4u}, {"name", "a b"}}, {}};
  const std::string line = support::log::render_json(e);
  // One event is one line, so a reader can split the output at line breaks.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto v = support::json::parse(line).value();
  EXPECT_EQ(v.find("level")->as_string(), "DEBUG");
  EXPECT_EQ(v.find("target")->as_string(), "ipu_exchange");
  EXPECT_EQ(v.find("message")->as_string(), "assembled multicast exchange");
  EXPECT_EQ(v.find("fields")->find("tiles")->as_uint(), 4u);
  const std::string text = support::log::render_text(e);
  // In text form a value with a space is written without quotes; the JSON form keeps it apart.
  EXPECT_NE(text.find("DEBUG ipu_exchange: assembled multicast exchange tiles=4 name=a b"), std::string::npos) << text;
}

TEST(LogInstall, DisabledEventsAreRefusedByLevel) {
  support::log::install(*Filter::parse("zaz_ozazoda::compile=debug"), support::log::Format::Text);
  EXPECT_TRUE(support::log::enabled(Level::Debug, "zaz_ozazoda::compile"));
  EXPECT_FALSE(support::log::enabled(Level::Debug, "zaz_ozazoda::planner"));
  // Trace is more detailed than debug, so it stays off even for the named target.
  EXPECT_FALSE(support::log::enabled(Level::Trace, "zaz_ozazoda::compile"));
  support::log::install(Filter(Level::Info), support::log::Format::Text);
  EXPECT_FALSE(support::log::enabled(Level::Debug, "zaz_ozazoda::compile"));
}

TEST(LogInstall, EnvironmentSelectsFilterAndJsonLines) {
  // Both variables are set before the install below, which takes the values they have at that
  // moment.
  setenv("KORVEL_LOG", "zaz_ozazoda::compile=debug", 1);
  setenv("IPU_LOG_FORMAT", "json", 1);
  support::log::install(support::log::filter_from_env(), support::log::format_from_env());
  testing::internal::CaptureStderr();
  KORVEL_EVENT(Debug, "zaz_ozazoda::compile", "shown", {"phase", "plan_package"});
  KORVEL_EVENT(Debug, "zaz_ozazoda::planner", "hidden");
  const std::string out = testing::internal::GetCapturedStderr();
  // Exactly one line means the planner event was filtered out, not merely written in another form.
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The final line break is cut off before parsing.
  auto v = support::json::parse(out.substr(0, out.size() - 1)).value();
  EXPECT_EQ(v.find("message")->as_string(), "shown");
  EXPECT_EQ(v.find("fields")->find("phase")->as_string(), "plan_package");

  // Neither value is accepted: the words with spaces are no directive, and the format name must be
  // in small letters. The fallbacks are Info for every target and text lines.
  setenv("KORVEL_LOG", "not a filter", 1);
  setenv("IPU_LOG_FORMAT", "JSON", 1);
  EXPECT_EQ(support::log::format_from_env(), support::log::Format::Text);
  EXPECT_TRUE(support::log::filter_from_env().enabled(Level::Info, "x"));
  EXPECT_FALSE(support::log::filter_from_env().enabled(Level::Debug, "x"));
  unsetenv("KORVEL_LOG");
  unsetenv("IPU_LOG_FORMAT");
  // Puts back the plain setup, because the installed state outlives this test.
  support::log::install(Filter(Level::Info), support::log::Format::Text);
}

// A status line stays below the events: each event is written above it, and
// output that shares the terminal is written with it taken off.
TEST(StatusLine, EventsAndOtherOutputGoAboveIt) {
  support::log::install(Filter(Level::Info), support::log::Format::Text);
  testing::internal::CaptureStderr();
  // The line is written without a line break, so that it can be erased in place later.
  support::status_line::set("step one");
  KORVEL_EVENT(Info, "korvel", "an event");
  support::status_line::set("step two");
  // Takes the status line off, runs the callback and draws the line again, even though the
  // callback ends without a line break.
  support::status_line::without([] { std::fputs("written", stderr); });
  // Empty text removes the line; the next event is then written with no erase before it.
  support::status_line::set("");
  support::status_line::set("");  // nothing shown: nothing written
  KORVEL_EVENT(Info, "korvel", "plain");
  // The time changes from run to run, so each event from its timestamp to the end of the line
  // becomes a fixed word.
  const std::string out =
      std::regex_replace(testing::internal::GetCapturedStderr(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\S+ +INFO [^\\n]*"), "EVENT");
  // Back to the start of the line, then clear to its end.
  const std::string erase = "\r\x1b[K";
  EXPECT_EQ(out, erase + "step one" + erase + "EVENT\nstep one" + erase + "step two" + erase + "written" + "step two" +
                     erase + "EVENT\n");
}
