#include "korvel/run/progress.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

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

void done() {
  if (shown()) support::status_line::set("");
}

void note(std::string_view line) { support::status_line::write_line(line); }

void record(const std::string& text) {
  support::status_line::without([&] { std::fputs(text.c_str(), stdout); });
}

}  // namespace korvel::run::progress
