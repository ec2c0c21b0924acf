#include "ipu-exchange/schedule_encoder.h"

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ipu-exchange/phase_builder.h"
#include "ipu-exchange/row_builders.h"
#include "ipu-exchange/validator.h"
#include "support/debug.h"

namespace {

using namespace ipu_exchange;
using Kind = ReceiveEventKind;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kEnd = 0x43A00000;

ScheduledSenderRow message(std::uint32_t start, std::uint32_t words, std::uint32_t control = 3,
                           std::uint32_t source = 7) {
  auto row = primitive_sender_row(words, control, -1);
  EXPECT_TRUE(row);
  return {source, *row, start, start + words};
}

ReceiveEvent pointer(std::uint32_t cycle, std::uint32_t address = 0x123) {
  return ReceiveEvent::control(cycle, 0x60000000 | address, Kind::Pointer);
}
ReceiveEvent source(std::uint32_t cycle, std::uint32_t tile = 0x40) {
  return ReceiveEvent::control(cycle, 0x64000000 | tile, Kind::Source);
}
ReceiveEvent teardown(std::uint32_t cycle) { return ReceiveEvent::control(cycle, 0x64000640, Kind::Teardown); }
ReceiveEvent base_write(std::uint32_t cycle, std::uint8_t reg = 6) {
  return ReceiveEvent::base_write(cycle, 0x430080A7 | (std::uint32_t{reg} << 20), reg);
}

std::expected<EncodedSchedule, ExchangeError> encode(const std::vector<ScheduledSenderRow>& senders,
                                                     const std::vector<ReceiveEvent>& events,
                                                     std::uint32_t horizon) {
  return build_scheduled_program(Chunked<ScheduledSenderRow>::from(senders), Chunked<ReceiveEvent>::from(events),
                                 horizon);
}

// Encodes and checks the row with the decoder-based validator.
EncodedRow encode_valid(const std::vector<ScheduledSenderRow>& senders, const std::vector<ReceiveEvent>& events,
                        std::uint32_t horizon) {
  auto encoded = encode(senders, events, horizon);
  EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().message());
  if (!encoded) return {};
  EncodedRow row = encoded->finish();
  auto checked = validate_tile_program(0, horizon, Chunked<ReceiveEvent>::from(events),
                                       Chunked<ScheduledSenderRow>::from(senders), row.words);
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().message());
  return row;
}

std::string reason(const std::expected<EncodedSchedule, ExchangeError>& r) {
  if (r) return "<encoded>";
  const auto* schedule = r.error().get<ExchangeError::Schedule>();
  return schedule != nullptr ? schedule->reason : "";
}

TEST(ScheduleEncoder, EmptyScheduleDelaysToItsHorizon) {
  const std::pair<std::uint32_t, Words> cases[] = {
      {0, {kEnd}},
      {5, {0x40A00004, kEnd}},
      {0x80001, {0x40A7FFFF, 0x40A00000, kEnd}},
  };
  for (const auto& [horizon, words] : cases) {
    EXPECT_EQ(encode_valid({}, {}, horizon).words, words) << horizon;
  }
  EXPECT_EQ(reason(encode({message(0, 10)}, {}, 5)), "plan delay order");
}

TEST(ScheduleEncoder, LongMessagesSplitIntoHeadAndContinuations) {
  const EncodedRow row = encode_valid({message(10, 100)}, {}, 110);
  EXPECT_EQ(row.words, (Words{0x40A00009, 0x7FE00003, 0x74600003, kEnd}));
  EXPECT_EQ(row.send_addresses, (std::vector<SendAddress>{{1, 7, 0, 2}}));

  auto late = message(10, 100);
  late.end = 111;
  EXPECT_EQ(reason(encode({late}, {}, 111)), "sender payload horizon");

  // A prepared row may carry more than one continuation; the encoder re-splits
  // the payload into at most 64 + 4096 + ... words.
  ScheduledSenderRow big{1, {0x41800003, 0x7FE00003, 0x77EFC003, 0x70E34003, kEnd}, 0, 5000};
  EXPECT_EQ(encode_valid({big}, {}, 5000).words, (Words{0x7FE00003, 0x77EFC003, 0x70E34003, kEnd}));
  // Eight-byte items record shift 3.
  EXPECT_EQ(encode_valid({message(0, 2, 7)}, {}, 2).send_addresses, (std::vector<SendAddress>{{0, 7, 0, 3}}));
}

TEST(ScheduleEncoder, SenderRowMustHoldExactlyOneSendpicp) {
  ScheduledSenderRow none{0, {0x41800003, 0x40A00004, kEnd}, 0, 1};
  EXPECT_EQ(reason(encode({none}, {}, 1)), "sender payload");
  ScheduledSenderRow two{0, {0x41800003, 0x78000003, 0x78000003, kEnd}, 0, 2};
  EXPECT_EQ(reason(encode({two}, {}, 2)), "multiple initial sends");
}

TEST(ScheduleEncoder, LoneControlsGetTheirDelays) {
  struct Case {
    ReceiveEvent event;
    Words words;
  };
  const Case cases[] = {
      // A PIC control reaches back at most 128 cycles.
      {pointer(300), {0x40A000AB, 0x63F80123, kEnd}},
      {pointer(1), {0x60000123, kEnd}},
      // An XPIC control reaches back 4096.
      {source(10), {0x64024040, kEnd}},
      {source(5000), {0x40A00387, 0x67FFC040, kEnd}},
      // A base write takes 13 cycles and takes effect when it ends.
      {base_write(13), {0x436080A7, kEnd}},
      {base_write(20), {0x40A00006, 0x436080A7, kEnd}},
  };
  for (const auto& c : cases) {
    const EncodedRow row = encode_valid({}, {c.event}, c.event.cycle);
    EXPECT_EQ(row.words, c.words) << c.event.cycle;
    const bool is_pointer = c.event.kind == Kind::Pointer;
    EXPECT_EQ(row.address_word_offsets.size(), is_pointer ? 1u : 0u);
    if (c.event.kind == Kind::BaseWrite) {
      EXPECT_EQ(row.outgoing_base_writes,
                (std::vector<OutgoingBaseWrite>{{static_cast<std::uint32_t>(c.words.size() - 2), 6}}));
    }
  }
  EXPECT_EQ(encode_valid({}, {pointer(300)}, 300).address_word_offsets, (std::vector<std::uint32_t>{1}));
  // A control cannot be issued at the cycle the row already stands at.
  EXPECT_EQ(reason(encode({}, {pointer(0)}, 5)), "receive control issue interval");
  EXPECT_EQ(reason(encode({}, {base_write(12)}, 12)), "plan delay order");
  EXPECT_EQ(reason(encode({}, {ReceiveEvent::control(4, 0x12345678, Kind::Pointer)}, 5)), "receive timed event");
}

TEST(ScheduleEncoder, OnlyPointerWithSourceOrTeardownMayCoincide) {
  const std::pair<std::vector<ReceiveEvent>, std::uint32_t> accepted[] = {
      {{source(10), pointer(10)}, 0x01000123},
      {{pointer(10), source(10)}, 0x01000123},
      {{pointer(10), teardown(10)}, 0x19000123},
  };
  for (const auto& [pair, second] : accepted) {
    const EncodedRow row = encode_valid({}, pair, 20);
    // Nine cycles of gap over two delay words put the pair at offset 2; it
    // covers the eleven cycles up to the horizon.
    EXPECT_EQ(row.words, (Words{0x40A00007, 0x40A00000, 0xF1400000, second, kEnd}));
    EXPECT_EQ(row.address_word_offsets, (std::vector<std::uint32_t>{3}));
  }
  const std::vector<std::vector<ReceiveEvent>> refused = {
      {source(10), teardown(10)},
      {pointer(10), ReceiveEvent::control(10, 0x60040001, Kind::Format)},
      {source(10), pointer(10), pointer(10)},
      {base_write(20), pointer(20)},
  };
  for (const auto& events : refused) {
    EXPECT_EQ(reason(encode({}, events, 30)), "incompatible simultaneous receive controls");
  }
}

TEST(ScheduleEncoder, ControlPairsLandOnEvenWordOffsets) {
  struct Case {
    std::vector<ReceiveEvent> events;
    std::string_view outcome;
  };
  const Case cases[] = {
      // One word before the pair and a one-cycle gap: one delay word aligns it.
      {{pointer(5), source(7), pointer(7)}, "<encoded>"},
      // One word before and no gap left to spend on another word.
      {{pointer(5), source(6), pointer(6)}, "SENDPICP instruction alignment"},
      // Two words before and no gap: already even.
      {{pointer(5), source(6), source(7), pointer(7)}, "<encoded>"},
      // Two words before and a one-cycle gap that would need two delay words.
      {{pointer(5), source(6), source(8), pointer(8)}, "SENDPICP instruction alignment"},
      {{pointer(3), teardown(5), source(9), pointer(9)}, "<encoded>"},
      // A pair at the phase entry cannot be issued a cycle earlier.
      {{source(0), pointer(0)}, "receive control at phase entry"},
  };
  for (const auto& c : cases) {
    auto encoded = encode({}, c.events, 40);
    EXPECT_EQ(reason(encoded), c.outcome) << testing::PrintToString(c.events.size());
    if (!encoded) continue;
    const EncodedRow row = encoded->finish();
    for (std::size_t i = 0; i < row.words.size(); ++i) {
      if (row.words[i] >= 0xF0000000) {
        EXPECT_EQ(i % 2, 0u) << i;
      }
    }
  }
}

TEST(ScheduleEncoder, ControlsDuringASendRideOnSendWords) {
  // A pointer during a send: the head carries the payload up to it, the
  // control word carries payload after it.
  {
    const EncodedRow row = encode_valid({message(0, 100)}, {pointer(20)}, 100);
    EXPECT_EQ(row.words, (Words{0x7A400003, 0x77F80123, 0x72000003, kEnd}));
    EXPECT_EQ(row.address_word_offsets, (std::vector<std::uint32_t>{1}));
  }
  // A pair during a send: the SENDPICP pair records where in the source it
  // continues, and sits at an even offset.
  {
    const EncodedRow row = encode_valid({message(0, 100)}, {source(21), pointer(21)}, 100);
    ASSERT_GE(row.words.size(), 4u);
    const auto pair = std::find_if(row.words.begin(), row.words.end(), [](auto w) { return w >= 0xF0000000; });
    ASSERT_NE(pair, row.words.end());
    const auto at = static_cast<std::uint32_t>(pair - row.words.begin());
    EXPECT_EQ(at % 2, 0u);
    EXPECT_EQ(*pair & 7, 3u);
    EXPECT_EQ((*pair >> 3) & 0x3FFFF, 20u);  // items already sent
    EXPECT_EQ(row.send_addresses, (std::vector<SendAddress>{{0, 7, 0, 2}, {at, 7, 80, 2}}));
    EXPECT_EQ(row.address_word_offsets, (std::vector<std::uint32_t>{at + 1}));
  }
  EXPECT_EQ(reason(encode({message(0, 100)}, {pointer(1)}, 100)), "unencodable initial send control");
  EXPECT_EQ(reason(encode({message(0, 100)}, {base_write(50)}, 100)), "base switch inside send");
  EXPECT_EQ(reason(encode({message(0, 100)}, {pointer(50), pointer(50)}, 100)),
            "incompatible simultaneous receive controls");
}

// One random but plausible change to a tile's schedule.
void change_at_random(TileProgramSchedule& next, std::mt19937& rng, int step) {
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  const auto& senders = next.senders();
  const auto& events = next.events();
  auto insert_event = [&](ReceiveEvent e) {
    next.insert_event(events.partition_point([&](const ReceiveEvent& x) { return x.cycle <= e.cycle; }), e);
    next.raise_horizon(e.cycle + 1);
  };
  const std::uint32_t span = next.horizon() + 200;
  switch (pick(0, 6)) {
    case 0:
    case 1: {
      const std::uint32_t last = senders.empty() ? 0 : senders.back().end;
      const std::uint32_t words = pick(0, 9) == 0 ? pick(64, 4148) : pick(1, 150);
      const auto m = message(last + pick(0, 300), words, pick(0, 3) == 0 ? 7 : 3, step);
      next.insert_sender(senders.size(), m);
      next.raise_horizon(m.end + pick(0, 20));
      break;
    }
    case 2: {
      if (senders.empty()) break;
      const std::size_t i = pick(0, static_cast<std::uint32_t>(senders.size()) - 1);
      const std::uint32_t before = i == 0 ? 0 : senders[i - 1].end;
      if (senders[i].start - before < 10) break;
      const std::uint32_t start = pick(before, senders[i].start - 5);
      next.insert_sender(i, message(start, pick(1, senders[i].start - start), 3, step));
      break;
    }
    case 3: {
      const std::uint32_t c = pick(1, span);
      switch (pick(0, 3)) {
        case 0: insert_event(pointer(c, pick(0, 0x3FFFF))); break;
        case 1: insert_event(source(c, pick(0, 0x1FFF))); break;
        case 2: insert_event(teardown(c)); break;
        default: insert_event(ReceiveEvent::control(c, 0x60040000 | pick(0, 2), Kind::Format)); break;
      }
      break;
    }
    case 4: {
      const std::uint32_t c = pick(1, span);
      const bool with_source = pick(0, 1) == 0;
      const ReceiveEvent x = with_source ? source(c, pick(0, 0x1FFF)) : teardown(c);
      const ReceiveEvent p = pointer(c, pick(0, 0x3FFFF));
      if (pick(0, 1) == 0) {
        insert_event(x);
        insert_event(p);
      } else {
        insert_event(p);
        insert_event(x);
      }
      break;
    }
    case 5: insert_event(base_write(pick(13, span), static_cast<std::uint8_t>(pick(0, 15)))); break;
    default:
      if (!events.empty()) next.remove_event(pick(0, static_cast<std::uint32_t>(events.size()) - 1));
      break;
  }
}

// Random changes to one tile's schedule, each committed only when it
// encodes, as the phase builder does.
class ResumeMatchesScratch : public testing::TestWithParam<unsigned> {};

TEST_P(ResumeMatchesScratch, WordForWord) {
  std::mt19937 rng(GetParam());
  TileProgramSchedule current;
  int committed = 0, resumed = 0;
  for (int step = 0; step < 250; ++step) {
    TileProgramSchedule next = current;
    change_at_random(next, rng, step);
    auto incremental = next.encoded();
    auto scratch = build_scheduled_program(next.senders(), next.events(), next.horizon());
    ASSERT_EQ(incremental.has_value(), scratch.has_value()) << "step " << step;
    if (!scratch) {
      EXPECT_EQ(incremental.error(), scratch.error()) << "step " << step;
      continue;
    }
    ASSERT_EQ(support::debug((*incremental)->finish()), support::debug(scratch->finish())) << "step " << step;
    ASSERT_EQ(support::debug((*incremental)->checkpoints), support::debug(scratch->checkpoints)) << "step " << step;
    ASSERT_EQ(**incremental, *scratch) << "step " << step;
    const EncodedRow row = scratch->finish();
    auto checked = validate_tile_program(0, next.horizon(), next.events(), next.senders(), row.words);
    ASSERT_TRUE(checked) << "step " << step << ": " << checked.error().message();
    if (next.resume_base()) ++resumed;
    current = next;
    ++committed;
  }
  // Enough of the changes must have encoded for the comparison to mean something.
  EXPECT_GT(committed, 60);
  EXPECT_GT(resumed, 50);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ResumeMatchesScratch, testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

// The same changes made on trial in the schedule itself, its encoding
// taking the resume base's lists over, and kept or taken back at random (a
// change that does not encode always goes back): every encoding must match
// one from scratch, and a schedule taken back must be the one before.
class TrialMatchesScratch : public testing::TestWithParam<unsigned> {};

TEST_P(TrialMatchesScratch, WordForWord) {
  std::mt19937 rng(GetParam());
  TileProgramSchedule current;
  TileProgramSchedule::Trial trial;
  int kept = 0, taken_back = 0, failed = 0;
  for (int step = 0; step < 250; ++step) {
    const TileProgramSchedule before = current;
    // Half of the trials start from a schedule whose encoding is cached.
    if (rng() % 2 == 0) (void)current.encoded();
    current.begin_trial(trial);
    change_at_random(current, rng, step);
    auto incremental = current.encode_in_place();
    auto scratch = build_scheduled_program(current.senders(), current.events(), current.horizon());
    ASSERT_EQ(incremental.has_value(), scratch.has_value()) << "step " << step;
    if (scratch) {
      ASSERT_EQ(**incremental, *scratch) << "step " << step;
    } else {
      EXPECT_EQ(incremental.error(), scratch.error()) << "step " << step;
      ++failed;
    }
    if (scratch && rng() % 4 != 0) {
      current.keep_trial();
      ++kept;
      continue;
    }
    current.revert_trial();
    ++taken_back;
    ASSERT_EQ(current.senders(), before.senders()) << "step " << step;
    ASSERT_EQ(current.events(), before.events()) << "step " << step;
    ASSERT_EQ(current.stream(), before.stream()) << "step " << step;
    ASSERT_EQ(current.horizon(), before.horizon()) << "step " << step;
    auto again = current.encode_in_place();
    auto expected = build_scheduled_program(before.senders(), before.events(), before.horizon());
    ASSERT_EQ(again.has_value(), expected.has_value()) << "step " << step;
    if (expected) {
      ASSERT_EQ(**again, *expected) << "step " << step;
    }
  }
  EXPECT_GT(kept, 60);
  EXPECT_GT(taken_back, 40);
  EXPECT_GT(failed, 5);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TrialMatchesScratch, testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

TEST(ScheduleEncoder, AppendAtTheEndReencodesOnlyTheTail) {
  TileProgramSchedule schedule;
  for (std::uint32_t i = 0; i < 300; ++i) {
    schedule.insert_sender(i, message(i * 20, 10));
    schedule.insert_event(schedule.events().size(), pointer(i * 20 + 15));
  }
  schedule.raise_horizon(300 * 20);
  auto before = schedule.encoded();
  ASSERT_TRUE(before);

  TileProgramSchedule longer = schedule;
  longer.insert_sender(300, message(300 * 20, 10));
  longer.raise_horizon(300 * 20 + 10);
  auto after = longer.encoded();
  ASSERT_TRUE(after);
  EXPECT_EQ(longer.resume_base(), *before);
  // The untouched chunks of the row are the base's own, not copies.
  const auto& old_words = (*before)->row.words;
  const auto& new_words = (*after)->row.words;
  ASSERT_GT(old_words.chunk_count(), 2u);
  EXPECT_EQ(new_words.chunk(0).data(), old_words.chunk(0).data());
  const std::size_t middle = old_words.chunk_count() / 2;
  EXPECT_EQ(new_words.chunk(middle).data(), old_words.chunk(middle).data());
  EXPECT_EQ(**after, *build_scheduled_program(longer.senders(), longer.events(), longer.horizon()));
}

}  // namespace

namespace {

// Checkpoints hold their positions in 32 bits: the largest still resumes
// exactly, the next is refused rather than cut short.
TEST(ScheduleEncoder, CheckpointPositionsFitThirtyTwoBitsOrFail) {
  constexpr std::size_t kMax = 0xFFFFFFFF;
  auto largest = Checkpoint::at(true, 0xFFFFFFFF, kMax, kMax, kMax, 0xFFFFFFFF);
  ASSERT_TRUE(largest);
  EXPECT_EQ(*largest, (Checkpoint{true, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
  struct Case {
    std::size_t sender, event, words;
  };
  for (const Case& c : {Case{kMax + 1, 0, 0}, Case{0, kMax + 1, 0}, Case{0, 0, kMax + 1}}) {
    auto refused = Checkpoint::at(false, 0, c.sender, c.event, c.words, 0);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("exceeds u32"), std::string::npos) << refused.error().message();
  }
}

}  // namespace
