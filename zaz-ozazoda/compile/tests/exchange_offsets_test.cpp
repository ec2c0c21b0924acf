/*
 * Checks how a placement offset is chosen that keeps the values a tile sends and receives in one
 * exchange in separate memory elements. The search, the capacity rule, the acceptance rule and the
 * cycle count are first tried alone on made-up numbers, then together on a small two-tile program.
 * There the path runs from the lowered current placement through trial placements and their
 * conflict scores to a second lowering, whose cycles and row bytes decide whether placement,
 * exchanges and schedule cache are replaced. Captured log events show which steps ran.
 */
#include "zaz-ozazoda/compile/exchange_offsets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/compile/held_package.h"
#include "zaz-ozazoda/exchange/lowering.h"
#include "zaz-ozazoda/package/package_support.h"
#include "zaz-ozazoda/place/arena.h"
#include "zaz-ozazoda/place/driver.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"
#include "zaz-ozazoda/tile/row_layout.h"

namespace zaz_ozazoda::compile::exchange_offsets {
namespace {

using package::PackageBuildError;
using place::ConflictScore;
using place::PlacementError;

// The exchange row tables lie at the bottom of the executable region.
constexpr std::uint32_t kTables = memory::kExecutableRegion.start;

// Trial placements by offset: a score, or a placement failure.
struct Trials {
  // Filled before the search starts and just read while the trials run, so lookups need no lock.
  // An offset without an entry makes at() throw.
  std::map<std::uint32_t, std::expected<ConflictScore, PlacementError>> outcomes;
  std::vector<std::uint32_t> tried;  // sorted once the trials are done
  // A std::mutex can be neither copied nor moved. Holding it by pointer keeps Trials movable, so
  // that scoring() can return one by value.
  std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();  // the trials run side by side

  std::expected<std::optional<ExchangeProposal>, PackageBuildError> best(ConflictScore baseline) {
    auto found = best_exchange_offset(
        baseline,
        [&](std::uint32_t offset) -> std::expected<place::Placement, PlacementError> {
          {
            // The lock covers just the shared list of tried offsets and is released before the
            // outcome is looked up.
            const std::lock_guard lock(*mutex);
            tried.push_back(offset);
          }
          const auto& outcome = outcomes.at(offset);
          if (!outcome) return std::unexpected(outcome.error());
          // The offset is the placement's one address, so the scorer can find its score.
          place::Placement p;
          p.addresses[low::BlockValueId(0)] = offset;
          return p;
        },
        [&](const place::Placement& p) { return *outcomes.at(p.addresses.at(low::BlockValueId(0))); });
    // Trials that run side by side record their offsets in no fixed order, so the list is sorted
    // before it is compared with kExchangeOffsets.
    std::ranges::sort(tried);
    return found;
  }
};

// Outcome i belongs to kExchangeOffsets[i]. There are seven offsets, from 4096 to 28672 in steps
// of 4096, so index 2 stands for 12288. A list that is too short throws in at(i).
Trials scoring(std::vector<std::expected<ConflictScore, PlacementError>> outcomes) {
  Trials t;
  for (std::size_t i = 0; i < kExchangeOffsets.size(); ++i) t.outcomes.emplace(kExchangeOffsets[i], outcomes.at(i));
  return t;
}

// Running out of memory rules out a single offset and lets the search go on, unlike the other
// placement failures tested below.
const PlacementError kNoRoom = PlacementError::OutOfMemory{3, tensor::MemoryClass::Ipu21Interleaved, 4096};

TEST(BestExchangeOffset, TriesEveryOffsetAndKeepsTheFirstLowestScore) {
  // 2^100 has 64 zero bits at its low end, so a score cut down to 64 bits would read as 0 and win
  // or lose wrongly.
  const ConflictScore big = ConflictScore(1) << 100;
  struct Case {
    const char* name;
    ConflictScore baseline;
    std::vector<std::expected<ConflictScore, PlacementError>> outcomes;
    std::optional<std::uint32_t> offset;  // of the proposal, none for no proposal
    ConflictScore score;
  };
  // In the first case the lowest score, 3, occurs at indices 2 and 4, and the smaller offset,
  // 12288, is kept. With lack of memory, 2 at offset 8192 loses to 1 at 16384. In the last case
  // the first 0 is at index 4, which is offset 20480.
  const std::vector<Case> cases = {
      {"strictly lowest wins", 10, {9, 8, 3, 5, 3, 7, 9}, 12288, 3},
      {"ties keep the smaller offset", 10, {4, 4, 4, 4, 4, 4, 4}, 4096, 4},
      {"equal to the baseline is no gain", 10, {10, 10, 10, 10, 10, 10, 10}, std::nullopt, 0},
      {"worse everywhere", 10, {11, 12, 13, 14, 15, 16, 17}, std::nullopt, 0},
      {"lack of memory skips the offset",
       10,
       {std::unexpected(kNoRoom), 2, std::unexpected(kNoRoom), 1, 5, 5, std::unexpected(kNoRoom)},
       16384,
       1},
      {"every offset lacks memory",
       10,
       std::vector<std::expected<ConflictScore, PlacementError>>(7, std::unexpected(kNoRoom)),
       std::nullopt,
       0},
      {"scores above 64 bits", big + 1, {big + 2, big, big, big + 1, 0, 0, 1}, 20480, 0},
  };
  for (const Case& c : cases) {
    Trials t = scoring(c.outcomes);
    const auto proposal = t.best(c.baseline);
    ASSERT_TRUE(proposal) << c.name << ": " << proposal.error().message();
    // The full list is expected in each case: a good score or a lack of memory at one offset does
    // not keep the others from being tried.
    EXPECT_EQ(t.tried, std::vector<std::uint32_t>(kExchangeOffsets.begin(), kExchangeOffsets.end())) << c.name;
    ASSERT_EQ(proposal->has_value(), c.offset.has_value()) << c.name;
    if (!c.offset) continue;
    EXPECT_EQ((*proposal)->offset, *c.offset) << c.name;
    EXPECT_TRUE((*proposal)->score == c.score) << c.name;
    EXPECT_TRUE((*proposal)->baseline_score == c.baseline) << c.name;
    // The address shows which trial the placement came from. It has to be the winner's, not that
    // of the trial that happened to finish last.
    EXPECT_EQ((*proposal)->placement.addresses.at(low::BlockValueId(0)), *c.offset) << c.name;
  }
}

// A score of zero cannot be improved on, so the search returns no proposal before it calls either
// callback.
TEST(BestExchangeOffset, NoConflictNoTrial) {
  Trials t = scoring({1, 1, 1, 1, 1, 1, 1});
  const auto proposal = t.best(0);
  ASSERT_TRUE(proposal);
  EXPECT_FALSE(proposal->has_value());
  EXPECT_TRUE(t.tried.empty());
}

TEST(BestExchangeOffset, OtherPlacementFailuresEndTheSearchWithTheFirstInOffsetOrder) {
  // A better placement before the failure, lack of memory before it and
  // another failure after it change nothing.
  const PlacementError overlap = PlacementError::IteratedOverlap{};
  const PlacementError overflow = PlacementError::Overflow{};
  // The overlap at index 2 has to be reported even though the overflow at index 4 may be found
  // first, since the trials run side by side. The error therefore depends on the order of the
  // offsets and not on timing.
  Trials t = scoring({5, std::unexpected(kNoRoom), std::unexpected(overlap), 1, std::unexpected(overflow), 1, 1});
  const auto proposal = t.best(10);
  ASSERT_FALSE(proposal);
  ASSERT_TRUE(proposal.error().is<PackageBuildError::Placement>());
  EXPECT_EQ(proposal.error().message(), PackageBuildError(overlap).message());
}

TEST(RowCapacity, ReservedSpanLessTheGuard) {
  // Without a region there is no room for rows, and a capacity of zero makes the acceptance rule
  // below turn the candidate down.
  EXPECT_EQ(row_capacity(std::nullopt), 0u);
  // The first two arguments bound the tables themselves, the third ends the span reserved for
  // them. Capacity is measured to the reserved end, so a table of 0x1000 bytes in a span of 0x4000
  // leaves 16,384 - 64 = 16,320 bytes.
  const auto region = [](std::uint32_t start, std::uint32_t end, std::uint32_t reserved_end) {
    return memory::TileMemoryRegion{"exchange row tables", start, end, {start, reserved_end}};
  };
  // 0x1000 bytes of table, 64 guard bytes, end aligned to 16 KiB.
  EXPECT_EQ(row_capacity(region(kTables, kTables + 0x1000, kTables + 0x4000)), 0x4000u - 64);
  // A span of exactly 64 bytes is used up by the guard.
  EXPECT_EQ(row_capacity(region(kTables, kTables, kTables + 0x40)), 0u);
  // Never wraps round to a huge room.
  EXPECT_EQ(row_capacity(region(kTables, kTables, kTables + 0x20)), 0u);
}

// A candidate has to need strictly fewer cycles, while its rows may be exactly as large as the
// capacity and the budget.
TEST(AcceptExchangePlacement, FasterAndWithinCapacityAndBudget) {
  struct Case {
    const char* name;
    std::uint64_t baseline_cycles, candidate_cycles;
    std::uint32_t rows, capacity;
    std::uint64_t budget;
    bool accepted;
  };
  // 0x3fc0 is 16,320, the capacity of a 16 KiB span less the guard. The refused row sizes exceed
  // their limit by a single byte, 0x3fc1 against 0x3fc0 and 0x8000 against 0x7fff, except where
  // the capacity is zero.
  const Case cases[] = {
      {"faster and fits", 1000, 900, 4000, 0x3fc0, 81920, true},
      {"rows exactly at capacity and budget", 1000, 900, 4096, 4096, 4096, true},
      {"equal cycles", 1000, 1000, 4000, 0x3fc0, 81920, false},
      {"slower", 1000, 1001, 4000, 0x3fc0, 81920, false},
      {"rows beyond the reserved region", 1000, 900, 0x3fc1, 0x3fc0, 81920, false},
      {"no region reserved", 1000, 900, 8, 0, 81920, false},
      // Such rows fit the region but would fail emission against the budget.
      {"rows beyond the budget", 1000, 900, 0x8000, 0x10000, 0x7fff, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_exchange_placement(c.baseline_cycles, c.candidate_cycles, c.rows, c.capacity, c.budget),
              c.accepted)
        << c.name;
  }
}

using namespace place::fixture;

// Sets just the id, which ties the phase to the schedule, and the horizon, its length in cycles.
// The cycle count needs no more than these.
exchange::PhysicalExchangePhase phase_of(std::uint32_t id, std::uint32_t horizon) {
  exchange::PhysicalExchangePhase phase;
  phase.id = low::ExchangePhaseId(id);
  phase.horizon = horizon;
  return phase;
}

TEST(ExchangeCycles, PhaseMultiplicitiesWeighTheHorizons) {
  low::TileGraph graph;
  graph.tile_count = 2;
  const auto a = add_bytes(graph, 64, 0);
  const auto b = add_bytes(graph, 64, 1);
  // The three phases get ids 0, 1 and 2 in the order they are added, and phase_of below relies on
  // these numbers.
  const auto once = add_phase(graph, {low::fixture::exchange(whole(graph, a), {whole(graph, b)})});
  const auto thrice = add_phase(graph, {low::fixture::exchange(whole(graph, b), {whole(graph, a)})});
  const auto huge = add_phase(graph, {low::fixture::exchange(whole(graph, a), {whole(graph, b)})});
  graph.schedule.operations.push_back(low::BlockOperation::exchange(once));
  graph.schedule.operations.push_back(low::fixture::repeat(3, {low::BlockOperation::exchange(thrice)}));
  // 2^32 - 1 three levels deep runs more than 2^64 times.
  graph.schedule.operations.push_back(
      low::fixture::repeat(0xFFFFFFFF, {low::fixture::repeat(0xFFFFFFFF, {low::fixture::repeat(0xFFFFFFFF, {low::BlockOperation::exchange(huge)})})}));
  const low::LowProgram program = project(std::move(graph));

  // The sum runs over the phases passed in, so an empty list costs nothing although the schedule
  // has exchanges.
  EXPECT_EQ(exchange_cycles(program, {}), 0u);
  const std::vector<exchange::PhysicalExchangePhase> two = {phase_of(0, 100), phase_of(1, 7)};
  // Phase 0 runs once and phase 1 three times: 100 + 3 x 7 = 121 cycles.
  EXPECT_EQ(exchange_cycles(program, two), 100u + 3u * 7u);
  const std::vector<exchange::PhysicalExchangePhase> all = {phase_of(0, 100), phase_of(1, 7), phase_of(2, 1)};
  // Phase 2 has a horizon of one cycle but runs about 2^96 times. The sum stops at the largest
  // 64-bit number instead of wrapping round to a small one, which would look fast.
  EXPECT_EQ(exchange_cycles(program, all), UINT64_MAX);
  // A phase that never runs costs nothing.
  const std::vector<exchange::PhysicalExchangePhase> idle = {phase_of(2, 0)};
  // Phase 2 is scheduled more than 2^64 times, but with a horizon of 0 the product has to be 0 and
  // not the cap.
  EXPECT_EQ(exchange_cycles(program, idle), 0u);
}

// Tile 0 sends one interleaved value and receives another in one phase, tile
// 1 the reverse. Placed from region 1's start both share one 32 KiB element; 4 KiB
// further up the received value starts the next element.
struct Crossing {
  low::LowProgram program;
  // The placement at offset 0, which the tests use as the one to improve on.
  place::Placement current;

  // With the default size the two values need 0x7000 + 0x800 = 0x7800 bytes and fit into one
  // element of 0x8000. Moved up by 0x1000, the sent value ends at 0x8000, just where the received
  // one begins. With 0x8000 sent bytes the first value fills an element alone, so there is no
  // conflict even at offset 0.
  explicit Crossing(std::uint32_t sent_bytes = 0x7000) {
    low::TileGraph graph;
    graph.tile_count = 2;
    const auto interleaved = tensor::MemoryClass::Ipu21Interleaved;
    const auto sent = add_bytes(graph, sent_bytes, 0, low::ShardDefinition::staging(), interleaved);
    const auto received = add_bytes(graph, 0x800, 0, low::ShardDefinition::staging(), interleaved);
    const auto remote_in = add_bytes(graph, sent_bytes, 1, low::ShardDefinition::staging(), interleaved);
    const auto remote_out = add_bytes(graph, 0x800, 1, low::ShardDefinition::staging(), interleaved);
    // Both transfers belong to one phase, so each tile sends and receives within it. In two
    // separate phases the values would not have to be kept apart.
    const auto phase = add_phase(graph, {low::fixture::exchange(whole(graph, sent), {whole(graph, remote_in)}),
                                         low::fixture::exchange(whole(graph, remote_out), {whole(graph, received)})});
    graph.schedule.operations.push_back(low::BlockOperation::exchange(phase));
    program = project(std::move(graph));
    // Dereferenced without a check, as this small program is expected to fit.
    current = *place::place_with_auxiliary(program, place::default_base_ranges(), 0, {});
  }
};

TEST(ProposeExchangePlacement, NothingToImproveRunsNoTrial) {
  // No exchange phases.
  low::TileGraph graph;
  // A value without an exchange: there is something to place but nothing that could conflict.
  add_bytes(graph, 64, 0);
  const low::LowProgram quiet = project(std::move(graph));
  const auto ranges = place::default_base_ranges();
  support::log::Capture capture;
  std::size_t trial_starts = 0;
  const auto count_trials = [&] { ++trial_starts; };
  const auto none =
      propose_exchange_placement(quiet, ranges, {}, *place::place_with_auxiliary(quiet, ranges, 0, {}), count_trials);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // Exchanges whose values already sit in separate elements.
  const Crossing apart(0x8000);
  const auto conflicts = place::ExchangeConflicts::make(*apart.program.graph);
  ASSERT_TRUE(conflicts);
  // Makes sure the example is what the test needs. If the values did conflict, the missing
  // proposal below would have another cause.
  ASSERT_TRUE(conflicts->score(apart.current) == 0);
  const auto still = propose_exchange_placement(apart.program, ranges, {}, apart.current, count_trials);
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_FALSE(still->has_value());
  EXPECT_TRUE(capture.find("scored exchange placement").empty());
  // The counter covers both calls above, so neither of them announced any trials.
  EXPECT_EQ(trial_starts, 0u);
}

TEST(ProposeExchangePlacement, AnOffsetSeparatesSentAndReceivedValues) {
  const Crossing f;
  const auto ranges = place::default_base_ranges();
  support::log::Capture capture;
  // Told before the first trial placement, once.
  std::size_t trials_before = 0;
  std::size_t trial_starts = 0;
  // The callback reads the log at the moment it is called. Finding no scored offset there shows
  // that it ran ahead of the trials and not after them.
  const auto proposal = propose_exchange_placement(f.program, ranges, {}, f.current, [&] {
    trials_before = capture.find("scored exchange placement").size();
    ++trial_starts;
  });
  ASSERT_TRUE(proposal) << proposal.error().message();
  // One call for the whole search, although seven offsets are tried.
  EXPECT_EQ(trial_starts, 1u);
  EXPECT_EQ(trials_before, 0u);
  ASSERT_TRUE(proposal->has_value());
  // 4096 is the smallest offset and already puts the received value at the start of the next
  // element. A larger offset that scored the same would lose the tie.
  EXPECT_EQ((*proposal)->offset, 4096u);
  EXPECT_TRUE((*proposal)->baseline_score > 0);
  EXPECT_TRUE((*proposal)->score < (*proposal)->baseline_score);
  EXPECT_NE((*proposal)->placement, f.current);
  const auto scored = capture.find("scored exchange placement");
  ASSERT_EQ(scored.size(), kExchangeOffsets.size());
  EXPECT_EQ(scored[0].target, "zaz_ozazoda::compile::exchange_offsets");
  // The events come in ascending order of offset, the last being 7 x 4096 = 28672, even though the
  // trials run side by side.
  EXPECT_EQ(scored[0].field("offset"), "4096");
  EXPECT_EQ(scored[6].field("offset"), "28672");
}

TEST(ProposeExchangePlacement, AGivenAnalysisProposesWhatAnOwnOneDoes) {
  const Crossing f;
  const auto ranges = place::default_base_ranges();
  // Without an analysis argument the function makes its own, which gives the result to compare
  // with.
  const auto own = propose_exchange_placement(f.program, ranges, {}, f.current);
  ASSERT_TRUE(own && own->has_value());
  // Made for more tiles than the program has, as for per-tile requests beyond them.
  auto analysis = place::analyze_for_placement(f.program, 3);
  ASSERT_TRUE(analysis);
  // The start callback is left empty here, which is allowed. The analysis is passed by pointer and
  // has to outlive the call.
  const auto given = propose_exchange_placement(f.program, ranges, {}, f.current, {}, &*analysis);
  ASSERT_TRUE(given && given->has_value());
  EXPECT_EQ((*given)->offset, (*own)->offset);
  EXPECT_EQ((*given)->placement, (*own)->placement);
}

TEST(OptimizeExchangePlacement, WithoutAProposalKeepsTheSchedulesWithoutLoweringAgain) {
  // The values already sit in separate elements: no offset can do better.
  const Crossing apart(0x8000);
  const auto ranges = place::default_base_ranges();
  const auto topology = ipu_target::Topology::d600();
  exchange::ExchangeScheduleCache cache;
  // The last flag before the cache asks for the schedule snapshot. It is set here so that the test
  // can check that the snapshot survives too.
  auto lowered = exchange::lower_exchanges_cached(apart.program, apart.current, topology, 0, false, true, cache);
  ASSERT_TRUE(lowered) << lowered.error().message();
  // Placement and exchanges are changed in place, so the call gets copies and the originals remain
  // for comparison.
  place::Placement placement = apart.current;
  exchange::LoweredExchanges exchanges = *lowered;
  support::log::Capture capture;
  auto config = config::PipelineConfig::make(64);
  // Matches the snapshot flag of the first lowering. What is kept has to satisfy the configuration
  // just as a new lowering would.
  config.exchange_schedule_snapshot = true;
  const auto done =
      optimize_exchange_placement(apart.program, ranges, {}, std::nullopt, topology, config, placement, exchanges, cache);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(placement, apart.current);
  EXPECT_EQ(exchanges.phases, lowered->phases);
  EXPECT_EQ(exchanges.snapshot, lowered->snapshot);
  EXPECT_TRUE(capture.find("reused exchange optimization after validating relocated rows").empty());
  // This event belongs to a candidate that was lowered and measured, so its absence shows that the
  // work ended with the missing proposal.
  EXPECT_TRUE(capture.find("evaluated exchange placement candidate").empty());
}

TEST(OptimizeExchangePlacement, KeepsTheCurrentPlacementWithoutRowRoom) {
  const Crossing f;
  const auto ranges = place::default_base_ranges();
  const auto topology = ipu_target::Topology::d600();
  const auto config = config::PipelineConfig::make(64);
  exchange::ExchangeScheduleCache cache;
  auto lowered = exchange::lower_exchanges_cached(f.program, f.current, topology, 0, false, false, cache);
  ASSERT_TRUE(lowered) << lowered.error().message();

  place::Placement placement = f.current;
  exchange::LoweredExchanges exchanges = *lowered;
  // Kept to show that the trial's schedules do not stay behind in the cache once the candidate is
  // refused.
  const exchange::ExchangeScheduleCache before = cache;
  support::log::Capture capture;
  // The missing region gives a row capacity of 0, so even a faster candidate is turned down.
  const auto done = optimize_exchange_placement(f.program, ranges, {}, std::nullopt, topology, config, placement,
                                                exchanges, cache);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(placement, f.current);
  // Lowered again after the trial, from the same cache: the same schedules.
  EXPECT_EQ(exchanges.phases, lowered->phases);
  // Lowered again without the snapshot no one asked for.
  EXPECT_TRUE(exchanges.snapshot.phases.empty());
  EXPECT_EQ(cache.entries(), before.entries());

  const auto evaluated = capture.find("evaluated exchange placement candidate");
  ASSERT_EQ(evaluated.size(), 1u);
  const support::log::Event& e = evaluated[0];
  EXPECT_EQ(e.target, "zaz_ozazoda::compile");
  EXPECT_EQ(e.field("offset"), "4096");
  EXPECT_EQ(e.field("row_capacity"), "0");
  EXPECT_EQ(e.field("accepted"), "false");
  // The rows were measured before the decision, so the log tells how much room the candidate would
  // have needed.
  EXPECT_NE(e.field("row_bytes"), "0");
  for (const char* field : {"baseline_score", "score", "baseline_cycles", "candidate_cycles"}) {
    EXPECT_TRUE(e.field(field)) << field;
  }
  const auto phases = capture.find("package build phase finished");
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].field("phase"), "optimize_exchange_placement");
  // Turning a candidate down is a normal outcome, so the phase still counts as successful.
  EXPECT_EQ(phases[0].field("success"), "true");
}

TEST(OptimizeExchangePlacement, ReplacesAllThreeOnlyWithinRoomAndBudget) {
  const Crossing f;
  const auto ranges = place::default_base_ranges();
  const auto topology = ipu_target::Topology::d600();
  exchange::ExchangeScheduleCache original;
  auto lowered = exchange::lower_exchanges_cached(f.program, f.current, topology, 0, false, true, original);
  ASSERT_TRUE(lowered) << lowered.error().message();
  // The expected result, placed independently at the offset that the search is known to choose for
  // this program.
  const auto offset_placement = place::place_with_auxiliary(f.program, ranges, 4096, {});
  ASSERT_TRUE(offset_placement);

  // The tables take 0x100 bytes, but 0x4000 are reserved, so the rows may grow to 16,320 bytes
  // without moving anything else.
  const memory::TileMemoryRegion roomy{"exchange row tables", kTables, kTables + 0x100, {kTables, kTables + 0x4000}};
  struct Case {
    const char* name;
    std::uint64_t budget;
    bool accepted;
  };
  // The separated placement schedules faster; its rows fit the region either way.
  const Case cases[] = {{"within the budget", 81920, true}, {"rows above the budget", 8, false}};
  // Each case starts from its own copies of placement, exchanges and cache, since an accepted
  // candidate replaces all three.
  for (const Case& c : cases) {
    auto config = config::PipelineConfig::make(64);
    config.exchange_table_budget_bytes = c.budget;
    config.exchange_schedule_snapshot = true;
    place::Placement placement = f.current;
    exchange::LoweredExchanges exchanges = *lowered;
    exchange::ExchangeScheduleCache cache = original;
    support::log::Capture capture;
    const auto done =
        optimize_exchange_placement(f.program, ranges, {}, roomy, topology, config, placement, exchanges, cache);
    ASSERT_TRUE(done) << c.name << ": " << done.error().message();
    const auto evaluated = capture.find("evaluated exchange placement candidate");
    ASSERT_EQ(evaluated.size(), 1u) << c.name;
    const auto& e = evaluated[0];
    EXPECT_EQ(e.field("accepted"), c.accepted ? "true" : "false") << c.name;
    EXPECT_EQ(e.field("row_capacity"), std::to_string(0x4000 - 64)) << c.name;
    const std::uint64_t baseline = std::stoull(*e.field("baseline_cycles"));
    const std::uint64_t candidate = std::stoull(*e.field("candidate_cycles"));
    // The logged baseline has to agree with the cycles counted from the schedules that were passed
    // in.
    EXPECT_EQ(baseline, exchange_cycles(f.program, lowered->phases)) << c.name;
    // Checked in both cases: the candidate is faster each time, so the refusal comes from the
    // budget of 8 bytes and not from the cycles.
    EXPECT_LT(candidate, baseline) << c.name;
    // With the activities set aside in a file, the same phases come back.
    {
      auto held = HeldActivities::make();
      ASSERT_TRUE(held) << held.error().message();
      // A separate copy of the cache, so that this second run does not start from what the first
      // one left in it.
      exchange::ExchangeScheduleCache held_cache = original;
      auto held_lowered = exchange::lower_exchanges_cached(f.program, f.current, topology, 0, false, true, held_cache,
                                                           std::nullopt, held->aside());
      ASSERT_TRUE(held_lowered) << held_lowered.error().message();
      // The phases come back from the lowering without activities, which wait in the file until
      // bring_back returns them.
      for (const auto& phase : held_lowered->phases) EXPECT_TRUE(phase.activities.empty()) << c.name;
      place::Placement held_placement = f.current;
      const auto held_done = optimize_exchange_placement(f.program, ranges, {}, roomy, topology, config, held_placement,
                                                         *held_lowered, held_cache, &*held);
      ASSERT_TRUE(held_done) << c.name << ": " << held_done.error().message();
      EXPECT_EQ(held_placement, placement) << c.name;
      // Called on an rvalue, so held is given up here. The activities have to be back before the
      // phases can equal those of the run that kept them in memory.
      ASSERT_TRUE(std::move(*held).bring_back(held_lowered->phases)) << c.name;
      EXPECT_EQ(held_lowered->phases, exchanges.phases) << c.name;
    }
    if (c.accepted) {
      EXPECT_EQ(placement, *offset_placement) << c.name;
      // The exchanges left in place are those whose cycles were logged, not another lowering with
      // a different cost.
      EXPECT_EQ(exchange_cycles(f.program, exchanges.phases), candidate) << c.name;
      EXPECT_NE(exchanges.phases, lowered->phases) << c.name;
      // The snapshot asked for comes with the trial taken.
      ASSERT_EQ(exchanges.snapshot.phases.size(), exchanges.phases.size()) << c.name;
      EXPECT_EQ(exchanges.snapshot.phases.size(), lowered->snapshot.phases.size()) << c.name;
    } else {
      EXPECT_EQ(placement, f.current) << c.name;
      EXPECT_EQ(exchanges.phases, lowered->phases) << c.name;
      EXPECT_EQ(exchanges.snapshot, lowered->snapshot) << c.name;
      // A refusal has to undo the cache along with the rest, or later lowerings would start from
      // schedules made for the refused placement.
      EXPECT_EQ(cache.entries(), original.entries()) << c.name;
    }
  }
}

// This overload reads the ranges and the row region from the package support, where the tests
// above pass them one by one.
TEST(OptimizeExchangePlacement, TakesRangesRequestsAndRowRegionFromTheSupport) {
  const Crossing f;
  const auto topology = ipu_target::Topology::d600();
  exchange::ExchangeScheduleCache cache;
  auto lowered = exchange::lower_exchanges_cached(f.program, f.current, topology, 0, false, false, cache);
  ASSERT_TRUE(lowered) << lowered.error().message();
  package::PackageSupport support;
  support.available_ranges = place::default_base_ranges();
  support.exchange_table_allocation = memory::TileMemoryRegion{"exchange row tables", kTables, kTables + 0x100,
                                                               {kTables, kTables + 0x4000}};
  place::Placement placement = f.current;
  exchange::LoweredExchanges exchanges = *lowered;
  support::log::Capture capture;
  const auto done = optimize_exchange_placement(f.program, support, topology, config::PipelineConfig::make(64),
                                                placement, exchanges, cache);
  ASSERT_TRUE(done) << done.error().message();
  const auto evaluated = capture.find("evaluated exchange placement candidate");
  ASSERT_EQ(evaluated.size(), 1u);
  // A capacity of 16,320 instead of 0 shows that the region from the support reached the decision.
  EXPECT_EQ(evaluated[0].field("row_capacity"), std::to_string(0x4000 - 64));
  EXPECT_EQ(evaluated[0].field("accepted"), "true");
  EXPECT_NE(placement, f.current);
}

// Tiles have tables of different sizes, so the room needed is set by the largest.
TEST(RowBytes, LargestTableOfAnyTile) {
  const Crossing f;
  exchange::ExchangeScheduleCache cache;
  const auto lowered =
      exchange::lower_exchanges_cached(f.program, f.current, ipu_target::Topology::d600(), 0, false, false, cache);
  ASSERT_TRUE(lowered) << lowered.error().message();
  const auto rows = row_bytes(lowered->phases, 2);
  ASSERT_TRUE(rows) << rows.error().message();
  // The largest end is worked out again here by laying out the rows tile by tile for the two tiles
  // of the program.
  std::uint32_t largest = 0;
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const auto layout = tile::layout_exchange_rows(lowered->phases, tile, 2, 0, false);
    ASSERT_TRUE(layout);
    largest = std::max(largest, layout->end);
  }
  // The result has to cover the largest table. It may also be greater, so the test does not demand
  // equality.
  EXPECT_GE(*rows, largest);
  EXPECT_GT(*rows, 0u);
  // Without phases there are no rows, and the answer is a plain zero and not an error.
  EXPECT_EQ(row_bytes({}, 2), 0u);
}

}  // namespace
}  // namespace zaz_ozazoda::compile::exchange_offsets
