#include "zaz-ozazoda/exchange/schedule.h"

#include <gtest/gtest.h>

#include "zaz-ozazoda/exchange/tests/transfer_fixture.h"
#include "zaz-ozazoda/exchange/greedy.h"
#include "support/log.h"

namespace zaz_ozazoda::exchange {
namespace {

using Indices = std::vector<std::size_t>;

using fixture::transfer;

// A phase over a few tiles of the D600, scheduled one append at a time.
struct ScheduleFixture {
  static constexpr std::uint16_t kTiles = 16;
  ipu_target::Topology topology = ipu_target::Topology::d600();
  std::vector<PendingTransfer> transfers;
  std::vector<TileChain> chains = std::vector<TileChain>(kTiles);

  MaterializedSchedule schedule() const { return MaterializedSchedule::make(kTiles, transfers); }
  ReceiveConfiguration receives() const { return *receive_configuration(transfers, kTiles); }
  std::expected<std::uint32_t, ExchangeLoweringError> append(MaterializedSchedule& s, std::size_t index,
                                                             std::uint32_t lower_bound = 0) {
    return s.append(topology, transfers, receives(), index, lower_bound, false, chains);
  }
};

TEST(SchedulingProblem, MirroredDependenciesLoadsAndBudget) {
  const std::vector<PendingTransfer> none;
  const auto empty = SchedulingProblem::make(none, 4);
  EXPECT_TRUE(empty.predecessors().empty());
  EXPECT_TRUE(empty.successors().empty());
  EXPECT_EQ(empty.tile_load(), (std::vector<std::uint64_t>(4, 0)));
  EXPECT_EQ(MaterializedSchedule::validation_budget(4, none), std::uint64_t{1} << 29);

  const std::vector<PendingTransfer> one{transfer(0, {0x60000}, {{1, 0x60000}})};
  EXPECT_EQ(MaterializedSchedule::validation_budget(2, one), std::uint64_t{1} << 29);  // 4 x 6 is far below
  EXPECT_EQ(MaterializedSchedule::make(2, one).builder.validation_budget()->load(), std::uint64_t{1} << 29);
  // n sends from tile 0 to tile 1: 4 x (n (n + 1) + n (3n + 1)), beyond 2^29 for n = 16384.
  const std::vector<PendingTransfer> many(16384, transfer(0, {0x60000}, {{1, 0x60000}}));
  EXPECT_EQ(MaterializedSchedule::validation_budget(2, many), 4 * (16384ull * 16385 + 16384ull * (3 * 16384 + 1)));

  // 0 writes tile 1; 1 reads it back; 2 reads it too; 3 overwrites it.
  const std::vector<PendingTransfer> chain{
      transfer(0, {0x60000}, {{1, 0x60000}}, 4),
      transfer(1, {0x60000}, {{2, 0x60000}}, 4),
      transfer(1, {0x60000}, {{3, 0x60000}}, 4),
      transfer(2, {0x70000}, {{1, 0x60000}, {3, 0x70000}}, 4),
  };
  const auto problem = SchedulingProblem::make(chain, 4);
  // Two reads of tile 1 stay independent.
  EXPECT_EQ(problem.predecessors(), (std::vector<Indices>{{}, {0}, {0}, {0, 1, 2}}));
  EXPECT_EQ(problem.successors(), (std::vector<Indices>{{1, 2, 3}, {3}, {3}, {}}));
  EXPECT_EQ(problem.tile_load(), (std::vector<std::uint64_t>{4, 16, 8, 8}));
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
  ASSERT_TRUE(f.append(s, 2, 5000));
  ASSERT_TRUE(f.append(s, 3));
  EXPECT_EQ(s.placements[1]->blocking_tile, 1u);
  EXPECT_EQ(s.placements[1]->predecessor, 0u);
  EXPECT_GE(s.placements[1]->start, s.placements[0]->start);
  EXPECT_EQ(s.placements[2]->blocking_tile, 3u);
  EXPECT_EQ(s.placements[2]->predecessor, std::nullopt);
  EXPECT_GE(s.placements[2]->start, 5000u);
  EXPECT_EQ(s.placements[3]->blocking_tile, 6u);
  EXPECT_EQ(s.order, (Indices{0, 1, 2, 3}));
  EXPECT_EQ(s.activities[1].size(), 2u);
  EXPECT_EQ(s.activities[0].front().kind, ExchangeActivityKind::Send);
  EXPECT_EQ(s.activities[1].front().kind, ExchangeActivityKind::Receive);
  EXPECT_EQ(s.tile_ready[1].receive_ready, s.activities[1].back().payload_end);
  EXPECT_EQ(f.chains[1].receive, 1u);
}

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
    const ExchangeActivity& send = s.activities[0].front();
    const ExchangeActivity& receive = s.activities[0].back();
    ASSERT_EQ(receive.kind, ExchangeActivityKind::Receive);
    if (same_element) {
      EXPECT_GE(receive.start, send.end);
    } else {
      EXPECT_LT(receive.start, send.end);
    }
  }
}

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
  auto paired = transfer(0, {0x60000}, {{2, 0x60000}, {3, 0x60000}}, 3);
  paired.width = ExchangeItemWidth::Paired64;
  paired.partner = 1;
  auto empty = transfer(0, {0x60000}, {{1, 0x60000}}, 0);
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
  auto unfinished = std::move(s).into_phase(low::ExchangePhaseId(3), f.receives().addresses);
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().message(),
            fmt::format("exchange-schedule invariant failed: phase 3 row horizon {} differs from scheduled horizon 0",
                        encoded));

  auto finished = f.schedule();
  ASSERT_TRUE(f.append(finished, 0));
  finished.finish_horizon();
  const std::uint32_t horizon = finished.horizon;
  const auto phase = std::move(finished).into_phase(low::ExchangePhaseId(3), f.receives().addresses);
  ASSERT_TRUE(phase) << phase.error().message();
  EXPECT_EQ(phase->id, low::ExchangePhaseId(3));
  EXPECT_EQ(phase->horizon, horizon);
  ASSERT_EQ(phase->rows.size(), ScheduleFixture::kTiles);
  EXPECT_TRUE(phase->active[0]);
  EXPECT_TRUE(phase->active[1]);
  EXPECT_FALSE(phase->active[2]);
  EXPECT_EQ(phase->rows[2].words, std::vector<std::uint32_t>{0x43A00000});
  EXPECT_EQ(phase->receive_addresses[1], 0x60000u);
  EXPECT_EQ(phase->row_patches, std::vector<std::vector<ExchangeRowPatch>>(ScheduleFixture::kTiles));
  for (const auto& base : phase->outgoing_bases) EXPECT_FALSE(base);
  EXPECT_EQ(phase->activities[1].size(), 1u);

  ScheduleFixture none;
  auto empty = none.schedule();
  empty.finish_horizon();
  const auto quiet = std::move(empty).into_phase(low::ExchangePhaseId(0), none.receives().addresses);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->horizon, 0u);
}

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
  ASSERT_EQ(problem.predecessors()[2], Indices{1});
  const auto schedule = materialize_greedy_schedule_impl(f.topology, problem, f.receives(), false, 0);
  ASSERT_TRUE(schedule) << schedule.error().message();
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
    support::log::Capture capture;
    const auto alignment = [](const ipu_exchange::PhaseProgramBuilder&) -> std::expected<void, ipu_exchange::ExchangeError> {
      return std::unexpected(ipu_exchange::ExchangeError::schedule("SENDPICP instruction alignment"));
    };
    const auto retried = materialize_greedy_schedule_with_priority(f.topology, problem, config, 0, alignment);
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(retried->order.size(), 2u);
    const auto started = capture.find("retrying exchange schedule with incremental instruction-alignment validation");
    const auto finished = capture.find("finished incremental instruction-alignment validation");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(started[0].level, support::log::Level::Info);
    EXPECT_EQ(started[0].field("transfers"), "2");
    EXPECT_EQ(finished[0].field("success"), "true");
    EXPECT_TRUE(finished[0].field("elapsed_ms"));
  }

  support::log::Capture other_capture;
  const auto other = [](const ipu_exchange::PhaseProgramBuilder&) -> std::expected<void, ipu_exchange::ExchangeError> {
    return std::unexpected(ipu_exchange::ExchangeError::schedule("sender payload"));
  };
  const auto failed = materialize_greedy_schedule_with_priority(f.topology, problem, config, 0, other);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ExchangeLoweringError::Exchange>());
  EXPECT_TRUE(other_capture.find("retrying exchange schedule with incremental instruction-alignment validation").empty());

  const auto plain = materialize_greedy_schedule_with_priority(f.topology, problem, config, 0);
  ASSERT_TRUE(plain) << plain.error().message();
}

// Tiles that send from fixed and from varying addresses make the deferred run
// switch their outgoing base; such a switch encodes the tile's row, which the
// deferred search has left with a control pair at an odd offset.
TEST(Greedy, DeferredRunFailingOnAlignmentIsRetriedWithValidation) {
  ScheduleFixture f;
  f.transfers = {
      transfer(7, {0x60C00}, {{6, 0x70800}, {4, 0x70000}}, 3),
      transfer(6, {0x60000}, {{0, 0x70C00}}, 5),
      transfer(1, {0x61000, 0x63000}, {{2, 0x71800}}, 5),
      transfer(7, {0x61C00, 0x63C00}, {{3, 0x71000}}, 4),
      transfer(5, {0x60000, 0x62000}, {{7, 0x71C00}, {0, 0x70C00}}, 1),
      transfer(0, {0x60C00, 0x62C00}, {{7, 0x70400}, {6, 0x70000}}, 6),
      transfer(5, {0x61C00, 0x63C00}, {{6, 0x70C00}}, 1),
  };
  const auto problem = SchedulingProblem::make(f.transfers, ScheduleFixture::kTiles);
  const auto config = f.receives();
  const auto deferred = materialize_greedy_schedule_impl(f.topology, problem, config, false, 0);
  ASSERT_FALSE(deferred);
  EXPECT_TRUE(is_pair_alignment(deferred.error())) << deferred.error().message();

  support::log::Capture capture;
  const auto retried = materialize_greedy_schedule_with_priority(f.topology, problem, config, 0);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->order.size(), f.transfers.size());
  EXPECT_TRUE(retried->builder.finish());
  EXPECT_EQ(capture.find("retrying exchange schedule with incremental instruction-alignment validation").size(), 1u);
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
  const auto short_order = order({0, 1});
  ASSERT_FALSE(short_order);
  EXPECT_EQ(short_order.error().message(), "exchange address arithmetic overflowed");
  for (const Indices& bad : {Indices{0, 0, 2}, Indices{1, 0, 2}, Indices{0, 1, 7}}) {
    const auto r = order(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exchange-schedule invariant failed: exchange order is not a topological permutation");
  }
  const auto good = order({2, 0, 1});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->order, (Indices{2, 0, 1}));
  EXPECT_GE(good->placements[1]->start, good->placements[0]->finish);

  // A caller that takes only a shorter schedule gives up on one that reaches
  // the horizon it must beat, and keeps one that stays below it.
  const auto shorter_than = [&](std::uint32_t horizon) {
    return materialize_schedule_order(f.topology, problem, config, Indices{2, 0, 1}, false, {}, nullptr, horizon);
  };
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
