#pragma once
// The captured device configuration image: "DUDIZU1\0", a little-endian u32
// count, then that many (offset, value) pairs of u32.
#include <cstdint>
#include <expected>
#include <span>

#include "ipu-driver/error.h"

namespace ipu_driver {

// The image's register write count, or why it is not a configuration image.
std::expected<std::uint32_t, DriverError> configuration_write_count(std::span<const std::uint8_t> image);

}  // namespace ipu_driver
