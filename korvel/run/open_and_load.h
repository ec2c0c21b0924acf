#pragma once
// Opening and loading the device for one run, without retries.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "ipu-package/application.h"
#include "korvel/run/run_error.h"
#include "runtime/runtime.h"

namespace korvel::run {

// `Runtime::open` then `Runtime::load`; a failed load closes the device
// before the error returns. `opener` chooses the device (empty: the node, or
// the simulated card when there is none).
std::expected<runtime::DeviceHandle, RunError> open_and_load_once(std::string_view device_path,
                                                                  std::span<const std::uint8_t> configuration,
                                                                  const ipu_package::Application& application,
                                                                  std::span<const std::uint8_t> bootloader,
                                                                  std::uint32_t final_mark,
                                                                  const runtime::DeviceOpener& opener = {});

}  // namespace korvel::run
