#pragma once
// The run driver's stateless glue over the device driver: open and configure
// a device, load an application through the bootloader, and create the host
// exchange session of a loaded application.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "ipu-driver/device.h"
#include "ipu-driver/error.h"
#include "ipu-driver/host_session.h"
#include "ipu-package/application.h"

namespace runtime {

using DeviceHandle = std::shared_ptr<ipu_driver::Device>;
// Opens the device at a path. The run keeps the one handle it returns from
// open to completion: a simulated card exists only behind its handle.
using DeviceOpener = std::function<std::expected<DeviceHandle, ipu_driver::DriverError>(std::string_view path)>;

struct Runtime {
  // Blocks every signal on this thread, opens the device (`open_device`
  // unless another opener is given), brings it up and replays the captured
  // configuration. On a failure after the open the device is closed again.
  static std::expected<DeviceHandle, ipu_driver::DriverError> open(std::string_view path,
                                                                   std::span<const std::uint8_t> configuration,
                                                                   const DeviceOpener& opener = {});
  // Loads `application` through the bootloader with `final_mark` (0: the
  // loader derives it), then makes the application's configuration writes
  // in order, stopping at the first failure.
  static std::expected<void, ipu_driver::DriverError> load(const DeviceHandle& device,
                                                           const ipu_package::Application& application,
                                                           std::span<const std::uint8_t> bootloader,
                                                           std::uint32_t final_mark);
  // The application's host exchange session, not yet started.
  static std::expected<ipu_driver::HostSession, ipu_driver::DriverError> host_session(
      const DeviceHandle& device, const ipu_package::Application& application);
};

}  // namespace runtime
