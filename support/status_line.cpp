/*
 * Keeps one status text at the bottom of standard error, erasing it before other output and
 * drawing it again afterwards. The mutex is held through each write, so output from several
 * threads does not mix with the status.
 */
#include "support/status_line.h"

#include <cstdio>
#include <mutex>

namespace support::status_line {

namespace {

struct State {
  std::mutex mutex;
  std::string status;  // empty when none is shown
};

State& state() {
  static State s;
  return s;
}

// Carriage return and erase-line: takes the status off its terminal line.
constexpr const char* kErase = "\r\x1b[K";

}  // namespace

void set(std::string text) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Nothing shown and nothing to show: not even the erase codes are written.
  if (s.status.empty() && text.empty()) return;
  s.status = std::move(text);
  std::fprintf(stderr, "%s%s", kErase, s.status.c_str());
  std::fflush(stderr);
}

void write_line(std::string_view line) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.status.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    return;
  }
  std::fprintf(stderr, "%s%.*s\n%s", kErase, static_cast<int>(line.size()), line.data(), s.status.c_str());
  std::fflush(stderr);
}

void without(const std::function<void()>& write) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.status.empty()) {
    write();
    return;
  }
  std::fputs(kErase, stderr);
  std::fflush(stderr);
  // Runs under the mutex, so `write` must not call back into this namespace.
  write();
  // Standard output has its own buffer; flushed later, its text would land behind the redrawn
  // status.
  std::fflush(stdout);
  std::fputs(s.status.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace support::status_line
