/*
 * Checks a configuration image's magic and exact length, so that a caller can index its pairs
 * without further bounds checks.
 */
#include "ipu-driver/configuration_image.h"

#include <cstring>

namespace ipu_driver {

std::expected<std::uint32_t, DriverError> configuration_write_count(std::span<const std::uint8_t> image) {
  static constexpr char kMagic[8] = {'D', 'U', 'D', 'I', 'Z', 'U', '1', '\0'};
  // The size test comes first, keeping the compare and the count read inside the buffer.
  if (image.size() <= 11 || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  const std::uint8_t* p = image.data() + 8;
  const std::uint32_t count =
      std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  // Computed in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32.
  if (image.size() != 12 + 8 * std::uint64_t{count}) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  return count;
}

}  // namespace ipu_driver
