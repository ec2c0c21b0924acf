#include "zaz-ozazoda/exchange/optimize.h"

#include <gtest/gtest.h>

#include "zaz-ozazoda/exchange/tests/transfer_fixture.h"
#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <string_view>

#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/order.h"
#include "zaz-ozazoda/exchange/replay.h"

namespace zaz_ozazoda::exchange {
namespace {

using Indices = std::vector<std::size_t>;
constexpr std::uint16_t kTiles = 16;

using fixture::transfer;

// A point-to-point transfer reading and writing its own 16 KiB element.
PendingTransfer p2p(std::uint16_t source, std::uint16_t destination, std::uint32_t slot, std::uint32_t words = 8) {
  return transfer(source, {0x40000 + 0x4000 * slot}, {{destination, 0x40000 + 0x4000 * slot}}, words);
}

bool is_permutation_of(const Indices& order, std::size_t n) {
  Indices sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] != i) return false;
  }
  return sorted.size() == n;
}

// A schedule whose order and placements are given outright.
MaterializedSchedule incumbent(const std::vector<PendingTransfer>& transfers, Indices order,
                               std::vector<std::optional<TransferPlacement>> placements) {
  MaterializedSchedule s = MaterializedSchedule::make(kTiles, transfers);
  s.order = std::move(order);
  s.placements = std::move(placements);
  return s;
}

TEST(OptimizePendingSchedule, LabelsTheKindThatWon) {
  const auto topology = ipu_target::Topology::d600();
  // 0 or 1 transfer: the greedy schedule stays.
  for (const std::size_t n : {0u, 1u}) {
    std::vector<PendingTransfer> transfers;
    if (n == 1) transfers.push_back(p2p(0, 1, 0));
    const auto scheduled = optimize_owned_pending(topology, transfers, kTiles, 0);
    ASSERT_TRUE(scheduled) << scheduled.error().message();
    EXPECT_EQ(scheduled->schedule.selected_kind, "full-duplex");
    EXPECT_EQ(scheduled->schedule.neighborhood_improvements, 0u);
    EXPECT_EQ(scheduled->transfers, transfers);
    EXPECT_EQ(scheduled->schedule.schedule.order.size(), n);
  }
  // Two independent transfers: matching waves find the greedy horizon again,
  // which is not strictly shorter.
  {
    const std::vector<PendingTransfer> transfers{p2p(0, 1, 0), p2p(2, 3, 0)};
    const auto scheduled = optimize_owned_pending(topology, transfers, kTiles, 0);
    ASSERT_TRUE(scheduled) << scheduled.error().message();
    EXPECT_EQ(scheduled->schedule.selected_kind, "full-duplex");
    EXPECT_EQ(scheduled->schedule.neighborhood_improvements, 0u);
    EXPECT_EQ(scheduled->schedule.initial_horizon, scheduled->schedule.schedule.horizon);
    EXPECT_EQ(scheduled->schedule.endpoint_lower_bound, 8u);
  }
  // A stream-wave size always gives the balanced stream schedule.
  {
    const std::vector<PendingTransfer> transfers{p2p(0, 1, 0, 64), p2p(0, 1, 1, 64), p2p(2, 1, 2, 8),
                                                 transfer(3, {0x50000}, {{4, 0x50000}, {5, 0x50000}}, 16)};
    const auto scheduled = optimize_owned_pending(topology, transfers, kTiles, 128);
    ASSERT_TRUE(scheduled) << scheduled.error().message();
    EXPECT_EQ(scheduled->schedule.selected_kind, "balanced-compact-streams");
    EXPECT_EQ(scheduled->schedule.neighborhood_improvements, 0u);
    EXPECT_EQ(scheduled->schedule.initial_horizon, scheduled->schedule.schedule.horizon);
    EXPECT_EQ(scheduled->schedule.endpoint_lower_bound, 136u);
  }
  // Receive configuration errors come back, the transfers are dropped.
  const auto bad = optimize_owned_pending(topology, {p2p(0, 20, 0)}, kTiles, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<ExchangeLoweringError::InvalidDestination>());
}

// Random phases: the result is never longer than the greedy schedule, and
// the label agrees with the accepted repair iterations.
TEST(OptimizePendingSchedule, ChallengersOnlyEverShortenTheSchedule) {
  const auto topology = ipu_target::Topology::d600();
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 rng(seed);
    std::vector<PendingTransfer> transfers;
    const bool multicast = seed % 3 == 0;
    for (std::uint32_t i = 0; i < 40; ++i) {
      const auto source = static_cast<std::uint16_t>(rng() % kTiles);
      auto destination = static_cast<std::uint16_t>(rng() % kTiles);
      if (destination == source) destination = static_cast<std::uint16_t>((destination + 1) % kTiles);
      PendingTransfer t = p2p(source, destination, i % 12, 4 + rng() % 60);
      if (multicast && i % 5 == 0) {
        t.destinations.push_back({static_cast<std::uint16_t>((destination + 3) % kTiles), 0x40000 + 0x4000 * (i % 12)});
        if (t.destinations.back().tile == source) t.destinations.pop_back();
      }
      transfers.push_back(std::move(t));
    }
    const auto receives = receive_configuration(transfers, kTiles);
    ASSERT_TRUE(receives);
    const auto result = optimize_pending_schedule(topology, transfers, *receives, kTiles, 0);
    ASSERT_TRUE(result) << result.error().message();
    const OptimizedSchedule& r = *result;
    EXPECT_LE(r.schedule.horizon, r.initial_horizon);
    EXPECT_GE(r.schedule.horizon, r.endpoint_lower_bound);
    EXPECT_TRUE(is_permutation_of(r.schedule.order, transfers.size()));
    EXPECT_EQ(r.selected_kind == "critical-neighborhood", r.neighborhood_improvements > 0) << seed;
    if (r.selected_kind == "full-duplex") {
      EXPECT_EQ(r.schedule.horizon, r.initial_horizon);
    } else {
      EXPECT_LT(r.schedule.horizon, r.initial_horizon);
    }
    if (multicast) {
      EXPECT_NE(r.selected_kind, "matching-waves");
    }
  }
}

// Random point-to-point traffic, each transfer on bytes of its own.
std::vector<PendingTransfer> random_point_to_point_phase() {
  std::mt19937 rng(6);
  std::vector<PendingTransfer> transfers;
  std::vector<std::uint32_t> next(kTiles, 0x60000);
  for (std::uint32_t i = 0; i < 300; ++i) {
    const auto source = static_cast<std::uint16_t>(rng() % kTiles);
    auto destination = static_cast<std::uint16_t>(rng() % kTiles);
    if (destination == source) destination = static_cast<std::uint16_t>((destination + 1) % kTiles);
    const std::uint32_t words = 1 + rng() % 3;
    const std::uint32_t address = std::max(next[source], next[destination]);
    next[source] = next[destination] = address + 4 * words;
    transfers.push_back(transfer(source, {address}, {{destination, address}}, words));
  }
  return transfers;
}

// Forty transfers between random tiles, every `every`-th with a second
// destination `step` tiles past its first: not eligible for matching waves,
// so the greedy run alone makes the schedule.
std::vector<PendingTransfer> random_multicast_phase(std::uint32_t seed, std::uint32_t every, std::uint16_t step) {
  std::mt19937 rng(seed);
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const auto source = static_cast<std::uint16_t>(rng() % kTiles);
    const auto destination = static_cast<std::uint16_t>((source + 1 + rng() % (kTiles - 2)) % kTiles);
    PendingTransfer t = p2p(source, destination, i % 12, 4 + rng() % 60);
    const auto second = static_cast<std::uint16_t>((destination + step) % kTiles);
    if (i % every == 0 && second != source) t.destinations.push_back({second, 0x40000 + 0x4000 * (i % 12)});
    transfers.push_back(std::move(t));
  }
  return transfers;
}

// Rows, order and placements: everything the phase's encoding takes from a schedule.
void expect_same_schedule(const MaterializedSchedule& a, const MaterializedSchedule& b) {
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.placements, b.placements);
  EXPECT_EQ(a.horizon, b.horizon);
  const auto rows_a = a.builder.finish();
  const auto rows_b = b.builder.finish();
  ASSERT_EQ(rows_a.has_value(), rows_b.has_value());
  if (rows_a) {
    EXPECT_EQ(rows_a->rows, rows_b->rows);
  }
}

// The deferred and the validated greedy runs, and the matching waves and the
// first repair, run side by side: whichever finishes first and however many
// threads there are, a phase gets what running the steps one after the other
// gives.
TEST(OptimizePendingSchedule, SideBySideStepsGiveTheSameScheduleOnOneAndOnManyThreads) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<PendingTransfer> transfers = random_point_to_point_phase();
  const auto problem = SchedulingProblem::make(transfers, kTiles);
  ASSERT_TRUE(order::matching_waves_eligible(problem));
  const auto receives = receive_configuration(transfers, kTiles);
  ASSERT_TRUE(receives);
  const auto deferred = materialize_greedy_schedule_impl(topology, problem, *receives, false, 0);
  ASSERT_TRUE(deferred) << deferred.error().message();
  const auto validated = materialize_greedy_schedule_impl(topology, problem, *receives, true, 0);
  ASSERT_TRUE(validated) << validated.error().message();

  const EncodingCheck accept = [](const ipu_exchange::PhaseProgramBuilder&)
      -> std::expected<void, ipu_exchange::ExchangeError> { return {}; };
  const EncodingCheck misaligned = [](const ipu_exchange::PhaseProgramBuilder&)
      -> std::expected<void, ipu_exchange::ExchangeError> {
    return std::unexpected(ipu_exchange::ExchangeError::schedule("SENDPICP instruction alignment"));
  };
  for (const std::size_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    auto greedy = [&] {
      const auto kept = materialize_greedy_schedule_with_priority(topology, problem, *receives, 0, accept);
      ASSERT_TRUE(kept) << kept.error().message();
      expect_same_schedule(*kept, *deferred);
      const auto retried = materialize_greedy_schedule_with_priority(topology, problem, *receives, 0, misaligned);
      ASSERT_TRUE(retried) << retried.error().message();
      expect_same_schedule(*retried, *validated);
    };
    support::parallel::with_concurrency(threads, greedy);
  }

  std::vector<OptimizedSchedule> improved;
  for (const std::size_t threads : {1u, 8u}) {
    auto improve = [&] { improved.push_back(improve_pending_schedule(topology, problem, *receives, *deferred)); };
    support::parallel::with_concurrency(threads, improve);
  }
  EXPECT_EQ(improved[0].selected_kind, improved[1].selected_kind);
  EXPECT_EQ(improved[0].neighborhood_improvements, improved[1].neighborhood_improvements);
  expect_same_schedule(improved[0].schedule, improved[1].schedule);
}

TEST(MatchingWaves, Eligibility) {
  const auto eligible = [](const std::vector<PendingTransfer>& transfers) {
    return order::matching_waves_eligible(SchedulingProblem::make(transfers, kTiles));
  };
  EXPECT_FALSE(eligible({}));
  EXPECT_FALSE(eligible({p2p(0, 1, 0)}));
  // One tile to n tiles: L = n = W.
  EXPECT_TRUE(eligible({p2p(0, 1, 0), p2p(0, 2, 1), p2p(0, 3, 2), p2p(0, 4, 3)}));
  // A multicast anywhere.
  EXPECT_FALSE(eligible({p2p(0, 1, 0), transfer(2, {0x40000}, {{3, 0x40000}, {4, 0x40000}})}));
  // Seven sends from tile 0 beside two single pairs: n = 9, W = 3, L = 7.
  std::vector<PendingTransfer> skewed;
  for (std::uint16_t d = 1; d <= 7; ++d) skewed.push_back(p2p(0, d, d));
  skewed.push_back(p2p(8, 9, 0));
  skewed.push_back(p2p(10, 11, 0));
  EXPECT_FALSE(eligible(skewed));
  skewed.pop_back();  // n = 8, S = 2: W = 4, L = 7 <= 8
  EXPECT_TRUE(eligible(skewed));
}

TEST(MatchingWaves, WavesAreMaximumMatchingsInRankOrder) {
  // One source to n tiles: n waves of one transfer each, in greedy rank.
  {
    const std::vector<PendingTransfer> transfers{p2p(0, 1, 0), p2p(0, 2, 1), p2p(0, 3, 2), p2p(0, 4, 3)};
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    EXPECT_EQ(order::point_to_point_matching_wave_order(problem, Indices{2, 0, 3, 1}), (Indices{2, 0, 3, 1}));
  }
  // Tiles 0 and 3 both offer tile 1 first; tile 3 is matched through its
  // second candidate so both send in the first wave.
  {
    const std::vector<PendingTransfer> transfers{p2p(0, 1, 0), p2p(0, 2, 1), p2p(3, 1, 2), p2p(3, 4, 3)};
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    EXPECT_EQ(order::point_to_point_matching_wave_order(problem, Indices{0, 1, 2, 3}), (Indices{0, 3, 1, 2}));
  }
  // A transfer released by the wave joins the next one.
  {
    const std::vector<PendingTransfer> transfers{
        transfer(0, {0x40000}, {{1, 0x40000}}), transfer(1, {0x40000}, {{2, 0x40000}}), p2p(3, 4, 0)};
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    ASSERT_TRUE(std::ranges::equal(problem.predecessors()[1], Indices{0}));
    EXPECT_EQ(order::point_to_point_matching_wave_order(problem, Indices{1, 0, 2}), (Indices{0, 2, 1}));
  }
  // A zero-word or an odd Paired64 transfer disables the matching.
  for (const bool zero : {true, false}) {
    std::vector<PendingTransfer> transfers{p2p(0, 1, 0), p2p(2, 3, 1)};
    if (zero) {
      transfers[1].words = 0;
    } else {
      transfers[1].width = ExchangeItemWidth::Paired64;
      transfers[1].partner = 3;
      transfers[1].words = 7;
    }
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    EXPECT_TRUE(order::matching_waves_eligible(problem));
    EXPECT_EQ(order::point_to_point_matching_wave_order(problem, Indices{0, 1}), std::nullopt);
  }
}

// A product's rows in column groups of 32 bytes on `senders` tiles (each
// tile's rows group after group, the tile after the one that computed them),
// converted to whole rows of 128 bytes on `receivers` tiles: every piece is
// one 8-word transfer, and each receiver takes 32 transfers from each of two
// or three senders.
std::vector<PendingTransfer> column_groups_to_rows(std::uint16_t senders, std::uint16_t receivers,
                                                   std::uint32_t rows) {
  std::vector<PendingTransfer> transfers;
  const std::uint32_t per_receiver = rows / receivers;
  for (std::uint32_t part = 0; part < senders; ++part) {
    const std::uint32_t first = rows * part / senders;
    const std::uint32_t end = rows * (part + 1) / senders;
    const auto tile = static_cast<std::uint16_t>((part + 1) % senders);
    for (std::uint32_t row = first; row < end; ++row) {
      for (std::uint32_t group = 0; group < 4; ++group) {
        const auto receiver = static_cast<std::uint16_t>(row / per_receiver);
        transfers.push_back(transfer(tile, {0x50000 + (group * (end - first) + row - first) * 32},
                                     {{receiver, 0x70000 + (row - receiver * per_receiver) * 128 + group * 32}}));
      }
    }
  }
  return transfers;
}

// That conversion from 24 tiles to 16 with its scheduling problem and
// receive configuration. Made in place: the problem refers to the transfers.
struct ColumnsToRowsPhase {
  explicit ColumnsToRowsPhase(std::uint32_t rows)
      : transfers(column_groups_to_rows(tiles, 16, rows)),
        problem(SchedulingProblem::make(transfers, tiles)),
        receives(receive_configuration(transfers, tiles)) {}
  ColumnsToRowsPhase(const ColumnsToRowsPhase&) = delete;

  ipu_target::Topology topology = ipu_target::Topology::d600();
  std::uint16_t tiles = 24;
  std::vector<PendingTransfer> transfers;
  SchedulingProblem problem;
  std::expected<ReceiveConfiguration, ExchangeLoweringError> receives;
};

// Waves in the greedy schedule's order interleave each receiver's senders
// piece by piece and reach 2,237 cycles here, no better than the greedy
// schedule; in the phase's own order a receiver's pieces from one sender
// follow on from each other and the waves come within 4 % of the bound.
TEST(MatchingWaves, BalancedConversionComesCloseToTheBound) {
  const auto topology = ipu_target::Topology::d600();
  const std::uint16_t tiles = 24;
  const std::vector<PendingTransfer> transfers = column_groups_to_rows(tiles, 16, 1024);
  const auto scheduled = optimize_owned_pending(topology, transfers, tiles, 0);
  ASSERT_TRUE(scheduled) << scheduled.error().message();
  const OptimizedSchedule& r = scheduled->schedule;
  EXPECT_EQ(r.selected_kind, "matching-waves");
  EXPECT_EQ(r.endpoint_lower_bound, 2048u);
  EXPECT_LE(r.schedule.horizon, 2048u * 104 / 100);
  // The greedy schedule, which may have stopped once the waves were placed.
  const auto problem = SchedulingProblem::make(transfers, tiles);
  const auto greedy = materialize_greedy_schedule_with_priority(topology, problem, scheduled->receive_configuration, 0);
  ASSERT_TRUE(greedy) << greedy.error().message();
  EXPECT_GT(greedy->horizon, 2200u);
  EXPECT_GT(r.initial_horizon, r.schedule.horizon);
  EXPECT_LE(r.initial_horizon, greedy->horizon);
}

// The wave order with every wave's offers built afresh from the ready
// transfers: the order the kept-up-to-date offers must reproduce.
Indices waves_rebuilt_each_time(const SchedulingProblem& problem, const std::vector<std::uint64_t>& rank) {
  const auto transfers = problem.transfers();
  const std::size_t n = transfers.size();
  const std::uint16_t tiles = problem.tile_count();
  const auto destination = [&](std::size_t t) { return transfers[t].destinations.front().tile; };
  const auto by_rank = [&](std::size_t a, std::size_t b) { return std::pair(rank[a], a) < std::pair(rank[b], b); };
  std::vector<std::size_t> remaining(n);
  std::vector<bool> ready(n, false);
  for (std::size_t t = 0; t < n; ++t) {
    remaining[t] = problem.predecessors()[t].size();
    ready[t] = remaining[t] == 0;
  }
  Indices order;
  while (order.size() < n) {
    // Per source, the best ready transfer to each destination, by rank.
    std::vector<Indices> offers(tiles);
    for (std::size_t t = 0; t < n; ++t) {
      if (!ready[t]) continue;
      Indices& o = offers[transfers[t].source];
      const auto same = std::find_if(o.begin(), o.end(), [&](std::size_t u) { return destination(u) == destination(t); });
      if (same == o.end()) {
        o.push_back(t);
      } else if (by_rank(t, *same)) {
        *same = t;
      }
    }
    std::vector<std::uint16_t> left;
    for (std::uint16_t s = 0; s < tiles; ++s) {
      std::sort(offers[s].begin(), offers[s].end(), by_rank);
      if (!offers[s].empty()) left.push_back(s);
    }
    std::stable_sort(left.begin(), left.end(),
                     [&](std::uint16_t a, std::uint16_t b) { return rank[offers[a].front()] < rank[offers[b].front()]; });
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::vector<std::optional<std::size_t>> left_match(tiles);
    std::vector<std::optional<std::uint16_t>> right_match(tiles);
    std::vector<std::uint64_t> distance(tiles, kNone);
    std::function<bool(std::uint16_t)> augment = [&](std::uint16_t u) {
      for (const std::size_t t : offers[u]) {
        const auto other = right_match[destination(t)];
        if (!other || (distance[*other] != kNone && distance[*other] == distance[u] + 1 && augment(*other))) {
          left_match[u] = t;
          right_match[destination(t)] = u;
          return true;
        }
      }
      distance[u] = kNone;
      return false;
    };
    while (true) {
      std::vector<std::uint16_t> queue;
      for (const std::uint16_t u : left) {
        distance[u] = left_match[u] ? kNone : 0;
        if (!left_match[u]) queue.push_back(u);
      }
      bool free_reached = false;
      for (std::size_t head = 0; head < queue.size(); ++head) {
        for (const std::size_t t : offers[queue[head]]) {
          const auto other = right_match[destination(t)];
          if (!other) {
            free_reached = true;
          } else if (distance[*other] == kNone) {
            distance[*other] = distance[queue[head]] + 1;
            queue.push_back(*other);
          }
        }
      }
      if (!free_reached) break;
      bool augmented = false;
      for (const std::uint16_t u : left) augmented = (!left_match[u] && augment(u)) || augmented;
      if (!augmented) break;
    }
    Indices wave;
    for (const std::uint16_t u : left) {
      if (left_match[u]) wave.push_back(*left_match[u]);
    }
    std::sort(wave.begin(), wave.end(), by_rank);
    for (const std::size_t t : wave) {
      ready[t] = false;
      order.push_back(t);
      for (const std::size_t u : problem.successors()[t]) {
        if (--remaining[u] == 0) ready[u] = true;
      }
    }
  }
  return order;
}

// Random phases in which transfers share tiles, destinations and memory
// slots, so that many depend on each other and a pair's best offer changes
// as transfers are taken and released, under shuffled and phase ranks: on a
// few tiles, and on more tiles than a word of the matching's tile sets
// holds, with sources offering many destinations at once.
TEST(MatchingWaves, KeptOffersMatchOffersBuiltEachWave) {
  std::mt19937 rng(7);
  const struct {
    std::uint16_t fewest_tiles;
    std::uint16_t more_tiles;  // at most
    std::size_t more_transfers;  // beyond two, at most
  } shapes[] = {{3, 10, 120}, {60, 140, 1500}};
  for (const auto& shape : shapes) {
    for (int round = 0; round < 40; ++round) {
      const auto tiles = static_cast<std::uint16_t>(shape.fewest_tiles + rng() % shape.more_tiles);
      std::vector<PendingTransfer> transfers;
      const std::size_t count = 2 + rng() % shape.more_transfers;
      while (transfers.size() < count) {
        const auto source = static_cast<std::uint16_t>(rng() % tiles);
        const auto destination = static_cast<std::uint16_t>(rng() % tiles);
        if (source != destination) transfers.push_back(p2p(source, destination, rng() % 6));
      }
      const auto problem = SchedulingProblem::make(transfers, tiles);
      Indices rank_order(count);
      std::iota(rank_order.begin(), rank_order.end(), std::size_t{0});
      if (round % 2 == 1) std::shuffle(rank_order.begin(), rank_order.end(), rng);
      std::vector<std::uint64_t> rank(count);
      for (std::size_t i = 0; i < count; ++i) rank[rank_order[i]] = i;
      const auto waves = order::point_to_point_matching_wave_order(problem, rank_order);
      ASSERT_TRUE(waves);
      EXPECT_EQ(*waves, waves_rebuilt_each_time(problem, rank)) << tiles << " tiles, round " << round;
    }
  }
}

// A shorter wave schedule that fails instruction alignment is placed again
// with incremental validation instead of being dropped.
TEST(MatchingWaves, MisalignedWavesArePlacedAgainWithValidation) {
  const ColumnsToRowsPhase phase(1024);
  const auto& [topology, tiles, transfers, problem, receives] = phase;
  ASSERT_TRUE(receives);
  const auto greedy = materialize_greedy_schedule_impl(topology, problem, *receives, false, 0);
  ASSERT_TRUE(greedy) << greedy.error().message();
  Indices phase_order(transfers.size());
  for (std::size_t i = 0; i < phase_order.size(); ++i) phase_order[i] = i;
  const auto waves = order::point_to_point_matching_wave_order(problem, phase_order);
  ASSERT_TRUE(waves);
  const auto validated = materialize_schedule_order(topology, problem, *receives, *waves, true);
  ASSERT_TRUE(validated) << validated.error().message();
  ASSERT_LT(validated->horizon, greedy->horizon);

  const EncodingCheck misaligned = [](const ipu_exchange::PhaseProgramBuilder&)
      -> std::expected<void, ipu_exchange::ExchangeError> {
    return std::unexpected(ipu_exchange::ExchangeError::schedule("SENDPICP instruction alignment"));
  };
  const auto retried = matching_wave_challenger(topology, problem, *receives, *greedy, misaligned);
  ASSERT_TRUE(retried);
  expect_same_schedule(*retried, *validated);
  // Any other encoding failure drops the waves, and so does an incumbent
  // they do not beat.
  const EncodingCheck broken = [](const ipu_exchange::PhaseProgramBuilder&)
      -> std::expected<void, ipu_exchange::ExchangeError> {
    return std::unexpected(ipu_exchange::ExchangeError::schedule("plan delay order"));
  };
  EXPECT_FALSE(matching_wave_challenger(topology, problem, *receives, *greedy, broken));
  EXPECT_FALSE(matching_wave_challenger(topology, problem, *receives, *validated, misaligned));
}

// 60 point-to-point transfers between random tiles.
std::vector<PendingTransfer> random_pairs(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t i = 0; i < 60; ++i) {
    const auto source = static_cast<std::uint16_t>(rng() % kTiles);
    auto destination = static_cast<std::uint16_t>(rng() % kTiles);
    if (destination == source) destination = static_cast<std::uint16_t>((destination + 1) % kTiles);
    transfers.push_back(p2p(source, destination, i % 12, 4 + rng() % 60));
  }
  return transfers;
}

// The wave placement and the first repairs start before the greedy schedule
// is done. Whichever schedule wins, and however the steps meet in time, a
// phase gets what it gets with the greedy schedule known before they start.
TEST(OptimizePendingSchedule, ChallengersStartedBeforeTheGreedyScheduleChooseAsAfterIt) {
  const auto topology = ipu_target::Topology::d600();
  const auto pairs = random_pairs;
  const struct {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::uint16_t tiles;
    bool waves_win;
    std::string_view kind;
  } cases[] = {{"greedy kept", pairs(1), kTiles, false, "full-duplex"},
               {"greedy repaired", pairs(11), kTiles, false, "critical-neighborhood"},
               {"waves repaired", pairs(7), kTiles, true, "critical-neighborhood"},
               {"waves kept", random_point_to_point_phase(), kTiles, true, "matching-waves"},
               {"waves kept, conversion", column_groups_to_rows(24, 16, 256), 24, true, "matching-waves"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = SchedulingProblem::make(c.transfers, c.tiles);
    ASSERT_TRUE(order::matching_waves_eligible(problem));
    const auto receives = receive_configuration(c.transfers, c.tiles);
    ASSERT_TRUE(receives);
    std::optional<OptimizedSchedule> known;
    auto one_after_the_other = [&] {
      auto greedy = materialize_greedy_schedule_with_priority(topology, problem, *receives, 0);
      ASSERT_TRUE(greedy) << greedy.error().message();
      known = improve_pending_schedule(topology, problem, *receives, std::move(*greedy));
    };
    support::parallel::with_concurrency(1, one_after_the_other);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->selected_kind, c.kind);
    const auto greedy = materialize_greedy_schedule_with_priority(topology, problem, *receives, 0);
    EXPECT_EQ(matching_wave_challenger(topology, problem, *receives, *greedy).has_value(), c.waves_win);
    for (const std::size_t threads : {1u, 8u, 8u, 8u}) {
      SCOPED_TRACE(threads);
      std::optional<std::expected<OptimizedSchedule, ExchangeLoweringError>> early;
      auto optimize = [&] { early = optimize_pending_schedule(topology, c.transfers, *receives, c.tiles, 0); };
      support::parallel::with_concurrency(threads, optimize);
      ASSERT_TRUE(*early) << (*early).error().message();
      const OptimizedSchedule& r = **early;
      EXPECT_EQ(r.selected_kind, known->selected_kind);
      EXPECT_EQ(r.neighborhood_improvements, known->neighborhood_improvements);
      if (c.waves_win) {
        // The greedy schedule may have stopped once the waves were placed,
        // at a horizon it was known to reach by then: past the waves'.
        EXPECT_LE(r.initial_horizon, known->initial_horizon);
        EXPECT_GT(r.initial_horizon, matching_wave_challenger(topology, problem, *receives, *greedy)->horizon);
      } else {
        EXPECT_EQ(r.initial_horizon, known->initial_horizon);
      }
      expect_same_schedule(r.schedule, known->schedule);
    }
  }
  // A greedy schedule that fails fails the phase.
  std::vector<PendingTransfer> unplaceable = random_point_to_point_phase();
  unplaceable[5].words = 0;
  const auto receives = receive_configuration(unplaceable, kTiles);
  ASSERT_TRUE(receives);
  for (const std::size_t threads : {1u, 8u}) {
    std::optional<std::expected<OptimizedSchedule, ExchangeLoweringError>> failed;
    auto optimize = [&] { failed = optimize_pending_schedule(topology, unplaceable, *receives, kTiles, 0); };
    support::parallel::with_concurrency(threads, optimize);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().message(), "exchange payload is not a nonempty whole number of words");
  }
}

// A phase above the repair limit keeps the greedy or wave schedule that won,
// on one thread and on many; at the limit it is still repaired.
TEST(OptimizePendingSchedule, PhasesAboveTheRepairLimitAreNotRepaired) {
  const auto topology = ipu_target::Topology::d600();
  for (const unsigned seed : {11u, 7u}) {  // the greedy schedule repaired, the waves repaired
    SCOPED_TRACE(seed);
    const std::vector<PendingTransfer> transfers = random_pairs(seed);
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    const auto receives = receive_configuration(transfers, kTiles);
    ASSERT_TRUE(receives);
    const auto greedy = materialize_greedy_schedule_with_priority(topology, problem, *receives, 0);
    ASSERT_TRUE(greedy) << greedy.error().message();
    const auto waves = matching_wave_challenger(topology, problem, *receives, *greedy);
    const MaterializedSchedule& unrepaired = waves ? *waves : *greedy;
    for (const std::size_t threads : {1u, 8u}) {
      SCOPED_TRACE(threads);
      std::optional<std::expected<OptimizedSchedule, ExchangeLoweringError>> at_limit;
      std::optional<std::expected<OptimizedSchedule, ExchangeLoweringError>> above;
      auto optimize = [&] {
        at_limit = optimize_pending_schedule(topology, transfers, *receives, kTiles, 0, std::nullopt, transfers.size());
        above =
            optimize_pending_schedule(topology, transfers, *receives, kTiles, 0, std::nullopt, transfers.size() - 1);
      };
      support::parallel::with_concurrency(threads, optimize);
      ASSERT_TRUE(*at_limit) << (*at_limit).error().message();
      ASSERT_TRUE(*above) << (*above).error().message();
      EXPECT_EQ((*at_limit)->selected_kind, "critical-neighborhood");
      EXPECT_GT((*at_limit)->neighborhood_improvements, 0u);
      EXPECT_EQ((*above)->selected_kind, waves ? "matching-waves" : "full-duplex");
      EXPECT_EQ((*above)->neighborhood_improvements, 0u);
      expect_same_schedule((*above)->schedule, unrepaired);
      EXPECT_LT((*at_limit)->schedule.horizon, (*above)->schedule.horizon);
    }
  }
}

// The repair limits count transfers and receives, each destination of a
// multicast on its own: a phase of a few wide multicasts is as large as one
// of as many point-to-point transfers as it has receives.
TEST(OptimizePendingSchedule, RepairLimitsCountTransfersAndReceives) {
  const auto wide = [](std::size_t transfers, std::size_t receivers, std::size_t extra = 0) {
    std::vector<PendingTransfer> phase(transfers);
    for (PendingTransfer& t : phase) t.destinations.assign(receivers, TransferDestination{1, 0x40000});
    if (!phase.empty()) phase.back().destinations.resize(receivers + extra, TransferDestination{2, 0x40000});
    return phase;
  };
  constexpr std::size_t kReceivers = 512;
  constexpr std::size_t kAtLimit = kLargestRepairedReceives / kReceivers;
  static_assert(kAtLimit * kReceivers == kLargestRepairedReceives);
  const struct {
    const char* name;
    std::vector<PendingTransfer> phase;
    std::size_t repaired_up_to;
    bool repaired;
  } cases[] = {
      {"no transfer", {}, 0, true},
      {"transfers at their limit", wide(10, 1), 10, true},
      {"one transfer over", wide(11, 1), 10, false},
      {"receives at their limit", wide(kAtLimit, kReceivers), kLargestRepairedPhase, true},
      {"one receive over", wide(kAtLimit, kReceivers, 1), kLargestRepairedPhase, false},
      {"one receive over, few transfers", wide(1, kLargestRepairedReceives, 1), kLargestRepairedPhase, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairs_phase(c.phase, c.repaired_up_to), c.repaired);
  }
  EXPECT_TRUE(repairs_phase(wide(kLargestRepairedPhase, 1)));
  EXPECT_FALSE(repairs_phase(wide(kLargestRepairedPhase + 1, 1)));
}

// A horizon to beat gives the schedule up exactly when its greedy (and wave)
// schedule is not shorter, and changes nothing otherwise.
TEST(OptimizePendingSchedule, BeatGivesUpOnlyWhatCannotComeOutShorter) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<PendingTransfer> multicast = random_multicast_phase(3, 5, 3);  // the greedy run is bounded
  for (const auto& transfers : {multicast, random_point_to_point_phase()}) {
    const bool waves = order::matching_waves_eligible(SchedulingProblem::make(transfers, kTiles));
    SCOPED_TRACE(waves ? "matching waves" : "greedy only");
    const auto receives = receive_configuration(transfers, kTiles);
    ASSERT_TRUE(receives);
    const auto free = optimize_pending_schedule(topology, transfers, *receives, kTiles, 0);
    ASSERT_TRUE(free) << free.error().message();
    // What repair started from: the greedy schedule, or the waves, which
    // win this phase unrepaired.
    if (waves) {
      ASSERT_EQ(free->selected_kind, "matching-waves");
    }
    const std::uint32_t unrepaired = waves ? free->schedule.horizon : free->initial_horizon;
    for (const std::uint32_t beat : {1u, unrepaired}) {
      const auto given_up = optimize_pending_schedule(topology, transfers, *receives, kTiles, 0, beat);
      ASSERT_FALSE(given_up) << beat;
      EXPECT_EQ(given_up.error(), not_shorter_error());
    }
    const auto kept = optimize_pending_schedule(topology, transfers, *receives, kTiles, 0, unrepaired + 1);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->selected_kind, free->selected_kind);
    expect_same_schedule(kept->schedule, free->schedule);
  }
}

// A beat learnt only once an unrepaired schedule is done, judged then, gives
// up what the beat known from the start gives up, and keeps the same schedule
// otherwise; known from the start, it does just what it did before.
TEST(OptimizePendingSchedule, BeatLearntLateJudgesAsKnownFromTheStart) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<PendingTransfer> multicast = random_multicast_phase(5, 4, 5);  // bounded by the beat
  constexpr std::size_t kUnrepaired = 0;
  for (const auto& transfers : {multicast, random_point_to_point_phase()}) {
    const auto receives = receive_configuration(transfers, kTiles);
    ASSERT_TRUE(receives);
    const auto free = optimize_pending_schedule(topology, transfers, *receives, kTiles, 0, std::nullopt, kUnrepaired);
    ASSERT_TRUE(free) << free.error().message();
    const std::uint32_t h = free->schedule.horizon;
    for (const std::uint32_t beat : {1u, h / 2, h, h + 1}) {
      SCOPED_TRACE(beat);
      const auto known = optimize_pending_schedule(topology, transfers, *receives, kTiles, 0, beat, kUnrepaired);
      for (const bool from_the_start : {true, false}) {
        HorizonBound bound;
        if (from_the_start) bound.set(beat);
        const auto late =
            optimize_pending_schedule_against(topology, transfers, *receives, kTiles, bound, kUnrepaired);
        const bool given_up = !late || beaten_by(*late, beat);
        ASSERT_EQ(given_up, !known);
        if (!known) {
          EXPECT_EQ(known.error(), not_shorter_error());
          if (from_the_start) {
            ASSERT_FALSE(late);
            EXPECT_EQ(late.error(), not_shorter_error());
          }
          continue;
        }
        EXPECT_EQ(late->selected_kind, known->selected_kind);
        expect_same_schedule(late->schedule, known->schedule);
      }
    }
  }
}

// Encoding checks of the bound tests: the builder's own, and one that always
// fails on instruction alignment, so that the validated run decides.
using EncodingResult = std::expected<void, ipu_exchange::ExchangeError>;
EncodingResult encodes_as_built(const ipu_exchange::PhaseProgramBuilder& b) {
  if (auto finished = b.finish(); !finished) return std::unexpected(finished.error());
  return {};
}
EncodingResult fails_alignment(const ipu_exchange::PhaseProgramBuilder&) {
  return std::unexpected(ipu_exchange::ExchangeError::schedule("SENDPICP instruction alignment"));
}
// When a placement learns its bound: before it starts, between the deferred
// run's last transfer and its check, or only once both runs are done.
enum class Learnt { kFromTheStart, kBeforeTheDeferredCheck, kAfterwards };
constexpr Learnt kEveryLearnt[] = {Learnt::kFromTheStart, Learnt::kBeforeTheDeferredCheck, Learnt::kAfterwards};
// `check`, with `late` learning `bound` as `learnt` says: set at once from
// the start, or by the check itself before the deferred run is checked.
EncodingCheck learning_bound(Learnt learnt, HorizonBound& late, std::uint32_t bound, EncodingCheck check) {
  if (learnt == Learnt::kFromTheStart) late.set(bound);
  return [learnt, &late, bound, check = std::move(check)](const ipu_exchange::PhaseProgramBuilder& b) {
    if (learnt == Learnt::kBeforeTheDeferredCheck) late.set(bound);
    return check(b);
  };
}

// The wave placement starts before the greedy horizon it must beat is known.
// Whenever it learns that bound (before it starts, between the deferred
// run's last transfer and its check, or only once both runs are done), it
// settles as the placement with the bound from the start does: on the same
// schedule, or on nothing when that one is not shorter or fails.
TEST(MatchingWaves, PlacementLearningItsBoundLateSettlesAsWithTheBoundFromTheStart) {
  const ColumnsToRowsPhase phase(256);
  const auto& [topology, tiles, transfers, problem, receives] = phase;
  ASSERT_TRUE(receives);
  Indices phase_order(transfers.size());
  std::iota(phase_order.begin(), phase_order.end(), std::size_t{0});
  const auto waves = order::point_to_point_matching_wave_order(problem, phase_order);
  ASSERT_TRUE(waves);
  const auto deferred = materialize_schedule_order(topology, problem, *receives, *waves, false);
  const auto validated = materialize_schedule_order(topology, problem, *receives, *waves, true);
  ASSERT_TRUE(deferred && validated);

  const EncodingCheck encodes = encodes_as_built;
  const EncodingCheck misaligned = fails_alignment;
  const EncodingCheck broken = [](const ipu_exchange::PhaseProgramBuilder&) -> EncodingResult {
    return std::unexpected(ipu_exchange::ExchangeError::schedule("plan delay order"));
  };
  const std::uint32_t longest = std::max(deferred->horizon, validated->horizon);
  for (const std::size_t threads : {1u, 8u}) {
    for (const auto& [name, check] : {std::pair{"encodes", encodes}, {"misaligned", misaligned}, {"broken", broken}}) {
      for (const std::uint32_t bound : {0u, deferred->horizon / 2, deferred->horizon, deferred->horizon + 1, longest + 1}) {
        for (const Learnt learnt : kEveryLearnt) {
          SCOPED_TRACE(::testing::Message() << threads << " threads, " << name << ", bound " << bound << ", learnt "
                                            << static_cast<int>(learnt));
          auto expected = materialize_schedule_order_with_retry(topology, problem, *receives, *waves, check, {}, bound);
          HorizonBound late;
          const EncodingCheck learning = learning_bound(learnt, late, bound, check);
          std::optional<BoundedPlacement> placed;
          auto place = [&] {
            placed = materialize_schedule_order_with_retry(topology, problem, *receives, *waves, learning, {}, late);
          };
          support::parallel::with_concurrency(threads, place);
          late.set(bound);
          const bool shorter = placed->shorter_than(bound);
          auto settled = std::move(*placed).result(bound);
          ASSERT_EQ(settled.has_value(), expected.has_value());
          EXPECT_EQ(shorter, expected && expected->horizon < bound);
          if (!expected) {
            EXPECT_EQ(settled.error().message(), expected.error().message());
            continue;
          }
          expect_same_schedule(*settled, *expected);
          // Only the encoding check decides which run's schedule it is.
          expect_same_schedule(*settled, std::string_view(name) == "misaligned" ? *validated : *deferred);
        }
      }
    }
  }
}

// Against a bound, the greedy runs stop once their horizon from below
// reaches it: a schedule that is not shorter than a bound known from the
// start is never finished when the validated run decides, and what is
// reported reached is then the first value of that horizon at or above the
// bound, never beyond the finished schedule's horizon. Whenever the bound is
// learnt, the outcome is as without it: the same schedule, or not shorter.
TEST(GreedySchedule, StopsOnceItsHorizonFromBelowReachesTheBound) {
  const ColumnsToRowsPhase phase(256);
  const auto& [topology, tiles, transfers, problem, receives] = phase;
  ASSERT_TRUE(receives);

  const EncodingCheck encodes = encodes_as_built;
  const EncodingCheck misaligned = fails_alignment;
  for (const auto& [name, check] : {std::pair{"encodes", encodes}, {"misaligned", misaligned}}) {
    const auto full = materialize_greedy_schedule_with_priority(topology, problem, *receives, 0, check);
    ASSERT_TRUE(full) << full.error().message();
    const std::uint32_t horizon = full->horizon;
    for (const std::size_t threads : {1u, 8u}) {
      for (const std::uint32_t bound : {1u, horizon / 2, horizon, horizon + 1}) {
        for (const Learnt learnt : kEveryLearnt) {
          SCOPED_TRACE(::testing::Message() << name << ", " << threads << " threads, bound " << bound << ", learnt "
                                            << static_cast<int>(learnt));
          HorizonBound late;
          const EncodingCheck learning = learning_bound(learnt, late, bound, check);
          std::optional<BoundedPlacement> placed;
          auto run = [&] {
            placed = materialize_greedy_schedule_with_priority(topology, problem, *receives, 0, learning, late);
          };
          support::parallel::with_concurrency(threads, run);
          // The validated run decides once the deferred one fails alignment.
          if (learnt == Learnt::kFromTheStart && std::string_view(name) == "misaligned" && bound <= horizon) {
            EXPECT_FALSE(placed->settled);
          }
          if (placed->settled) {
            expect_same_schedule(*placed->settled, *full);
            continue;
          }
          EXPECT_EQ(placed->settled.error().message(),
                    "exchange-schedule invariant failed: exchange schedule is not shorter");
          ASSERT_TRUE(placed->reached);
          EXPECT_GE(*placed->reached, bound);
          EXPECT_LE(*placed->reached, horizon);
          if (bound == horizon) {
            EXPECT_EQ(*placed->reached, horizon);
          }
        }
      }
    }
  }
}

TEST(CriticalNeighborhood, BudgetAndChain) {
  EXPECT_EQ(order::repair_budget(10000), 80000u);
  EXPECT_EQ(order::repair_budget(100), 65536u);
  EXPECT_EQ(order::integer_sqrt(0), 0u);
  EXPECT_EQ(order::integer_sqrt(99), 9u);
  EXPECT_EQ(order::integer_sqrt(100), 10u);

  const std::vector<PendingTransfer> transfers{p2p(0, 1, 0), p2p(2, 3, 0), p2p(4, 5, 0), p2p(6, 7, 0)};
  const auto at = [](std::uint32_t finish, std::optional<std::size_t> predecessor) {
    return std::optional<TransferPlacement>(TransferPlacement{predecessor, 0, finish, 0});
  };
  // Transfers 1 and 3 finish last together: the chain starts at 3.
  const auto s = incumbent(transfers, {0, 1, 2, 3}, {at(10, {}), at(50, 0), at(20, {}), at(50, 2)});
  EXPECT_EQ(order::critical_chain(s, 4), (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(order::critical_chain(incumbent(transfers, {0, 1, 2, 3}, std::vector<std::optional<TransferPlacement>>(4)), 4),
            std::vector<bool>(4, false));
}

TEST(CriticalNeighborhood, SmallPhasesAndLoneNeighbourhoodsKeepTheIncumbent) {
  const std::vector<PendingTransfer> one{p2p(0, 1, 0)};
  const auto problem_one = SchedulingProblem::make(one, kTiles);
  const auto s_one = incumbent(one, {0}, {TransferPlacement{{}, 0, 8, 0}});
  EXPECT_EQ(order::critical_neighborhood_order(problem_one, s_one, false), Indices{0});

  // The only critical transfer shares no tile with any other.
  const std::vector<PendingTransfer> apart{p2p(0, 1, 0), p2p(2, 3, 0)};
  const auto problem = SchedulingProblem::make(apart, kTiles);
  const auto s = incumbent(apart, {1, 0}, {TransferPlacement{{}, 0, 8, 0}, TransferPlacement{{}, 0, 4, 2}});
  for (const bool local : {false, true}) {
    EXPECT_EQ(order::critical_neighborhood_order(problem, s, local), (Indices{1, 0}));
  }
}

TEST(CriticalNeighborhood, LocalModeKeepsToTheIncumbentWindows) {
  // 0 and 1 share their tiles and lie in window 0; 2 and 3 lie in window 1.
  const std::vector<PendingTransfer> transfers{p2p(0, 1, 0), p2p(0, 1, 1), p2p(2, 3, 0), p2p(4, 5, 0)};
  const auto problem = SchedulingProblem::make(transfers, kTiles);
  const auto at = [](std::uint32_t finish, std::optional<std::size_t> predecessor) {
    return std::optional<TransferPlacement>(TransferPlacement{predecessor, 0, finish, 0});
  };
  const auto s = incumbent(transfers, {0, 1, 2, 3}, {at(8, {}), at(16, 0), at(8, {}), at(8, {})});
  support::log::Capture capture;
  // Transfer 1 can start only at 8, after 0: broader mode takes the window-1
  // transfers first, local mode keeps the window.
  EXPECT_EQ(order::critical_neighborhood_order(problem, s, false), (Indices{0, 2, 3, 1}));
  EXPECT_EQ(order::critical_neighborhood_order(problem, s, true), (Indices{0, 1, 2, 3}));
  EXPECT_TRUE(capture.find("broader exchange repair reached its queue-work budget").empty());
  const auto finished = capture.find("finished exchange repair ordering");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1].field("local"), "true");
  EXPECT_EQ(finished[1].field("transfers"), "4");

  // An exhausted budget gives up in broader mode only.
  support::log::Capture budget_capture;
  EXPECT_EQ(order::critical_neighborhood_order(problem, s, false, 2), std::nullopt);
  EXPECT_EQ(order::critical_neighborhood_order(problem, s, true, 2), (Indices{0, 1, 2, 3}));
  const auto exhausted = budget_capture.find("broader exchange repair reached its queue-work budget");
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_EQ(exhausted[0].level, support::log::Level::Debug);
  EXPECT_EQ(exhausted[0].field("transfers"), "4");
  EXPECT_EQ(exhausted[0].field("visits"), "3");
}

TEST(CriticalNeighborhood, ContinuedReceiveStreamGoesFirst) {
  // 0, 1 and 2 form one group; 1 and 2 share window 1, where 1 ranks higher
  // statically but 2 continues tile 1's receive after 0.
  const std::vector<PendingTransfer> transfers{transfer(0, {0x40000}, {{1, 0x40000}}, 8),
                                               transfer(0, {0x48000}, {{1, 0x48000}}, 8),
                                               transfer(0, {0x50000}, {{1, 0x40020}}, 8), p2p(5, 6, 0)};
  const auto problem = SchedulingProblem::make(transfers, kTiles);
  const auto at = [](std::uint32_t finish, std::optional<std::size_t> predecessor) {
    return std::optional<TransferPlacement>(TransferPlacement{predecessor, 0, finish, 0});
  };
  const auto s = incumbent(transfers, {0, 3, 1, 2}, {at(8, {}), at(16, 0), at(24, 1), at(8, {})});
  for (const bool local : {false, true}) {
    EXPECT_EQ(order::critical_neighborhood_order(problem, s, local), (Indices{0, 3, 2, 1}));
  }
}

TEST(StreamWaves, RecordsAndOrder) {
  // One stream of 64, 64 and 64 words: waves 0, 0 and 1 for 128 words.
  {
    const std::vector<PendingTransfer> transfers{p2p(0, 1, 2, 64), p2p(0, 1, 0, 64), p2p(0, 1, 1, 64)};
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    const auto records = order::stream_records(problem, 128, false);
    EXPECT_EQ(records[1], (order::StreamRecord{0, 192, 0, 0}));
    EXPECT_EQ(records[2], (order::StreamRecord{0, 192, 0, 1}));
    EXPECT_EQ(records[0], (order::StreamRecord{1, 192, 0, 2}));
    EXPECT_EQ(order::stream_wave_order(problem, 128, false), (Indices{1, 2, 0}));
    // One word per wave: the words before it.
    const auto fine = order::stream_records(problem, 1, false);
    EXPECT_EQ(fine[0].wave, 128u);
  }
  // Streams that differ only in the fixed-source flag are distinct; the
  // varying one is numbered first and ordered first.
  {
    const std::vector<PendingTransfer> transfers{
        transfer(0, {0x40000}, {{1, 0x40000}}, 64), transfer(0, {0x48000, 0x4C000}, {{1, 0x48000}}, 8)};
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    const auto records = order::stream_records(problem, 1024, false);
    EXPECT_EQ(records[0].stream_slot, 1u);
    EXPECT_EQ(records[1].stream_slot, 0u);
    EXPECT_EQ(order::stream_wave_order(problem, 1024, false), (Indices{1, 0}));
  }
  // Compact: the larger stream first. Balanced: the least busy tiles, then
  // the larger remaining work, then the lower stream number.
  {
    const std::vector<PendingTransfer> transfers{p2p(0, 1, 0, 24), p2p(2, 3, 0, 16), p2p(2, 4, 1, 16)};
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    EXPECT_EQ(order::stream_wave_order(problem, 1024, false), (Indices{0, 1, 2}));
    const auto records = order::stream_records(problem, 1024, true);
    EXPECT_EQ(records[1], (order::StreamRecord{0, 0, 0, 0}));
    EXPECT_EQ(records[0], (order::StreamRecord{0, 0, 1, 0}));
    EXPECT_EQ(records[2], (order::StreamRecord{0, 0, 2, 0}));
    EXPECT_EQ(order::stream_wave_order(problem, 1024, true), (Indices{1, 0, 2}));
  }
  // Dependency levels come first.
  {
    const std::vector<PendingTransfer> transfers{transfer(0, {0x40000}, {{1, 0x40000}}, 4),
                                                 transfer(1, {0x40000}, {{2, 0x40000}}, 64)};
    const auto problem = SchedulingProblem::make(transfers, kTiles);
    EXPECT_EQ(order::stream_wave_order(problem, 1024, false), (Indices{0, 1}));
  }
  const std::vector<PendingTransfer> none;
  EXPECT_TRUE(order::stream_wave_order(SchedulingProblem::make(none, kTiles), 8, true).empty());
}

TEST(StreamWaves, AlignmentFailureIsMaterializedOnceMore) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<PendingTransfer> transfers{p2p(0, 1, 0), p2p(2, 3, 1)};
  const auto problem = SchedulingProblem::make(transfers, kTiles);
  const auto receives = *receive_configuration(transfers, kTiles);
  for (const std::string_view reason : {"SENDPICP instruction alignment", "sender payload"}) {
    int calls = 0;
    const EncodingCheck failing = [&](const ipu_exchange::PhaseProgramBuilder&)
        -> std::expected<void, ipu_exchange::ExchangeError> {
      ++calls;
      return std::unexpected(ipu_exchange::ExchangeError::schedule(reason));
    };
    const auto result = replay::materialize_stream_schedule(topology, problem, receives, 64, false, failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().get<ExchangeLoweringError::Exchange>()->error.get<ipu_exchange::ExchangeError::Schedule>()->reason, reason);
    EXPECT_EQ(calls, reason == "sender payload" ? 1 : 2);
  }
  int calls = 0;
  const EncodingCheck once = [&](const ipu_exchange::PhaseProgramBuilder&)
      -> std::expected<void, ipu_exchange::ExchangeError> {
    if (calls++ == 0) return std::unexpected(ipu_exchange::ExchangeError::schedule("SENDPICP instruction alignment"));
    return {};
  };
  const auto retried = replay::materialize_stream_schedule(topology, problem, receives, 64, true, once);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(calls, 2);
  const auto plain = replay::materialize_stream_schedule(topology, problem, receives, 64, true);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->order.size(), 2u);
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
