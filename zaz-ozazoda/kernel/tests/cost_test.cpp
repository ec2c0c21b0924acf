// Closed-form kernel cycle counts shared by the cost model and the call builders.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "zaz-ozazoda/kernel/cost.h"

using namespace zaz_ozazoda::kernel::cost;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(KernelCost, GeluRowUsesBlocksOrTheDearestWorker) {
  struct Case {
    std::uint64_t width;
    bool bias;
    std::uint64_t cycles;
  };
  const Case cases[] = {
      {0, false, 0},
      {96, false, 462 + 330},  // whole 16-column blocks
      {96, true, 516 + 426},
      // 50 pairs: the first of six workers takes all 50 and is dearest.
      {100, false, 480 + 2 * 120 + 342},
      {100, true, 534 + 2 * 138 + 462},
      // 9 pairs: worker 0 has 9 (one full pass, no tail), worker 1 has 1.
      {18, false, 480 + 330},
      {18, true, 534 + 426},
      {2, false, 120 + 342},
  };
  for (const Case& c : cases) EXPECT_EQ(gelu_row_cycles(c.width, c.bias), c.cycles) << c.width << " " << c.bias;
  EXPECT_EQ(gelu_row_cycles(kMax, false), kMax);
}

TEST(KernelCost, SoftmaxPerRowCostsAndTheSplitForm) {
  EXPECT_EQ(softmax_output_cycles(0, 64, 64, true), 0u);
  // Unpadded: 4 blocks of 16 columns, 194 + 7 per row, six rows per pass.
  EXPECT_EQ(softmax_output_cycles(6, 64, 64, false), 6 * 201 + 222);
  EXPECT_EQ(softmax_output_cycles(7, 64, 64, false), 12 * 201 + 222);
  // The FP8 output adds a conversion pass over the padded columns.
  EXPECT_EQ(softmax_output_cycles(6, 64, 64, true), 6 * 201 + 222 + 6 * (7 * 4 + 8));
  // Padded rows: the tail of 20 columns (one block, two pairs) and the
  // columns up to 32.
  EXPECT_EQ(softmax_output_cycles(1, 20, 32, false), 6 * 146 + 234);
  // An odd tail of 5 columns with three padding blocks to clear.
  EXPECT_EQ(softmax_output_cycles(7, 5, 64, false), 12 * 136 + 234);
  // 15 columns: a full tail of seven pairs and one single column.
  EXPECT_EQ(softmax_output_cycles(6, 15, 16, false), 6 * 154 + 234);
  // From 128 key columns the cheaper of whole rows and row pairs is taken.
  EXPECT_EQ(softmax_output_cycles(2, 1024, 1024, false), 6 * 1025 + 408 + 126);
  EXPECT_EQ(softmax_output_cycles(2, 1024, 1024, true), 6 * 1025 + 408 + 126 + 6 * (7 * 22 + 8));
  EXPECT_EQ(softmax_output_cycles(64, 256, 256, false), 66 * 693 + 222);
  EXPECT_EQ(softmax_output_cycles(kMax, kMax, kMax, true), kMax);
}

TEST(KernelCost, SoftmaxRowSplitDecision) {
  EXPECT_FALSE(f16_softmax_split_rows(0, 1024, 1024));
  EXPECT_FALSE(f16_softmax_split_rows(1000, 127, 127));
  EXPECT_TRUE(f16_softmax_split_rows(2, 1024, 1024));
  EXPECT_FALSE(f16_softmax_split_rows(64, 256, 256));
}

TEST(KernelCost, PackedGemmDealsRowsToSixWorkers) {
  EXPECT_EQ(f16_packed_gemm_cycles(0, 32, 48, true), 2 * 3 * 170 + 342);
  EXPECT_EQ(f16_packed_gemm_cycles(0, 32, 48, false), 2 * 3 * 202 + 342);
  EXPECT_EQ(f16_packed_gemm_cycles(6, 16, 16, false), 208 + 202 + 342);
  // 20 rows as 4, 4, 3, 3, 3, 3: the fifth worker starts at row 14 and
  // straddles a 16-row group.
  EXPECT_EQ(f16_packed_gemm_cycles(20, 16, 16, true), 440 + 170 + 342);
  // 64 rows as 11, 11, 11, 11, 10, 10: workers starting at 11 and 22 straddle.
  EXPECT_EQ(f16_packed_gemm_cycles(64, 32, 32, false), 4 * (632 + 202) + 342);
  EXPECT_EQ(f16_packed_gemm_cycles(kMax, 16, 16, false), kMax);
}

TEST(KernelCost, Fp8ElementwiseAndCoefficientPacking) {
  EXPECT_EQ(fp8_elementwise_cycles(true, 2, 384, false), 2 * (1002 * 2 + 372) + 138);
  // Layer norm over 96 columns (fast), two rows written in the left-operand order.
  EXPECT_EQ(fp8_elementwise_cycles(false, 2, 96, true), 2 * 1977 + 132 + 2 * (162 * 4 + 270));
  // 100 columns (slow); one row never pays the left-operand conversion.
  EXPECT_EQ(fp8_elementwise_cycles(false, 1, 100, true), 2172 + 132 + 6 * 5 + 270);
  EXPECT_EQ(fp8_elementwise_cycles(false, 2, 100, false), 2 * 2172 + 132 + 2 * (6 * 5 + 270));

  EXPECT_EQ(f16_coefficient_pack_cycles(2, 64, 16), 2 * 6 * 6 * 60 + 300);
  EXPECT_EQ(f16_coefficient_pack_cycles(1, 16, 40), 2 * 6 * 432 + 300);
  EXPECT_EQ(f16_coefficient_pack_cycles(0, 64, 40), 300u);
  EXPECT_EQ(f16_coefficient_pack_cycles(kMax, 64, 16), kMax);
}

}  // namespace
