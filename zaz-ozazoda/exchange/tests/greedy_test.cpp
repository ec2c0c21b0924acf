#include "zaz-ozazoda/exchange/greedy.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "zaz-ozazoda/exchange/tests/transfer_fixture.h"

namespace zaz_ozazoda::exchange {
namespace {

using fixture::transfer;
using Indices = std::vector<std::size_t>;

// Large enough that an order is placed in rounds on the pool.
constexpr std::size_t kLargePhase = 4200;

// `order` appended one transfer after the other, as the reference.
std::expected<MaterializedSchedule, ExchangeLoweringError> one_by_one(const ipu_target::Topology& topology,
                                                                      const SchedulingProblem& problem,
                                                                      const ReceiveConfiguration& receives,
                                                                      const Indices& order, bool validate) {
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
  }
  schedule.finish_horizon();
  return schedule;
}

// A random phase over a few tiles with repeated endpoints, multicasts, paired
// sends (which hold the sender's partner), send addresses that vary (so that
// outgoing bases switch) and shared memory (so that transfers wait for
// others): placed in rounds, every transfer lands where placing one by one
// puts it, and the rows are the same; a run that fails, fails alike.
TEST(ScheduleOrder, PlacingInRoundsMatchesPlacingOneByOne) {
  const ipu_target::Topology topology = ipu_target::Topology::d600();
  constexpr std::uint16_t kTiles = 32;
  std::mt19937 rng(7);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::vector<PendingTransfer> transfers;
  while (transfers.size() < kLargePhase) {
    const auto source = static_cast<std::uint16_t>(pick(kTiles));
    std::vector<TransferDestination> destinations;
    const std::uint32_t fanout = pick(6) == 0 ? 2 + pick(3) : 1;
    while (destinations.size() < fanout) {
      const auto tile = static_cast<std::uint16_t>(pick(kTiles));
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
      const auto receiver = static_cast<std::uint16_t>(2 * pick(kTiles / 2));
      const auto other = topology.paired_logical(receiver);
      ASSERT_TRUE(partner && other);
      if (receiver != source && *other != source && *partner != receiver && *partner != *other) {
        t.width = ExchangeItemWidth::Paired64;
        t.partner = *partner;
        t.destinations = {{receiver, destinations.front().address}, {*other, 0x60000 + 0x400 * pick(4)}};
        t.words = 2 * (3 + pick(8));  // a paired receive needs three items at least
        t.refresh_source_elements();
      }
    }
    transfers.push_back(std::move(t));
  }
  const auto problem = SchedulingProblem::make(transfers, kTiles);
  const auto receives = *receive_configuration(transfers, kTiles);
  Indices order(transfers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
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

// The error reported is that of the transfer that fails first in the order,
// even when a later one fails in an earlier round: here a loopback placed
// after a long run of transfers on its tiles, and an empty transfer on tiles
// of its own that comes after it in the order but in the first round.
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
  const auto problem = SchedulingProblem::make(transfers, kTiles);
  const auto receives = *receive_configuration(transfers, kTiles);
  Indices order(transfers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto reference = one_by_one(topology, problem, receives, order, false);
  ASSERT_FALSE(reference);
  const auto rounds = materialize_schedule_order(topology, problem, receives, order, false);
  ASSERT_FALSE(rounds);
  EXPECT_EQ(rounds.error().message(), reference.error().message());
  EXPECT_NE(rounds.error().message(), ExchangeLoweringError(ExchangeLoweringError::UnalignedPayload{}).message());
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
