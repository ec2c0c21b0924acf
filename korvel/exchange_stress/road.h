#pragma once
// The exchange-stress road of the run driver: the stress package of the
// chosen pattern, and its watched run on the device.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "korvel/exchange_stress/stress_package.h"
#include "korvel/options/arguments.h"
#include "korvel/run/startup.h"
#include "runtime/runtime.h"
#include "support/error.h"

namespace korvel::exchange_stress {

// Builds the package of `--exchange-pattern` and, with
// `--exchange-diagnostics`, writes the static diagnostic of its case to
// standard error.
std::expected<StressPackage, support::ErrorChain> build_stress_package(const options::Arguments& args,
                                                                       const run::Derived& derived);

// Locks, opens and loads the device, runs the package under the watchdog and,
// after releasing the session, the device and the lock, prints the
// exchange-stress record. A failed run carries the package's failure context.
std::expected<void, support::ErrorChain> run_stress_package(const StressPackage& package,
                                                            const options::Arguments& args,
                                                            std::span<const std::uint8_t> configuration,
                                                            std::span<const std::uint8_t> bootloader,
                                                            const runtime::DeviceOpener& opener);

// The number of cases the record reports for the options' pattern.
std::uint32_t stress_case_count(const options::Arguments& args);

// Prints the exchange-row inspection of a package to standard output.
std::expected<void, support::ErrorChain> print_exchange_inspection(const ipu_package::Application& application,
                                                                   std::optional<std::uint32_t> tile);

}  // namespace korvel::exchange_stress
