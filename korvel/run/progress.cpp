/*
 * Keeps the text of the run's current step and draws it on standard error when that is a terminal.
 * A step is stored under a mutex before the terminal check, so current() has an answer even when
 * nothing is drawn. While a CompileSteps object lives on a terminal, an observer turns compile
 * reports into further steps, until its destructor clears that observer.
 */
#include "korvel/run/progress.h"
#include "korvel/run/progress_notice.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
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

// Kept with or without the display: an interrupted run names it.
struct Current {
  std::mutex mutex;
  std::string text;
};

Current& current_step() {
  // Not deleted, so a late reader cannot meet a destroyed mutex or string.
  static Current* c = new Current;  // read while the process ends
  return *c;
}

void remember(std::string_view text) {
  auto& c = current_step();
  std::lock_guard lock(c.mutex);
  c.text = text;
}

}  // namespace

void step(std::string_view text) {
  remember(text);
  if (shown()) support::status_line::set(fmt::format("korvel: {}", text));
}

void notice(std::string_view text) {
  step(text);
  if (!shown()) support::status_line::write_line(fmt::format("korvel: {}", text));
}

std::string current() {
  auto& c = current_step();
  std::lock_guard lock(c.mutex);
  return c.text;
}

CompileSteps::CompileSteps(std::string text) {
  step(text);
  if (!shown()) return;
  // Reports arrive one at a time, so the phase name needs no lock of its own.
  auto phase = std::make_shared<std::string>();
  support::progress::set_observer(
      [text = std::move(text), phase](std::string_view name, std::size_t done, std::size_t total) {
        // A zero total announces a phase. With text "compile", the phase "place" shows "compile:
        // place", and a later report of 3 of 8 "tiles" shows "compile: place, 3 of 8 tiles".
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
