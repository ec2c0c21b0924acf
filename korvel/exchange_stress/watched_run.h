#pragma once
// Running a stress package under a watchdog: the host call "run", the
// completion check, the read-back of the expected spans.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "korvel/exchange_stress/error.h"
#include "korvel/exchange_stress/stress_package.h"
#include "runtime/runtime.h"

namespace korvel::exchange_stress {

// Runs the loaded package once on a started host session. A watchdog thread
// writes one "exchange watchdog: ..." line to standard error when the run has
// not ended within `timeout` on the device's clock; it has ended before this
// returns.
std::expected<void, StressError> watched_run(std::chrono::seconds timeout, const StressPackage& package,
                                             const runtime::DeviceHandle& device, ipu_driver::HostSession& session);

// The watchdog around any run body: `report` gives the text of the
// watchdog's line. An exception escaping `report` makes the result
// "exchange watchdog panicked".
std::expected<void, StressError> run_watched(std::chrono::seconds timeout, ipu_driver::Device& device,
                                             const std::function<std::expected<void, StressError>()>& body,
                                             const std::function<std::string()>& report);

}  // namespace korvel::exchange_stress
