/*
 * Checks how encoded receive and send rows are read as cycle numbers and then placed at an offset.
 * Two builders assemble rows whose control cycles can be worked out by hand. receive_row_timing
 * reads such a row from a start cycle; scheduled_receive_window shifts that timing by an offset,
 * fits it to a word count and drops controls that a preceding stream on the tile makes needless.
 * The sender tests cover the reading step for payload rows. Malformed rows and 32-bit overflow
 * come back as schedule errors, told apart by their reason text.
 */
#include "ipu-exchange/timing.h"

#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "ipu-exchange/words.h"

namespace {

using namespace ipu_exchange;
using Kind = ReceiveEventKind;

constexpr std::uint32_t kEntry = 0x41800003;

// The receiver row of a multicast of `w` (< 52) words whose source control
// ends at `r` + 1, from a sender with 13-bit source value `v`, to a receiver
// in column `c`; its pointer names byte address 0x50000.
ReceiverRow multicast_receiver(std::uint32_t w, std::uint32_t r, std::uint32_t v, std::uint32_t c) {
  // The delay fields hold the cycle count less one, so the source acts at r + 1 and the teardown w
  // cycles later. The pointer's delay of 2c - w + 52 cancels w and puts it at r + 2c + 53: with r
  // = 10 and c = 0, cycle 63. The closing delay of w + 5 cycles ends the row at 72 for w = 4.
  return {kEntry,
          0x64000000u + v + (r << 14),
          0x64000640u | ((w - 1) << 14),
          0x60014000u | (((2 * c - w + 51) & 0x7Fu) << 19),
          0x40A00004u + w,
          kReturnWord,
          0,
          0,
          0};
}

// A paired receiver row: source at 5, format start (value 1) at 60, pointer
// at 62, format end at 60 + w.
ReceiverRow paired_receiver(std::uint32_t w) {
  // The delays add up to cycles 5, 60, 62, 60 + w and 67 + w. The format end comes w - 2 cycles
  // after the pointer, so w = 10 suits a placement of 8 words. Its field is w - 3, so w must be at
  // least 3.
  return {kEntry,
          0x64002000u | (4u << 14) | 0x12,  // paired source, 5 cycles
          0x60040001u | (54u << 19),        // format start, 55 cycles
          0x60000000u | (1u << 19) | 0x100, // pointer, 2 cycles
          0x60040000u | ((w - 3) << 19),    // format end, w - 2 cycles
          0x40A00006u,                      // 7 cycles
          kReturnWord,
          0,
          0};
}

std::string reason(const ExchangeError& e) {
  // An error of another kind gives an empty reason, which matches none of the expected texts, so
  // the comparison fails instead of reading a null pointer.
  const auto* schedule = e.get<ExchangeError::Schedule>();
  return schedule != nullptr ? schedule->reason : "";
}

TEST(ReceiveRowTiming, ReadsTheControlsOfAnOrdinaryRow) {
  // A control acts when the delay in its own word has run out, so its cycle is a running sum: 11,
  // then 11 + 4 = 15, then 15 + 48 = 63. The trailing delay carries no control and moves just the
  // end.
  const auto t = receive_row_timing(multicast_receiver(4, 10, 5, 0), 0);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->paired);
  EXPECT_EQ(t->source, 11u);   // 11 cycles
  EXPECT_EQ(t->teardown, 15u); // 4 cycles
  EXPECT_EQ(t->pointer, 63u);  // 48 cycles
  EXPECT_EQ(t->pointer_address, 0x50000u);
  EXPECT_EQ(t->end, 72u);  // 9-cycle delay
  ASSERT_EQ(t->events.size(), 3u);
  EXPECT_EQ(t->events[0], ReceiveEvent::control(11, 0x64000000u + 5 + (10u << 14), Kind::Source));
  EXPECT_EQ(t->events[1].kind, Kind::Teardown);
  EXPECT_EQ(t->events[2].kind, Kind::Pointer);

  // Read from a later start, everything moves with it.
  const auto later = receive_row_timing(multicast_receiver(4, 10, 5, 0), 100);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->source, 111u);
  EXPECT_EQ(later->end, 172u);
}

TEST(ReceiveRowTiming, ReadsAPairedRow) {
  // A paired row is known by its source word, which has 0x2000 set, and it closes with a format
  // end where an ordinary row has a teardown.
  const auto t = receive_row_timing(paired_receiver(10), 0);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->paired);
  EXPECT_EQ(t->source, 5u);
  EXPECT_EQ(t->format_start, 60u);
  EXPECT_EQ(t->pointer, 62u);
  EXPECT_EQ(t->format_end, 70u);
  EXPECT_FALSE(t->teardown);
  EXPECT_EQ(t->end, 77u);
  EXPECT_EQ(t->events[0].kind, Kind::PairedSource);
  EXPECT_EQ(t->events[2].kind, Kind::PairedPointer);
  EXPECT_EQ(format_start_value(*t), 1u);
}

TEST(ReceiveRowTiming, AControlPairActsOneCycleIn) {
  // A pair of 3 items issuing a source (value 9) and a pointer (field 0x40),
  // then a teardown: both controls act at cycle 1, the teardown at 3 + 2.
  const auto pair = pic_pair_words(3, 0, 0, 9, 0x40);
  // The pair's two words together last 3 cycles, so the teardown's 2 cycles count from 3. The
  // halves come out as separate control words with an empty delay field, and the pointer field
  // 0x40 times 4 gives byte address 0x100.
  const ReceiverRow row = {kEntry, pair[0], pair[1], 0x64000640u | (1u << 14), kReturnWord, 0, 0, 0, 0};
  const auto t = receive_row_timing(row, 0);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->events.size(), 3u);
  EXPECT_EQ(t->events[0], ReceiveEvent::control(1, 0x64000009, Kind::Source));
  EXPECT_EQ(t->events[1], ReceiveEvent::control(1, 0x60000040, Kind::Pointer));
  EXPECT_EQ(t->events[2], ReceiveEvent::control(5, 0x64004640, Kind::Teardown));
  EXPECT_EQ(t->pointer_address, 0x100u);
  EXPECT_EQ(t->end, 5u);
}

TEST(ReceiveRowTiming, RefusesMalformedRows) {
  const auto good = multicast_receiver(4, 10, 5, 0);
  auto with = [&](std::size_t i, std::uint32_t w) {
    auto row = good;
    row[i] = w;
    return row;
  };
  const ReceiverRow no_instructions = {kEntry, kReturnWord, 0, 0, 0, 0, 0, 0, 0};
  const ReceiverRow no_return = {kEntry, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000,
                                      0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000};
  auto paired_without_end = paired_receiver(10);
  paired_without_end[4] = 0x40A00000;
  auto bad_format = paired_receiver(10);
  bad_format[2] = 0x60040003u;
  // A repeated control is reported ahead of a missing one: a second source or pointer in slot 2
  // also removes the teardown, yet the reason names the repetition. The last case starts 65535
  // cycles below the 32-bit limit, and its long final delay passes it.
  const struct {
    ReceiverRow row;
    std::string_view reason;
    std::uint32_t start = 0;
  } cases[] = {
      {with(0, 0x41800000), "receive row entry"},
      {no_return, "receive row return"},
      {no_instructions, "incomplete ordinary receive mux"},
      {with(2, 0x40A00000), "incomplete ordinary receive mux"},  // no teardown
      {with(2, 0x64000007), "multiple receive sources"},
      {with(4, 0x64000640), "multiple receive teardowns"},
      {with(2, 0x60000010), "multiple receive pointers"},
      {with(1, 0x64002000), "incomplete paired receive format"},  // paired source in an ordinary row
      {paired_without_end, "incomplete paired receive format"},
      {bad_format, "paired receive format value"},
      {with(4, 0x40A7FFFF), "receive event horizon overflow", 0xFFFF0000u},
  };
  for (const auto& c : cases) {
    const auto t = receive_row_timing(c.row, c.start);
    ASSERT_FALSE(t) << c.reason;
    EXPECT_EQ(reason(t.error()), c.reason);
  }
}

TEST(ReceiveRowTiming, RecognisesATeardownByItsLowBitsAlone) {
  // The delay starts at bit 14, so the word for 4096 cycles is 0x67FFC640. Comparing the whole
  // word, or even its top byte, with 0x64000640 would miss it.
  for (const std::uint32_t cycles : {1u, 7u, 4096u}) {
    auto row = multicast_receiver(4, 10, 5, 0);
    row[2] = 0x64000640u | ((cycles - 1) << 14);
    const auto t = receive_row_timing(row, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->teardown, 11 + cycles);
  }
}

TEST(SenderTiming, FindsThePayloadAndTheRowEnd) {
  // The expected values are start, end and horizon. A delay before the payload moves its start,
  // while one after it stretches just the horizon. The 64-word send and its continuation are
  // reported as one interval, 10 to 110 in the second case.
  const struct {
    SenderRow row;
    ScheduledPayloadTiming expected;
  } cases[] = {
      // One word at once, then a pad delay of 5.
      {{kEntry, 0x78000003, 0x40A00004, kReturnWord, 0, 0, 0, 0, 0}, {0, 1, 6}},
      // A delay of 10, then 64 + 36 words.
      {{kEntry, 0x40A00009, explicit_send_word(64, 0, 3), continuation_word(36, 3), kReturnWord, 0, 0, 0, 0},
       {10, 110, 110}},
      // 64 + 4084 words (the longest transfer), no delay.
      {{kEntry, explicit_send_word(64, 0, 1), continuation_word(4084, 1), kReturnWord, 0, 0, 0, 0},
       {0, 4148, 4148}},
  };
  for (const auto& c : cases) {
    const auto t = scheduled_sender_timing(c.row, 0);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.expected);
    const auto shifted = scheduled_sender_timing(c.row, 1000);
    ASSERT_TRUE(shifted);
    EXPECT_EQ(shifted->start, c.expected.start + 1000);
    EXPECT_EQ(shifted->horizon, c.expected.horizon + 1000);
  }
}

TEST(SenderTiming, RefusesRowsWithoutEntryReturnOrPayload) {
  // The last row is well formed and lasts 6 cycles, but from 0xFFFFFFFE its horizon would not fit
  // in 32 bits.
  const struct {
    SenderRow row;
    std::uint32_t start;
    std::string_view reason;
  } cases[] = {
      {{0x41800000, 0x78000003, kReturnWord, 0, 0, 0, 0, 0, 0}, 0, "sender row entry"},
      {{kEntry, 0x78000003, 0, 0, 0, 0, 0, 0, 0}, 0, "sender row return"},
      {{kEntry, 0x40A00004, kReturnWord, 0, 0, 0, 0, 0, 0}, 0, "sender payload"},
      {{kEntry, 0x78000003, 0x40A00004, kReturnWord, 0, 0, 0, 0, 0}, 0xFFFFFFFEu, "sender event horizon overflow"},
  };
  for (const auto& c : cases) {
    const auto t = scheduled_sender_timing(c.row, c.start);
    ASSERT_FALSE(t) << c.reason;
    EXPECT_EQ(reason(t.error()), c.reason);
  }
}

class ReceiveWindowTest : public ::testing::Test {
 protected:
  // Both timings are read from start 0, so the offset given to scheduled_receive_window is the
  // whole shift. The ordinary row acts at 11, 15 and 63 and ends at 72; the paired row acts at 5,
  // 60, 62 and 70 and ends at 77.
  ReceiveRowTiming ordinary = *receive_row_timing(multicast_receiver(4, 10, 5, 0), 0);
  ReceiveRowTiming paired = *receive_row_timing(paired_receiver(10), 0);
};

TEST_F(ReceiveWindowTest, PlacesARowOnAFreshTile) {
  // The source lasts one cycle per word, 111 to 115, and the payload runs for as long from the
  // pointer, 163 to 167. The horizon is the row's end, 100 + 72.
  const auto w = scheduled_receive_window(ordinary, 100, 4, std::nullopt);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->source_start, 111u);
  EXPECT_EQ(w->source_end, 115u);
  EXPECT_EQ(w->payload, (ScheduledPayloadTiming{163, 167, 172}));
  EXPECT_EQ(w->pointer_address, 0x50000u);
  EXPECT_FALSE(w->format_continues);
  ASSERT_EQ(w->events.size(), 3u);
  EXPECT_EQ(w->events[0].cycle, 111u);
  EXPECT_EQ(w->events[1].cycle, 115u);
  EXPECT_EQ(w->events[2].cycle, 163u);
}

TEST_F(ReceiveWindowTest, MovesTheTeardownToTheEndOfTheSource) {
  // 52 words: the teardown lands on the pointer's cycle, which is allowed.
  const auto w = scheduled_receive_window(ordinary, 0, 52, std::nullopt);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->source_end, 63u);
  EXPECT_EQ(w->payload, (ScheduledPayloadTiming{63, 115, 115}));
  ASSERT_EQ(w->events.size(), 3u);
  EXPECT_EQ(w->events[1], ReceiveEvent::control(63, ordinary.events[1].word, Kind::Teardown));
  EXPECT_EQ(w->events[2].kind, Kind::Pointer);

  // 60 words: the teardown moves past the pointer and the events stay ascending.
  const auto longer = scheduled_receive_window(ordinary, 1000, 60, std::nullopt);
  ASSERT_TRUE(longer) << longer.error().message();
  ASSERT_EQ(longer->events.size(), 3u);
  EXPECT_EQ(longer->events[0].kind, Kind::Source);
  EXPECT_EQ(longer->events[1], ReceiveEvent::control(1063, ordinary.events[2].word, Kind::Pointer));
  EXPECT_EQ(longer->events[2], ReceiveEvent::control(1071, ordinary.events[1].word, Kind::Teardown));
}

TEST_F(ReceiveWindowTest, AStreamContinuingAtItsAddressNeedsNoPointer) {
  // The stream's address_end equals the row's pointer address, so the new payload belongs exactly
  // where the last one stopped. A difference of 4 bytes is enough to bring the pointer back.
  ReceiveStream stream{.address_end = 0x50000, .source_end = 50, .payload_end = 60};
  auto w = scheduled_receive_window(ordinary, 100, 4, stream);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->events.size(), 2u);
  EXPECT_EQ(w->events[0].kind, Kind::Source);
  EXPECT_EQ(w->events[1].kind, Kind::Teardown);
  EXPECT_EQ(w->payload.start, 163u);  // the payload still starts at the pointer's cycle

  // Elsewhere, or after a paired stream, the pointer stays.
  stream.address_end = 0x50004;
  EXPECT_EQ(scheduled_receive_window(ordinary, 100, 4, stream)->events.size(), 3u);
  stream.address_end = 0x50000;
  stream.paired = true;
  EXPECT_EQ(scheduled_receive_window(ordinary, 100, 4, stream)->events.size(), 3u);
}

TEST_F(ReceiveWindowTest, APairedFormatContinuesOnlyWhereTheLastOneEnded) {
  // The row would start format value 1 at 100 + 60 = 160, the very cycle where the stream's format
  // of the same value ends, so the format runs on without a new start. Eight words from 162 then
  // end at 170, on the format end.
  ReceiveStream stream{.format = 1, .format_end = 160, .source_end = 110, .payload_end = 120, .paired = true};
  auto w = scheduled_receive_window(paired, 100, 8, stream);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->format_continues);
  EXPECT_EQ(w->source_start, 105u);  // the paired source
  EXPECT_EQ(w->payload, (ScheduledPayloadTiming{162, 170, 177}));
  ASSERT_EQ(w->events.size(), 3u);  // the format start is dropped
  EXPECT_EQ(w->events[0].kind, Kind::PairedSource);
  EXPECT_EQ(w->events[1].kind, Kind::PairedPointer);
  EXPECT_EQ(w->events[2], ReceiveEvent::control(170, 0x60040000u | (7u << 19), Kind::Format));

  // Each variant breaks one condition: the value differs, the end is a cycle late, or no end is
  // recorded. Any one of them brings the format start back as a fourth event.
  ReceiveStream other_value = stream;
  other_value.format = 2;
  ReceiveStream elsewhere = stream;
  elsewhere.format_end = 161;
  ReceiveStream unended = stream;
  unended.format_end.reset();
  for (const auto& s : {other_value, elsewhere, unended}) {
    const auto other = scheduled_receive_window(paired, 100, 8, s);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->format_continues);
    EXPECT_EQ(other->events.size(), 4u);
  }
}

TEST_F(ReceiveWindowTest, AReusedWindowHoldsNothingOfThePlacementBefore) {
  // Placed over windows left by other placements, a row comes out as placed
  // afresh: a continued paired format, a dropped pointer, a longer event list
  // and a failure leave nothing behind.
  const ReceiveStream continuing{.format = 1, .format_end = 160, .source_end = 110, .payload_end = 120, .paired = true};
  const ReceiveStream at_address{.address_end = 0x50000, .source_end = 50, .payload_end = 60};
  const struct {
    const ReceiveRowTiming* timing;
    std::uint32_t offset, count;
    std::optional<ReceiveStream> stream;
  } placements[] = {
      {&paired, 100, 8, continuing},
      {&ordinary, 100, 4, std::nullopt},
      {&ordinary, 100, 4, at_address},
      {&paired, 100, 8, std::nullopt},
      {&ordinary, std::numeric_limits<std::uint32_t>::max(), 4, std::nullopt},  // fails
      {&ordinary, 1000, 60, std::nullopt},
  };
  for (const auto& before : placements) {
    for (const auto& now : placements) {
      ReceiveWindow reused;
      (void)scheduled_receive_window(reused, *before.timing, before.offset, before.count, before.stream);
      const auto fresh = scheduled_receive_window(*now.timing, now.offset, now.count, now.stream);
      const auto placed = scheduled_receive_window(reused, *now.timing, now.offset, now.count, now.stream);
      // The first call may fail, so its result is dropped and just what it left in the window
      // counts. When the second placement fails, the window's contents are not compared, only the
      // failure itself.
      ASSERT_EQ(placed.has_value(), fresh.has_value());
      if (fresh) {
        EXPECT_EQ(reused, *fresh);
      }
    }
  }
}

TEST_F(ReceiveWindowTest, RefusesWhatCannotBePlaced) {
  // No pointer.
  ReceiveRowTiming no_pointer = ordinary;
  no_pointer.pointer.reset();
  no_pointer.pointer_address.reset();
  no_pointer.events.pop_back();
  // No source or format start.
  ReceiveRowTiming no_source = ordinary;
  // The events still hold the source control. The window takes the source cycle from this field,
  // so clearing it is enough for a refusal.
  no_source.source.reset();

  // A control pair with a source and a format start on one cycle.
  const auto source_format = pic_pair_words(1, 0, 0, 9, 0x40001);
  const ReceiverRow sf_row = {kEntry, source_format[0], source_format[1], 0x60000010u, 0x60040000u,
                                   kReturnWord, 0, 0, 0};
  const auto sf = receive_row_timing(sf_row, 0);
  ASSERT_TRUE(sf) << sf.error().message();
  // A source and pointer pair with the teardown moved onto them (no words): three on one cycle.
  const auto source_pointer = pic_pair_words(1, 0, 0, 9, 0x10);
  // Read alone, this row has its teardown at cycle 2, one after the pair. With a count of 0 the
  // source ends where it starts, which moves the teardown onto cycle 1.
  const ReceiverRow sp_row = {kEntry, source_pointer[0], source_pointer[1], 0x64000640u, kReturnWord,
                                   0, 0, 0, 0};
  const auto sp = receive_row_timing(sp_row, 0);
  ASSERT_TRUE(sp) << sp.error().message();

  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // The overflow cases fail at successive steps. At max - 70 the pointer at 63 fits and the end at
  // 72 does not. At max - 200 the row fits, but the source at 11 plus 200 words does not. At max -
  // 100 the source fits too, and the payload, 50 words from 63, runs over.
  const struct {
    const ReceiveRowTiming& timing;
    std::uint32_t offset, count;
    std::string_view reason;
  } cases[] = {
      {ordinary, max, 4, "receive offset overflow"},
      {ordinary, max - 70, 4, "receive offset overflow"},  // only the end overflows
      {ordinary, max - 200, 200, "receive source timing overflow"},
      {ordinary, max - 100, 50, "receive payload timing overflow"},
      {no_source, 0, 4, "receive source timing"},
      {no_pointer, 0, 4, "receive pointer event"},
      {*sf, 0, 4, "incompatible simultaneous receive controls"},
      {*sp, 0, 0, "incompatible simultaneous receive controls"},
  };
  for (const auto& c : cases) {
    const auto w = scheduled_receive_window(c.timing, c.offset, c.count, std::nullopt);
    ASSERT_FALSE(w) << c.reason;
    EXPECT_EQ(reason(w.error()), c.reason);
  }
}

TEST(ReceiverTiming, FallsBackOnTheFormatEventsOfAPairedRow) {
  const auto ordinary = scheduled_receiver_timing(multicast_receiver(4, 10, 5, 0), 0);
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(*ordinary, (ScheduledReceiverTiming{63, 11, 15, 72}));

  // A paired row without its paired source: the format start stands in.
  auto row = paired_receiver(10);
  // A 5-cycle delay takes the place of the paired source, so the later controls keep their cycles.
  // The format's start and end, 60 and 70, are then reported as the source interval.
  row[1] = 0x40A00004;
  const auto paired = scheduled_receiver_timing(row, 0);
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_EQ(*paired, (ScheduledReceiverTiming{62, 60, 70, 77}));

  auto broken = multicast_receiver(4, 10, 5, 0);
  broken[0] = 0;
  EXPECT_EQ(reason(scheduled_receiver_timing(broken, 0).error()), "receive row entry");
}

}  // namespace
