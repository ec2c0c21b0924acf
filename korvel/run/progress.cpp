#include "korvel/run/progress.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "support/progress.h"
#include "support/status_line.h"

namespace korvel::run::progress {

namespace {

bool shown() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

}  // namespace

void step(std::string_view text) {
  if (shown()) support::status_line::set(fmt::format("korvel: {}", text));
}

CompileSteps::CompileSteps(std::string text) {
  step(text);
  if (!shown()) return;
  // Reports arrive one at a time, so the phase name needs no lock of its own.
  auto phase = std::make_shared<std::string>();
  support::progress::set_observer(
      [text = std::move(text), phase](std::string_view name, std::size_t done, std::size_t total) {
        if (total == 0) {
          *phase = name;
          step(fmt::format("{}: {}", text, name));
        } else {
          step(fmt::format("{}: {}, {} of {} {}", text, *phase, done, total, name));
        }
      });
}

CompileSteps::~CompileSteps() { support::progress::set_observer({}); }

void done() {
  if (shown()) support::status_line::set("");
}

void note(std::string_view line) { support::status_line::write_line(line); }

void record(const std::string& text) {
  support::status_line::without([&] { std::fputs(text.c_str(), stdout); });
}

}  // namespace korvel::run::progress
