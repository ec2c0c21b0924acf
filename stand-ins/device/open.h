#pragma once
// Opening the simulated D600 through the driver's ordinary open sequence.
#include <expected>
#include <memory>
#include <string_view>

#include "ipu-driver/device.h"
#include "stand-ins/device/simulated_d600.h"

namespace stand_ins::device {

// `path` only names the device in logs and errors.
std::expected<std::shared_ptr<ipu_driver::Device>, ipu_driver::DriverError> open_simulated(
    std::string_view path, const std::shared_ptr<SimulatedD600>& simulated);

}  // namespace stand_ins::device
