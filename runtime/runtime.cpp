/*
 * Takes a device from its path to a loaded application with a host session, in three calls made in
 * that order. Nothing is kept here, so the caller passes the handle from one call to the next. The
 * first driver call that fails ends the step, and its error is returned.
 */
#include "runtime/runtime.h"

#include "ipu-driver/loader.h"
#include "runtime/open_device.h"

namespace runtime {

std::expected<DeviceHandle, ipu_driver::DriverError> Runtime::open(std::string_view path,
                                                                   std::span<const std::uint8_t> configuration,
                                                                   const DeviceOpener& opener) {
  // Comes before the open because a new thread inherits its creator's signal mask: threads this
  // one starts from here on begin with the signals blocked.
  if (auto r = ipu_driver::block_device_interrupt_signals(); !r) return std::unexpected(std::move(r.error()));
  auto device = opener ? opener(path) : open_device(path);
  if (!device) return device;
  // Returning the error drops the only handle, which closes the device.
  if (auto r = (*device)->initialize(); !r) return std::unexpected(std::move(r.error()));
  // The configuration is replayed only onto a device that initialize has already brought up.
  if (auto r = (*device)->replay_configuration(configuration); !r) return std::unexpected(std::move(r.error()));
  return device;
}

std::expected<void, ipu_driver::DriverError> Runtime::load(const DeviceHandle& device,
                                                           const ipu_package::Application& application,
                                                           std::span<const std::uint8_t> bootloader,
                                                           std::uint32_t final_mark) {
  {
    // The inner scope destroys the loader before the application's own configuration writes begin.
    auto loader = ipu_driver::Loader::make(device, bootloader);
    if (!loader) return std::unexpected(std::move(loader.error()));
    if (auto r = loader->load(application, final_mark); !r) return r;
  }
  for (const auto& write : application.device_config_writes) {
    if (auto r = device->write_config(write.offset, write.value); !r) return r;
  }
  return {};
}

std::expected<ipu_driver::HostSession, ipu_driver::DriverError> Runtime::host_session(
    const DeviceHandle& device, const ipu_package::Application& application) {
  return ipu_driver::HostSession::make(device, application.host_exchange);
}

}  // namespace runtime
