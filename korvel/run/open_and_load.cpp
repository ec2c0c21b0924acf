/*
 * Opens a device and loads the application onto it, handing back the handle only when both steps
 * succeed. Each step is tried once, and either failure is returned as a RunError::Driver.
 */
#include "korvel/run/open_and_load.h"

namespace korvel::run {

std::expected<runtime::DeviceHandle, RunError> open_and_load_once(std::string_view device_path,
                                                                  std::span<const std::uint8_t> configuration,
                                                                  const ipu_package::Application& application,
                                                                  std::span<const std::uint8_t> bootloader,
                                                                  std::uint32_t final_mark,
                                                                  const runtime::DeviceOpener& opener) {
  // The opener is passed through unchanged, so the choice of device is made inside the runtime.
  auto device = runtime::Runtime::open(device_path, configuration, opener);
  if (!device) return std::unexpected(RunError::Driver{std::move(device.error())});
  // On failure the handle goes out of scope here, which closes the device.
  if (auto r = runtime::Runtime::load(*device, application, bootloader, final_mark); !r)
    return std::unexpected(RunError::Driver{std::move(r.error())});
  // Ownership moves to the caller, who now decides when the device closes.
  return std::move(*device);
}

}  // namespace korvel::run
