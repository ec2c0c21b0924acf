/*
 * Checks the builders that turn one exchange into fixed-size instruction rows, one for the sending
 * tile and one for each receiver, by comparing their words with literal values. A topology maps
 * logical to physical tiles, and the fabric times between those decide how long each side waits. A
 * point-to-point receiver leaves its source tile open until a finalize call fills it in, while a
 * sender row can have its control and address patched after it is built. Refusals are compared by
 * exact message or error value, so rewording an error breaks these tests.
 */
#include "ipu-exchange/row_builders.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu-exchange/decoder.h"
#include "ipu-target/ipu21/fabric.h"
#include "support/log.h"

namespace {

using namespace ipu_exchange;
using ipu_target::Topology;
namespace fabric = ipu_target::ipu21::fabric;

constexpr std::uint32_t kSync = 0x41800003;
// Rows are fixed-size arrays, so the expected values hold zeros in the slots after this word.
constexpr std::uint32_t kEnd = 0x43A00000;

// Logical tiles of the D600 with known fabric times: 780 -> 0 takes 112
// cycles (the longest), 780 -> 1 takes 111.
constexpr std::uint16_t kFar = 780;

// Returns the string by value, so the text outlives the temporary result whose error is passed in.
std::string message_of(const ExchangeError& e) { return e.message(); }

TEST(PointToPoint, RefusesCountsOutsideTheLimitAndBadEndpoints) {
  const Topology t = Topology::d600();
  EXPECT_EQ(message_of(point_to_point(t, 0, 2, 0).error()), "exchange count 0 is outside 1..=4148");
  EXPECT_EQ(message_of(point_to_point(t, 0, 2, 4149).error()), "exchange count 4149 is outside 1..=4148");
  EXPECT_EQ(point_to_point(t, 3, 3, 8).error(), ExchangeError{ExchangeError::DuplicateTile{}});
  // Both tiles are out of range here; the error names the sender, so the sender is checked first.
  EXPECT_EQ(point_to_point(t, 1500, 1600, 8).error(), ExchangeError{ExchangeError::Tile{1500}});
  EXPECT_EQ(point_to_point(t, 0, 1600, 8).error(), ExchangeError{ExchangeError::Tile{1600}});

  auto longest = point_to_point(t, 0, 2, 4148);
  ASSERT_TRUE(longest);
  // 64 items in the SENDPICP, 4084 in the continuation.
  EXPECT_NE(std::find(longest->sender.begin(), longest->sender.end(), 0x7FE00001u), longest->sender.end());
  // Count fields hold the count minus one. 4083 is 0xFF3, which splits into low six bits 0x33 at
  // bit 21 and high six bits 0x3F at bit 14.
  const std::uint32_t k = 4084 - 1;
  EXPECT_NE(std::find(longest->sender.begin(), longest->sender.end(),
                      0x70000001u | ((k & 0x3F) << 21) | ((k >> 6) << 14)),
            longest->sender.end());
}

TEST(PointToPoint, SenderWaitsUntilTheFirstItemArrivesAtCycle112) {
  const Topology t = Topology::d600();
  // The expected words below are worked out from these two times, so a changed fabric table stops
  // the test here instead of failing on puzzling words.
  ASSERT_EQ(fabric::time_to_mux(t[kFar], t[0]), 112);
  ASSERT_EQ(fabric::time_to_mux(t[kFar], t[1]), 111);
  // No wait at the longest distance; a short send is padded instead.
  auto p = point_to_point(t, kFar, 0, 3);
  ASSERT_TRUE(p);
  // 0x78400002 sends three items with control 2, and the delay word after it adds three cycles,
  // its field being cycles minus one.
  EXPECT_EQ(p->sender, (SenderRow{kSync, 0x78400002, 0x40A00002, kEnd, 0, 0, 0, 0, 0}));
  EXPECT_EQ(p->receiver.patch_index, 1u);
  // The source selection lasts 113 cycles (field 112). The teardown then takes three cycles, one
  // per item, and the pointer word 49, so that the two together fill 52.
  EXPECT_EQ(p->receiver.words,
            (std::array<std::uint32_t, 8>{kSync, 0x641C0000, 0x64008640, 0x61800000, 0x40A00007, kEnd, 0, 0}));
  // One cycle nearer: a one-cycle wait after the sync.
  auto q = point_to_point(t, kFar, 1, 100);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->sender[0], kSync);
  // The wait is the longest time less this one, 112 - 111 = 1 cycle, stored as 0.
  EXPECT_EQ(q->sender[1], 0x40A00000u);
}

TEST(PointToPoint, ReceiverTakesTheSendersPhysicalTile) {
  const Topology t = Topology::d600();
  auto p = point_to_point(t, kFar, 0, 3);
  ASSERT_TRUE(p);
  auto words = finalize_point_receiver(p->receiver, 0x1FFF);
  ASSERT_TRUE(words);
  // 0x1FFF fills all 13 bits of the tile field without touching the duration above it, which
  // starts at bit 14.
  EXPECT_EQ((*words)[1], 0x641C1FFFu);
  EXPECT_EQ(p->receiver.words[1], 0x641C0000u);  // the receiver itself is untouched
  auto row = finalize_point_receiver_row(p->receiver, t[kFar]);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[1], 0x641C0000u | t[kFar]);
  // The receiver holds eight words and a finished row nine, so the last one is zero padding.
  EXPECT_EQ((*row)[8], 0u);

  const std::string refused = "exchange schedule is not encodable: point receiver patch index";
  // A tile number that needs a fourteenth bit and a patch index past the eight words share one
  // message.
  EXPECT_EQ(message_of(finalize_point_receiver(p->receiver, 0x2000).error()), refused);
  PointReceiver bad = p->receiver;
  bad.patch_index = 8;
  EXPECT_EQ(message_of(finalize_point_receiver(bad, 1).error()), refused);

  // The finished row decodes as a source selection, then the ordinary tail.
  auto decoded = diagnose_plan_program(std::vector<std::uint32_t>(row->begin(), row->end()), std::nullopt);
  ASSERT_TRUE(decoded);
  ASSERT_GE(decoded->instructions.size(), 2u);
  EXPECT_EQ(decoded->instructions[1].operation,
            (PlanOperation{PlanOperation::IncomingControl{{IncomingControlStream::Xpic, t[kFar]}}}));
  // The sync adds no cycles to the count, so the 113-cycle selection ends at 113.
  EXPECT_EQ(decoded->instructions[1].end, 113u);
}

TEST(PrimitiveSenderRow, WordsAndRefusals) {
  // A short send is padded to six cycles: one item plus a delay of five here, three plus three in
  // the point-to-point row above.
  EXPECT_EQ(primitive_sender_row(1, 3, -1), (SenderRow{kSync, 0x78000003, 0x40A00004, kEnd, 0, 0, 0, 0, 0}));
  // The delay argument is the field value, not the cycle count: 28 waits 29 cycles and 0 would
  // wait one, which is why "none" has to be negative. The 100 items split into 64 in the head and
  // 36 in the continuation.
  EXPECT_EQ(primitive_sender_row(100, 3, 28),
            (SenderRow{kSync, 0x40A0001C, 0x7FE00003, 0x74600003, kEnd, 0, 0, 0, 0}));
  // Any negative delay means none.
  EXPECT_EQ(primitive_sender_row(1, 3, -7), primitive_sender_row(1, 3, -1));
  const std::string operand = "exchange schedule is not encodable: send instruction operand";
  EXPECT_EQ(message_of(primitive_sender_row(0, 3, -1).error()), operand);
  // The control field is three bits wide, so 8 would spill into the address field above it.
  EXPECT_EQ(message_of(primitive_sender_row(1, 8, -1).error()), operand);
  // More than the head and one continuation can carry.
  EXPECT_EQ(message_of(primitive_sender_row(64 + 4097, 3, -1).error()), operand);
  // The largest delay field is 0x7FFFF, a wait of 0x80000 cycles.
  EXPECT_EQ(message_of(primitive_sender_row(1, 3, 0x80000).error()),
            "exchange schedule is not encodable: sender delay");
}

TEST(Multicast, StartsLateEnoughForTheEarliestReceiver) {
  const Topology t = Topology::d600();
  const std::vector<std::uint16_t> receivers{0, 1};  // physical 0 and 2: -29 and -28 cycles from tile 0
  auto plan = multicast(t, 0, receivers, 10, 0);
  ASSERT_TRUE(plan);
  // Waiting 29 cycles cancels the -29 of the earliest receiver, so no receiver would have to start
  // before the sync. The send word carries ten items.
  EXPECT_EQ(plan->sender, (SenderRow{kSync, 0x40A0001C, 0x79200003, kEnd, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 2u);
  EXPECT_EQ(plan->receivers[0],
            (ReceiverRow{kSync, 0x64000000, 0x64024640, 0x61494000, 0x40A0000E, kEnd, 0, 0, 0}));
  // Only the source selection differs from the first receiver: two cycles instead of one, because
  // the data gets here one cycle later. The ten-cycle teardown and 42-cycle pointer word again add
  // up to 52.
  EXPECT_EQ(plan->receivers[1],
            (ReceiverRow{kSync, 0x64004000, 0x64024640, 0x61494000, 0x40A0000E, kEnd, 0, 0, 0}));

  // One receiver: its direction is the send control. 52 words or more: the
  // pointer comes before the teardown.
  const std::vector<std::uint16_t> one{2};
  auto single = multicast(t, 0, one, 60, 0);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->sender[2] & 7, fabric::direction(t[0], t[2]));
  EXPECT_EQ(single->receivers[0][2], 0x60014000u | (((2u * 1 + 51) & 0x7F) << 19));
  // The teardown covers the words past the first 52: 60 - 52 = 8 cycles, stored as 7.
  EXPECT_EQ(single->receivers[0][3], 0x64000640u | (7u << 14));
  EXPECT_EQ(single->receivers[0][4], 0x40A00038u);
}

TEST(Multicast, Refusals) {
  const Topology t = Topology::d600();
  auto fails = [&](std::vector<std::uint16_t> receivers, std::uint32_t words, std::uint32_t offset) {
    auto r = multicast(t, 0, receivers, words, offset);
    return r ? std::string("<planned>") : r.error().message();
  };
  const std::string set = "invalid multicast receiver set";
  // The sender may be one of several receivers, as {0, 1} shows below, but not the only one.
  EXPECT_EQ(fails({0}, 4, 0), set);
  EXPECT_EQ(fails({5, 5}, 4, 0), set);
  EXPECT_EQ(fails({}, 4, 0), set);
  // An unknown receiver is reported as a bad set, whereas an unknown sender, checked last in this
  // test, is named in a tile error.
  EXPECT_EQ(fails({5, 1472}, 4, 0), set);
  EXPECT_EQ(fails({5}, 0, 0), "exchange count 0 is outside 1..=4148");
  // At offset 0 this pair starts after 29 cycles, so 4066 brings the start to 4095, the last one
  // accepted.
  EXPECT_EQ(fails({0, 1}, 4, 4066), "<planned>");
  EXPECT_EQ(fails({0, 1}, 4, 4067), "exchange schedule is not encodable: multicast start cycle");
  EXPECT_EQ(fails({0, 1}, 4, 4090), "exchange schedule is not encodable: multicast start cycle");
  EXPECT_EQ(multicast(t, 1472, std::vector<std::uint16_t>{5}, 4, 0).error(), ExchangeError{ExchangeError::Tile{1472}});
}

TEST(Multicast, LogsItsAssembly) {
  const Topology t = Topology::d600();
  support::log::Capture capture;
  const std::vector<std::uint16_t> receivers{4, 9};
  ASSERT_TRUE(multicast(t, 0, receivers, 16, 3));
  ASSERT_TRUE(point_to_point(t, 1, 2, 5));
  auto multicasts = capture.find("assembled multicast exchange");
  // Exactly one match also shows that neither builder logs the other's message.
  ASSERT_EQ(multicasts.size(), 1u);
  EXPECT_EQ(multicasts[0].target, "ipu_exchange");
  EXPECT_EQ(multicasts[0].field("receiver_logical"), "[4, 9]");
  EXPECT_EQ(multicasts[0].field("count"), "16");
  EXPECT_EQ(multicasts[0].field("schedule_offset"), "3");
  auto points = capture.find("assembled point-to-point exchange");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].field("sender_logical"), "1");
  EXPECT_EQ(points[0].field("receiver_logical"), "2");
  EXPECT_EQ(points[0].field("count"), "5");
}

TEST(PairedMulticast, RowsForOnePairAwayFromTheSender) {
  const Topology t = Topology::d600();
  const std::vector<std::uint16_t> pair{2, 3};  // physical 64 and 66; 64 is reached first
  auto plan = paired_multicast(t, 0, pair, 8);
  ASSERT_TRUE(plan);
  // The send starts 31 cycles in; one pair not holding the sender: direction | 4.
  EXPECT_EQ(plan->sender, (SenderRow{kSync, 0x40A0001E, 0x78E00005, kEnd, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 2u);
  // The early tile selects the paired source and tears it down; both set the
  // format, the pointer and the format end.
  EXPECT_EQ(plan->receivers[0],
            (ReceiverRow{kSync, 0x64002000, 0x6401E640, 0x61640001, 0x60080000, 0x602C0000, 0x40A00006, kEnd, 0}));
  // With no source words of its own, this tile stretches the first format word to 54 cycles, so
  // both rows reach the pointer at the same cycle and stay in step to the end.
  EXPECT_EQ(plan->receivers[1],
            (ReceiverRow{kSync, 0x61AC0001, 0x60080000, 0x602C0000, 0x40A00006, kEnd, 0, 0, 0}));

  // With the sender among the receivers the control is 7.
  const std::vector<std::uint16_t> with_sender{0, 1};
  auto own = paired_multicast(t, 0, with_sender, 8);
  ASSERT_TRUE(own);
  // The top five bits identify a SENDPICP; counting first makes sure the loop below really checks
  // one.
  EXPECT_EQ(std::count_if(own->sender.begin(), own->sender.end(), [](auto w) { return (w >> 27) == 0b01111; }), 1);
  for (auto w : own->sender) {
    if ((w >> 27) == 0b01111) {
      EXPECT_EQ(w & 7, 7u);
    }
  }
}

TEST(PairedMulticast, ReceiversMustBeCompletePairs) {
  const Topology t = Topology::d600();
  auto fails = [&](std::vector<std::uint16_t> receivers) {
    auto r = paired_multicast(t, 0, receivers, 8);
    return r ? std::string("<planned>") : r.error().message();
  };
  const std::string set = "invalid multicast receiver set";
  EXPECT_EQ(fails({2, 3, 4}), set);
  // An even count is not enough: 4 and 6 are not partners of each other.
  EXPECT_EQ(fails({2, 3, 4, 6}), set);
  EXPECT_EQ(fails({}), set);
  EXPECT_EQ(fails({2, 2}), set);
  EXPECT_EQ(fails({2, 3, 4, 5}), "<planned>");
  EXPECT_EQ(paired_multicast(t, 0, std::vector<std::uint16_t>{2, 3}, 4149).error(),
            ExchangeError{ExchangeError::Count{4149}});
  // A topology that lacks a receiver's partner.
  auto partial = Topology::make({0, 64, 66, 128});
  ASSERT_TRUE(partial);
  EXPECT_EQ(paired_multicast(*partial, 0, std::vector<std::uint16_t>{1, 3}, 8).error().message(), set);
}

TEST(SenderRowPatches, ControlAndAddress) {
  auto row = primitive_sender_row(100, 3, 4);
  ASSERT_TRUE(row);
  ASSERT_TRUE(set_sender_control(*row, 4));
  // The head is at index 2 because a delay word follows the sync.
  EXPECT_EQ((*row)[2], 0x7FE00004u);
  EXPECT_EQ((*row)[3], 0x74600004u);  // the continuation too
  EXPECT_EQ(set_sender_control(*row, 0).error().message(), "exchange schedule is not encodable: send control");
  EXPECT_EQ(set_sender_control(*row, 8).error().message(), "exchange schedule is not encodable: send control");
  SenderRow no_send{kSync, 0x40A00004, kEnd};
  EXPECT_EQ(set_sender_control(no_send, 3).error().message(), "exchange schedule is not encodable: sender payload");

  // Control 4 moves eight-byte items: addresses are multiples of 8.
  SenderRow patched = *row;
  ASSERT_TRUE(patch_sender_address(patched, 0x4C008));
  // Dividing the address by the item size and placing it at bit 3 cancel out for eight-byte items,
  // so the address bits appear unchanged in the word.
  EXPECT_EQ(patched[2], 0x7FE00004u | ((0x4C008u >> 3) << 3));
  SenderRow refused = *row;
  EXPECT_EQ(patch_sender_address(refused, 0x4C004).error(), ExchangeError{ExchangeError::Address{0x4C004}});
  EXPECT_EQ(refused, *row);
  // The address itself is valid here; a row without a send word gives the same error as a bad
  // address.
  EXPECT_EQ(patch_sender_address(no_send, 0x4C000).error(), ExchangeError{ExchangeError::Address{0x4C000}});
  // Four-byte items reach addresses below 0x100000.
  auto narrow = primitive_sender_row(4, 3, -1);
  // 0xFFFFC / 4 is 0x3FFFF, the largest value the 18-bit address field holds.
  EXPECT_TRUE(patch_sender_address(*narrow, 0xFFFFC));
  EXPECT_FALSE(patch_sender_address(*narrow, 0x100000));
}

TEST(OrdinaryReceiverTail, BothSidesOfFiftyTwoWords) {
  // Below 52 words the teardown comes first, and its length is the word count.
  EXPECT_EQ(ordinary_receiver_tail(3, 0), (std::array<std::uint32_t, 4>{0x64008640, 0x61800000, 0x40A00007, kEnd}));
  // The second argument lengthens the pointer word, whose field is 51 + 4 = 55, and leaves the
  // teardown at 60 - 52 = 8 cycles.
  EXPECT_EQ(ordinary_receiver_tail(60, 4),
            (std::array<std::uint32_t, 4>{0x60000000 | (55u << 19), 0x64000640 | (7u << 14), 0x40A00038, kEnd}));
  // 52 already takes the pointer-first order: the teardown is the second word, at its shortest
  // length of one cycle.
  EXPECT_EQ(ordinary_receiver_tail(52, 0)[1], 0x64000640u);
}

}  // namespace
