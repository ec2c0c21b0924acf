#pragma once
// The single run of a loaded package: its weights, one "run" call and the
// completion wait.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu-driver/host_staging.h"
#include "ipu-package/application.h"
#include "korvel/run/run_error.h"
#include "runtime/runtime.h"

namespace korvel::run {

// Creates and starts the host session, uploads `weights` through
// "initialize" when the package has weight bindings, runs "run" once with
// `input`, waits for completion and gives the collected output. A failed
// start or run writes the device failure report to standard error first; a
// failed wait carries it as its context. The session is released before the
// return; the device stays with the caller.
std::expected<ipu_driver::HostBytes, RunError> run_initialized_program(const runtime::DeviceHandle& device,
                                                                       const ipu_package::Application& application,
                                                                       std::span<const std::uint8_t> weights,
                                                                       std::span<const std::uint8_t> input,
                                                                       std::uint64_t timeout_seconds);

// `timeout_seconds` as a duration, held at the largest one instead of overflowing.
std::chrono::seconds timeout_duration(std::uint64_t timeout_seconds);

}  // namespace korvel::run
