/*
 * Checks the tile mapping, the fabric timing and the delay encoding against fixed values and
 * properties. The D600 cases establish that the mapping is a permutation with partners side by
 * side, which the timing sweep then covers directly through physical numbers. Error cases compare
 * the message or the error value, so a change of wording fails here too.
 */
#include "ipu-target/ipu21/topology.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "ipu-target/ipu21/fabric.h"
#include "ipu-target/ipu21/instruction.h"

namespace {

using ipu_target::Topology;
using ipu_target::TopologyError;
namespace fabric = ipu_target::ipu21::fabric;

TEST(Topology, MakeRejectsEmptyAndRepeatedMappings) {
  const std::string invalid = "tile mapping must be nonempty and injective";
  EXPECT_EQ(Topology::make({}).error().message(), invalid);
  // The two 5s are not adjacent, so this needs a check against all earlier entries, not just the
  // previous one.
  EXPECT_EQ(Topology::make({5, 7, 5}).error().message(), invalid);
  auto single = Topology::make({9});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->tile_count(), 1u);
  EXPECT_EQ(single->physical(0), 9);
  EXPECT_EQ(single->physical(1).error(), TopologyError::out_of_range(1));
  EXPECT_EQ(single->physical(1).error().message(), "logical tile 1 is out of range");
}

TEST(Topology, D600IsASerpentinePermutationOfPairs) {
  const Topology t = Topology::d600();
  ASSERT_EQ(t.tile_count(), 1472u);
  std::vector<std::uint16_t> sorted(t.physical_tiles().begin(), t.physical_tiles().end());
  std::sort(sorted.begin(), sorted.end());
  // Sorted entry i being i shows that the mapping covers 0..1471 with no gap or repeat.
  for (std::uint16_t i = 0; i < 1472; ++i) ASSERT_EQ(sorted[i], i);

  // These sit at the turns of the serpentine: 44 and 45 end band 0 in column 22, 46 and 47 start
  // band 1 in that same column on the other side, and 92 starts band 2 one row further on.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected = {
      {0, 0},       {1, 2},       {2, 64},      {3, 66},     {44, 1408}, {45, 1410},
      {46, 1409},   {47, 1411},   {1470, 61},   {1471, 63},  {92, 4}};
  for (auto [logical, physical] : expected) EXPECT_EQ(t[logical], physical) << "logical " << logical;

  for (std::uint16_t k = 0; k < 736; ++k) {
    ASSERT_EQ(t[2 * k] ^ t[2 * k + 1], 2) << "pair " << k;
    ASSERT_EQ(t.paired_logical(2 * k), 2 * k + 1);
    ASSERT_EQ(t.paired_logical(2 * k + 1), 2 * k);
  }
  EXPECT_EQ(t.paired_logical(1472).error(), TopologyError::out_of_range(1472));
}

TEST(Topology, MissingPartnerNamesTheAskedTile) {
  // Covers both ways of lacking a partner: 0 ^ 2 = 2 is a hole in the reverse table, while 8 ^ 2 =
  // 10 lies beyond its end at 8.
  auto t = Topology::make({0, 1, 3, 8});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->paired_logical(1), 2);  // 1 ^ 2 = 3
  EXPECT_EQ(t->paired_logical(0).error().message(), "logical tile 0 is out of range");
  EXPECT_EQ(t->paired_logical(3).error().message(), "logical tile 3 is out of range");
}

TEST(Topology, PairedReceiverIsEarly) {
  const Topology t = Topology::d600();
  EXPECT_EQ(t.paired_receiver_is_early(0, 0), true);   // 0 -> 0 is -29, 0 -> 2 is -28
  EXPECT_EQ(t.paired_receiver_is_early(1, 0), false);  // the reverse
  // The receiver is checked before the sender.
  EXPECT_EQ(t.paired_receiver_is_early(2000, 3000).error(), TopologyError::out_of_range(2000));
  // With a valid receiver, the sender's error comes through.
  EXPECT_EQ(t.paired_receiver_is_early(5, 3000).error(), TopologyError::out_of_range(3000));
}

TEST(FabricTiming, KnownValues) {
  struct Case {
    std::uint16_t sender, receiver;
    std::int32_t time;
    std::uint8_t direction;
  };
  // Timing is not symmetric: 0 -> 32 takes -4 but 32 -> 0 takes 68. For the latter the distance is
  // 1 + 6 * (0 - 7 - 1) = -47, hence direction 2 and 28 + 8 + 16 + 47 - 31 = 68.
  const Case cases[] = {
      {0, 0, -29, 1},   {0, 2, -28, 1},     {0, 1, -25, 1},   {0, 64, -31, 1},
      {64, 0, -27, 1},  {0, 1471, -72, 1},  {1471, 0, 31, 1}, {32, 0, 68, 2},
      {0, 32, -4, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fabric::time_to_mux(c.sender, c.receiver), c.time) << c.sender << " -> " << c.receiver;
    EXPECT_EQ(fabric::direction(c.sender, c.receiver), c.direction) << c.sender << " -> " << c.receiver;
  }
  // Either tile of the pair gives the larger of -29 and -28.
  EXPECT_EQ(fabric::paired_time_to_mux(0, 0), -28);
  EXPECT_EQ(fabric::paired_time_to_mux(0, 2), -28);
  EXPECT_EQ(fabric::paired_time_to_mux(1471, 0), 32);
}

TEST(FabricTiming, DirectionIsTwoExactlyWhenTheLateralDistanceIsNotPositive) {
  // Sender 4 (row 1) to receiver 0 (row 0): D = 1 + 6 * (0 - 1 - 0) = -5.
  EXPECT_EQ(fabric::direction(4, 0), 2);
  // Sender 1 (side 1, half 0) to receiver 1 (base 5): D = 5 + 6 * (0 - 0 - 1) = -1.
  EXPECT_EQ(fabric::direction(1, 1), 2);
  // Sender 1 to receiver 4 + 1 (row 1, side 1, base 5): D = 5 + 6 * (1 - 0 - 1) = 5.
  EXPECT_EQ(fabric::direction(1, 5), 1);
}

TEST(FabricTiming, RangeOverTheWholeD600) {
  // Both start values lie outside the expected range, so the first result replaces them.
  std::int32_t lowest = 1000, highest = -1000;
  for (std::uint32_t s = 0; s < 1472; ++s) {
    for (std::uint32_t r = 0; r < 1472; ++r) {
      const std::int32_t t = fabric::time_to_mux(static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(r));
      lowest = std::min(lowest, t);
      highest = std::max(highest, t);
    }
    // From a tile to itself the row, half and hop terms add up to 1, leaving |D| - 30. D is 1 or 2
    // when side and half agree, and 5 - 6 = -1 or 4 - 6 = -2 when they differ.
    const std::int32_t self = fabric::time_to_mux(static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(s));
    ASSERT_TRUE(self == -29 || self == -28) << s;
  }
  EXPECT_EQ(lowest, -78);
  EXPECT_EQ(highest, 112);
}

TEST(Instruction, DelayWord) {
  EXPECT_EQ(ipu_target::encode_delay_m(1), 0x40A00000u);
  EXPECT_EQ(ipu_target::encode_delay_m(10), 0x40A00009u);
  EXPECT_EQ(ipu_target::encode_delay_m(0x80000), 0x40A7FFFFu);
  // The values just outside either end of the range, and the largest 32-bit count.
  for (std::uint32_t bad : {0u, 0x80001u, 0xFFFFFFFFu}) {
    auto r = ipu_target::encode_delay_m(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid supervisor instruction: processor delay range");
  }
}

}  // namespace
