/*
 * Checks how transfers that also send to their own tile are cut when a receive would collide with
 * the start of that same send. One overload takes a topology and finds the collisions from real
 * timing; the other takes a predicate, so a test can declare any size to be colliding and follow
 * the halving exactly. Results are compared with the input list, whose order must survive, and
 * failures come back as errors.
 */
#include "zaz-ozazoda/exchange/packet.h"

#include <gtest/gtest.h>

namespace zaz_ozazoda::exchange {
namespace {

PendingTransfer transfer(std::uint16_t source, std::uint32_t address, std::vector<TransferDestination> destinations,
                         std::uint32_t words) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = {address};
  t.destinations = std::move(destinations);
  t.words = words;
  // Source elements are derived from the address and word count, so this has to run after both are
  // set.
  t.refresh_source_elements();
  return t;
}

TEST(SelfReceiveSplit, ListsWithoutLoopbackComeBackUnchanged) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<PendingTransfer> transfers{transfer(0, 0x60000, {{1, 0x70000}}, 29)};
  const auto result = packet::split_self_receive_conflicts(topology, transfers);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, transfers);
}

TEST(SelfReceiveSplit, EncoderCollisionSplitsInPlace) {
  // With the encoder's timing a loopback multicast of 29 words from tile 0
  // has a receive control right after its own send starts; its halves do not.
  const auto topology = ipu_target::Topology::d600();
  const std::vector<PendingTransfer> transfers{
      transfer(4, 0x60000, {{5, 0x60000}}, 8),
      transfer(0, 0x60000, {{1, 0x70000}, {0, 0x70000}}, 29),
      transfer(6, 0x60000, {{7, 0x60000}}, 8),
  };
  const auto result = packet::split_self_receive_conflicts(topology, transfers);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->size(), 4u);
  EXPECT_EQ((*result)[0], transfers[0]);
  EXPECT_EQ((*result)[1].words, 14u);
  EXPECT_EQ((*result)[2].words, 15u);
  // Halving 29 rounds the first part down to 14 words, so the second begins 14 * 4 = 56 bytes
  // further on.
  EXPECT_EQ((*result)[2].source_addresses[0], 0x60000u + 56);
  EXPECT_EQ((*result)[3], transfers[2]);
}

TEST(SelfReceiveSplit, HalvesUntilNothingCollides) {
  // Only the 5-word whole collides.
  const packet::SelfReceiveCheck five = [](const PendingTransfer& t, std::uint32_t) { return t.words == 5; };
  auto loop = transfer(0, 0x60000, {{1, 0x70000}, {0, 0x70000}}, 5);
  // A nonzero start shows that the offset advances with the address: the first half takes 2 words,
  // so the second has offset 16 + 8 = 24.
  loop.source_offset = 16;
  const auto split = packet::split_self_receive_conflicts({loop}, five);
  ASSERT_TRUE(split) << split.error().message();
  ASSERT_EQ(split->size(), 2u);
  const PendingTransfer& first = (*split)[0];
  const PendingTransfer& second = (*split)[1];
  EXPECT_EQ(first.words, 2u);
  EXPECT_EQ(first.source_addresses[0], 0x60000u);
  EXPECT_EQ(second.words, 3u);
  EXPECT_EQ(second.source_addresses[0], 0x60008u);
  EXPECT_EQ(second.source_offset, 24u);
  EXPECT_EQ(second.destinations, (std::vector<TransferDestination>{{1, 0x70008}, {0, 0x70008}}));
  EXPECT_EQ(second.source_elements, effective_memory_elements(0x60008, 3));

  auto paired = loop;
  paired.width = ExchangeItemWidth::Paired64;
  paired.words = 6;
  // The predicate's second argument counts items, and a paired item is two words, so 6 words are 3
  // items. They split into 1 and 2 items, or 2 and 4 words; halving the words instead would give
  // two odd counts of 3.
  const packet::SelfReceiveCheck three_items = [](const PendingTransfer&, std::uint32_t items) { return items == 3; };
  const auto paired_split = packet::split_self_receive_conflicts({paired}, three_items);
  ASSERT_TRUE(paired_split);
  ASSERT_EQ(paired_split->size(), 2u);
  EXPECT_EQ((*paired_split)[0].words, 2u);
  EXPECT_EQ((*paired_split)[1].words, 4u);

  const packet::SelfReceiveCheck always = [](const PendingTransfer&, std::uint32_t) { return true; };
  // One word cannot be halved further, so a collision that persists ends in an error instead of
  // endless splitting.
  const auto single = packet::split_self_receive_conflicts({transfer(0, 0x60000, {{0, 0x70000}, {1, 0x70000}}, 1)}, always);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(),
            "exchange-schedule invariant failed: single-item self-receive conflicts with send initialization");

  auto odd = paired;
  // Five words are not a whole number of two-word items, and this is reported even though the
  // predicate claims a collision.
  odd.words = 5;
  const auto unaligned = packet::split_self_receive_conflicts({odd}, always);
  ASSERT_FALSE(unaligned);
  EXPECT_TRUE(unaligned.error().is<ExchangeLoweringError::UnalignedPayload>());
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
