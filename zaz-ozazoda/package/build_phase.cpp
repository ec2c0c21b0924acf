/*
 * Reports a build phase by name and, when INFO logging is on for the package target, opens a span
 * around it; the constructor starts the clock and finish logs the elapsed time and the outcome.
 */
#include "zaz-ozazoda/package/build_phase.h"

#include <cstdint>

#include "support/progress.h"

namespace zaz_ozazoda::package::detail {
namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::package";

}  // namespace

PhaseFrame::PhaseFrame(std::string_view phase) : phase_(phase) {
  support::progress::report(phase);
  if (support::log::enabled(support::log::Level::Info, kTarget)) {
    span_.emplace(support::log::Level::Info, kTarget, "zaz_ozazoda.package.phase",
                  std::vector<support::log::Field>{{"phase", phase}});
  }
  // Read after the progress report and the span setup, so their cost stays out of the elapsed
  // time.
  start_ = std::chrono::steady_clock::now();
}

void PhaseFrame::finish(bool success) {
  // Decided at the start, so a phase never closes a span it did not open.
  if (!span_) return;
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  support::log::emit(support::log::Level::Info, kTarget, "package build phase finished",
                     {{"phase", phase_}, {"elapsed_ms", elapsed_ms}, {"success", success}});
}

}  // namespace zaz_ozazoda::package::detail
