/*
 * Checks which recipes proposals() offers as neighbours of an incumbent candidate, and in what
 * order. Incumbent builds a three-operation graph with a recipe and the sites where it may change;
 * a test edits that fixture, calls proposals() and compares whole recipes with ones it derives by
 * hand. Without a traffic model the list holds recipe changes only. With one, remappings of tile
 * owners are scored as well, and the best one that saves cycles joins the end of the list with an
 * estimate.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/log.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/exchange/traffic.h"
#include "zaz-ozazoda/planner/proposals.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::proposals {
namespace {

using compile::config::PipelineConfig;
using graph::OperationId;
using graph::ValueId;
using mid::CastStorage;
using mid::LocalSite;
using mid::WorkSite;
using recipe::Recipe;

TEST(BlockTranspose, ReadsBlocksAsTransposedRows) {
  EXPECT_EQ(block_transpose(8, 4, 2), (std::vector<std::uint16_t>{0, 2, 1, 3, 4, 6, 5, 7}));
  // The incomplete block at the end stays in place.
  EXPECT_EQ(block_transpose(6, 4, 2), (std::vector<std::uint16_t>{0, 2, 1, 3, 4, 5}));
  // Within a block, index i gets the value (i % width) * (block / width) + i / width. For block 6
  // and width 3, index 1 gives 1 * 2 + 0 = 2 and index 3 gives 0 * 2 + 1 = 1.
  EXPECT_EQ(block_transpose(6, 6, 3), (std::vector<std::uint16_t>{0, 2, 4, 1, 3, 5}));
}

// Plans from this helper differ in their tile count alone, which is how the tests tell one plan
// choice from another.
plan::OperatorPlan gelu_plan(std::uint16_t tiles) {
  const tensor::TensorFormat f{tensor::Precision::f16(), testing::row_major(tiles)};
  return testing::pointwise_plan(plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{}, {f}, f);
}

WorkSite site(std::uint32_t op, const char* role) { return WorkSite{OperationId(op), LocalSite::from(role)}; }

// a = gelu(x) (operation 0), b = gelu(a) (1), c = b + x (2); c is the output.
struct Incumbent {
  graph::ComputeGraph graph;
  PipelineConfig config = PipelineConfig::make(64);
  candidate::Candidate candidate;
  ValueId x, a, b, c;

  Incumbent() {
    x = *graph.host_input("x", {64, 64});
    a = *graph.gelu(x);
    b = *graph.gelu(a);
    c = *graph.add(b, x);
    (void)graph.set_outputs({c});
    candidate.program.tile_count = 64;
    Recipe& r = candidate.recipe;
    // The add carries a gelu plan as well; the tests only compare plans for equality, and the tile
    // counts 1, 2 and 4 keep the three apart.
    r.plans = {{OperationId(0), gelu_plan(1)}, {OperationId(1), gelu_plan(2)}, {OperationId(2), gelu_plan(4)}};
    // The optional must hold a value, because flipped writes through it.
    r.cast_storage = mid::CastStoragePolicy{};
    // An alternative equal to the current plan adds no proposal. That leaves gelu_plan(8) for
    // operation 0 as the only real change, and operation 1 has none.
    candidate.alternatives = {{OperationId(0), {gelu_plan(1), gelu_plan(8)}}, {OperationId(1), {gelu_plan(2)}}};
    candidate.cast_storage_sites = {site(0, "cast")};
    candidate.cast_motion_sites = {site(1, "cast")};
    candidate.packing_options = {{site(2, "copy"), {mid::PanelPacking{64, {}}}}};
    candidate.group_proposals = {
        mid::GroupProposal{{mid::ReductionGroup{{site(2, "sum")}}}, {{mid::ResultSite{site(2, "sum"), 0}, {}}}}};
  }

  // Takes the recipe by value, so the caller's copy stays as it is and can serve for the next
  // expected entry.
  Recipe flipped(Recipe r, std::initializer_list<std::uint32_t> ops) const {
    for (std::uint32_t op : ops) r.cast_storage->operators[OperationId(op)] = CastStorage::ReuseIfSmaller;
    return r;
  }
};

TEST(Proposals, NeighboursInTheirFixedOrder) {
  Incumbent f;
  const Recipe& base = f.candidate.recipe;
  const auto list = proposals(f.graph, f.config, f.candidate, nullptr);

  // The expected list starts with the incumbent. Each later change is followed by a twin in which
  // the cast storage of some operations is flipped too, so both the order and the pairing are
  // fixed here.
  std::vector<Recipe> expected;
  expected.push_back(base);
  expected.push_back(f.flipped(base, {0}));
  Recipe site_flip = base;
  site_flip.cast_storage->sites[site(0, "cast")] = CastStorage::ReuseIfSmaller;
  expected.push_back(site_flip);
  Recipe rows = base;
  rows.packing = {{site(2, "copy"), mid::PanelPacking{64, {}}}};
  expected.push_back(rows);
  // Packing changes at operation 2, but the twin flips operation 0, the one with a cast storage
  // site.
  expected.push_back(f.flipped(rows, {0}));
  Recipe grouped = base;
  grouped.reduction_groups = f.candidate.group_proposals[0].groups;
  grouped.owners.results = f.candidate.group_proposals[0].result_homes;
  expected.push_back(grouped);
  expected.push_back(f.flipped(grouped, {2}));
  Recipe early = base;
  early.cast_before_copies = {site(1, "cast")};
  expected.push_back(early);
  expected.push_back(f.flipped(early, {1}));
  Recipe alternative = base;
  alternative.plans[OperationId(0)] = gelu_plan(8);
  expected.push_back(alternative);
  // The twin covers operation 0 and operation 1, which reads its result.
  expected.push_back(f.flipped(alternative, {0, 1}));
  Recipe open = base;
  open.open_boundaries = {f.a};
  // Opening a boundary also removes the plan of the operation that reads the value: operation 1
  // for a, and operation 2 for b below.
  open.plans.erase(OperationId(1));
  Recipe open_alternative = open;
  open_alternative.plans[OperationId(0)] = gelu_plan(8);
  expected.push_back(open_alternative);
  expected.push_back(f.flipped(open_alternative, {0, 1}));
  expected.push_back(open);
  expected.push_back(f.flipped(open, {0, 1}));
  Recipe open_b = base;
  open_b.open_boundaries = {f.b};
  open_b.plans.erase(OperationId(2));
  expected.push_back(open_b);
  expected.push_back(f.flipped(open_b, {1, 2}));

  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].recipe, expected[i]);
    // No traffic was passed, so no mapping is modelled and no entry has an estimate.
    EXPECT_FALSE(list[i].estimate.has_value());
  }

  f.config.diagnostic_checkpoints = true;
  const auto diagnostic = proposals(f.graph, f.config, f.candidate, nullptr);
  std::vector<Recipe> plain;
  // Diagnostic checkpoints drop the entries that change cast storage: the two flips of the
  // incumbent at 1 and 2, and the twins at 4, 6, 8, 10, 12, 14 and 16. Eight of the 17 remain.
  for (std::size_t i : {0, 3, 5, 7, 9, 11, 13, 15}) plain.push_back(expected[i]);
  ASSERT_EQ(diagnostic.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(diagnostic[i].recipe, plain[i]);
}

TEST(Proposals, PlanChangesAlsoComeWithoutStaleChoices) {
  Incumbent f;
  // Removes the cast storage twins, so the pairs counted below differ in packing alone.
  f.config.diagnostic_checkpoints = true;
  f.candidate.cast_storage_sites.clear();
  f.candidate.cast_motion_sites.clear();
  f.candidate.packing_options.clear();
  f.candidate.group_proposals.clear();
  f.candidate.alternatives.erase(OperationId(1));
  f.candidate.recipe.packing = {{site(1, "copy"), mid::PanelPacking{32, {}}}, {site(2, "copy"), {32, {}}}};
  const auto list = proposals(f.graph, f.config, f.candidate, nullptr);
  // Incumbent; four row counts no site offers (empty packing); the
  // alternative for 0, the boundary a with and without the alternative, and
  // the boundary b, each also without the packing of its related operations.
  ASSERT_EQ(list.size(), 13u);
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_TRUE(list[i].recipe.packing.empty());
  Recipe alternative = f.candidate.recipe;
  alternative.plans[OperationId(0)] = gelu_plan(8);
  EXPECT_EQ(list[5].recipe, alternative);
  // Changing operation 0 makes the packing of its reader, operation 1, stale. The choice at
  // operation 2 is unrelated and stays.
  alternative.packing.erase(site(1, "copy"));
  EXPECT_EQ(list[6].recipe, alternative);
  EXPECT_EQ(list[11].recipe.open_boundaries, std::set<ValueId>{f.b});
  EXPECT_EQ(list[11].recipe.packing.size(), 2u);
  // The boundary b lies between operations 1 and 2, so both packing choices are dropped.
  EXPECT_TRUE(list[12].recipe.packing.empty());
}

TEST(Proposals, OwnerMappingScoresOneMappingPerBlockAndDivisor) {
  Incumbent f;
  f.candidate.program.tile_count = 1472;
  // The model has a tile count but no phases, so each mapping costs zero cycles, the same as the
  // baseline, and none can be cheaper.
  exchange::traffic::MappingTraffic traffic;
  traffic.tile_count = 1472;
  {
    support::log::Capture capture;
    const auto list = proposals(f.graph, f.config, f.candidate, &traffic);
    // No traffic to save on: no mapping beats the identity.
    for (const auto& p : list) EXPECT_FALSE(p.estimate.has_value());
    const auto summary = capture.find("screened ownership proposal by exchange resource load");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field("candidates"), "12");
    EXPECT_EQ(summary[0].field("baseline_cycles"), "0");
    EXPECT_TRUE(capture.find("could not propose owner mapping").empty());
  }
  {
    // A new capture in its own scope sees only the second call; without traffic the mapping step
    // must not log at all.
    support::log::Capture capture;
    (void)proposals(f.graph, f.config, f.candidate, nullptr);
    EXPECT_TRUE(capture.events().empty());
  }
}

// Transfers from random tiles to pairs of tiles half the program apart: a
// transposition that puts each pair side by side serves them more cheaply.
exchange::traffic::MappingTraffic paired_traffic(std::uint16_t tiles) {
  // The seed is fixed and the standard defines the output sequence of mt19937. Plain remainders
  // are used on it, so the traffic is the same on each run.
  std::mt19937 rng(3);
  exchange::traffic::MappingTraffic m;
  m.tile_count = tiles;
  for (int phase = 0; phase < 4; ++phase) {
    std::vector<exchange::PendingTransfer> transfers;
    for (int i = 0; i < 64; ++i) {
      exchange::PendingTransfer t;
      t.source = static_cast<std::uint16_t>(rng() % tiles);
      t.words = 16;
      const std::uint32_t address = 0x40000 + 0x40 * (rng() % 256);
      t.source_addresses = {address};
      // Drawn from the lower half, so that pair + tiles / 2 stays below the tile count; with 64
      // tiles, pair 5 goes with tile 37.
      const auto pair = static_cast<std::uint16_t>(rng() % (tiles / 2));
      t.destinations = {{pair, address}, {static_cast<std::uint16_t>(pair + tiles / 2), address}};
      // Has to follow the assignment of the source addresses and come before the transfer is moved
      // into the list.
      t.refresh_source_elements();
      transfers.push_back(std::move(t));
    }
    m.phases.push_back(*exchange::traffic::MappingPhase::make(transfers, tiles));
    // Each phase needs its multiplicity at the same index, so the two lists grow together.
    m.multiplicities.push_back(2);
  }
  return m;
}

TEST(Proposals, BestCheaperMappingBecomesTheRemappedIncumbent) {
  Incumbent f;
  f.candidate.program.tile_count = 64;
  f.candidate.program.estimated_cycles = 5;
  const auto traffic = paired_traffic(64);
  std::vector<std::uint16_t> identity(64);
  for (std::uint16_t i = 0; i < 64; ++i) identity[i] = i;
  const auto baseline = traffic.score(identity);
  std::optional<std::vector<std::uint16_t>> best;
  auto best_score = baseline;
  // Repeats the search independently over the widths that split 64 tiles. Width 32 suits the
  // traffic: index 5 gets the value 5 * 2 = 10 and index 37 gets 5 * 2 + 1 = 11, which puts the
  // pair side by side.
  for (std::uint16_t width : {2, 4, 8, 16, 32}) {
    auto mapping = block_transpose(64, 64, width);
    const auto score = traffic.score(mapping);
    // A mapping must strictly lower the first part of the score. Among those that do, the whole
    // pair is compared, and on a tie the earlier width stays.
    if (score.first < baseline.first && score < best_score) {
      best_score = score;
      best = mapping;
    }
  }
  support::log::Capture capture;
  const auto list = proposals(f.graph, f.config, f.candidate, &traffic);
  EXPECT_EQ(capture.find("modelled owner mapping").size(), 5u);
  ASSERT_EQ(capture.find("screened ownership proposal by exchange resource load").size(), 1u);
  ASSERT_TRUE(best.has_value()) << "the fixture should pay for a transposition";
  ASSERT_TRUE(list.back().estimate.has_value());
  // Cannot wrap below zero, because best is set only when its first score lies under the baseline.
  const std::uint64_t saving = baseline.first - best_score.first;
  // The estimate is the incumbent's 5 cycles less the saving, held at zero: a saving of 3 gives 2
  // and a saving of 7 gives 0.
  EXPECT_EQ(*list.back().estimate, saving >= 5 ? 0 : 5 - saving);
  EXPECT_EQ(list.back().recipe, *f.candidate.recipe.remapped(f.graph, *best, 64));
}

}  // namespace
}  // namespace zaz_ozazoda::planner::proposals
