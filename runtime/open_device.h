#pragma once
// The device every run opens: the device node when it exists, otherwise the
// simulated D600, so that a machine without a card runs the whole program.
#include <expected>
#include <memory>
#include <string_view>

#include "ipu-driver/device.h"

namespace runtime {

std::expected<std::shared_ptr<ipu_driver::Device>, ipu_driver::DriverError> open_device(std::string_view path);

}  // namespace runtime
