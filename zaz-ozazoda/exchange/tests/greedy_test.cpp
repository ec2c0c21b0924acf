#include "zaz-ozazoda/exchange/greedy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <tuple>

#include "zaz-ozazoda/exchange/tests/transfer_fixture.h"

namespace zaz_ozazoda::exchange {
namespace {

using fixture::transfer;
using Indices = std::vector<std::size_t>;

// Large enough that an order is placed in rounds on the pool.
constexpr std::size_t kLargePhase = 4200;

// Called with the schedule after each transfer is appended.
using AfterEach = std::function<void(const MaterializedSchedule&, std::size_t)>;

// `order` appended one transfer after the other, as the reference.
std::expected<MaterializedSchedule, ExchangeLoweringError> one_by_one(const ipu_target::Topology& topology,
                                                                      const SchedulingProblem& problem,
                                                                      const ReceiveConfiguration& receives,
                                                                      const Indices& order, bool validate,
                                                                      const AfterEach& after = {}) {
  const auto transfers = problem.transfers();
  MaterializedSchedule schedule = MaterializedSchedule::make(problem.tile_count(), transfers);
  std::vector<TileChain> chains(problem.tile_count());
  std::vector<std::uint32_t> finish(transfers.size(), 0);
  for (const std::size_t t : order) {
    std::uint32_t lower_bound = 0;
    for (const std::size_t p : problem.predecessors()[t]) lower_bound = std::max(lower_bound, finish[p]);
    auto done = schedule.append(topology, transfers, receives, t, lower_bound, validate, chains);
    if (!done) return std::unexpected(done.error());
    finish[t] = *done;
    if (after) after(schedule, t);
  }
  schedule.finish_horizon();
  return schedule;
}

// A random phase over a few tiles with repeated endpoints, multicasts, paired
// sends (which hold the sender's partner), send addresses that vary (so that
// outgoing bases switch) and shared memory (so that transfers wait for
// others).
std::vector<PendingTransfer> random_phase(const ipu_target::Topology& topology, std::uint16_t tiles) {
  std::mt19937 rng(7);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::vector<PendingTransfer> transfers;
  while (transfers.size() < kLargePhase) {
    const auto source = static_cast<std::uint16_t>(pick(tiles));
    std::vector<TransferDestination> destinations;
    const std::uint32_t fanout = pick(6) == 0 ? 2 + pick(3) : 1;
    while (destinations.size() < fanout) {
      const auto tile = static_cast<std::uint16_t>(pick(tiles));
      if (tile != source &&
          std::none_of(destinations.begin(), destinations.end(), [&](const auto& d) { return d.tile == tile; })) {
        destinations.push_back({tile, 0x60000 + 0x400 * pick(4)});
      }
    }
    std::vector<std::uint32_t> addresses{0x70000 + 0x400 * pick(4)};
    if (pick(8) == 0) addresses.push_back(addresses.front() + 0x2000);
    PendingTransfer t = transfer(source, addresses, destinations, 2 * (1 + pick(10)));
    if (pick(12) == 0) {
      const auto partner = topology.paired_logical(source);
      const auto receiver = static_cast<std::uint16_t>(2 * pick(tiles / 2));
      const auto other = topology.paired_logical(receiver);
      EXPECT_TRUE(partner && other);
      if (partner && other && receiver != source && *other != source && *partner != receiver &&
          *partner != *other) {
        t.width = ExchangeItemWidth::Paired64;
        t.partner = *partner;
        t.destinations = {{receiver, destinations.front().address}, {*other, 0x60000 + 0x400 * pick(4)}};
        t.words = 2 * (3 + pick(8));  // a paired receive needs three items at least
        t.refresh_source_elements();
      }
    }
    transfers.push_back(std::move(t));
  }
  return transfers;
}

// `random_phase` with one send address per transfer: no outgoing-base switch,
// whose encoding can fail a run without validation part way.
std::vector<PendingTransfer> single_address_phase(const ipu_target::Topology& topology, std::uint16_t tiles) {
  std::vector<PendingTransfer> transfers = random_phase(topology, tiles);
  for (PendingTransfer& t : transfers) {
    t.source_addresses.resize(1);
    t.refresh_source_elements();
  }
  return transfers;
}

// An encoding check that takes every schedule.
std::expected<void, ipu_exchange::ExchangeError> accept_any(const ipu_exchange::PhaseProgramBuilder&) { return {}; }

// A phase ready to place, in the transfers' own order. Built in place: the
// problem refers to the transfers.
struct PhaseToPlace {
  PhaseToPlace(std::vector<PendingTransfer> phase, std::uint16_t tiles)
      : transfers(std::move(phase)),
        problem(SchedulingProblem::make(transfers, tiles)),
        receives(*receive_configuration(transfers, tiles)),
        order(transfers.size()) {
    std::iota(order.begin(), order.end(), std::size_t{0});
  }
  PhaseToPlace(const PhaseToPlace&) = delete;
  PhaseToPlace& operator=(const PhaseToPlace&) = delete;

  const std::vector<PendingTransfer> transfers;
  const SchedulingProblem problem;
  const ReceiveConfiguration receives;
  Indices order;
};

// Placed in rounds, every transfer of the random phase lands where placing
// one by one puts it, and the rows are the same; a run that fails, fails
// alike.
TEST(ScheduleOrder, PlacingInRoundsMatchesPlacingOneByOne) {
  const ipu_target::Topology topology = ipu_target::Topology::d600();
  constexpr std::uint16_t kTiles = 32;
  PhaseToPlace placing(random_phase(topology, kTiles), kTiles);
  auto& [transfers, problem, receives, order] = placing;
  for (const bool validate : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "validate " << validate);
    const auto reference = one_by_one(topology, problem, receives, order, validate);
    const auto rounds = materialize_schedule_order(topology, problem, receives, order, validate,
                                                   [](const ipu_exchange::PhaseProgramBuilder&) {
                                                     return std::expected<void, ipu_exchange::ExchangeError>{};
                                                   });
    ASSERT_EQ(reference.has_value(), rounds.has_value());
    if (!reference) {
      EXPECT_EQ(reference.error().message(), rounds.error().message());
      continue;
    }
    EXPECT_EQ(rounds->order, order);
    EXPECT_EQ(rounds->placements, reference->placements);
    EXPECT_EQ(rounds->horizon, reference->horizon);
    const auto expected_rows = reference->builder.finish();
    const auto rows = rounds->builder.finish();
    ASSERT_EQ(expected_rows.has_value(), rows.has_value());
    if (!expected_rows) {
      EXPECT_EQ(expected_rows.error().message(), rows.error().message());
      continue;
    }
    EXPECT_EQ(rows->rows, expected_rows->rows);
    EXPECT_EQ(rows->tile_horizons, expected_rows->tile_horizons);
  }
}

// A phase placed in rounds gives each tile every activity of the transfers
// that touch it, a send, a held partner or a receive at its own address, each
// sorted by start and, at equal starts, in the order placed; the latest
// payload end of a transfer is its finish. Without activities wanted the
// phase has none.
TEST(ScheduleOrder, PhaseActivitiesAreThePlacedTransfersInStartOrder) {
  const ipu_target::Topology topology = ipu_target::Topology::d600();
  constexpr std::uint16_t kTiles = 32;
  PhaseToPlace placing(random_phase(topology, kTiles), kTiles);
  auto& [transfers, problem, receives, order] = placing;
  // Even positions first where no dependency forbids it, so that the
  // order placed is not the transfers' own.
  std::stable_partition(order.begin(), order.end(), [&](std::size_t t) {
    return t % 2 == 0 && problem.predecessors()[t].empty() && problem.successors()[t].empty();
  });
  for (const bool with_activities : {true, false}) {
    auto placed = materialize_schedule_order(topology, problem, receives, order, false, accept_any);
    ASSERT_TRUE(placed) << placed.error().message();
    const TransferPlacements placements = placed->placements;
    auto phase = std::move(*placed).into_phase(low::ExchangePhaseId(1), receives.addresses, transfers,
                                               with_activities);
    ASSERT_TRUE(phase) << phase.error().message();
    if (!with_activities) {
      EXPECT_TRUE(phase->activities.empty());
      continue;
    }
    ASSERT_EQ(phase->activities.size(), kTiles);
    std::vector<std::size_t> position(transfers.size());
    for (std::size_t k = 0; k < order.size(); ++k) position[order[k]] = k;
    // (transfer, kind, destination) per tile, as expected and as found.
    using Entry = std::tuple<std::uint32_t, ExchangeActivityKind, std::uint32_t>;
    std::vector<std::vector<Entry>> expected(kTiles);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const PendingTransfer& t = transfers[i];
      const auto index = static_cast<std::uint32_t>(i);
      expected[t.source].emplace_back(index, ExchangeActivityKind::Send, 0);
      if (t.partner) expected[*t.partner].emplace_back(index, ExchangeActivityKind::PartnerBusy, 0);
      for (std::uint32_t d = 0; d < t.destinations.size(); ++d)
        expected[t.destinations[d].tile].emplace_back(index, ExchangeActivityKind::Receive, d);
    }
    std::vector<std::uint32_t> finish(transfers.size(), 0);
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      SCOPED_TRACE(::testing::Message() << "tile " << tile);
      const std::vector<ExchangeActivity>& list = phase->activities[tile];
      std::vector<Entry> found;
      for (std::size_t k = 0; k < list.size(); ++k) {
        const ExchangeActivity& a = list[k];
        const PendingTransfer& t = transfers.at(a.transfer);
        const ExchangeActivityKind kind = a.kind;
        std::uint32_t d = 0;
        if (kind == ExchangeActivityKind::Receive) {
          while (d < t.destinations.size() && t.destinations[d].tile != tile) ++d;
          ASSERT_LT(d, t.destinations.size());
          EXPECT_EQ(a.address, t.destinations[d].address);
        } else {
          EXPECT_EQ(a.address, t.source_addresses.front());
          EXPECT_EQ(a.start, placements[a.transfer]->start);
        }
        EXPECT_EQ(std::uint32_t{a.words}, t.words);
        EXPECT_TRUE(a.width == t.width);
        EXPECT_EQ(a.fanout, t.destinations.size());
        if (kind != ExchangeActivityKind::PartnerBusy) finish[a.transfer] = std::max(finish[a.transfer], a.payload_end);
        found.emplace_back(a.transfer, kind, d);
        if (k == 0) continue;
        const ExchangeActivity& b = list[k - 1];
        ASSERT_LE(b.start, a.start);
        if (b.start == a.start) {
          EXPECT_TRUE(position[b.transfer] < position[a.transfer] ||
                      (b.transfer == a.transfer && b.kind != ExchangeActivityKind::Receive));
        }
      }
      std::sort(found.begin(), found.end());
      std::sort(expected[tile].begin(), expected[tile].end());
      EXPECT_EQ(found, expected[tile]);
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) EXPECT_EQ(finish[i], placements[i]->finish) << i;
  }
}

// The largest horizon of the tiles each transfer of `order` touched, over the
// order's prefix up to it, placing one by one.
std::expected<std::vector<std::uint32_t>, ExchangeLoweringError> prefix_reached(const ipu_target::Topology& topology,
                                                         const SchedulingProblem& problem,
                                                         const ReceiveConfiguration& receives, const Indices& order,
                                                         bool validate) {
  const auto transfers = problem.transfers();
  std::vector<std::uint32_t> reached;
  auto placed = one_by_one(topology, problem, receives, order, validate,
                           [&](const MaterializedSchedule& schedule, std::size_t t) {
                             const auto horizon = [&](std::uint16_t tile) {
                               return schedule.builder.schedule(tile).horizon();
                             };
                             std::uint32_t r = std::max(reached.empty() ? 0 : reached.back(),
                                                        horizon(transfers[t].source));
                             if (transfers[t].partner) r = std::max(r, horizon(*transfers[t].partner));
                             for (const TransferDestination& d : transfers[t].destinations)
                               r = std::max(r, horizon(d.tile));
                             reached.push_back(r);
                           });
  if (!placed) return std::unexpected(placed.error());
  return reached;
}

// Against a horizon it must stay below, placing in rounds stops at the
// transfer where placing one by one first sees a tile it touched reach the
// bound, with the horizon reached there; a bound never reached gives the
// whole schedule. One bound per case: met at once, part way, at the last
// transfer, and never.
TEST(ScheduleOrder, PlacingInRoundsAgainstABoundStopsWhereOneByOneStops) {
  const ipu_target::Topology topology = ipu_target::Topology::d600();
  constexpr std::uint16_t kTiles = 32;
  PhaseToPlace placing(single_address_phase(topology, kTiles), kTiles);
  auto& [transfers, problem, receives, order] = placing;
  const auto accept = accept_any;
  const auto not_shorter =
      ExchangeLoweringError(ExchangeLoweringError::Invariant{"exchange schedule is not shorter"}).message();
  for (const bool validate : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "validate " << validate);
    const auto reached = prefix_reached(topology, problem, receives, order, validate);
    ASSERT_TRUE(reached) << reached.error().message();
    const auto reference = one_by_one(topology, problem, receives, order, validate);
    ASSERT_TRUE(reference);
    const std::uint32_t last = reached->back();
    const std::uint32_t part_way = (*reached)[reached->size() / 2];
    ASSERT_LT(reached->front(), part_way);
    ASSERT_LT(part_way, last);
    for (const std::uint32_t bound : {reached->front(), part_way, last, last + 1}) {
      SCOPED_TRACE(::testing::Message() << "bound " << bound);
      const auto stop = std::ranges::find_if(*reached, [&](std::uint32_t r) { return r >= bound; });
      const auto bounded =
          materialize_schedule_order(topology, problem, receives, order, validate, accept, nullptr, bound);
      if (stop != reached->end()) {
        ASSERT_FALSE(bounded);
        EXPECT_EQ(bounded.error().message(), not_shorter);
      } else {
        ASSERT_TRUE(bounded) << bounded.error().message();
        EXPECT_EQ(bounded->placements, reference->placements);
      }
      if (validate) continue;
      // Where it stopped shows in the horizon it reports having reached.
      const HorizonBound known(bound);
      const BoundedPlacement placed =
          materialize_schedule_order_with_retry(topology, problem, receives, order, accept, accept, known);
      EXPECT_EQ(placed.reached, stop != reached->end() ? *stop : last);
      EXPECT_EQ(placed.settled.has_value(), stop == reached->end());
    }
  }
}

// Against a record of where its sends start, placing stops at the first
// transfer in order whose send starts where the record has none, in rounds
// as one by one; the phase as recorded is placed whole. Here the receives of
// the later half of the phase move into the memory element their tiles send
// from, so that from there on transfers wait for each other as they did not
// when the record was made. Where placing stops shows against a bound: at
// the horizon reached by the departing transfer the bound stops it first,
// one above it the departure does.
TEST(ScheduleOrder, PlacingAgainstARecordStopsAtTheFirstSendItDoesNotHold) {
  const ipu_target::Topology topology = ipu_target::Topology::d600();
  constexpr std::uint16_t kTiles = 32;
  std::vector<PendingTransfer> transfers = single_address_phase(topology, kTiles);
  std::vector<PendingTransfer> moved = transfers;
  for (std::size_t i = moved.size() / 2; i < moved.size(); ++i) {
    for (TransferDestination& d : moved[i].destinations) d.address += 0x10000;
  }
  const auto problem = SchedulingProblem::make(transfers, kTiles);
  const auto moved_problem = SchedulingProblem::make(moved, kTiles);
  const auto receives = *receive_configuration(transfers, kTiles);
  const auto moved_receives = *receive_configuration(moved, kTiles);
  Indices order(transfers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto accept = accept_any;
  const std::string departs = departs_from_record_error().message();
  const std::string not_shorter = not_shorter_error().message();
  for (const bool validate : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "validate " << validate);
    const auto reference = one_by_one(topology, problem, receives, order, validate);
    ASSERT_TRUE(reference) << reference.error().message();
    const RecordedSends record(*reference);
    const auto kept =
        materialize_schedule_order(topology, problem, receives, order, validate, accept, nullptr, std::nullopt, &record);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->placements, reference->placements);

    // Where placing the moved phase one by one first departs from the record.
    std::optional<std::size_t> departure;
    std::size_t placed = 0;
    const auto walked = one_by_one(topology, moved_problem, moved_receives, order, validate,
                                   [&](const MaterializedSchedule& schedule, std::size_t t) {
                                     if (!departure && !record.holds(moved[t].source, schedule.placements[t]->start)) {
                                       departure = placed;
                                     }
                                     ++placed;
                                   });
    ASSERT_TRUE(walked) << walked.error().message();
    ASSERT_TRUE(departure);
    EXPECT_GE(*departure, order.size() / 2);
    const auto reached = prefix_reached(topology, moved_problem, moved_receives, order, validate);
    ASSERT_TRUE(reached) << reached.error().message();
    const std::uint32_t at_departure = (*reached)[*departure];
    const auto place = [&](std::optional<std::uint32_t> bound) {
      return materialize_schedule_order(topology, moved_problem, moved_receives, order, validate, accept, nullptr,
                                        bound, &record);
    };
    for (const std::optional<std::uint32_t> bound : {std::optional<std::uint32_t>(), std::optional(at_departure + 1)}) {
      const auto stopped = place(bound);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().message(), departs);
    }
    const auto bounded = place(at_departure);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().message(), not_shorter);
    if (validate) continue;
    const auto retried = materialize_schedule_order_with_retry(topology, moved_problem, moved_receives, order, accept,
                                                               accept, std::nullopt, true, &record);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().message(), departs);
  }
}

// The error reported is that of the transfer that fails first in the order,
// even when a later one fails in an earlier round: here a loopback placed
// after a long run of transfers on its tiles, and an empty transfer on tiles
// of its own that comes after it in the order but in the first round.
// A record holds a tile's own send starts only: not another tile's, not a
// held partner's or a receive's, and nothing of a tile it was not made for.
TEST(ScheduleOrder, RecordedSendsHoldEachTilesOwnSendStarts) {
  const auto activity = [](ExchangeActivityKind kind, std::uint32_t start) {
    return ExchangeActivity{.transfer = 0, .start = start, .kind = kind};
  };
  MaterializedSchedule schedule = MaterializedSchedule::make(4, {});
  schedule.activities = {
      {activity(ExchangeActivityKind::Send, 40), activity(ExchangeActivityKind::Send, 7),
       activity(ExchangeActivityKind::Send, 40)},
      {},
      {activity(ExchangeActivityKind::PartnerBusy, 9), activity(ExchangeActivityKind::Send, 3)},
      {activity(ExchangeActivityKind::Receive, 12)},
  };
  const RecordedSends record(schedule);
  const std::vector<std::tuple<std::uint16_t, std::uint32_t, bool>> cases = {
      {0, 7, true},  {0, 40, true}, {0, 3, false},  {1, 7, false}, {1, 0, false}, {2, 3, true},
      {2, 9, false}, {2, 7, false}, {3, 12, false}, {4, 3, false}, {0xFFFF, 7, false},
  };
  for (const auto& [tile, start, held] : cases) {
    EXPECT_EQ(record.holds(tile, start), held) << "tile " << tile << " start " << start;
  }
  // Without a send, a schedule leaves the record a default one holds.
  MaterializedSchedule receives_only = MaterializedSchedule::make(2, {});
  receives_only.activities = {{}, {activity(ExchangeActivityKind::Receive, 5)}};
  EXPECT_EQ(RecordedSends(receives_only), RecordedSends());
  EXPECT_NE(record, RecordedSends());
}

TEST(ScheduleOrder, PlacingInRoundsReportsTheFirstFailureInOrder) {
  const ipu_target::Topology topology = ipu_target::Topology::d600();
  constexpr std::uint16_t kTiles = 8;
  std::vector<PendingTransfer> transfers;
  for (std::size_t i = 0; i < kLargePhase; ++i) {
    const auto source = static_cast<std::uint16_t>(i % 2);
    transfers.push_back(transfer(source, {0x70000}, {{static_cast<std::uint16_t>(1 - source), 0x60000}}, 2));
  }
  transfers.push_back(transfer(0, {0x70000}, {{0, 0x68000}}, 2));  // loopback
  transfers.push_back(transfer(5, {0x70000}, {{6, 0x60000}}, 0));  // empty
  const PhaseToPlace placing(std::move(transfers), kTiles);
  const auto reference = one_by_one(topology, placing.problem, placing.receives, placing.order, false);
  ASSERT_FALSE(reference);
  const auto rounds = materialize_schedule_order(topology, placing.problem, placing.receives, placing.order, false);
  ASSERT_FALSE(rounds);
  EXPECT_EQ(rounds.error().message(), reference.error().message());
  EXPECT_NE(rounds.error().message(), ExchangeLoweringError(ExchangeLoweringError::UnalignedPayload{}).message());
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
