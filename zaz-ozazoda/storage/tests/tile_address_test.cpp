/*
 * Checks that adding a byte offset to a tile address keeps its kind and base, that it yields
 * nothing when the result leaves the range, and how both kinds print.
 */
#include "zaz-ozazoda/storage/tile_address.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug.h"

namespace zaz_ozazoda::storage {
namespace {

TEST(TileAddress, OffsetsKeepKindAndBase) {
  struct Case {
    TileAddress from;
    std::int64_t bytes;
    std::optional<TileAddress> expected;
  };
  // Held in 64 bits so that -kMaxI32 - 1 below reaches the smallest int32 without overflowing.
  constexpr std::int64_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
  // Absolute results must fit in unsigned 32 bits and relative displacements in signed 32: 0x40 -
  // 0x41 would be -1. The offset has 64 bits, so 1 plus its largest value must be refused without
  // wrapping.
  const std::vector<Case> cases{
      {TileAddress::absolute(0x4c000), 16, TileAddress::absolute(0x4c010)},
      {TileAddress::absolute(0x40), -0x40, TileAddress::absolute(0)},
      {TileAddress::absolute(0x40), -0x41, std::nullopt},
      {TileAddress::absolute(0xffff'fff0u), 15, TileAddress::absolute(0xffff'ffffu)},
      {TileAddress::absolute(0xffff'fff0u), 32, std::nullopt},
      {TileAddress::absolute(1), std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {TileAddress::relative(2, -32), 12, TileAddress::relative(2, -20)},
      {TileAddress::relative(7, 0), kMaxI32, TileAddress::relative(7, std::numeric_limits<std::int32_t>::max())},
      {TileAddress::relative(7, 1), kMaxI32, std::nullopt},
      {TileAddress::relative(7, -1), -kMaxI32 - 1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.from.offset_by(c.bytes), c.expected) << support::debug(c.from) << " + " << c.bytes;
  }
}

TEST(TileAddress, ReadsAsItsKind) {
  EXPECT_EQ(support::debug(TileAddress::absolute(0x4c010)), "Absolute(311312)");
  EXPECT_EQ(support::debug(TileAddress::relative(2, -20)), "Relative { base: 2, displacement: -20 }");
  EXPECT_EQ(TileAddress::absolute(8).absolute_address(), 8u);
  EXPECT_EQ(TileAddress::relative(2, 8).absolute_address(), std::nullopt);
}

}  // namespace
}  // namespace zaz_ozazoda::storage
