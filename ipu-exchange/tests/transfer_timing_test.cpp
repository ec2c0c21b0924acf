/*
 * Checks how prepared transfers are placed on the tile schedules of a PhaseProgramBuilder. A plan
 * is prepared into row timings, a search finds the earliest offset at which the transfer fits, and
 * append_transfer_at puts it in before finish encodes the rows. The deferred search does not
 * encode rows, while the validated one encodes them, spends a work budget and leaves its transfer
 * staged until it is placed or taken back. The tests cover refusals that must leave schedules
 * unchanged, and random phases compare staged placement with placement on copies and the finished
 * rows with the intervals that were placed.
 */
#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipu-exchange/decoder.h"
#include "ipu-exchange/phase_builder.h"
#include "ipu-exchange/prepared_transfer.h"
#include "ipu-exchange/row_builders.h"
#include "ipu-target/ipu21/topology.h"

namespace {

using namespace ipu_exchange;
using Kind = ReceiveEventKind;
using Tiles = std::vector<std::uint16_t>;
using Interval = std::pair<std::uint32_t, std::uint32_t>;

// Errors are compared as whole values, so a case checks the kind of error together with the tile
// or reason it carries.
const ExchangeError kBudget{ExchangeError::ValidationBudgetExceeded{}};
const ExchangeError kDuplicate{ExchangeError::DuplicateTile{}};
ExchangeError schedule(std::string_view reason) { return ExchangeError::schedule(reason); }
ExchangeError tile(std::uint16_t t) { return ExchangeError{ExchangeError::Tile{t}}; }

// Joins intervals that touch, after sorting.
std::vector<Interval> merged(std::vector<Interval> intervals) {
  std::sort(intervals.begin(), intervals.end());
  std::vector<Interval> out;
  for (const auto& i : intervals) {
    // Intervals that overlap are left apart, so a double booking still shows as a difference: 0-5
    // and 5-9 become 0-9, but 0-5 and 4-9 stay two.
    if (!out.empty() && out.back().second == i.first) {
      out.back().second = i.second;
    } else {
      out.push_back(i);
    }
  }
  return out;
}

// The cycles during which a finished row sends payload.
std::vector<Interval> decoded_sends(const EncodedRow& row) {
  const auto d = diagnose_plan_program(row.words);
  EXPECT_TRUE(d);
  std::vector<Interval> out;
  for (const auto& i : d->instructions) {
    // A send whose control is present and zero is not counted as payload. One message may be
    // encoded as several instructions, such as a first send and its continuation, so the pieces
    // are merged before they are compared.
    const auto* send = i.operation.get<PlanOperation::Send>();
    if (send && (!send->send_control || *send->send_control != 0)) out.emplace_back(i.start, i.end);
  }
  return merged(out);
}

class Placement : public ::testing::Test {
 protected:
  const ipu_target::Topology topology = ipu_target::Topology::d600();
  // A deque keeps its elements in place when it grows at the end. A vector could move them and
  // leave the plan pointers of earlier transfers dangling.
  std::deque<MulticastPlan> plans;  // prepared transfers refer to these

  PreparedTransfer prepare(std::uint16_t sender, const Tiles& receivers, std::uint32_t words,
                           std::uint32_t source = 1) {
    auto plan = multicast(topology, sender, receivers, words, 0);
    EXPECT_TRUE(plan) << plan.error().message();
    // The plan goes into the deque before it is prepared, because the result points at the plan it
    // was made from. Preparing the local plan would leave a pointer to an object that is gone on
    // return.
    plans.push_back(*plan);
    auto prepared = plans.back().prepare(source);
    EXPECT_TRUE(prepared) << prepared.error().message();
    return *prepared;
  }
};

TEST_F(Placement, PrepareReadsTheTimingOfEveryRow) {
  const auto p = prepare(0, {2, 64}, 100, 42);
  EXPECT_EQ(p.plan, &plans.back());
  EXPECT_EQ(p.source, 42u);
  EXPECT_EQ(p.sender_timing, *scheduled_sender_timing(p.plan->sender, 0));
  ASSERT_EQ(p.receive_timings.size(), 2u);
  EXPECT_EQ(p.receive_timings[1], *receive_row_timing(p.plan->receivers[1], 0));

  // The damage is done on a copy, one row at a time. Restoring the copy in between matters: with
  // the receiver row still broken, the second error could not be put down to the sender, whose row
  // is left with an entry and a return and nothing to send.
  MulticastPlan broken = *p.plan;
  broken.receivers[0][0] = 0;
  EXPECT_EQ(broken.prepare(1).error(), schedule("receive row entry"));
  broken = *p.plan;
  broken.sender = {0x41800003, 0x43A00000};
  EXPECT_EQ(broken.prepare(1).error(), schedule("sender payload"));
}

TEST_F(Placement, ReceiverConflictLooksOneCycleAfterTheSendStart) {
  auto p = prepare(0, {2}, 10);
  // The timings are overwritten by hand, which is enough to steer the answer: a send start of 5 is
  // compared with receive events at cycle 6, and a start of 6 no longer meets that event.
  p.sender_timing.start = 5;
  p.receive_timings[0].events = {ReceiveEvent::control(6, 0x64000000, Kind::Source)};
  EXPECT_TRUE(p.receiver_conflicts_with_send_start(0));
  p.sender_timing.start = 6;
  EXPECT_FALSE(p.receiver_conflicts_with_send_start(0));
  // At the last cycle the comparison stays there.
  const std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
  // One cycle past the largest value would wrap to 0 and miss the event, so the comparison has to
  // stop at the last cycle.
  p.sender_timing.start = last;
  p.receive_timings[0].events = {ReceiveEvent::control(last, 0x64000000, Kind::Source)};
  EXPECT_TRUE(p.receiver_conflicts_with_send_start(0));
}

TEST_F(Placement, TimingAtAnOffsetChangesNothing) {
  PhaseProgramBuilder builder(64);
  const Tiles rx = {2, 5};
  const auto p = prepare(0, rx, 30);
  const auto timing = builder.transfer_timing_at(0, rx, p, 100, 30);
  ASSERT_TRUE(timing) << timing.error().message();
  EXPECT_EQ(timing->send_start, 100 + p.sender_timing.start);
  EXPECT_EQ(timing->send_end, timing->send_start + 30);
  EXPECT_EQ(timing->sender_horizon, 100 + p.sender_timing.horizon);
  ASSERT_EQ(timing->payloads.size(), 2u);
  for (std::size_t j = 0; j < 2; ++j) {
    // The payload follows the pointer cycle of the receiver's own row, so receivers of one
    // transfer can start at different cycles. The transfer's horizon must reach at least as far as
    // the horizon of each of them.
    EXPECT_EQ(timing->payloads[j].start, 100 + *p.receive_timings[j].pointer);
    EXPECT_EQ(timing->payloads[j].end, timing->payloads[j].start + 30);
    EXPECT_LE(timing->payloads[j].horizon, timing->horizon);
  }
  // Asking for a timing must not count as use of a tile; the builder still has no active ones.
  EXPECT_EQ(builder.active_tile_count(), 0);

  // Placing gives the same timing.
  const auto placed = builder.append_transfer_at(0, {}, rx, p, 100, 30);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(*placed, *timing);
  EXPECT_EQ(builder.event_cycles(), timing->horizon);
}

TEST_F(Placement, RefusesBadEndpointsAndLeavesTheSchedulesAlone) {
  PhaseProgramBuilder builder(64);
  const auto one = prepare(0, {2}, 10);
  const auto two = prepare(0, {2, 5}, 10);
  // The topology has tiles beyond the builder's 64, so this plan can be made and prepared. Tile
  // 200 is refused later, by the builder.
  const auto far = prepare(0, {5, 200}, 10);
  const Tiles rx = {2}, rx_twice = {2, 2}, rx_far = {5, 200};
  const Tiles held_sender = {0}, held_twice = {7, 7}, held_far = {99};
  // The prepared transfer has as many rows as the case has receivers, except in the first case, so
  // the row count check does not hide the error a case is about. A held tile may be neither the
  // sender nor listed twice.
  const struct {
    std::uint16_t sender;
    Tiles held, receivers;
    const PreparedTransfer& prepared;
    ExchangeError error;
  } cases[] = {
      {0, {}, {2, 5}, one, schedule("receiver row count")},
      {64, {}, rx, one, tile(64)},
      {0, {}, rx_twice, two, kDuplicate},
      {0, {}, rx_far, far, tile(200)},
      {0, held_sender, rx, one, kDuplicate},
      {0, held_twice, rx, one, kDuplicate},
      {0, held_far, rx, one, tile(99)},
  };
  for (const auto& c : cases) {
    const auto placed = builder.append_transfer_at(c.sender, c.held, c.receivers, c.prepared, 0, 10);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), c.error) << placed.error().message();
    EXPECT_EQ(builder.active_tile_count(), 0);
  }
  EXPECT_EQ(builder.earliest_transfer_offset(0, {}, Tiles{2, 5}, one, 10, 0).error(),
            schedule("receiver row count"));
}

TEST_F(Placement, TheSenderMayReceiveItsOwnTransfer) {
  PhaseProgramBuilder builder(64);
  const Tiles rx = {3, 0};
  const auto p = prepare(0, rx, 20);
  // Tile 0 is both sender and receiver, so the result has two schedules and not three. Its one
  // schedule must carry the send, the receive events and the stream together; two separate copies
  // would lose one side when stored.
  const auto prepared = builder.prepare_transfer_at(0, rx, p, 0, 20, false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_EQ(prepared->size(), 2u);
  EXPECT_EQ((*prepared)[0].first, 0);
  EXPECT_EQ((*prepared)[1].first, 3);
  const TileProgramSchedule& own = (*prepared)[0].second;
  EXPECT_EQ(own.senders().size(), 1u);
  EXPECT_FALSE(own.events().empty());
  EXPECT_TRUE(own.stream().has_value());
}

TEST_F(Placement, AValidatedPreparationForManyReceiversMatchesTheDeferredOne) {
  PhaseProgramBuilder builder(64);
  const Tiles first_rx = {5, 9};
  const auto first = prepare(1, first_rx, 30, 1);
  // An earlier transfer over tiles 1, 5 and 9 gives some of the copies existing content to build
  // on, while the other receivers start empty.
  ASSERT_TRUE(builder.append_transfer_at(1, {}, first_rx, first, 0, 30));
  const Tiles rx = {5, 9, 12, 17, 30, 41};
  const auto p = prepare(1, rx, 24, 2);
  const auto offset = builder.earliest_transfer_offset_deferred(1, {}, rx, p, 24, 0);
  ASSERT_TRUE(offset) << offset.error().message();

  // The last argument asks for the rows to be encoded as well. It may add an encoding or a
  // refusal, but the schedules must come out equal to those of the deferred form, in the same tile
  // order.
  const auto deferred = builder.prepare_transfer_at(1, rx, p, *offset, 24, false);
  const auto validated = builder.prepare_transfer_at(1, rx, p, *offset, 24, true);
  ASSERT_TRUE(deferred) << deferred.error().message();
  ASSERT_TRUE(validated) << validated.error().message();
  ASSERT_EQ(validated->size(), rx.size() + 1);
  for (std::size_t i = 0; i < validated->size(); ++i) {
    const auto& [tile, schedule] = (*validated)[i];
    EXPECT_EQ(tile, (*deferred)[i].first);
    EXPECT_EQ(schedule.senders(), (*deferred)[i].second.senders()) << tile;
    EXPECT_EQ(schedule.events(), (*deferred)[i].second.events()) << tile;
    EXPECT_EQ(schedule.stream(), (*deferred)[i].second.stream()) << tile;
    EXPECT_EQ(schedule.horizon(), (*deferred)[i].second.horizon()) << tile;
    // Every copy carries its encoding, the same as one from scratch.
    const auto encoding = schedule.cached_encoding();
    ASSERT_NE(encoding, nullptr) << tile;
    EXPECT_EQ(*encoding, *build_scheduled_program(schedule.senders(), schedule.events(), schedule.horizon())) << tile;
  }

  // The bad receiver is the last of six, so it is met after five good ones, and the tile errors
  // must still come out as they do for short lists.
  const struct {
    Tiles receivers;
    ExchangeError error;
  } refused[] = {
      {{5, 9, 12, 17, 30, 9}, kDuplicate},
      {{5, 9, 12, 17, 30, 200}, tile(200)},
  };
  for (const auto& c : refused) {
    const auto prepared = builder.prepare_transfer_at(1, c.receivers, p, *offset, 24, true);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), c.error) << prepared.error().message();
  }
}

TEST_F(Placement, ASecondSendAtTheSameOffsetOverlaps) {
  PhaseProgramBuilder builder(64);
  const Tiles a_rx = {5}, b_rx = {6};
  const auto a = prepare(1, a_rx, 100, 1);
  const auto b = prepare(1, b_rx, 100, 2);
  const auto first = builder.append_transfer_at(1, {}, a_rx, a, 0, 100);
  ASSERT_TRUE(first) << first.error().message();

  const auto second = builder.append_transfer_at(1, {}, b_rx, b, 0, 100);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "exchange schedule is not encodable: overlapping outgoing messages");
  // The refused send has left no trace: receiver 6 is untouched and the sender still holds its
  // first message alone.
  EXPECT_EQ(builder.schedule(6).horizon(), 0u);
  EXPECT_EQ(builder.schedule(1).senders().size(), 1u);

  const auto offset = builder.earliest_transfer_offset(1, {}, b_rx, b, 100, 0);
  ASSERT_TRUE(offset) << offset.error().message();
  // The send begins sender_timing.start cycles after the offset, so the offset may lie before the
  // end of the first message by that much, as long as the payload itself does not.
  EXPECT_GE(*offset, first->send_end - b.sender_timing.start);
  const auto placed = builder.append_transfer_at(1, {}, b_rx, b, *offset, 100);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_GE(placed->send_start, first->send_end);

  const auto finished = builder.finish();
  ASSERT_TRUE(finished) << finished.error().message();
  // The finished row is decoded again to confirm the sends. Both sides are merged, since messages
  // placed back to back cannot be told apart in the decoded row.
  EXPECT_EQ(decoded_sends(*finished->rows[1]),
            merged({{first->send_start, first->send_end}, {placed->send_start, placed->send_end}}));
}

TEST_F(Placement, ReceiveStreamsOnOneTileFollowEachOther) {
  PhaseProgramBuilder builder(64);
  const Tiles rx = {9};
  const auto a = prepare(1, rx, 40, 1);
  const auto b = prepare(20, rx, 40, 2);
  ASSERT_TRUE(builder.append_transfer_at(1, {}, rx, a, 0, 40));
  const auto clash = builder.append_transfer_at(20, {}, rx, b, 0, 40);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), schedule("overlapping receive streams"));

  // A clash on the last receiver leaves the sender, the receivers before it
  // and the held tiles as they were.
  const Tiles both = {4, 9}, held = {21};
  const auto c = prepare(20, both, 40, 3);
  const auto late_clash = builder.append_transfer_at(20, held, both, c, 0, 40);
  ASSERT_FALSE(late_clash);
  EXPECT_EQ(late_clash.error(), schedule("overlapping receive streams"));
  // The two active tiles are 1 and 9, from the first transfer. Tile 4 comes before the clashing
  // receiver in the list, so a placement that stored schedules as it went would have changed it.
  EXPECT_EQ(builder.active_tile_count(), 2);
  EXPECT_TRUE(builder.schedule(20).senders().empty());
  EXPECT_EQ(builder.schedule(4).horizon(), 0u);
  EXPECT_FALSE(builder.schedule(4).stream());
  EXPECT_EQ(builder.schedule(21).held_until(), 0u);

  const auto offset = builder.earliest_transfer_offset(20, {}, rx, b, 40, 0);
  ASSERT_TRUE(offset) << offset.error().message();
  const auto placed = builder.append_transfer_at(20, {}, rx, b, *offset, 40);
  ASSERT_TRUE(placed) << placed.error().message();
  const auto stream = builder.schedule(9).stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->payload_end, placed->payloads[0].end);
  // Both transfers use ordinary rows, and the stream recorded on the tile describes the later one.
  EXPECT_FALSE(stream->paired);
  ASSERT_TRUE(builder.finish()) << builder.finish().error().message();
}

TEST_F(Placement, HeldTilesWaitForTheSendersRow) {
  PhaseProgramBuilder builder(64);
  const Tiles rx = {4}, held = {7};
  const auto a = prepare(2, rx, 50, 1);
  const auto placed = builder.append_transfer_at(2, held, rx, a, 10, 50);
  ASSERT_TRUE(placed);
  // The hold is part of the tile's horizon even though the tile neither sends nor receives, so
  // later placements see it as occupied.
  EXPECT_EQ(builder.schedule(7).held_until(), placed->sender_horizon);
  EXPECT_EQ(builder.schedule(7).horizon(), placed->sender_horizon);

  // A send from the held tile starts no earlier than its hold ends.
  const Tiles rx8 = {8};
  const auto from_held = prepare(7, rx8, 5, 2);
  const auto offset = builder.earliest_transfer_offset_deferred(7, {}, rx8, from_held, 5, 0);
  ASSERT_TRUE(offset);
  // The cycles before the payload may lie inside the hold, so the bound is on offset plus sender
  // start. A new hold is stricter: below, the offset itself must reach the end of the old one.
  EXPECT_GE(*offset + from_held.sender_timing.start, placed->sender_horizon);
  // A transfer holding it again is placed after the hold.
  const Tiles rx12 = {12};
  const auto holding = prepare(3, rx12, 5, 3);
  const auto again = builder.earliest_transfer_offset_deferred(3, held, rx12, holding, 5, 0);
  ASSERT_TRUE(again);
  EXPECT_GE(*again, placed->sender_horizon);
}

TEST_F(Placement, AnExhaustedBudgetFailsValidatedSearchesOnly) {
  const Tiles rx = {5};
  const auto p = prepare(1, rx, 20);
  // With a budget of 0 the validated search fails before it stages anything. The deferred search
  // spends nothing and still answers on the same builder.
  PhaseProgramBuilder empty = PhaseProgramBuilder(64).with_validation_budget(0);
  const auto refused = empty.earliest_transfer_offset(1, {}, rx, p, 20, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kBudget);
  EXPECT_EQ(refused.error().message(), "exchange incremental-encoding work budget exhausted");
  EXPECT_EQ(empty.validation_budget()->load(), 0u);
  EXPECT_FALSE(empty.staged());
  EXPECT_TRUE(empty.earliest_transfer_offset_deferred(1, {}, rx, p, 20, 0));

  // An empty sender and receiver cost one unit each; what is left stays.
  PhaseProgramBuilder builder = PhaseProgramBuilder(64).with_validation_budget(3);
  // Sender 1 and receiver 5 cost two of the three units. The remaining one is too little for the
  // two tiles of the next transfer, and a refused search leaves it unspent.
  const auto offset = builder.earliest_transfer_offset(1, {}, rx, p, 20, 0);
  ASSERT_TRUE(offset) << offset.error().message();
  EXPECT_EQ(builder.validation_budget()->load(), 1u);
  ASSERT_TRUE(builder.staged());

  // The same search again answers from the staged preparation for free.
  EXPECT_EQ(builder.earliest_transfer_offset(1, {}, rx, p, 20, 0), offset);
  EXPECT_EQ(builder.validation_budget()->load(), 1u);
  // A search for another transfer costs more than is left.
  const Tiles rx6 = {6};
  const auto q = prepare(1, rx6, 20, 2);
  EXPECT_EQ(builder.earliest_transfer_offset(1, {}, rx6, q, 20, 0).error(), kBudget);
  EXPECT_EQ(builder.validation_budget()->load(), 1u);
}

TEST_F(Placement, PlacementKeepsTheTransferOnTrial) {
  PhaseProgramBuilder builder = PhaseProgramBuilder(64).with_validation_budget(1000);
  const Tiles rx = {5, 9};
  const auto p = prepare(1, rx, 20);
  const auto offset = builder.earliest_transfer_offset(1, {}, rx, p, 20, 7);
  ASSERT_TRUE(offset) << offset.error().message();
  EXPECT_GE(*offset, 7u);
  ASSERT_TRUE(builder.staged());
  // The staged record names the sender and both receivers, the tiles whose schedules now hold the
  // transfer on trial.
  EXPECT_EQ(builder.staged()->tried, (Tiles{1, 5, 9}));
  // The timing is the one the schedules gave before the transfer went in.
  PhaseProgramBuilder empty(64);
  // The schedules already contain the staged transfer at this point. Computing the timing from
  // them as they stand would make the transfer collide with itself, so the result is compared with
  // that of an untouched builder.
  EXPECT_EQ(builder.transfer_timing_at(1, rx, p, *offset, 20), empty.transfer_timing_at(1, rx, p, *offset, 20));
  ASSERT_TRUE(builder.staged());

  ASSERT_TRUE(builder.append_transfer_at(1, {}, rx, p, *offset, 20));
  EXPECT_FALSE(builder.staged());
  // The trial's encodings stay: nothing is encoded again.
  for (const std::uint16_t tile : {1, 5, 9}) {
    // The cached encoding must equal one built afresh from the final schedule. A stale cache would
    // otherwise reach the finished rows unnoticed.
    const TileProgramSchedule& s = builder.schedule(tile);
    ASSERT_NE(s.cached_encoding(), nullptr) << tile;
    EXPECT_EQ(*s.cached_encoding(), *build_scheduled_program(s.senders(), s.events(), s.horizon())) << tile;
  }

  // A placement at another offset places anew and takes the trial back.
  const Tiles rx3 = {3};
  const auto q = prepare(2, rx3, 20, 2);
  const auto other = builder.earliest_transfer_offset(2, {}, rx3, q, 20, 0);
  ASSERT_TRUE(other);
  // The offset differs from the staged one by 50, so the trial cannot be kept. One sender entry at
  // the shifted start shows that it was removed and not left beside the new placement.
  ASSERT_TRUE(builder.append_transfer_at(2, {}, rx3, q, *other + 50, 20));
  EXPECT_FALSE(builder.staged());
  EXPECT_EQ(builder.schedule(2).senders().size(), 1u);
  EXPECT_EQ(builder.schedule(2).senders()[0].start, *other + 50 + q.sender_timing.start);
  ASSERT_TRUE(builder.finish());
}

// A validated search leaves its transfer on trial in the schedules. Whatever
// comes next (the placement, a search from a later bound as a memory hazard
// asks for, or a reader) must see the schedules exactly as the placement on
// copies made them, and encode them the same.
TEST_F(Placement, TrialsAgreeWithPlacementsOnCopies) {
  constexpr std::uint16_t kTiles = 96;
  std::size_t moved_on = 0;   // trials taken back for a later bound
  std::size_t realigned = 0;  // offsets whose rows did not encode
  for (const unsigned seed : {1u, 6u, 11u}) {
    // One builder goes through validated searches and their trials, the other through deferred
    // searches and prepared copies. The budget is large so that encoding, and not the work limit,
    // decides the offsets.
    PhaseProgramBuilder tried = PhaseProgramBuilder(kTiles).with_validation_budget(1u << 30);
    PhaseProgramBuilder copied(kTiles);
    // The standard fixes the sequence of mt19937, and the plain remainders keep the draws the same
    // on every library. The counts checked at the end of the test depend on these seeds.
    std::mt19937 rng(seed);
    for (std::uint32_t n = 0; n < 160; ++n) {
      const auto sender = static_cast<std::uint16_t>(rng() % kTiles);
      const std::uint32_t words = 1 + rng() % 200;
      // Paired transfers (to whole pairs, logical 2k and 2k + 1) bring the
      // control pairs that cannot always be aligned.
      const bool paired = rng() % 3 == 0;
      Tiles rx;
      // Up to six receivers, so that some trials encode side by side; now
      // and then the sender receives its own transfer.
      const std::size_t fan = paired ? 2 * (1 + rng() % 3) : 1 + rng() % 6;
      while (rx.size() < fan) {
        // The remainder is taken first and the low bit cleared after it, so 47 becomes 46. With an
        // even number of tiles the partner r + 1 is still a tile of the builder.
        const auto r = static_cast<std::uint16_t>(paired ? rng() % kTiles & ~1u : rng() % kTiles);
        // Neither half of a pair may be the sender. An ordinary receiver equal to the sender is
        // let through about one time in four.
        if (paired && (r == sender || r + 1 == sender)) continue;
        if ((r == sender && rng() % 4 != 0) || std::find(rx.begin(), rx.end(), r) != rx.end()) continue;
        rx.push_back(r);
        if (paired) rx.push_back(r + 1);
      }
      auto plan = paired ? paired_multicast(topology, sender, rx, words) : multicast(topology, sender, rx, words, 0);
      // A plan may be refused for some endpoints; such a draw is skipped in both builders, which
      // keeps them in step.
      if (!plan) continue;
      plans.push_back(*plan);
      const auto p = *plans.back().prepare(n);
      std::uint32_t lower = rng() % 400;

      // The reference: the earliest offset whose copies encode.
      std::uint32_t expected = 0;
      for (std::uint32_t bound = lower;;) {
        const auto offset = copied.earliest_transfer_offset_deferred(sender, {}, rx, p, words, bound);
        ASSERT_TRUE(offset) << n << ": " << offset.error().message();
        // prepare_transfer_at works on copies, so a failed attempt leaves the reference builder as
        // it was and the search can go on from the next cycle. A pair alignment error is the one
        // failure accepted here.
        const auto prepared = copied.prepare_transfer_at(sender, rx, p, *offset, words, true);
        if (prepared) {
          expected = *offset;
          break;
        }
        ASSERT_TRUE(is_pair_alignment(prepared.error())) << n << ": " << prepared.error().message();
        ++realigned;
        bound = *offset + 1;
      }

      auto offset = tried.earliest_transfer_offset(sender, {}, rx, p, words, lower);
      ASSERT_TRUE(offset) << n << ": " << offset.error().message();
      ASSERT_EQ(*offset, expected) << n;
      // In half of the draws, cases 2 and 3, the transfer is placed straight after the search,
      // with its trial still staged. The other cases disturb the trial first.
      switch (rng() % 4) {
        case 0:
          // A later bound, as a memory hazard gives: the trial is taken back.
          if (*offset < 1000) {
            // The new bound lies 1 to 40 cycles past the offset just found, so the earlier answer
            // cannot be reused. The reference repeats its own search from the same bound, moving
            // on by one cycle until the copies encode.
            lower = *offset + 1 + rng() % 40;
            offset = tried.earliest_transfer_offset(sender, {}, rx, p, words, lower);
            ASSERT_TRUE(offset) << n << ": " << offset.error().message();
            expected = *copied.earliest_transfer_offset_deferred(sender, {}, rx, p, words, lower);
            while (!copied.prepare_transfer_at(sender, rx, p, expected, words, true)) {
              expected = *copied.earliest_transfer_offset_deferred(sender, {}, rx, p, words, expected + 1);
            }
            ASSERT_EQ(*offset, expected) << n;
            ++moved_on;
          }
          break;
        case 1:
          // A reader takes the trial back and sees the schedules as they were.
          for (const std::uint16_t r : rx) {
            // The first call of schedule takes the trial back, so the placement further down has
            // to build the schedules again from the offset alone.
            EXPECT_EQ(tried.schedule(sender).senders(), copied.schedule(sender).senders()) << n;
            EXPECT_EQ(tried.schedule(r).events(), copied.schedule(r).events()) << n;
            EXPECT_EQ(tried.schedule(r).horizon(), copied.schedule(r).horizon()) << n;
          }
          EXPECT_FALSE(tried.staged());
          break;
        default: break;
      }
      ASSERT_TRUE(tried.append_transfer_at(sender, {}, rx, p, *offset, words)) << n;
      ASSERT_TRUE(copied.append_transfer_at(sender, {}, rx, p, *offset, words)) << n;
      // The comparison covers the whole builder and not just the tiles of this transfer, so a
      // trial left behind on an unrelated tile would show at the step that caused it.
      for (std::uint16_t t = 0; t < kTiles; ++t) {
        const TileProgramSchedule& a = tried.schedule(t);
        const TileProgramSchedule& b = copied.schedule(t);
        ASSERT_EQ(a.senders(), b.senders()) << n << " tile " << t;
        ASSERT_EQ(a.events(), b.events()) << n << " tile " << t;
        ASSERT_EQ(a.stream(), b.stream()) << n << " tile " << t;
        ASSERT_EQ(a.horizon(), b.horizon()) << n << " tile " << t;
      }
    }
    const auto a = tried.finish();
    const auto b = copied.finish();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      ASSERT_EQ(a->rows[t].has_value(), b->rows[t].has_value()) << t;
      if (a->rows[t]) {
        EXPECT_EQ(a->rows[t]->words, b->rows[t]->words) << t;
      }
    }
  }
  // These counts guard the test itself. Enough trials must have been moved to a later bound, and
  // with these seeds the deferred search found offsets that encoded at the first attempt.
  EXPECT_GT(moved_on, 10u);
  EXPECT_EQ(realigned, 0u);
}

TEST_F(Placement, AChangedScheduleDropsTheStagedPreparation) {
  PhaseProgramBuilder builder = PhaseProgramBuilder(64).with_validation_budget(1000);
  const Tiles rx = {5};
  const auto p = prepare(1, rx, 20);
  const auto offset = builder.earliest_transfer_offset(1, {}, rx, p, 20, 0);
  ASSERT_TRUE(offset);
  ASSERT_TRUE(builder.staged());
  // A base switch on an untouched tile made after the search must survive
  // the placement.
  ASSERT_TRUE(builder.switch_outgoing_base(5, 3));
  EXPECT_FALSE(builder.staged());
  const auto search_again = builder.earliest_transfer_offset(1, {}, rx, p, 20, 0);
  ASSERT_TRUE(search_again);
  // Tile 9 takes no part in the transfer, and its raised horizon must still be there after the
  // placement. Reading a schedule is by itself enough to take the trial back.
  TileProgramSchedule replaced = builder.schedule(9);
  replaced.raise_horizon(4);
  builder.replace_schedule(9, replaced);
  EXPECT_FALSE(builder.staged());
  ASSERT_TRUE(builder.append_transfer_at(1, {}, rx, p, *search_again, 20));
  EXPECT_EQ(builder.schedule(5).base_switches().size(), 1u);
  EXPECT_EQ(builder.schedule(9).horizon(), 4u);
  ASSERT_TRUE(builder.finish());
}

TEST_F(Placement, OutgoingBaseSwitchesFollowEverythingOnTheTile) {
  PhaseProgramBuilder builder(64);
  // Registers run from 0 to 15, so 16 is the first one refused.
  EXPECT_EQ(builder.switch_outgoing_base(3, 16).error(), schedule("put source register"));
  EXPECT_EQ(builder.switch_outgoing_base(64, 1).error(), tile(64));

  ASSERT_TRUE(builder.switch_outgoing_base(3, 5));
  ASSERT_TRUE(builder.switch_outgoing_base(3, 6));
  const TileProgramSchedule& s = builder.schedule(3);
  // A switch lands 13 cycles after the one before it, or after cycle 0 on an empty tile. The two
  // write words differ just in the digit that holds the register, 5 and 6.
  EXPECT_EQ(s.base_switches(), (std::vector<std::uint32_t>{13, 26}));
  ASSERT_EQ(s.events().size(), 2u);
  EXPECT_EQ(s.events()[0], ReceiveEvent::base_write(13, 0x435080A7, 5));
  EXPECT_EQ(s.events()[1], ReceiveEvent::base_write(26, 0x436080A7, 6));
  EXPECT_EQ(s.horizon(), 26u);

  // A send may not start before the last switch; the search waits for it.
  const Tiles rx = {4};
  const auto p = prepare(3, rx, 10);
  // Switches are added until the last one lies after the cycle where a transfer at offset 0 would
  // start to send. This makes the refusal below certain, whatever lead the prepared row has.
  while (builder.schedule(3).base_switches().back() <= p.sender_timing.start) {
    ASSERT_TRUE(builder.switch_outgoing_base(3, 6));
  }
  const std::uint32_t last = builder.schedule(3).base_switches().back();
  const auto crossing = builder.prepare_transfer_at(3, rx, p, 0, 10, false);
  ASSERT_FALSE(crossing);
  EXPECT_EQ(crossing.error(), schedule("send crosses outgoing base transition"));
  const auto offset = builder.earliest_transfer_offset_deferred(3, {}, rx, p, 10, 0);
  ASSERT_TRUE(offset);
  // The send may begin in the very cycle of the last switch, so the earliest offset is that cycle
  // less the sender's lead.
  EXPECT_EQ(*offset + p.sender_timing.start, last);
  const auto placed = builder.append_transfer_at(3, {}, rx, p, *offset, 10);
  ASSERT_TRUE(placed) << placed.error().message();

  // The next switch follows the send.
  ASSERT_TRUE(builder.switch_outgoing_base(3, 7));
  // The 13 cycles now count from the end of the message, so the base does not change while words
  // are still going out.
  EXPECT_EQ(builder.schedule(3).base_switches().back(), placed->send_end + 13);

  const auto finished = builder.finish();
  ASSERT_TRUE(finished) << finished.error().message();
  const auto& writes = finished->rows[3]->outgoing_base_writes;
  // The finished row lists one write for each switch in the schedule, in the order they were made,
  // from register 5 to register 7.
  ASSERT_EQ(writes.size(), builder.schedule(3).base_switches().size());
  EXPECT_EQ(writes.front().base_register, 5);
  EXPECT_EQ(writes.back().base_register, 7);
}

TEST_F(Placement, ASwitchWaitsForControlsItWouldCover) {
  PhaseProgramBuilder builder(64);
  const Tiles rx = {4};
  const auto p = prepare(3, rx, 10);
  const auto placed = builder.append_transfer_at(3, {}, rx, p, 0, 10);
  ASSERT_TRUE(placed);
  // The receiver has sent nothing, but the write may not cover any of its
  // receive controls: it lands 13 cycles after the last one within reach,
  // in a gap before the next.
  ASSERT_TRUE(builder.switch_outgoing_base(4, 2));
  const auto& events = builder.schedule(4).events();
  const std::uint32_t c = builder.schedule(4).base_switches().back();
  // The switch has just put its write into this list, so the loop is sure to stop inside it. The
  // index checks below then make it valid to read the events on both sides.
  std::size_t k = 0;
  while (events[k].kind != Kind::BaseWrite) ++k;
  EXPECT_EQ(events[k].cycle, c);
  ASSERT_GT(k, 0u);
  EXPECT_EQ(events[k - 1].cycle + 13, c);
  ASSERT_LT(k + 1, events.size());
  EXPECT_GT(events[k + 1].cycle, c);
  ASSERT_TRUE(builder.finish());
}

// Busy tiles, each sending and receiving streams back to back, put control
// pairs next to lone controls, message heads and message ends. A search that
// does not encode rows keeps the pairs far enough from them that the rows
// still encode, whatever the parity of the words before.
TEST_F(Placement, DeferredPlacementsKeepControlPairsEncodable) {
  // A case is a random seed, the number of tiles and the largest message. Few tiles with short
  // messages pack the controls most closely, as in the case of 12 tiles and at most 3 words.
  struct Case {
    unsigned seed;
    std::uint16_t tiles;
    std::uint32_t max_words;
  };
  // The last: a pair a tile receives in the last cycle of its own message,
  // two cycles before the next pair.
  for (const Case c :
       {Case{1, 8, 40}, Case{2, 8, 90}, Case{3, 16, 12}, Case{4, 6, 200}, Case{5, 12, 3}, Case{148, 9, 17}}) {
    PhaseProgramBuilder builder(c.tiles);
    std::mt19937 rng(c.seed);
    for (std::uint32_t n = 0; n < 240; ++n) {
      const auto sender = static_cast<std::uint16_t>(rng() % c.tiles);
      const std::uint32_t words = 1 + rng() % c.max_words;
      Tiles rx;
      const std::size_t fan = 1 + rng() % 3;
      // At most three receivers are drawn from at least five tiles other than the sender, so the
      // loop can always finish.
      while (rx.size() < fan) {
        const auto r = static_cast<std::uint16_t>(rng() % c.tiles);
        if (r != sender && std::find(rx.begin(), rx.end(), r) == rx.end()) rx.push_back(r);
      }
      const auto p = prepare(sender, rx, words, n);
      // The lower bound stays below 64 while the phase grows, so most of the pressure comes from
      // what is already on the tiles and the streams are packed tightly.
      const auto offset = builder.earliest_transfer_offset_deferred(sender, {}, rx, p, words, rng() % 64);
      ASSERT_TRUE(offset) << c.seed << "/" << n << ": " << offset.error().message();
      ASSERT_TRUE(builder.append_transfer_at(sender, {}, rx, p, *offset, words)) << c.seed << "/" << n;
    }
    const auto finished = builder.finish();
    // Nothing has been encoded until now, so this is where two controls placed too close together
    // would come to light.
    EXPECT_TRUE(finished) << c.seed << ": " << finished.error().message();
  }
}

TEST_F(Placement, RandomTransfersAtTheirEarliestOffsetsFinishAndSendWhereTheyWerePlaced) {
  constexpr std::uint16_t kTiles = 96;
  for (const bool validated : {true, false}) {
    PhaseProgramBuilder builder = PhaseProgramBuilder(kTiles).with_validation_budget(1u << 30);
    // With this seed one validated search has to move past a control pair that
    // cannot be aligned.
    std::mt19937 rng(validated ? 1 : 11);
    // Send intervals are collected per sender as they are placed, to be compared with the decoded
    // rows once the phase is finished.
    std::map<std::uint16_t, std::vector<Interval>> placed;
    for (std::uint32_t n = 0; n < 200; ++n) {
      const auto sender = static_cast<std::uint16_t>(rng() % kTiles);
      const std::uint32_t words = 1 + rng() % 200;
      const bool paired = rng() % 3 == 0;
      Tiles rx;
      const std::size_t fan = 1 + rng() % 3;
      // The loop adds two tiles at a time for a paired transfer, so its target is an even number
      // and is hit exactly.
      while (rx.size() < (paired ? 2 * fan : fan)) {
        // Paired transfers go to whole pairs (logical 2k and 2k + 1).
        const auto r = static_cast<std::uint16_t>(paired ? rng() % kTiles & ~1u : rng() % kTiles);
        if (r == sender || (paired && r + 1 == sender) || std::find(rx.begin(), rx.end(), r) != rx.end()) continue;
        rx.push_back(r);
        if (paired) rx.push_back(r + 1);
      }
      auto plan = paired ? paired_multicast(topology, sender, rx, words) : multicast(topology, sender, rx, words, 0);
      if (!plan) continue;  // some pairs cannot be reached without coincident controls
      plans.push_back(*plan);
      const auto p = *plans.back().prepare(n);

      const std::uint32_t lower = rng() % 500;
      const auto deferred = builder.earliest_transfer_offset_deferred(sender, {}, rx, p, words, lower);
      ASSERT_TRUE(deferred) << n << ": " << deferred.error().message();
      EXPECT_GE(*deferred, lower);
      std::uint32_t offset = *deferred;
      if (validated) {
        const auto checked = builder.earliest_transfer_offset(sender, {}, rx, p, words, lower);
        ASSERT_TRUE(checked) << n << ": " << checked.error().message();
        // The validated search may pass over offsets whose rows do not encode but cannot find an
        // earlier one. It is asked after the deferred search, which does not change the schedules.
        EXPECT_GE(*checked, *deferred);
        offset = *checked;
      }
      const auto timing = builder.append_transfer_at(sender, {}, rx, p, offset, words);
      ASSERT_TRUE(timing) << n << ": " << timing.error().message();
      placed[sender].emplace_back(timing->send_start, timing->send_end);
    }
    const auto finished = builder.finish();
    if (!validated && !finished) continue;  // a deferred phase may turn out not to encode
    ASSERT_TRUE(finished) << finished.error().message();
    for (const auto& [sender, intervals] : placed) {
      ASSERT_TRUE(finished->rows[sender]);
      // Messages placed end to end decode as one run, so the expected intervals are merged as
      // well. A lost, moved or lengthened message would make the two lists differ.
      EXPECT_EQ(decoded_sends(*finished->rows[sender]), merged(intervals)) << sender;
    }
  }
}

}  // namespace
