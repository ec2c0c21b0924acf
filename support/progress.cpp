/*
 * Hands progress reports from any thread to one process-wide observer. The atomic flag mirrors
 * whether an observer is set, so a report with none installed returns without touching the mutex.
 */
#include "support/progress.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace support::progress {

namespace {

struct State {
  std::mutex mutex;  // serialises reports, so the observer sees one at a time
  Observer observer;
  std::atomic<bool> installed{false};
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void set_observer(Observer observer) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.installed.store(static_cast<bool>(observer), std::memory_order_release);
  s.observer = std::move(observer);
}

void report(std::string_view step, std::size_t done, std::size_t total) {
  State& s = state();
  if (!s.installed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(s.mutex);
  // Asked again under the lock, as the observer may have been removed since the flag was read. It
  // runs with the mutex held, so it must not call report or set_observer.
  if (s.observer) s.observer(step, done, total);
}

bool observed() { return state().installed.load(std::memory_order_acquire); }

}  // namespace support::progress
