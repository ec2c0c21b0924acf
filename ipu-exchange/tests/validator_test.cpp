/*
 * Runs an encoded word list through validate_tile_program next to the schedule it is meant to
 * encode, and checks that the two agree or that the expected error comes back. The fixture holds
 * one valid row with its words, events, senders and horizon written out by hand, and the refusal
 * table changes one part of it per case. Cycles count from 0, each word starts where the one
 * before it ended, and intervals leave out their end cycle. A last test captures the debug log to
 * see which control is named as the first mismatch.
 */
#include "ipu-exchange/validator.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "ipu-exchange/words.h"
#include "support/log.h"

namespace {

using namespace ipu_exchange;
using Kind = ReceiveEventKind;

// A row with a send, a receive pointer, an outgoing base switch, a send that
// carries a teardown, and a bare control pair, with the schedule it encodes.
struct Fixture {
  // The sum of the cycles of the words below: 10 + 1 + 5 + 13 + 4 + 2 = 35. Changing the length of
  // one word moves this and the later events and senders.
  std::uint32_t horizon = 35;
  Chunked<ReceiveEvent> events;
  Chunked<ScheduledSenderRow> senders;
  std::vector<std::uint32_t> words;

  Fixture() {
    // The pair lasts 2 cycles, but both controls act one cycle in, so a start at 33 puts them at
    // 34. 0x123 and 0x40001 reappear in the low bits of the source and format events.
    const auto pair = pic_pair_words(2, 0, 0, 0x123, 0x40001);
    words = {
        delay_word(10),                                                             // 0..10
        explicit_send_word(1, 0, 3),                                                // 10..11 send
        incoming_control_word({IncomingControlStream::Pic, 0x13000}, 5),            // 11..16 pointer
        write_base_word(false, 6),                                                  // 16..29
        pic_send_word(4, {IncomingControlStream::Xpic, 0x640}),                     // 29..33 send, teardown at 30
        pair[0], pair[1],                                                           // 33..35 source, format at 34
        kReturnWord,
    };
    // The tests address these by index: 0 pointer, 1 base switch, 2 teardown, 3 source, 4 format.
    // A new entry in the middle would make the cases change the wrong event. The lone pointer
    // control acts at the end of its word (16), the controls carried by a send or a pair one cycle
    // after its start.
    events = {
        ReceiveEvent::control(16, 0x60000000 | 0x13000, Kind::Pointer),
        ReceiveEvent::base_write(29, write_base_word(false, 6), 6),
        ReceiveEvent::control(30, 0x64000640, Kind::Teardown),
        ReceiveEvent::control(34, 0x64000123, Kind::Source),
        ReceiveEvent::control(34, 0x60040001, Kind::Format),
    };
    // Only sending words make an interval, so the pair at 33..35 has no row here.
    senders = {ScheduledSenderRow{.source = 1, .start = 10, .end = 11},
               ScheduledSenderRow{.source = 2, .start = 29, .end = 33}};
  }

  std::expected<PlanProgramDiagnostic, ExchangeError> validate() const {
    return validate_tile_program(7, horizon, events, senders, words);
  }
};

TEST(RowValidator, AcceptsTheRowOfItsSchedule) {
  const Fixture f;
  const auto d = f.validate();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->horizon, 35u);
  EXPECT_EQ(d->instructions.size(), 7u);
  // Events of equal cycle may come in either order.
  Fixture swapped;
  swapped.events.set(3, f.events[4]);
  swapped.events.set(4, f.events[3]);
  EXPECT_TRUE(swapped.validate());

  // The schedule may be passed whole.
  struct Schedule {
    Chunked<ScheduledSenderRow> senders;
    Chunked<ReceiveEvent> events;
    std::uint32_t horizon;
  } schedule{f.senders, f.events, f.horizon};
  // Schedule is local to this test and orders its members differently from Fixture, so the call
  // cannot depend on one particular schedule class or layout.
  EXPECT_TRUE(validate_tile_program(7, schedule, f.words));
}

TEST(RowValidator, RefusesRowsThatDifferFromTheSchedule) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    std::string_view reason;
  };
  // Each change leaves the rest of the row valid, so the reason shows which check refused it.
  // Resizing to 6 words keeps the first half of the pair and cuts off the second. The "control
  // stream" case alters only the kind and leaves the word alone, which shows that the kind takes
  // part in the comparison.
  const std::vector<Case> cases = {
      {"truncated pair", [](Fixture& f) { f.words.resize(6); }, "truncated SENDPICP payload"},
      {"later horizon", [](Fixture& f) { f.horizon = 36; }, "encoded tile horizon mismatch"},
      {"host write", [](Fixture& f) { f.words.insert(f.words.end() - 1, kHostTransferWord); },
       "unknown encoded exchange instruction"},
      {"base switch cycle", [](Fixture& f) { f.events.get_mut(1).cycle = 28; }, "encoded outgoing base mismatch"},
      {"base register", [](Fixture& f) { f.events.get_mut(1).word = write_base_word(false, 5); },
       "encoded outgoing base mismatch"},
      {"extra base switch", [](Fixture& f) { f.events.push(ReceiveEvent::base_write(35, write_base_word(false, 6), 6)); },
       "encoded outgoing base mismatch"},
      {"incoming base write counted as outgoing",
       [](Fixture& f) { f.words[3] = write_base_word(true, 6); }, "encoded outgoing base mismatch"},
      {"pointer cycle", [](Fixture& f) { f.events.get_mut(0).cycle = 15; }, "encoded incoming-control mismatch"},
      {"pointer address", [](Fixture& f) { f.events.get_mut(0).word = 0x60013004; },
       "encoded incoming-control mismatch"},
      {"control stream", [](Fixture& f) { f.events.get_mut(2).kind = Kind::Pointer; },
       "encoded incoming-control mismatch"},
      {"missing control", [](Fixture& f) { f.events.remove(3); }, "encoded incoming-control mismatch"},
      {"longer message", [](Fixture& f) { f.senders.get_mut(0).end = 12; }, "encoded sender interval mismatch"},
      {"earlier message", [](Fixture& f) { f.senders.get_mut(0).start = 9; }, "encoded sender interval mismatch"},
      {"later start", [](Fixture& f) { f.senders.get_mut(1).start = 30; }, "encoded sender interval mismatch"},
      {"message without sends",
       [](Fixture& f) { f.senders.push(ScheduledSenderRow{.start = 40, .end = 41}); },
       "encoded sender interval mismatch"},
      {"send outside every message", [](Fixture& f) { f.senders.remove(1); }, "unexpected encoded outgoing interval"},
      {"sends without messages", [](Fixture& f) { f.senders.truncate(0); }, "unexpected encoded outgoing interval"},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case keeps one change from leaking into the next.
    Fixture f;
    c.change(f);
    const auto result = f.validate();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), ExchangeError::schedule(c.reason)) << c.what << ": " << result.error().message();
  }
}

TEST(RowValidator, MessagesMayBeSplitButNotInterrupted) {
  Fixture f;
  f.words = {delay_word(10), explicit_send_word(1, 0, 3), continuation_word(2, 3), kReturnWord};
  f.events = {};
  f.horizon = 13;
  f.senders = {ScheduledSenderRow{.start = 10, .end = 13}};
  EXPECT_TRUE(f.validate());
  // The delay takes 11..12 and pushes the continuation from 11..13 to 12..14. A single message
  // 10..14 would then have an idle cycle inside it, which is refused even though its first and
  // last cycles match.
  f.words.insert(f.words.begin() + 2, delay_word(1));
  f.senders = {ScheduledSenderRow{.start = 10, .end = 14}};
  f.horizon = 14;
  EXPECT_EQ(f.validate().error(), ExchangeError::schedule("encoded sender interval mismatch"));
  // The split halves are each inside some message when the schedule says two messages.
  f.senders = {ScheduledSenderRow{.start = 10, .end = 11}, ScheduledSenderRow{.start = 12, .end = 14}};
  EXPECT_TRUE(f.validate());
}

TEST(RowValidator, ReportsTheFirstControlMismatch) {
  support::log::Capture capture;
  Fixture f;
  f.events.get_mut(2).cycle = 31;  // the teardown, third in order
  ASSERT_FALSE(f.validate());
  const auto found = capture.find("encoded incoming controls differ from the phase schedule");
  ASSERT_EQ(found.size(), 1u);
  const auto& e = found[0];
  EXPECT_EQ(e.target, "ipu_exchange::diagnostic");
  EXPECT_EQ(e.level, support::log::Level::Debug);
  EXPECT_EQ(e.field("tile"), "7");
  // The index counts controls from 0 and passes over the base switch: the pointer is 0 and the
  // teardown 1, although the teardown is entry 2 of the events.
  EXPECT_EQ(e.field("first_mismatch"), "1");
  EXPECT_EQ(e.field("actual_len"), "4");
  EXPECT_EQ(e.field("expected_len"), "4");
  EXPECT_EQ(e.field("actual"), "Some((30, IncomingControl { stream: Xpic, value: 1600 }))");
  EXPECT_EQ(e.field("expected"), "Some((31, IncomingControl { stream: Xpic, value: 1600 }))");
  // Values print in decimal: 0x13000 is 77824, 0x640 is 1600, 0x40001 is 262145 and 0x123 is 291.
  // At cycle 34 Pic comes before Xpic, although the fixture lists the source first.
  EXPECT_EQ(e.field("actual_window"),
            "[(16, IncomingControl { stream: Pic, value: 77824 }), (30, IncomingControl { stream: Xpic, value: 1600 }), "
            "(34, IncomingControl { stream: Pic, value: 262145 }), (34, IncomingControl { stream: Xpic, value: 291 })]");

  Fixture missing;
  missing.events.truncate(2);  // keeps the pointer and the base switch
  EXPECT_EQ(missing.validate().error(), ExchangeError::schedule("encoded incoming-control mismatch"));
  const auto all = capture.find("encoded incoming controls differ from the phase schedule");
  // The capture still holds the entry of the first validation, so the new one is the second.
  ASSERT_EQ(all.size(), 2u);
  const auto& last = all.back();
  EXPECT_EQ(last.field("first_mismatch"), "1");
  // The schedule now has one control, so index 1 lies past its end and there is no expected entry
  // to print.
  EXPECT_EQ(last.field("expected"), "None");
  EXPECT_EQ(last.field("expected_window"), "[(16, IncomingControl { stream: Pic, value: 77824 })]");
}

}  // namespace
