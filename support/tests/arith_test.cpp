/*
 * Pins down the overflow-aware arithmetic helpers at the edges of 32 and 64 bits. One test covers
 * the checks that write a result and tell whether it overflowed, the other the helpers that
 * saturate, return nullopt or round a quotient up.
 */
#include "support/arith.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

// The checks compute exactly and compare with the result's type, whatever
// the operands' types: a wide sum that fits is no overflow, a narrow one
// that wraps is.
TEST(CheckedArithmetic, OverflowIsJudgedAgainstTheResultType) {
  std::uint32_t narrow = 0;
  // 0xfffffff0 + 0xf is 0xffffffff, the largest value 32 bits hold; adding 0x10 instead passes it
  // by one.
  EXPECT_FALSE(support::add_overflows(std::uint64_t{0xffff'fff0}, 0xf, narrow));
  EXPECT_EQ(narrow, 0xffff'ffffu);
  EXPECT_TRUE(support::add_overflows(std::uint64_t{0xffff'fff0}, 0x10, narrow));
  // The operand alone is already too large for the result, so even adding 0 overflows.
  EXPECT_TRUE(support::add_overflows(std::uint64_t{1} << 32, 0, narrow));

  std::uint64_t wide = 0;
  EXPECT_FALSE(support::add_overflows(std::uint32_t{0xffff'ffff}, std::uint32_t{1}, wide));
  EXPECT_EQ(wide, std::uint64_t{1} << 32);
  // 0x10000 squared is 2^32: too large for the operands' own type, but the result has 64 bits.
  EXPECT_FALSE(support::mul_overflows(std::uint32_t{0x10000}, std::uint32_t{0x10000}, wide));
  EXPECT_EQ(wide, std::uint64_t{1} << 32);
  EXPECT_TRUE(support::mul_overflows(std::uint64_t{1} << 32, std::uint64_t{1} << 32, wide));

  // Below zero does not fit an unsigned result.
  EXPECT_TRUE(support::sub_overflows(std::uint32_t{3}, std::uint32_t{4}, narrow));
  std::int64_t signed_result = 0;
  EXPECT_FALSE(support::sub_overflows(std::uint32_t{3}, std::uint32_t{4}, signed_result));
  EXPECT_EQ(signed_result, -1);
}

TEST(CheckedArithmetic, SumsAndProductsSaturateOrRefuse) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Reaching the maximum exactly is still an ordinary sum; only the next line goes past it.
  EXPECT_EQ(support::sat_add(kMax - 1, 1), kMax);
  EXPECT_EQ(support::sat_add(kMax, 1), support::kSaturated);
  EXPECT_EQ(support::sat_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
  EXPECT_EQ(support::sat_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), support::kSaturated);
  // Both operands are 32-bit here, so the limit is 0xffffffff and a sum of 2^32 is refused.
  EXPECT_EQ(support::checked_add(0xffff'fffeu, 1u), 0xffff'ffffu);
  EXPECT_EQ(support::checked_add(0xffff'ffffu, 1u), std::nullopt);
  EXPECT_EQ(support::checked_mul(0x10000u, 0xffffu), 0xffff'0000u);
  EXPECT_EQ(support::checked_mul(0x10000u, 0x10000u), std::nullopt);
  // Half of 2^64 - 1, rounded up. Computing it as (a + b - 1) / b would wrap the sum to 0 and give
  // 0.
  EXPECT_EQ(support::div_ceil(kMax, 2), std::uint64_t{1} << 63);
}

}  // namespace
