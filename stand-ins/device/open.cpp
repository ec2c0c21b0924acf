/*
 * Hands the driver's open sequence a factory that ignores its own argument and returns a backend
 * of the given simulated device.
 */
#include "stand-ins/device/open.h"

namespace stand_ins::device {

std::expected<std::shared_ptr<ipu_driver::Device>, ipu_driver::DriverError> open_simulated(
    std::string_view path, const std::shared_ptr<SimulatedD600>& simulated) {
  return ipu_driver::Device::open_with(
      path, [&](const std::string&) -> std::expected<std::unique_ptr<ipu_driver::DeviceBackend>, ipu_driver::DriverError> {
        return simulated->backend();
      });
}

}  // namespace stand_ins::device
