/*
 * Checks how per-tile schedules of sends and receive events become program rows, and how the
 * encoding is cached on the way. A TileProgramSchedule collects messages and events, encodes them
 * on demand and resumes from an earlier encoding after a change; a PhaseProgramBuilder holds one
 * schedule per tile and finishes them together. The tests compare resumed and cached results with
 * an encoding made from scratch. The final test does the same for the idle gaps kept per block of
 * messages, including after a trial is reverted.
 */
#include "ipu-exchange/phase_builder.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ipu-exchange/row_builders.h"

namespace {

using namespace ipu_exchange;
using Kind = ReceiveEventKind;

// The end cycle is exclusive, one cycle per word. The default source 9 is what a later test
// expects to find in the row's send addresses.
ScheduledSenderRow message(std::uint32_t start, std::uint32_t words, std::uint32_t source = 9) {
  auto row = primitive_sender_row(words, 3, -1);
  EXPECT_TRUE(row);
  return {source, *row, start, start + words};
}

// A tile that sends one message, and one that receives with a source,
// pointer and teardown.
TileProgramSchedule sending(std::uint32_t start, std::uint32_t words) {
  TileProgramSchedule s;
  s.insert_sender(0, message(start, words));
  s.raise_horizon(start + words + 6);
  return s;
}

TileProgramSchedule receiving(std::uint32_t at, std::uint32_t words) {
  TileProgramSchedule s;
  // Insert positions follow cycle order: source at the start, pointer 3 cycles later, teardown
  // when the last word has passed. The pointer precedes the teardown only if words is greater than
  // 3.
  s.insert_event(0, ReceiveEvent::control(at, 0x64000002, Kind::Source));
  s.insert_event(1, ReceiveEvent::control(at + 3, 0x60000100, Kind::Pointer));
  s.insert_event(2, ReceiveEvent::control(at + words, 0x64000640, Kind::Teardown));
  s.raise_horizon(at + words + 5);
  return s;
}

TEST(PhaseProgramBuilder, EmptyPhasesFinishEmpty) {
  const PhaseProgramBuilder none(0);
  EXPECT_EQ(none.tile_count(), 0);
  EXPECT_EQ(none.active_tile_count(), 0);
  EXPECT_EQ(none.event_cycles(), 0u);
  auto finished = none.finish();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->rows.empty());
  EXPECT_TRUE(finished->tile_horizons.empty());
  EXPECT_EQ(finished->horizon, 0u);

  const PhaseProgramBuilder idle(1472);
  EXPECT_EQ(idle.tile_count(), 1472);
  EXPECT_EQ(idle.active_tile_count(), 0);
  auto rows = idle.finish();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1472u);
  // Idle tiles still get an entry, an empty optional, so rows can be indexed by tile number.
  EXPECT_TRUE(std::none_of(rows->rows.begin(), rows->rows.end(), [](const auto& r) { return r.has_value(); }));
  EXPECT_EQ(rows->tile_horizons, std::vector<std::uint32_t>(1472, 0));
  EXPECT_EQ(rows->horizon, 0u);
}

TEST(PhaseProgramBuilder, FinishesOnlyTheTilesThatTakePart) {
  PhaseProgramBuilder builder(4);
  builder.replace_schedule(1, sending(20, 100));
  builder.replace_schedule(3, receiving(40, 100));
  EXPECT_EQ(builder.active_tile_count(), 2);
  // The phase lasts as long as its longest tile: the sender's horizon is 20 + 100 + 6 = 126, the
  // receiver's 40 + 100 + 5 = 145.
  EXPECT_EQ(builder.event_cycles(), 145u);

  auto finished = builder.finish();
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->tile_horizons, (std::vector<std::uint32_t>{0, 126, 0, 145}));
  EXPECT_EQ(finished->horizon, 145u);
  ASSERT_EQ(finished->rows.size(), 4u);
  EXPECT_FALSE(finished->rows[0]);
  EXPECT_FALSE(finished->rows[2]);
  ASSERT_TRUE(finished->rows[1]);
  ASSERT_TRUE(finished->rows[3]);
  EXPECT_EQ(finished->rows[1]->words.back(), 0x43A00000u);
  EXPECT_EQ(finished->rows[1]->send_addresses.size(), 1u);
  EXPECT_EQ(finished->rows[1]->send_addresses[0].source, 9u);
  EXPECT_EQ(finished->rows[3]->address_word_offsets.size(), 1u);
  // Finishing again gives the same rows from the cached encodings.
  auto again = builder.finish();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows, finished->rows);
}

// Finishing keeps encodings without checkpoints; the row is the full one,
// and a schedule changed after finishing still encodes as from scratch.
TEST(PhaseProgramBuilder, FinishedEncodingsDropCheckpointsAndStillResume) {
  PhaseProgramBuilder builder(2);
  // Message i occupies cycles 30i to 30i + 10 and its pointer comes at 30i + 20, in the idle
  // stretch, so a long schedule with 200 of each stays encodable.
  TileProgramSchedule busy;
  for (std::uint32_t i = 0; i < 200; ++i) {
    busy.insert_sender(i, message(i * 30, 10));
    busy.insert_event(busy.events().size(), ReceiveEvent::control(i * 30 + 20, 0x60000100, Kind::Pointer));
  }
  busy.raise_horizon(200 * 30);
  builder.replace_schedule(1, busy);
  ASSERT_TRUE(builder.finish());
  const TileProgramSchedule& finished = builder.schedule(1);
  const auto kept = finished.cached_encoding();
  ASSERT_NE(kept, nullptr);
  // The kept encoding has lost its checkpoints, yet its row must equal that of a fresh build.
  EXPECT_TRUE(kept->checkpoints.empty());
  auto scratch = build_scheduled_program(finished.senders(), finished.events(), finished.horizon());
  ASSERT_TRUE(scratch);
  EXPECT_EQ(kept->row, scratch->row);

  TileProgramSchedule changed = finished;
  // Cycle 2995 falls between event 99 at 2990 and event 100 at 3020, so index 100 keeps the events
  // in cycle order. The change lies mid-row, where resuming has finished work both before and
  // after it.
  changed.insert_event(100, ReceiveEvent::control(100 * 30 - 5, 0x60000200, Kind::Pointer));
  auto resumed = changed.encoded();
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(**resumed, *build_scheduled_program(changed.senders(), changed.events(), changed.horizon()));
}

TEST(PhaseProgramBuilder, FinishReturnsTheFirstFailingTilesError) {
  PhaseProgramBuilder builder(3);
  TileProgramSchedule early_end = sending(0, 50);
  // A pointer at the send's second cycle cannot be issued.
  early_end.insert_event(0, ReceiveEvent::control(1, 0x60000100, Kind::Pointer));
  builder.replace_schedule(1, early_end);
  // Tile 2 is also unencodable, since its second message starts at cycle 5 while the first runs to
  // 10. Only the error of tile 1 may come back, which fixes the order in which failures are
  // reported.
  TileProgramSchedule overlapping;
  overlapping.insert_sender(0, message(0, 10));
  overlapping.insert_sender(1, message(5, 10));
  overlapping.raise_horizon(20);
  builder.replace_schedule(2, overlapping);
  auto finished = builder.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "exchange schedule is not encodable: unencodable initial send control");
  auto taken = PhaseProgramBuilder(builder).into_programs();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), finished.error().message());
}

// Giving the schedules up row by row makes the same rows as finishing.
TEST(PhaseProgramBuilder, IntoProgramsMatchesFinishAndEmptiesTheBuilder) {
  PhaseProgramBuilder builder(5);
  builder.replace_schedule(1, sending(20, 100));
  builder.replace_schedule(3, receiving(40, 100));
  builder.replace_schedule(4, sending(7, 3000));
  auto finished = builder.finish();
  ASSERT_TRUE(finished) << finished.error().message();
  // into_programs consumes the builder it is called on, so it runs on a copy. Reading tile_count
  // from the moved-from copy afterwards is deliberate: the call must leave it empty.
  PhaseProgramBuilder copy = builder;
  auto taken = std::move(copy).into_programs();
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->rows, finished->rows);
  EXPECT_EQ(taken->tile_horizons, finished->tile_horizons);
  EXPECT_EQ(taken->horizon, finished->horizon);
  EXPECT_EQ(copy.tile_count(), 0);
  // The original keeps its schedules.
  EXPECT_EQ(builder.active_tile_count(), 3);
}

TEST(TileProgramSchedule, CopiesShareUntilChangedAndResumeFromTheCache) {
  TileProgramSchedule original = sending(0, 20);
  original.insert_event(0, ReceiveEvent::control(40, 0x60000100, Kind::Pointer));
  original.raise_horizon(50);
  auto encoding = original.encoded();
  ASSERT_TRUE(encoding);
  // These snapshots are separate vectors, so a write that reached the original through storage
  // shared with the copy would show up in the comparisons below.
  const auto senders = original.senders().to_vector();
  const auto events = original.events().to_vector();

  TileProgramSchedule copy = original;
  EXPECT_EQ(copy.cached_encoding(), *encoding);  // shared, not re-encoded
  // The new message goes behind the existing one, at index 1, and the new event at cycle 30 goes
  // ahead of the pointer at 40, at index 0. These are the first changed positions expected further
  // down.
  copy.insert_sender(1, message(60, 10));
  copy.insert_event(0, ReceiveEvent::control(30, 0x64000002, Kind::Source));
  copy.raise_horizon(80);

  // The original keeps its lists and its cached encoding.
  EXPECT_EQ(original.senders().to_vector(), senders);
  EXPECT_EQ(original.events().to_vector(), events);
  EXPECT_EQ(original.cached_encoding(), *encoding);
  EXPECT_EQ(original.horizon(), 50u);

  // The copy resumes from the original's encoding, from its first change on.
  EXPECT_EQ(copy.cached_encoding(), nullptr);
  EXPECT_EQ(copy.resume_base(), *encoding);
  EXPECT_EQ(copy.first_changed_sender(), 1u);
  EXPECT_EQ(copy.first_changed_event(), 0u);
  auto changed = copy.encoded();
  ASSERT_TRUE(changed);
  EXPECT_EQ(**changed, *build_scheduled_program(copy.senders(), copy.events(), copy.horizon()));
  EXPECT_EQ(copy.encoded()->get(), changed->get());  // computed once
}

TEST(TileProgramSchedule, AFailedEncodingKeepsTheOlderResumeBase) {
  TileProgramSchedule s = sending(0, 20);
  auto good = s.encoded();
  ASSERT_TRUE(good);
  // The pointer at cycle 1 falls inside the send and makes the schedule unencodable. The failure
  // must not replace the last good encoding as the base to resume from.
  s.insert_event(0, ReceiveEvent::control(1, 0x60000100, Kind::Pointer));
  EXPECT_FALSE(s.encoded());
  EXPECT_EQ(s.cached_encoding(), nullptr);
  s.remove_event(0);
  EXPECT_EQ(s.resume_base(), *good);
  // Removing the event restores the old list, but the change mark stays at 0. Encoding therefore
  // runs again and must arrive at an equal result.
  EXPECT_EQ(s.first_changed_event(), 0u);
  auto again = s.encoded();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, **good);
}

TEST(PhaseProgramBuilder, ASecondBudgetReplacesTheFirst) {
  PhaseProgramBuilder builder = PhaseProgramBuilder(8).with_validation_budget(100);
  const auto first = builder.validation_budget();
  builder = std::move(builder).with_validation_budget(7);
  ASSERT_NE(builder.validation_budget(), nullptr);
  EXPECT_NE(builder.validation_budget(), first);
  EXPECT_EQ(builder.validation_budget()->load(), 7u);
  EXPECT_EQ(first->load(), 100u);
  // The test's own pointer is the only owner left. A count of 2 would mean that the old budget is
  // still held somewhere after the replacement.
  EXPECT_EQ(first.use_count(), 1);  // released by the builder
}

}  // namespace

namespace {

// Each block's longest idle stretch, read straight off the messages.
std::vector<std::uint32_t> plain_gaps(const TileProgramSchedule& s) {
  const auto rows = s.senders().to_vector();
  // The block count is rounded up, so a partly filled last block has its own entry and an empty
  // schedule has none.
  constexpr std::size_t kBlock = TileProgramSchedule::kSenderGapBlock;
  std::vector<std::uint32_t> gaps((rows.size() + kBlock - 1) / kBlock, 0);
  // An idle stretch counts for the block of the message that ends it, including one that crosses
  // from the previous block. The first message of all has no predecessor and adds nothing. The
  // unsigned subtraction relies on messages being disjoint and in cycle order.
  for (std::size_t k = 1; k < rows.size(); ++k) {
    gaps[k / kBlock] = std::max(gaps[k / kBlock], rows[k].start - rows[k - 1].end);
  }
  return gaps;
}

}  // namespace

// Messages put in at random places, across several chunks, and a trial's
// messages taken back: the stretches kept per block always match.
TEST(TileProgramSchedule, SenderGapsFollowInsertsAndRevertedTrials) {
  // The fixed seed gives the generator the same sequence on every run.
  std::mt19937 rng(3);
  for (int round = 0; round < 6; ++round) {
    // Disjoint messages in cycle order, put in in a random order.
    std::vector<ScheduledSenderRow> rows;
    std::uint32_t at = 0;
    for (int k = 0; k < 300; ++k) {
      // About three messages in four directly follow the one before, so zero gaps are common; the
      // others start up to 49 cycles later.
      at += rng() % 4 == 0 ? rng() % 50 : 0;
      const std::uint32_t words = 1 + rng() % 8;
      // The row itself stays empty, as the gaps depend only on start and end cycles.
      rows.push_back({9, {}, at, at + words});
      at += words;
    }
    std::vector<std::size_t> order(rows.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    const std::size_t held_back = 20;  // put in on trial, then taken back
    TileProgramSchedule s;
    const auto put = [&](std::size_t k) {
      // Every message has at least one word, so start cycles are distinct and this finds the one
      // index that keeps the list sorted.
      const std::size_t index =
          s.senders().partition_point([&](const ScheduledSenderRow& r) { return r.start < rows[k].start; });
      s.insert_sender(index, rows[k]);
    };
    // Checking after every single insert catches a block that was not updated when a message
    // pushed later ones across a block boundary.
    for (std::size_t n = 0; n + held_back < order.size(); ++n) {
      put(order[n]);
      ASSERT_EQ(s.sender_gaps(), plain_gaps(s)) << round << " " << n;
    }
    const std::vector<std::uint32_t> before = s.sender_gaps();
    TileProgramSchedule::Trial trial;
    s.begin_trial(trial);
    for (std::size_t n = order.size() - held_back; n < order.size(); ++n) put(order[n]);
    ASSERT_EQ(s.sender_gaps(), plain_gaps(s)) << round;
    s.revert_trial();
    // The first check shows that the kept gaps went back to their old values. The second
    // recomputes them from the messages, so it would also catch a message list that was not
    // restored with them.
    EXPECT_EQ(s.sender_gaps(), before) << round;
    EXPECT_EQ(s.sender_gaps(), plain_gaps(s)) << round;
  }
}
