/*
 * Checks how pending transfers between tiles become a schedule, from the dependency lists up to an
 * encoded phase. Most cases build transfers by hand, place them with append through
 * ScheduleFixture, and compare placements, activities and error messages with values worked out
 * beforehand. The greedy scheduler is also compared with plain_greedy, a slow restatement of the
 * same selection rule, over seeded random phases. Control runs one way: transfers give a
 * SchedulingProblem and a ReceiveConfiguration, appends fill a MaterializedSchedule,
 * finish_horizon closes it, and into_phase consumes it.
 */
#include "zaz-ozazoda/exchange/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "zaz-ozazoda/exchange/tests/transfer_fixture.h"
#include "zaz-ozazoda/exchange/greedy.h"
#include "support/arith.h"
#include "support/log.h"

namespace zaz_ozazoda::exchange {
namespace {

using Indices = std::vector<std::size_t>;

using fixture::transfer;

// Every list, widened for comparison.
std::vector<Indices> lists(const TransferIndexLists& lists) {
  std::vector<Indices> out;
  for (std::size_t i = 0; i < lists.size(); ++i) out.emplace_back(lists[i].begin(), lists[i].end());
  return out;
}

// A phase over a few tiles of the D600, scheduled one append at a time.
struct ScheduleFixture {
  // Transfers in a test must name tiles below 16, since the chains, the schedule and the receive
  // configuration are all sized from this count.
  static constexpr std::uint16_t kTiles = 16;
  ipu_target::Topology topology = ipu_target::Topology::d600();
  std::vector<PendingTransfer> transfers;
  // Carried from one append to the next and updated by it, so one fixture should serve one
  // schedule. A second schedule on the same fixture starts with the chains the first one left.
  std::vector<TileChain> chains = std::vector<TileChain>(kTiles);

  // Fill transfers before calling this, because the schedule is made for the list as it stands.
  MaterializedSchedule schedule() const { return MaterializedSchedule::make(kTiles, transfers); }
  // Worked out afresh from the current transfers on each call, and dereferenced without a check,
  // so the transfers must be ones that receive_configuration accepts.
  ReceiveConfiguration receives() const { return *receive_configuration(transfers, kTiles); }
  std::expected<std::uint32_t, ExchangeLoweringError> append(MaterializedSchedule& s, std::size_t index,
                                                             std::uint32_t lower_bound = 0) {
    // The false turns incremental validation off; the greedy tests further down cover both
    // settings.
    return s.append(topology, transfers, receives(), index, lower_bound, false, chains);
  }
};

TEST(SchedulingProblem, MirroredDependenciesLoadsAndBudget) {
  const std::vector<PendingTransfer> none;
  const auto empty = SchedulingProblem::make(none, 4);
  EXPECT_TRUE(empty.predecessors().empty());
  EXPECT_TRUE(empty.successors().empty());
  EXPECT_EQ(empty.tile_load(), (std::vector<std::uint64_t>(4, 0)));
  // With nothing to schedule the budget is still 2^29, which acts as a floor under the computed
  // amount.
  EXPECT_EQ(MaterializedSchedule::validation_budget(4, none), std::uint64_t{1} << 29);

  const std::vector<PendingTransfer> one{transfer(0, {0x60000}, {{1, 0x60000}})};
  EXPECT_EQ(MaterializedSchedule::validation_budget(2, one), std::uint64_t{1} << 29);  // 4 x 6 is far below
  // A fresh schedule's builder starts with the whole budget unspent.
  EXPECT_EQ(MaterializedSchedule::make(2, one).builder.validation_budget()->load(), std::uint64_t{1} << 29);
  // n sends from tile 0 to tile 1: 4 x (n (n + 1) + n (3n + 1)), beyond 2^29 for n = 16384.
  const std::vector<PendingTransfer> many(16384, transfer(0, {0x60000}, {{1, 0x60000}}));
  // 16384 x 16385 is 268451840 and 16384 x 49153 is 805322752; four times their sum is 4295098368.
  // That is just past 2^32, so both the ull factors and a 64-bit budget are needed for the
  // comparison to mean anything.
  EXPECT_EQ(MaterializedSchedule::validation_budget(2, many), 4 * (16384ull * 16385 + 16384ull * (3 * 16384 + 1)));

  // 0 writes tile 1; 1 reads it back; 2 reads it too; 3 overwrites it.
  const std::vector<PendingTransfer> chain{
      transfer(0, {0x60000}, {{1, 0x60000}}, 4),
      transfer(1, {0x60000}, {{2, 0x60000}}, 4),
      transfer(1, {0x60000}, {{3, 0x60000}}, 4),
      transfer(2, {0x70000}, {{1, 0x60000}, {3, 0x70000}}, 4),
  };
  // Transfer 3 waits for 0 because both write tile 1 at 0x60000, and for 1 and 2 because they must
  // read the old words before they are overwritten. Its send from 0x70000 on tile 2 does not touch
  // what transfer 1 wrote there at 0x60000.
  const auto problem = SchedulingProblem::make(chain, 4);
  // Two reads of tile 1 stay independent.
  EXPECT_EQ(lists(problem.predecessors()), (std::vector<Indices>{{}, {0}, {0}, {0, 1, 2}}));
  // The same edges seen from the other end: predecessors {0, 1, 2} of transfer 3 put a 3 into the
  // lists of 0, 1 and 2.
  EXPECT_EQ(lists(problem.successors()), (std::vector<Indices>{{1, 2, 3}, {3}, {3}, {}}));
  // Load counts both sending and receiving. Tile 1 receives 4 from transfer 0, sends 4 in each of
  // 1 and 2, and receives 4 in 3, giving 16. Tiles 2 and 3 each take part in two transfers, giving
  // 8.
  EXPECT_EQ(problem.tile_load(), (std::vector<std::uint64_t>{4, 16, 8, 8}));
}

TEST(TransferIndexLists, GroupsPairsInTheirOrder) {
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_TRUE(TransferIndexLists::group(0, Pairs{}).empty());
  // The first argument fixes the number of lists, so a list without members still has its empty
  // place.
  EXPECT_EQ(lists(TransferIndexLists::group(3, Pairs{})), (std::vector<Indices>{{}, {}, {}}));
  // Empty lists at the front, inside and at the end; members keep the pairs'
  // order, not their own.
  const Pairs pairs{{1, 4}, {3, 0}, {1, 2}, {3, 3}, {1, 4}};
  // In each pair the first number picks the list and the second is the member. Pairs {1, 4}, {1,
  // 2}, {1, 4} give list 1 the members 4, 2, 4, so duplicates are kept and nothing is sorted.
  const auto grouped = TransferIndexLists::group(5, pairs);
  EXPECT_EQ(lists(grouped), (std::vector<Indices>{{}, {4, 2, 4}, {}, {0, 3}, {}}));
  EXPECT_EQ(grouped, TransferIndexLists::group(5, pairs));
  EXPECT_NE(grouped, TransferIndexLists::group(5, Pairs{{1, 4}}));
}

TEST(TransferPlacements, RoundTripsEveryField) {
  // The largest values each packed field holds, a predecessor of 0 (which is
  // not "none"), and a transfer never placed.
  const std::vector<std::optional<TransferPlacement>> placements{
      TransferPlacement{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFF},
      TransferPlacement{0u, 7, 9, 3},
      TransferPlacement{std::nullopt, 0, 0, 0},
      std::nullopt,
  };
  // Packing must lose nothing, so the entries are read back by index, by at and by iteration, and
  // each way has to give the original optional.
  const TransferPlacements packed(placements);
  ASSERT_EQ(packed.size(), placements.size());
  for (std::size_t i = 0; i < placements.size(); ++i) {
    EXPECT_EQ(packed[i], placements[i]) << i;
    EXPECT_EQ(packed.at(i), placements[i]) << i;
  }
  EXPECT_EQ(std::vector<std::optional<TransferPlacement>>(packed.begin(), packed.end()), placements);
  // No predecessor and a predecessor of 0 stay apart, as do unplaced and
  // placed at zero.
  EXPECT_NE(packed, TransferPlacements(std::vector<std::optional<TransferPlacement>>{
                        placements[0], placements[1], TransferPlacement{0u, 0, 0, 0}, std::nullopt}));
  EXPECT_NE(packed, TransferPlacements(std::vector<std::optional<TransferPlacement>>{
                        placements[0], placements[1], placements[2], TransferPlacement{}}));
  // Four unplaced entries to begin with. Setting the first three and leaving the last alone must
  // compare equal to the container packed in one go, so equality does not depend on how the
  // entries got there.
  TransferPlacements later(4);
  EXPECT_EQ(later[1], std::nullopt);
  for (std::size_t i = 0; i < 3; ++i) later.set(i, *placements[i]);
  EXPECT_EQ(later, packed);
  EXPECT_TRUE(TransferPlacements().empty());
}

TEST(MaterializedSchedule, BlockingTileAndPredecessor) {
  ScheduleFixture f;
  f.transfers = {
      transfer(0, {0x60000}, {{1, 0x60000}}),  // 0
      transfer(2, {0x60000}, {{1, 0x64000}}),  // 1: waits for tile 1's receive side
      transfer(3, {0x60000}, {{4, 0x60000}}),  // 2: a lower bound beyond every endpoint
      transfer(7, {0x60000}, {{6, 0x60000}}),  // 3: equal cycles, the smaller tile wins
  };
  auto s = f.schedule();
  ASSERT_TRUE(f.append(s, 0));
  ASSERT_TRUE(f.append(s, 1));
  // The bound of 5000 is later than the cycle at which tiles 3 and 4, both still idle, could
  // start, so it alone decides the start.
  ASSERT_TRUE(f.append(s, 2, 5000));
  ASSERT_TRUE(f.append(s, 3));
  // Transfer 1 shares the receive side of tile 1 with transfer 0. That tile, rather than the idle
  // source 2, holds it back, and the transfer already placed there is recorded as its predecessor.
  EXPECT_EQ(s.placements[1]->blocking_tile, 1u);
  EXPECT_EQ(s.placements[1]->predecessor, 0u);
  EXPECT_GE(s.placements[1]->start, s.placements[0]->start);
  EXPECT_EQ(s.placements[2]->blocking_tile, 3u);
  // No earlier transfer caused this wait, so none is recorded, although a blocking tile is still
  // named.
  EXPECT_EQ(s.placements[2]->predecessor, std::nullopt);
  EXPECT_GE(s.placements[2]->start, 5000u);
  // Source 7 and destination 6 are both free at the same cycle, so the tie goes to tile 6 even
  // though 7 is the sender.
  EXPECT_EQ(s.placements[3]->blocking_tile, 6u);
  EXPECT_EQ(s.order, (Indices{0, 1, 2, 3}));
  const auto activities = s.tile_activities(f.transfers);
  EXPECT_EQ(activities[1].size(), 2u);
  EXPECT_EQ(activities[0].front().kind, ExchangeActivityKind::Send);
  EXPECT_EQ(activities[1].front().kind, ExchangeActivityKind::Receive);
  // The receive side becomes free when the last payload on it ends, which ties the ready cycle
  // used for placing to the activity list derived afterwards.
  EXPECT_EQ(s.tile_ready[1].receive_ready, activities[1].back().payload_end);
  // The chain of tile 1's receive side names transfer 1, the later of the two received there.
  EXPECT_EQ(f.chains[1].receive, 1u);
}

TEST(MaterializedSchedule, ActivitiesKeepTheLargestTransferWhole) {
  ScheduleFixture f;
  f.transfers = {
      transfer(0, {0x40000}, {{1, 0x40000}}, kMaxTransferWords),
      transfer(2, {0x40000}, {{3, 0x40000}}, kMaxActivityWords + 1),  // would wrap to 0 words
  };
  auto s = f.schedule();
  // The largest permitted transfer has to keep its full word count on both the sending and the
  // receiving activity.
  ASSERT_TRUE(f.append(s, 0));
  const auto placed = s.tile_activities(f.transfers);
  ASSERT_EQ(placed[0].size(), 1u);
  EXPECT_EQ(placed[0][0].words, kMaxTransferWords);
  EXPECT_EQ(placed[0][0].kind, ExchangeActivityKind::Send);
  EXPECT_EQ(placed[1][0].words, kMaxTransferWords);
  EXPECT_EQ(placed[1][0].kind, ExchangeActivityKind::Receive);
  EXPECT_EQ(placed[1][0].width, ExchangeItemWidth::Word32);
  // One word above the activity limit must be reported as an overflow, because a wrapped count
  // would look like an activity that carries nothing.
  const auto beyond = f.append(s, 1);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().is<ExchangeLoweringError::Overflow>()) << beyond.error().message();
  // The refused transfer leaves no activity on its source tile.
  EXPECT_TRUE(s.tile_activities(f.transfers)[2].empty());
}

// Tile 0 sends 400 words, which is 1600 bytes or 0x640, so the read covers 0x60000 up to 0x60640.
// A receive at 0x61000 does not overlap those bytes and still has to wait, because it lands in the
// same memory element. At 0x70000 it lands in another element and may run while the send is going
// on.
TEST(MaterializedSchedule, ReceivesWaitForReadsOfTheSameElement) {
  for (const bool same_element : {true, false}) {
    ScheduleFixture f;
    f.transfers = {
        transfer(0, {0x60000}, {{1, 0x60000}}, 400),
        transfer(2, {0x60000}, {{0, same_element ? 0x61000u : 0x70000u}}, 8),
    };
    auto s = f.schedule();
    ASSERT_TRUE(f.append(s, 0));
    ASSERT_TRUE(f.append(s, 1));
    const auto activities = s.tile_activities(f.transfers);
    const ExchangeActivity& send = activities[0].front();
    const ExchangeActivity& receive = activities[0].back();
    // Guards the use of front and back above: the comparisons below mean something only if the
    // last activity on tile 0 is the receive.
    ASSERT_EQ(receive.kind, ExchangeActivityKind::Receive);
    if (same_element) {
      EXPECT_GE(receive.start, send.end);
    } else {
      EXPECT_LT(receive.start, send.end);
    }
  }
}

// Two source addresses make a send varying, one makes it fixed. Tile 0 goes varying, varying,
// fixed, which is one change and so one switch. Tile 5 has a single fixed send and needs none.
TEST(MaterializedSchedule, OutgoingBaseSwitchesOnlyWhenTheModeChanges) {
  ScheduleFixture f;
  f.transfers = {
      transfer(0, {0x60000, 0x61000}, {{1, 0x60000}}),
      transfer(0, {0x62000, 0x63000}, {{2, 0x60000}}),
      transfer(0, {0x64000}, {{3, 0x60000}}),
      transfer(5, {0x64000}, {{6, 0x60000}}),
  };
  auto s = f.schedule();
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(f.append(s, i));
  EXPECT_EQ(s.builder.schedule(0).base_switches().size(), 1u);  // only before the fixed send
  EXPECT_TRUE(s.builder.schedule(5).base_switches().empty());
}

TEST(MaterializedSchedule, RefusesWhatCannotBeEncoded) {
  struct Case {
    const char* name;
    PendingTransfer transfer;
    std::string message;
  };
  // Three words cannot be split into whole 64-bit pairs, so this is refused with the same message
  // as an empty payload.
  auto paired = transfer(0, {0x60000}, {{2, 0x60000}, {3, 0x60000}}, 3);
  paired.width = ExchangeItemWidth::Paired64;
  paired.partner = 1;
  auto empty = transfer(0, {0x60000}, {{1, 0x60000}}, 0);
  // The first case has its source tile as the sole destination and is refused even with the
  // addresses as far apart as 0x60000 and 0x90000. The second reaches another tile as well, but
  // its loopback at 0x60100 falls into the element being read.
  const std::vector<Case> cases = {
      {"loopback with disjoint memory", transfer(4, {0x60000}, {{4, 0x90000}}),
       "exchange-schedule invariant failed: multicast loopback requires separate source and destination memory "
       "elements"},
      {"multicast loopback into its source element", transfer(4, {0x60000}, {{5, 0x60000}, {4, 0x60100}}),
       "exchange-schedule invariant failed: multicast loopback requires separate source and destination memory "
       "elements"},
      {"odd paired words", paired, "exchange payload is not a nonempty whole number of words"},
      {"no words", empty, "exchange payload is not a nonempty whole number of words"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that chains touched by one refused append cannot affect the
    // next.
    ScheduleFixture f;
    f.transfers = {c.transfer};
    auto s = f.schedule();
    const auto r = f.append(s, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(MaterializedSchedule, IntoPhase) {
  ScheduleFixture f;
  f.transfers = {transfer(0, {0x60000}, {{1, 0x60000}})};
  auto s = f.schedule();
  ASSERT_TRUE(f.append(s, 0));
  const std::uint32_t encoded = s.builder.event_cycles();
  ASSERT_GT(encoded, 0u);
  // into_phase takes the schedule by move, which is why the successful path below places the
  // transfer again in a second schedule. Here finish_horizon was left out, so the recorded horizon
  // is still 0 while the builder has already encoded some cycles, and the mismatch is refused.
  auto unfinished = std::move(s).into_phase(low::ExchangePhaseId(3), f.receives().addresses, f.transfers);
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().message(),
            fmt::format("exchange-schedule invariant failed: phase 3 row horizon {} differs from scheduled horizon 0",
                        encoded));

  auto finished = f.schedule();
  ASSERT_TRUE(f.append(finished, 0));
  // Must come after the last append and before into_phase; it records the horizon that into_phase
  // compares with the encoded rows.
  finished.finish_horizon();
  // Placing is over: the hazard windows are let go while the schedule waits
  // to be compared or encoded.
  EXPECT_TRUE(finished.memory.empty());
  // Read before the move below, after which the schedule's contents can no longer be relied on.
  const std::uint32_t horizon = finished.horizon;
  const auto phase = std::move(finished).into_phase(low::ExchangePhaseId(3), f.receives().addresses, f.transfers);
  ASSERT_TRUE(phase) << phase.error().message();
  EXPECT_EQ(phase->id, low::ExchangePhaseId(3));
  EXPECT_EQ(phase->horizon, horizon);
  ASSERT_EQ(phase->rows.size(), ScheduleFixture::kTiles);
  EXPECT_TRUE(phase->active[0]);
  EXPECT_TRUE(phase->active[1]);
  EXPECT_FALSE(phase->active[2]);
  // Tile 2 takes no part in the transfer but still gets a row, holding this one word.
  EXPECT_EQ(phase->rows[2].words, std::vector<std::uint32_t>{0x43A00000});
  EXPECT_EQ(phase->receive_addresses[1], 0x60000u);
  EXPECT_EQ(phase->row_patches, std::vector<std::vector<ExchangeRowPatch>>(ScheduleFixture::kTiles));
  for (const auto& base : phase->outgoing_bases) EXPECT_FALSE(base);
  EXPECT_EQ(phase->activities[1].size(), 1u);

  // A phase without transfers is valid: the encoded and the recorded horizon are both 0, so they
  // agree.
  ScheduleFixture none;
  auto empty = none.schedule();
  empty.finish_horizon();
  const auto quiet = std::move(empty).into_phase(low::ExchangePhaseId(0), none.receives().addresses, none.transfers);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->horizon, 0u);
}

// Priority 0 looks at the transfers: with one destination each, or no transfers at all, the first
// flag is true, and a single multicast among them makes it false. Other priorities ignore the
// fanout. Of those tried, 1, 2 and 3 each have their own pair, and 9 gives the same pair as 3.
TEST(Greedy, PriorityZeroFollowsTheFanout) {
  const std::vector<PendingTransfer> point{transfer(0, {0x60000}, {{1, 0x60000}})};
  const std::vector<PendingTransfer> multicast{transfer(0, {0x60000}, {{1, 0x60000}}),
                                               transfer(2, {0x60000}, {{3, 0x60000}, {4, 0x60000}})};
  const std::vector<PendingTransfer> none;
  EXPECT_EQ(greedy_weighting(SchedulingProblem::make(point, 8), 0), (GreedyWeighting{true, true}));
  EXPECT_EQ(greedy_weighting(SchedulingProblem::make(none, 8), 0), (GreedyWeighting{true, true}));
  EXPECT_EQ(greedy_weighting(SchedulingProblem::make(multicast, 8), 0), (GreedyWeighting{false, true}));
  EXPECT_EQ(greedy_weighting(SchedulingProblem::make(point, 8), 1), (GreedyWeighting{false, false}));
  EXPECT_EQ(greedy_weighting(SchedulingProblem::make(point, 8), 2), (GreedyWeighting{true, false}));
  EXPECT_EQ(greedy_weighting(SchedulingProblem::make(point, 8), 3), (GreedyWeighting{false, true}));
  EXPECT_EQ(greedy_weighting(SchedulingProblem::make(point, 8), 9), (GreedyWeighting{false, true}));
}

TEST(Greedy, VaryingSendAddressesGoFirst) {
  ScheduleFixture f;
  f.transfers = {
      transfer(6, {0x60000}, {{7, 0x60000}}, 8),                // 0: fixed, ready at once
      transfer(5, {0x60000}, {{2, 0x60000}}, 64),               // 1: heavy, feeds 2
      transfer(2, {0x60000, 0x61000}, {{3, 0x60000}}, 8),       // 2: varies, ready only after 1
  };
  const auto problem = SchedulingProblem::make(f.transfers, ScheduleFixture::kTiles);
  // Transfer 1 writes tile 2 from 0x60000, where transfer 2 starts reading, so 2 cannot stand
  // until 1 is placed.
  ASSERT_EQ(lists(problem.predecessors())[2], Indices{1});
  const auto schedule = materialize_greedy_schedule_impl(f.topology, problem, f.receives(), false, 0);
  ASSERT_TRUE(schedule) << schedule.error().message();
  // At first 0 and 1 stand, both fixed and both ready at cycle 0, and 1 wins on weight with 64
  // words against 8. Placing it releases 2, which varies and so goes ahead of 0, although 0 could
  // start earlier.
  EXPECT_EQ(schedule->order, (Indices{1, 2, 0}));
  EXPECT_EQ(schedule->horizon, schedule->builder.event_cycles());
  EXPECT_GE(schedule->placements[2]->start, schedule->placements[1]->finish);
}

TEST(Greedy, AlignmentFailureIsRetriedOnceWithValidation) {
  ScheduleFixture f;
  f.transfers = {transfer(0, {0x60000}, {{1, 0x60000}}), transfer(2, {0x60000}, {{3, 0x60000}, {4, 0x60000}})};
  const auto problem = SchedulingProblem::make(f.transfers, ScheduleFixture::kTiles);
  const auto config = f.receives();

  {
    // Lives in its own scope so that it ends before the second capture begins, keeping the retry
    // messages of this part out of the check below.
    support::log::Capture capture;
    // Rejects any builder it is given, with the text that the scheduler takes as a reason to
    // retry. The call can still succeed because the validated retry is not failed by this check.
    const auto alignment = [](const ipu_exchange::PhaseProgramBuilder&) -> std::expected<void, ipu_exchange::ExchangeError> {
      return std::unexpected(ipu_exchange::ExchangeError::schedule("SENDPICP instruction alignment"));
    };
    const auto retried = materialize_greedy_schedule_with_priority(f.topology, problem, config, 0, alignment);
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(retried->order.size(), 2u);
    const auto started = capture.find("retrying exchange schedule with incremental instruction-alignment validation");
    const auto finished = capture.find("finished incremental instruction-alignment validation");
    // Exactly one start and one finish message shows that the retry ran once and did not loop.
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(started[0].level, support::log::Level::Info);
    EXPECT_EQ(started[0].field("transfers"), "2");
    EXPECT_EQ(finished[0].field("success"), "true");
    EXPECT_TRUE(finished[0].field("elapsed_ms"));
  }

  support::log::Capture other_capture;
  // Also a schedule error, but with a different text. Validating alignment would not help with it,
  // so it has to come back to the caller at once, without the retry message.
  const auto other = [](const ipu_exchange::PhaseProgramBuilder&) -> std::expected<void, ipu_exchange::ExchangeError> {
    return std::unexpected(ipu_exchange::ExchangeError::schedule("sender payload"));
  };
  const auto failed = materialize_greedy_schedule_with_priority(f.topology, problem, config, 0, other);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ExchangeLoweringError::Exchange>());
  EXPECT_TRUE(other_capture.find("retrying exchange schedule with incremental instruction-alignment validation").empty());

  // The same phase without a check succeeds, so the failure above came from the check and not from
  // the transfers.
  const auto plain = materialize_greedy_schedule_with_priority(f.topology, problem, config, 0);
  ASSERT_TRUE(plain) << plain.error().message();
}

// The unvalidated search keeps control pairs clear of the words that would
// leave them at an odd offset, so a phase whose rows once failed on
// alignment without validation encodes as placed, with no retry.
TEST(Greedy, DeferredRunBesideBaseSwitchesEncodesWithoutValidation) {
  ScheduleFixture f;
  f.transfers = fixture::base_switches_beside_control_pairs();
  const auto problem = SchedulingProblem::make(f.transfers, ScheduleFixture::kTiles);
  const auto config = f.receives();
  const auto deferred = materialize_greedy_schedule_impl(f.topology, problem, config, false, 0);
  ASSERT_TRUE(deferred) << deferred.error().message();
  // Encodes straight from the unvalidated builder, before the retrying entry point is tried, so a
  // misaligned row shows up here instead of being hidden by a retry.
  const auto rows = deferred->builder.finish();
  EXPECT_TRUE(rows) << rows.error().message();

  support::log::Capture capture;
  const auto greedy = materialize_greedy_schedule_with_priority(f.topology, problem, config, 0);
  ASSERT_TRUE(greedy) << greedy.error().message();
  EXPECT_EQ(greedy->order.size(), f.transfers.size());
  // False means the result kept is the deferred run's own, not one from a validated retry.
  EXPECT_FALSE(greedy->validated);
  EXPECT_TRUE(capture.find("retrying exchange schedule with incremental instruction-alignment validation").empty());
}

// Stands in for an encoding that fails on alignment whatever the builder holds, which forces the
// validated path without needing a phase that really misaligns.
std::expected<void, ipu_exchange::ExchangeError> unvalidated_rows_misalign(const ipu_exchange::PhaseProgramBuilder&) {
  return std::unexpected(ipu_exchange::ExchangeError::schedule("SENDPICP instruction alignment"));
}

// An order placed with the validated run only after the deferred one has
// failed gives what the two side by side give, whichever of them counts.
TEST(ScheduleOrder, ValidatedRunAfterTheDeferredOneFailsGivesWhatSideBySideGives) {
  ScheduleFixture f;
  for (const bool misaligned : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "misaligned " << misaligned);
    f.transfers = fixture::base_switches_beside_control_pairs();
    const auto problem = SchedulingProblem::make(f.transfers, ScheduleFixture::kTiles);
    const auto config = f.receives();
    // The unvalidated rows are taken to fail on alignment.
    const EncodingCheck check = misaligned ? EncodingCheck(unvalidated_rows_misalign) : EncodingCheck{};
    const auto greedy = materialize_greedy_schedule_with_priority(f.topology, problem, config, 0, check);
    ASSERT_TRUE(greedy) << greedy.error().message();
    // The validated flag follows the check: with the failing check the validated run is the one
    // that counts, otherwise the deferred run does.
    EXPECT_EQ(greedy->validated, misaligned);
    // Replays the greedy order. The two calls differ in the last argument alone: false runs the
    // validated schedule beside the deferred one, true starts it once the deferred one has failed.
    const auto alongside = materialize_schedule_order_with_retry(f.topology, problem, config, greedy->order, check,
                                                                 {}, std::nullopt, false);
    const auto after = materialize_schedule_order_with_retry(f.topology, problem, config, greedy->order, check, {},
                                                             std::nullopt, true);
    ASSERT_TRUE(alongside) << alongside.error().message();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->validated, misaligned);
    EXPECT_EQ(alongside->validated, misaligned);
    EXPECT_EQ(after->placements, alongside->placements);
    // Replaying the order must also land on the cycles the greedy search chose, not just agree
    // between the two modes.
    EXPECT_EQ(after->placements, greedy->placements);
    EXPECT_EQ(after->horizon, alongside->horizon);
  }
}

// The greedy rule written out plainly, scanning every standing transfer at
// each step: the standing transfer with the best recorded key is brought up
// to date until the best one is current, and taken. A tile's ready cycle
// counts as the latest it has reached, so that a transfer placed in an
// earlier gap does not set it back. Initially ready
// transfers with the same endpoints stand one at a time, the next taking the
// cycle of the one before and the weight they all started with.
std::expected<MaterializedSchedule, ExchangeLoweringError> plain_greedy(const ipu_target::Topology& topology,
                                                                        const SchedulingProblem& problem,
                                                                        const ReceiveConfiguration& receives,
                                                                        bool validate, std::uint32_t priority) {
  const auto transfers = problem.transfers();
  const std::uint16_t tiles = problem.tile_count();
  const GreedyWeighting weighting = greedy_weighting(problem, priority);
  std::vector<std::uint64_t> loads = problem.tile_load();
  // Split loads keep two slots for each tile, sending at 2 x tile and receiving at 2 x tile + 1,
  // so tile 3 uses slots 6 and 7. The problem's own loads add both sides together, so they are
  // dropped here and counted again below.
  if (weighting.split_loads) loads.assign(2 * std::size_t{tiles}, 0);
  const auto send = [&](std::uint16_t tile) -> std::uint64_t& {
    return weighting.split_loads ? loads[2 * std::size_t{tile}] : loads[tile];
  };
  const auto receive = [&](std::uint16_t tile) -> std::uint64_t& {
    return weighting.split_loads ? loads[2 * std::size_t{tile} + 1] : loads[tile];
  };
  // Visits the load of each endpoint: source, partner if there is one, and destinations. Filling,
  // weighing and reducing the loads all go through it, so what is taken off later matches what was
  // counted in.
  const auto occupied = [&](const PendingTransfer& t, auto&& f) {
    f(send(t.source));
    if (t.partner) f(send(*t.partner));
    for (const TransferDestination& d : t.destinations) f(receive(d.tile));
  };
  if (weighting.split_loads) {
    for (const PendingTransfer& t : transfers) occupied(t, [&](std::uint64_t& l) { l = support::sat_add(l, t.items()); });
  }
  // The sum of the endpoints' loads. For a send from tile 1 to tile 2 in the four-transfer chain
  // of the first test, joint loads give 16 + 8 = 24. Split loads give 8 sent by tile 1 plus 4
  // received by tile 2, so 12. Addition saturates, so a huge load cannot wrap round to a light
  // one.
  const auto weight = [&](const PendingTransfer& t) {
    std::uint64_t w = 0;
    occupied(t, [&](std::uint64_t& l) { w = support::sat_add(w, l); });
    return w;
  };
  // A send varies if some address differs from the first. With a single address, or none, there is
  // no such address and it counts as fixed.
  const auto varies = [&](std::size_t i) {
    const auto& a = transfers[i].source_addresses;
    return std::any_of(a.begin(), a.end(), [&](std::uint32_t x) { return x != a.front(); });
  };
  using Key = std::tuple<bool, std::uint32_t, std::uint64_t, std::size_t, std::uint32_t, std::uint16_t, std::size_t>;
  // Varying first, then the earliest cycle, the heaviest, the widest, the
  // most items, the smallest source and index.
  const auto key = [&](std::size_t i, std::uint32_t cycle, std::uint64_t w) {
    const PendingTransfer& t = transfers[i];
    // The smallest tuple wins, so quantities where more is better are complemented: weight 128
    // gives a smaller ~w than weight 16. The varying test is negated because false sorts before
    // true. The index comes last and makes each key unique, so there are no ties to depend on the
    // order of the standing list.
    return Key{!varies(i), cycle, ~w, ~t.destinations.size(), ~t.items(), t.source, i};
  };
  // A candidate with the key it had when last looked at, which may be out of date. The group is
  // set for transfers that were ready from the start and empty for those released later by a
  // predecessor.
  struct Standing {
    Key recorded;
    std::optional<std::size_t> group;
  };

  MaterializedSchedule schedule = MaterializedSchedule::make(tiles, transfers);
  std::vector<TileReady> seen(tiles);
  std::vector<TileChain> chains(tiles);
  std::vector<std::size_t> remaining(transfers.size());
  // For each transfer, the latest finish among its predecessors placed so far.
  std::vector<std::uint32_t> lower_bounds(transfers.size(), 0);
  std::map<std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>, std::size_t> group_ids;
  std::vector<std::vector<std::size_t>> groups;  // members, best last
  std::vector<std::uint64_t> group_weights;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    remaining[i] = problem.predecessors()[i].size();
    if (remaining[i] != 0) continue;
    std::vector<std::uint16_t> receivers;
    for (const TransferDestination& d : transfers[i].destinations) receivers.push_back(d.tile);
    // Source, partner and the receivers in their listed order form the group's identity, so the
    // same receivers in another order make another group.
    const auto [at, inserted] = group_ids.emplace(std::tuple{transfers[i].source, transfers[i].partner, receivers}, groups.size());
    if (inserted) {
      groups.emplace_back();
      // One weight serves the whole group, because weight depends on the endpoints alone. It is
      // taken before anything is placed and does not change afterwards.
      group_weights.push_back(weight(transfers[i]));
    }
    groups[at->second].push_back(i);
  }
  std::vector<Standing> standing;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Sorted worst first, so that the best member is at the back and can be popped. Cycle and
    // weight are the same for all members and are passed as 0. Varying members therefore come out
    // first, then those with more items, then lower indices: 24 items are taken before 8.
    std::sort(groups[g].begin(), groups[g].end(),
              [&](std::size_t a, std::size_t b) { return key(b, 0, 0) < key(a, 0, 0); });
    standing.push_back({key(groups[g].back(), 0, group_weights[g]), g});
  }
  while (!standing.empty()) {
    std::size_t best = 0;
    // Refreshing just the front runner is enough because keys can only get worse: ready cycles in
    // seen never fall, and dynamic loads never rise. An outdated key is thus at least as good as
    // the true one, and a front runner that is up to date beats the rest. Nothing it depends on
    // changes inside this loop, so each candidate is refreshed at most once and the loop ends.
    while (true) {
      best = static_cast<std::size_t>(std::min_element(standing.begin(), standing.end(),
                                                       [](const Standing& a, const Standing& b) {
                                                         return a.recorded < b.recorded;
                                                       }) -
                                      standing.begin());
      const std::size_t i = std::get<6>(standing[best].recorded);
      const PendingTransfer& t = transfers[i];
      // The source and partner must be free to send and the destinations free to receive; the
      // latest of these and the dependency bound gives the cycle.
      std::uint32_t cycle = std::max(lower_bounds[i], seen[t.source].send_ready);
      if (t.partner) cycle = std::max(cycle, seen[*t.partner].send_ready);
      for (const TransferDestination& d : t.destinations) cycle = std::max(cycle, seen[d.tile].receive_ready);
      // With static weights the recorded one is kept, recovered by undoing the complement in the
      // key.
      const std::uint64_t w = weighting.dynamic_weights ? weight(t) : ~std::get<2>(standing[best].recorded);
      const Key now = key(i, cycle, w);
      if (now == standing[best].recorded) break;
      standing[best].recorded = now;
    }
    // Copied out first, since the code below overwrites or erases the entry it comes from.
    const std::size_t index = std::get<6>(standing[best].recorded);
    if (const auto g = standing[best].group) {
      // The standing member of a group is the one at its back, so this removes the transfer just
      // chosen.
      groups[*g].pop_back();
      if (!groups[*g].empty()) {
        // The next member starts from the cycle of the one taken and the group's starting weight.
        // Both are at least as good as its true values, which keeps the rule that an outdated key
        // never looks worse than it should.
        standing[best].recorded = key(groups[*g].back(), std::get<1>(standing[best].recorded), group_weights[*g]);
      } else {
        standing.erase(standing.begin() + static_cast<std::ptrdiff_t>(best));
      }
    } else {
      standing.erase(standing.begin() + static_cast<std::ptrdiff_t>(best));
    }
    auto finish = schedule.append(topology, transfers, receives, index, lower_bounds[index], validate, chains);
    if (!finish) return std::unexpected(finish.error());
    // A maximum rather than a copy: filling an earlier gap may lower a tile's ready cycle, and
    // cycles that fall would break the refresh loop above.
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      seen[tile].send_ready = std::max(seen[tile].send_ready, schedule.tile_ready[tile].send_ready);
      seen[tile].receive_ready = std::max(seen[tile].receive_ready, schedule.tile_ready[tile].receive_ready);
    }
    // Comes before the successors are released, because their first weight is taken from the
    // reduced loads.
    if (weighting.dynamic_weights) {
      occupied(transfers[index], [&](std::uint64_t& l) { l = support::sat_sub(l, transfers[index].items()); });
    }
    for (const std::size_t s : problem.successors()[index]) {
      lower_bounds[s] = std::max(lower_bounds[s], *finish);
      // A transfer stands once its last predecessor is placed. In the chain of the first test,
      // transfer 3 counts down 3, 2, 1, 0 as 0, 1 and 2 are placed, and by then its bound is the
      // latest of their three finishes.
      if (--remaining[s] == 0) standing.push_back({key(s, lower_bounds[s], weight(transfers[s])), std::nullopt});
    }
  }
  schedule.finish_horizon();
  return schedule;
}

// Random phases with repeated endpoints, multicasts sharing their first
// receiver (some to more receivers than a ready entry holds itself), paired
// sends, varying send addresses and memory dependencies, and phases of
// transfers to one receiver each (queued per receiver), some with many
// senders to few receivers, some with few senders to many: the scheduler
// takes the transfers in the order the plain rule takes them and places them
// at the same cycles, for every weighting. From seed 32 on, tiles both send
// and receive, one receiver each or multicasts to a few lists of receivers
// (queued per list), so that a tile's load falls as it receives.
TEST(Greedy, TakesTheTransfersThePlainRuleTakes) {
  const ipu_target::Topology topology = ipu_target::Topology::d600();
  constexpr std::uint16_t kTiles = 12;
  for (std::uint32_t seed = 0; seed < 48; ++seed) {
    std::mt19937 rng(seed);
    // All choices come from this generator, so a failure repeats for the seed printed in the
    // trace. Adding or moving a call changes every later draw of that seed.
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    // Seeds from 16 on: one receiver each, from many senders to few
    // receivers and from few to many in turn.
    const bool point_to_point = seed >= 16 && seed < 32;
    const bool both_ways = seed >= 32;
    const std::uint32_t senders = point_to_point && seed % 2 == 1 ? 2 : 6;
    const std::uint32_t receivers = point_to_point && seed % 2 == 1 ? 6 : 3;
    // Lists of receivers among tiles 3 to 11, which tiles 0 to 5 send from.
    const std::vector<std::vector<std::uint16_t>> lists{{6, 7, 8, 9}, {3, 10}, {8, 11, 4}, {9}, {5, 6, 10, 11, 7}};
    std::vector<PendingTransfer> transfers;
    while (transfers.size() < 160) {
      const auto source = static_cast<std::uint16_t>(pick(senders));
      std::vector<TransferDestination> destinations;
      if (both_ways) {
        // The conditional yields a new vector in either case, and binding it to a const reference
        // keeps it alive to the end of the block.
        const auto& list = seed % 2 == 0 ? std::vector<std::uint16_t>{static_cast<std::uint16_t>(3 + pick(9))}
                                         : lists[pick(static_cast<std::uint32_t>(lists.size()))];
        // A source among its own receivers would be a loopback, so the draw is thrown away and the
        // loop tries again.
        if (std::find(list.begin(), list.end(), source) != list.end()) continue;
        for (const std::uint16_t tile : list) destinations.push_back({tile, 0x60000 + 0x400 * pick(3)});
      }
      // Zero when the destinations were already taken from a list above. Otherwise one phase type
      // has a single receiver, and the mixed one makes about a quarter of its transfers multicasts
      // to 2 to 6 receivers. Six is the limit because the loop below needs distinct tiles from 6
      // to 11.
      const std::uint32_t fanout = both_ways ? 0 : !point_to_point && pick(4) == 0 ? 2 + pick(5) : 1;
      // A few source and destination addresses, so that transfers share
      // memory and some wait for others.
      while (destinations.size() < fanout) {
        const auto tile = static_cast<std::uint16_t>(6 + (destinations.empty() ? pick(receivers) : pick(6)));
        if (std::none_of(destinations.begin(), destinations.end(), [&](const auto& d) { return d.tile == tile; })) {
          destinations.push_back({tile, 0x60000 + 0x400 * pick(3)});
        }
      }
      std::vector<std::uint32_t> addresses{0x60000 + 0x400 * pick(3)};
      if (pick(8) == 0) addresses.push_back(addresses.front() + 0x2000);
      // An even count from 2 to 24. It has to be even because the transfer may become a paired
      // send below, and an odd number of words would be refused.
      PendingTransfer t = transfer(source, addresses, destinations, 2 * (1 + pick(12)));
      if (!point_to_point && seed % 2 == 1 && pick(16) == 0) {
        // A paired send borrows the source's partner and reaches receivers in pairs.
        const auto partner = topology.paired_logical(source);
        const auto receiver = static_cast<std::uint16_t>(6 + 2 * pick(3));
        const auto other = topology.paired_logical(receiver);
        ASSERT_TRUE(partner && other);
        // The pairing must keep senders on tiles 0 to 5 and receivers on 6 to 11. If either
        // partner falls outside its range, the transfer stays an ordinary one.
        if (*partner < 6 && *other >= 6 && *other < kTiles) {
          t.width = ExchangeItemWidth::Paired64;
          t.partner = *partner;
          t.destinations = {{receiver, destinations.front().address}, {*other, 0x60000 + 0x400 * pick(3)}};
        }
      }
      transfers.push_back(std::move(t));
    }
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    const auto receives = *receive_configuration(transfers, kTiles);
    for (const std::uint32_t priority : {1u, 2u, 3u, 4u}) {
      for (const bool validate : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " priority " << priority << " validate " << validate);
        const auto plain = plain_greedy(topology, problem, receives, validate, priority);
        const auto fast = materialize_greedy_schedule_impl(topology, problem, receives, validate, priority);
        // A phase that cannot be placed is an acceptable outcome, provided both schedulers fail,
        // and with the same message.
        ASSERT_EQ(plain.has_value(), fast.has_value());
        if (!plain) {
          EXPECT_EQ(plain.error().message(), fast.error().message());
          continue;
        }
        // The order is compared apart from the placements, so a mismatch shows whether the choice
        // of transfer or its cycle went wrong.
        EXPECT_EQ(fast->order, plain->order);
        EXPECT_EQ(fast->placements, plain->placements);
        EXPECT_EQ(fast->horizon, plain->horizon);
      }
    }
  }
}

TEST(ScheduleOrder, RefusesOrdersThatAreNotTopologicalPermutations) {
  ScheduleFixture f;
  f.transfers = {
      transfer(0, {0x60000}, {{1, 0x60000}}, 4),
      transfer(1, {0x60000}, {{2, 0x60000}}, 4),  // reads what 0 wrote
      transfer(3, {0x60000}, {{4, 0x60000}}, 4),
  };
  const auto problem = SchedulingProblem::make(f.transfers, ScheduleFixture::kTiles);
  const auto config = f.receives();
  const auto order = [&](Indices o) { return materialize_schedule_order(f.topology, problem, config, o, false); };
  // Two indices for three transfers. The wrong length is refused with its own message, different
  // from that for an order of the right length that is not valid.
  const auto short_order = order({0, 1});
  ASSERT_FALSE(short_order);
  EXPECT_EQ(short_order.error().message(), "exchange address arithmetic overflowed");
  // In turn: index 0 twice with 1 missing, transfer 1 ahead of the transfer it reads from, and
  // index 7 beyond the three transfers.
  for (const Indices& bad : {Indices{0, 0, 2}, Indices{1, 0, 2}, Indices{0, 1, 7}}) {
    const auto r = order(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exchange-schedule invariant failed: exchange order is not a topological permutation");
  }
  // Transfer 2 touches neither of the other two, so it may come first; what matters is that 0
  // stays ahead of 1.
  const auto good = order({2, 0, 1});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->order, (Indices{2, 0, 1}));
  EXPECT_GE(good->placements[1]->start, good->placements[0]->finish);

  // A caller that takes only a shorter schedule gives up on one that reaches
  // the horizon it must beat, and keeps one that stays below it.
  const auto shorter_than = [&](std::uint32_t horizon) {
    return materialize_schedule_order(f.topology, problem, config, Indices{2, 0, 1}, false, {}, nullptr, horizon);
  };
  // The limit is exclusive: a schedule of horizon H is refused under a limit of H and accepted
  // under H + 1, with the same placements as without a limit.
  const auto equal = shorter_than(good->horizon);
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().message(), "exchange-schedule invariant failed: exchange schedule is not shorter");
  const auto below = shorter_than(good->horizon + 1);
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_EQ(below->horizon, good->horizon);
  EXPECT_EQ(below->placements, good->placements);
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
