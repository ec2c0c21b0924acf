#include "support/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace support {
namespace {

TEST(SipHash13, ZeroKeyDigests) {
  EXPECT_EQ(siphash13({}), 0xd1fba762150c532cULL);
  // Fifteen bytes: one whole block and a tail of seven.
  std::array<std::uint8_t, 15> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash13(counting), 0xf30eb725bb91c9eaULL);

  std::vector<std::uint8_t> message;
  put_le(message, std::uint16_t{0x0102});
  put_le(message, std::uint32_t{0x03040506});
  EXPECT_EQ(message, (std::vector<std::uint8_t>{0x02, 0x01, 0x06, 0x05, 0x04, 0x03}));
}

}  // namespace
}  // namespace support
