/*
 * Checks how a placed tile graph is lowered to scheduled exchange phases, a snapshot and cached
 * recipes. LoweringFixture gathers blocks, addresses and phases, program() projects the graph, and
 * lower() runs the projection against a placement with a cache the test owns. The tests compare
 * the result with a one-thread or a fresh run, look at which cache entries survived, and read
 * captured log events to learn which path was taken. Phases have to be added before program() is
 * called, and a log capture has to be open before the call it observes.
 */
#include "zaz-ozazoda/exchange/lowering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::exchange {
namespace {

using namespace place::fixture;
using low::BlockValueId;

// A placed tile graph under construction.
struct LoweringFixture {
  low::TileGraph graph;
  // Addresses live apart from the graph, so a test can copy this, move one block and lower the
  // same program again.
  place::Placement placement;

  explicit LoweringFixture(std::uint16_t tiles = 4) { graph.tile_count = tiles; }

  // Passing no address leaves the block in the graph but out of the placement, which is how a test
  // gets an unplaced shard.
  BlockValueId value(std::uint32_t bytes, std::uint16_t tile, std::optional<std::uint32_t> address) {
    const auto id = add_bytes(graph, bytes, tile);
    if (address) placement.addresses[id] = *address;
    return id;
  }
  low::LogicalExchange send(BlockValueId source, std::vector<BlockValueId> destinations) {
    std::vector<low::ShardView> views;
    for (const auto d : destinations) views.push_back(whole(graph, d));
    return low::fixture::exchange(whole(graph, source), std::move(views));
  }
  // A phase of one 64-byte transfer from `from` to `to`.
  low::ExchangePhaseId simple_phase(std::uint16_t from, std::uint16_t to, std::uint32_t address) {
    // The destination lies 0x1000 above the source address: a phase sent from 0x60000 is received
    // at 0x61000.
    return add_phase(graph, {send(value(64, from, address), {value(64, to, address + 0x1000)})});
  }
  // A phase inside a repeat of two iterations whose source walks tile 0's
  // 0x60000 and 0x61000; the second iteration's value comes back.
  BlockValueId repeated_source_phase() {
    const auto first = value(64, 0, 0x60000);
    const auto second = value(64, 0, 0x61000);
    // The argument has the same address as the first iteration's value, so looking at the argument
    // alone does not reveal the second address, 0x61000.
    const auto argument = value(64, 0, 0x60000);
    auto binding = low::fixture::empty_binding(0);
    // Lists the values in iteration order and then the argument that stands for them inside the
    // repeat. The phase below names only the argument, so the link to the second value exists only
    // in this binding.
    binding.iterated.push_back({{first, second}, argument});
    graph.schedule.operations.push_back(low::fixture::repeat(2, {}, {binding}));
    add_phase(graph, {send(argument, {value(64, 1, 0x70000)})});
    // Returned so that a test can move the second iteration's address while the phase's direct
    // source stays put.
    return second;
  }
  // Projects the graph as it is at the time of the call, so call it after the last phase has been
  // added.
  low::LowProgram program() const { return project(graph); }
};

// Fixes the topology and the remaining options, leaving program, placement, cache and diagnostics
// to vary. The cache is filled in place, and recipes of finished phases stay in it even when the
// call returns an error.
std::expected<LoweredExchanges, ExchangeLoweringError> lower(const low::LowProgram& program,
                                                             const place::Placement& placement,
                                                             ExchangeScheduleCache& cache, bool diagnostics = false) {
  return lower_exchanges_cached(program, placement, ipu_target::Topology::d600(), 0, diagnostics, true, cache);
}

// Each call allocates its own recipe. Tests keep the entry and compare it with what the cache
// holds later, so a replacement shows up even if its contents are equal.
ExchangeScheduleCache::Entry some_recipe() { return std::make_shared<const ScheduleRecipe>(); }

// The reference result: every phase lowered in turn on one thread.
std::optional<LoweredExchanges> lower_on_one_thread(const low::LowProgram& program,
                                                    const place::Placement& placement) {
  // Stays empty when lowering fails, so callers assert on it before reading the phases.
  std::optional<LoweredExchanges> serial;
  auto run = [&] {
    // A fresh cache keeps recipes from any other run out of the reference result.
    ExchangeScheduleCache cache;
    auto lowered = lower(program, placement, cache);
    EXPECT_TRUE(lowered) << lowered.error().message();
    if (lowered) serial = std::move(*lowered);
  };
  support::parallel::with_concurrency(1, run);
  return serial;
}

TEST(LowerExchanges, NoPhasesLeaveTheCacheAlone) {
  LoweringFixture f;
  ExchangeScheduleCache cache;
  const auto kept = some_recipe();
  // Phase 5 does not exist in this empty graph, so the entry survives only if lowering leaves
  // cache entries it has no phase for in place.
  cache.insert(low::ExchangePhaseId(5), kept);
  const auto lowered = lower(f.program(), f.placement, cache);
  ASSERT_TRUE(lowered) << lowered.error().message();
  EXPECT_TRUE(lowered->phases.empty());
  EXPECT_TRUE(lowered->snapshot.phases.empty());
  // The tile count comes from the graph, 4 by the fixture's default, and is filled in even with no
  // phase to lower.
  EXPECT_EQ(lowered->snapshot.tile_count, 4);
  EXPECT_EQ(lowered->snapshot.schema_version, 3u);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(*cache.entry(low::ExchangePhaseId(5)), kept);
}

TEST(LowerExchanges, PhasesInGraphOrderWhateverTheThreadsUnderTheCallersSpan) {
  LoweringFixture f(8);
  // Phase i sends from tile i to tile i + 1. Sources are 0x100 apart and 64 bytes long, so they do
  // not overlap: phase 5 reads 0x60500 and writes 0x61500.
  for (std::uint16_t i = 0; i < 6; ++i) f.simple_phase(i, static_cast<std::uint16_t>(i + 1), 0x60000 + 0x100 * i);
  // A seventh phase without transfers must still take its place in the result, the snapshot, the
  // cache and the diagnostics.
  add_phase(f.graph, {});
  const auto program = f.program();

  support::log::Capture capture;
  // Runs without diagnostics, so although the capture is already open, the seven diagnostic events
  // counted below come from the second run alone.
  const auto serial = lower_on_one_thread(program, f.placement);
  ASSERT_TRUE(serial);
  {
    // Opened on the calling thread only. Events emitted while phases are lowered must carry this
    // span whichever thread emits them.
    support::log::Span span(support::log::Level::Info, "zaz_ozazoda::compile", "zaz_ozazoda.package.phase",
                            {{"phase", "lower_exchanges"}});
    ExchangeScheduleCache cache;
    const auto parallel = lower(program, f.placement, cache, true);
    ASSERT_TRUE(parallel) << parallel.error().message();
    EXPECT_EQ(parallel->phases, serial->phases);
    EXPECT_EQ(parallel->snapshot, serial->snapshot);
    // Six phases with a transfer plus the empty one: an empty phase gets a recipe too.
    EXPECT_EQ(cache.size(), 7u);
  }
  ASSERT_EQ(serial->phases.size(), 7u);
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(serial->phases[i].id, low::ExchangePhaseId(i));
    EXPECT_EQ(serial->snapshot.phases[i].phase, i);
  }
  ASSERT_EQ(serial->snapshot.phases[2].transfers.size(), 1u);
  EXPECT_EQ(serial->snapshot.phases[2].transfers[0].source, 2);
  EXPECT_TRUE(serial->snapshot.phases[6].transfers.empty());

  const auto diagnostics = capture.find("exchange scheduler diagnostics");
  ASSERT_EQ(diagnostics.size(), 7u);
  for (const auto& event : diagnostics) {
    // Exactly one span means the caller's span was neither lost on the way to a worker nor wrapped
    // in another.
    ASSERT_EQ(event.spans.size(), 1u);
    EXPECT_EQ(event.spans[0].name, "zaz_ozazoda.package.phase");
  }
}

TEST(LowerExchanges, PhasesOfUnequalSizeComeBackInGraphOrderWhateverTheThreads) {
  // The larger phases are taken up first; the result keeps the graph's order.
  LoweringFixture f(16);
  // The two phases of 40 tie in size, and the empty one sits in the middle, so an order taken from
  // size alone could not match the graph's.
  const std::vector<std::size_t> sizes = {1, 40, 3, 0, 120, 2, 40};
  for (std::size_t p = 0; p < sizes.size(); ++p) {
    std::vector<low::LogicalExchange> exchanges;
    for (std::size_t i = 0; i < sizes[p]; ++i) {
      const auto from = static_cast<std::uint16_t>(i % 8);
      // Words of 4 bytes are placed 8 apart, and the 0x100 between phases exceeds what one phase
      // uses: in phase 4, transfer 119 leaves tile 7 at 0x60000 + 0x400 + 8 * 14 = 0x60470.
      const auto address = static_cast<std::uint32_t>(0x60000 + 0x100 * p + 8 * (i / 8));
      // Tiles 0 to 7 only send and tiles 8 to 15 only receive, which is why the fixture has 16
      // tiles.
      exchanges.push_back(f.send(f.value(4, from, address), {f.value(4, static_cast<std::uint16_t>(from + 8), address)}));
    }
    add_phase(f.graph, std::move(exchanges));
  }
  const auto program = f.program();
  const auto serial = lower_on_one_thread(program, f.placement);
  ASSERT_TRUE(serial);
  ExchangeScheduleCache cache;
  const auto parallel = lower(program, f.placement, cache);
  ASSERT_TRUE(parallel) << parallel.error().message();
  EXPECT_EQ(parallel->phases, serial->phases);
  EXPECT_EQ(parallel->snapshot, serial->snapshot);
  ASSERT_EQ(serial->phases.size(), sizes.size());
  for (std::uint32_t p = 0; p < sizes.size(); ++p) {
    EXPECT_EQ(serial->phases[p].id, low::ExchangePhaseId(p));
    EXPECT_EQ(serial->snapshot.phases[p].transfers.size(), sizes[p]) << p;
  }
  EXPECT_EQ(cache.size(), sizes.size());

  // Lowered for the phases alone: the same phases and recipes, no snapshot
  // problems, and the activities only when asked for.
  for (const bool activities : {true, false}) {
    ExchangeScheduleCache phases_cache;
    // This entry point takes the activities switch where the other takes diagnostics and a further
    // flag, so the two argument lists are not interchangeable.
    const auto phases_only =
        lower_exchange_phases_cached(program, f.placement, ipu_target::Topology::d600(), 0, activities, phases_cache);
    ASSERT_TRUE(phases_only) << phases_only.error().message();
    std::vector<PhysicalExchangePhase> expected = serial->phases;
    for (PhysicalExchangePhase& phase : expected) {
      ASSERT_EQ(phase.activities.size(), f.graph.tile_count);
      // The expectation is cleared rather than the field skipped, so activities that come back
      // without being asked for fail the comparison.
      if (!activities) phase.activities = {};
    }
    EXPECT_EQ(phases_only->phases, expected) << activities;
    EXPECT_TRUE(phases_only->snapshot.phases.empty());
    ASSERT_EQ(phases_cache.size(), cache.size());
    // Compares recipe contents, not entries, because the two caches were filled by separate runs.
    for (const auto& [phase, entry] : cache.entries()) EXPECT_EQ(**phases_cache.entry(phase), *entry) << phase.value;
  }
}

TEST(LowerExchanges, ConflictingRepeatBindingFailsBeforeAnyPhase) {
  LoweringFixture f;
  const auto m0 = f.value(16, 0, 0x60000);
  const auto m1 = f.value(16, 0, 0x61000);
  const auto argument = f.value(16, 0, 0x60000);
  auto first = low::fixture::empty_binding(0);
  first.iterated.push_back({{m0, m1}, argument});
  auto second = low::fixture::empty_binding(0);
  // The same argument is bound to m0, m1 here and to m1, m0 above, so its address in either
  // iteration would depend on which repeat is asked.
  second.iterated.push_back({{m1, m0}, argument});
  f.graph.schedule.operations.push_back(low::fixture::repeat(2, {}, {first}));
  f.graph.schedule.operations.push_back(low::fixture::repeat(2, {}, {second}));
  // This phase is valid by itself and has nothing to do with the conflict, so it would be lowered
  // if the bindings were not checked first.
  f.simple_phase(1, 2, 0x60000);

  ExchangeScheduleCache cache;
  const auto kept = some_recipe();
  // Phase 0 exists and phase 9 does not. Finding both entries afterwards shows that the error path
  // neither stored a recipe nor removed one.
  cache.insert(low::ExchangePhaseId(0), kept);
  cache.insert(low::ExchangePhaseId(9), kept);
  support::log::Capture capture;
  const auto lowered = lower(f.program(), f.placement, cache);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().message(),
            "structured-repeat exchange incompatibility: argument has inconsistent sequence bindings");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(*cache.entry(low::ExchangePhaseId(0)), kept);
  EXPECT_TRUE(capture.events().empty());
}

TEST(LowerExchanges, FinishedPhasesKeepTheirRecipesWhenAnotherFails) {
  LoweringFixture f;
  f.simple_phase(0, 1, 0x60000);
  f.simple_phase(2, 3, 0x60000);
  // Copied after the two good phases, so phases 0 and 1 have the same ids and contents in both
  // fixtures and the cache filled by one can serve the other.
  LoweringFixture broken = f;
  const auto unplaced = broken.value(64, 2, std::nullopt);
  add_phase(broken.graph, {broken.send(broken.value(64, 1, 0x70000), {unplaced})});

  ExchangeScheduleCache cache;
  auto fail_serially = [&] {
    const auto failed = lower(broken.program(), broken.placement, cache);
    // A failed assertion leaves only this lambda, so the cache checks after it guard the rest of
    // the test.
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<ExchangeLoweringError::UnplacedShard>());
  };
  // One thread makes the outcome repeatable: phases 0 and 1 finish before phase 2 fails. With more
  // threads the failure could come before either had stored its recipe.
  support::parallel::with_concurrency(1, fail_serially);
  ASSERT_EQ(cache.size(), 2u);
  const auto first = *cache.entry(low::ExchangePhaseId(0));
  ASSERT_TRUE(first);

  // Opened after the failing run, so the two reuse events counted below belong to the second run.
  support::log::Capture capture;
  const auto again = lower(f.program(), f.placement, cache);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(capture.find("reused exchange optimization after validating relocated rows").size(), 2u);
  // The reused entry itself stays in the cache; an equal recipe built again would not pass.
  EXPECT_EQ(*cache.entry(low::ExchangePhaseId(0)), first);
}

// `count` transfers of one word each, from tile i % 8 to tile 8 + i % 8, at
// addresses that never continue one another.
low::LowProgram many_transfers(LoweringFixture& f, std::size_t count) {
  std::vector<low::LogicalExchange> exchanges;
  for (std::size_t i = 0; i < count; ++i) {
    const auto from = static_cast<std::uint16_t>(i % 8);
    // Eight transfers share an address before it moves on by 8: transfer 1000 goes from tile 0 to
    // tile 8 at 0x60000 + 8 * 125 = 0x603E8. The fixture passed in needs 16 tiles.
    const auto address = static_cast<std::uint32_t>(0x60000 + 8 * (i / 8));
    exchanges.push_back(f.send(f.value(4, from, address), {f.value(4, static_cast<std::uint16_t>(from + 8), address)}));
  }
  add_phase(f.graph, std::move(exchanges));
  return f.program();
}

TEST(LowerExchanges, LargePhasesReportTheirProgress) {
  const char* const large[] = {"prepared large physical exchange phase", "optimized physical exchange schedule",
                               "finished large physical exchange phase"};
  {
    LoweringFixture f(16);
    // 1000 transfers are the most that stay silent; the 1001 below are the fewest that report when
    // no destination repeats.
    const auto program = many_transfers(f, 1000);
    support::log::Capture capture;
    ExchangeScheduleCache cache;
    const auto lowered = lower(program, f.placement, cache);
    ASSERT_TRUE(lowered) << lowered.error().message();
    ASSERT_EQ(lowered->snapshot.phases.at(0).transfers.size(), 1000u);
    for (const char* message : large) EXPECT_TRUE(capture.find(message).empty()) << message;
  }
  LoweringFixture f(16);
  const auto program = many_transfers(f, 1001);
  support::log::Capture capture;
  ExchangeScheduleCache cache;
  const auto lowered = lower(program, f.placement, cache);
  ASSERT_TRUE(lowered) << lowered.error().message();
  for (const char* message : large) EXPECT_EQ(capture.find(message).size(), 1u) << message;
  const auto prepared = capture.find(large[0]).at(0);
  EXPECT_EQ(prepared.field("transfers"), "1001");
  EXPECT_EQ(prepared.field("maximum_identical_destinations"), "1");
  const auto& rows = lowered->phases.at(0).rows;
  // Starts at the last tile and moves down only for a strictly longer row, so among equally long
  // rows the highest tile wins, as in the logged field. Row lengths 5, 9, 9 give tile 2. The rows
  // must not be empty, or the subtraction wraps.
  std::size_t longest = rows.size() - 1;
  for (std::size_t t = rows.size(); t-- > 0;) {
    if (rows[t].words.size() > rows[longest].words.size()) longest = t;
  }
  const auto finished = capture.find(large[2]).at(0);
  EXPECT_EQ(finished.field("tile"), std::to_string(longest));
  EXPECT_EQ(finished.field("row_words"), std::to_string(rows[longest].words.size()));
  EXPECT_EQ(finished.field("horizon"), std::to_string(lowered->phases[0].horizon));
}

TEST(LowerExchanges, RepeatedDestinationIsReportedInASmallPhase) {
  LoweringFixture f;
  const auto destination = f.value(64, 2, 0x70000);
  // Two sources write the same block, so one destination is counted twice. That alone brings out
  // the preparation event in a phase of only two transfers.
  add_phase(f.graph, {f.send(f.value(64, 0, 0x60000), {destination}), f.send(f.value(64, 1, 0x60000), {destination})});
  support::log::Capture capture;
  ExchangeScheduleCache cache;
  const auto lowered = lower(f.program(), f.placement, cache);
  ASSERT_TRUE(lowered) << lowered.error().message();
  const auto events = capture.find("prepared large physical exchange phase");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("transfers"), "2");
  EXPECT_EQ(events[0].field("maximum_identical_destinations"), "2");
  // The repeated destination triggers only the preparation report; the later progress event still
  // depends on size.
  EXPECT_TRUE(capture.find("optimized physical exchange schedule").empty());
}

TEST(LowerExchanges, TakesOnlyThePhasesWhoseValuesAnEarlierPlacementLeftAlike) {
  LoweringFixture f;
  // Phase 0 is the one in the repeat. Phase 1 goes from tile 2 to tile 3 and phase 2 from tile 1
  // to tile 0, so each move below touches the values of just one phase.
  const BlockValueId m1 = f.repeated_source_phase();
  const auto source = f.value(64, 2, 0x62000);
  add_phase(f.graph, {f.send(source, {f.value(64, 3, 0x63000)})});
  const auto destination = f.value(64, 0, 0x65000);
  add_phase(f.graph, {f.send(f.value(64, 1, 0x64000), {destination})});
  const auto program = f.program();
  ExchangeScheduleCache cache;
  const auto earlier = lower(program, f.placement, cache);
  ASSERT_TRUE(earlier) << earlier.error().message();

  struct Case {
    const char* name;
    std::optional<BlockValueId> moved;
    // Phase numbers as the log field spells them, in sorted order.
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"nothing moved", std::nullopt, {"0", "1", "2"}},
      // The repeat's source sits where it did, but walks other addresses.
      {"a repeat base moved", m1, {"1", "2"}},
      {"a source moved", source, {"0", "2"}},
      {"a destination moved", destination, {"0", "1"}},
  };
  for (const Case& c : cases) {
    place::Placement placement = f.placement;
    // 0x100 is more than the 64 bytes of a block and keeps it clear of its neighbours: the
    // repeat's second value moves from 0x61000 to 0x61100.
    if (c.moved) placement.addresses[*c.moved] += 0x100;
    // Both runs start from a copy of the same cache, so recipes left by one case or run cannot
    // influence another.
    ExchangeScheduleCache fresh_cache = cache;
    const auto fresh = lower(program, placement, fresh_cache);
    ASSERT_TRUE(fresh) << c.name << ": " << fresh.error().message();

    // The call takes phases out of the lowering it is given, so each case hands over a copy and
    // `earlier` stays whole for the next.
    LoweredExchanges used = *earlier;
    ExchangeScheduleCache taking_cache = cache;
    support::log::Capture capture;
    // The earlier lowering goes in together with the placement it was made for, since a phase may
    // be kept only if its addresses agree between that placement and the new one.
    const auto taking = lower_exchanges_cached(program, placement, ipu_target::Topology::d600(), 0, false, true,
                                               taking_cache, EarlierLowering{f.placement, used});
    ASSERT_TRUE(taking) << c.name << ": " << taking.error().message();
    std::vector<std::string> kept;
    for (const auto& e : capture.find("kept exchange phase the placement leaves as it was")) kept.push_back(*e.field("phase"));
    // Events may arrive in any order when phases are handled on several threads.
    std::ranges::sort(kept);
    EXPECT_EQ(kept, c.kept) << c.name;
    // Exactly what scheduling every phase again gives.
    EXPECT_EQ(taking->phases, fresh->phases) << c.name;
    EXPECT_EQ(taking->snapshot, fresh->snapshot) << c.name;
    // Kept phases must leave the cache as full as scheduling them again would.
    ASSERT_EQ(taking_cache.size(), fresh_cache.size()) << c.name;
    for (const auto& [phase, entry] : fresh_cache.entries()) {
      EXPECT_EQ(**taking_cache.entry(phase), *entry) << c.name << " " << phase.value;
    }
    // Every phase of the earlier lowering is used up.
    for (const PhysicalExchangePhase& phase : used.phases) EXPECT_TRUE(phase.rows.empty()) << c.name;
  }
}

TEST(LowerExchanges, DiagnosticsOnlyWhenAskedFor) {
  LoweringFixture f;
  f.repeated_source_phase();
  // An empty phase outside the repeat: it must get a diagnostic event but no repeat comparison.
  add_phase(f.graph, {}, 4, low::WorkReason::PrecisionCast);
  const auto program = f.program();
  const char* const compared = "compared repeat-safe exchange schedule with first-iteration-only baseline";
  {
    // Confined to this block so that the capture for the run with diagnostics starts empty.
    support::log::Capture capture;
    ExchangeScheduleCache cache;
    ASSERT_TRUE(lower(program, f.placement, cache, false));
    EXPECT_TRUE(capture.find(compared).empty());
    EXPECT_TRUE(capture.find("exchange scheduler diagnostics").empty());
  }
  support::log::Capture capture;
  ExchangeScheduleCache cache;
  const auto lowered = lower(program, f.placement, cache, true);
  ASSERT_TRUE(lowered) << lowered.error().message();
  const auto comparisons = capture.find(compared);
  // Two phases are lowered but only phase 0 walks addresses in a repeat, so there is one
  // comparison.
  ASSERT_EQ(comparisons.size(), 1u);
  EXPECT_EQ(comparisons[0].field("phase"), "0");
  EXPECT_EQ(comparisons[0].field("repeat_iterations"), "2");
  EXPECT_EQ(comparisons[0].field("repeat_safe_horizon"), std::to_string(lowered->phases[0].horizon));

  const auto diagnostics = capture.find("exchange scheduler diagnostics");
  ASSERT_EQ(diagnostics.size(), 2u);
  // Compared as a whole list, so adding, renaming or reordering a field in the event means
  // changing this list as well.
  const std::vector<std::string> names{"phase",
                                       "provenance",
                                       "scheduled_chunks",
                                       "multicast_chunks",
                                       "maximum_fanout",
                                       "maximum_endpoint_roles",
                                       "source_words",
                                       "destination_words",
                                       "role_word_lower_bound_cycles",
                                       "scheduled_horizon_cycles",
                                       "scheduler_excess_cycles",
                                       "maximum_scheduled_wait_cycles",
                                       "mean_final_padding_cycles",
                                       "maximum_final_padding_cycles",
                                       "critical_chain_length",
                                       "critical_chain_tail",
                                       "busiest_tiles"};
  for (const auto& event : diagnostics) {
    EXPECT_EQ(event.target, "zaz_ozazoda::exchange::diagnostic");
    std::vector<std::string> got;
    for (const auto& field : event.fields) got.push_back(field.name);
    EXPECT_EQ(got, names);
  }
  // The two events can come in either order, so each is picked by its phase field rather than by
  // position.
  const auto& busy = diagnostics[0].field("phase") == "0" ? diagnostics[0] : diagnostics[1];
  EXPECT_EQ(busy.field("scheduled_chunks"), "1");
  // The phase's one transfer carries 64 bytes, which is 16 words of 4 bytes.
  EXPECT_EQ(busy.field("source_words"), "16");
  EXPECT_EQ(busy.field("maximum_endpoint_roles"), "1");
  EXPECT_EQ(busy.field("critical_chain_length"), "1");
  const auto& idle = diagnostics[0].field("phase") == "1" ? diagnostics[0] : diagnostics[1];
  EXPECT_EQ(idle.field("provenance"), support::debug(f.graph.exchange_phases[1].provenance));
  // An idle phase reports zeros instead of leaving fields out, so readers of the log find the same
  // fields for each phase.
  for (const char* zero : {"scheduled_chunks", "multicast_chunks", "maximum_fanout", "maximum_endpoint_roles",
                           "source_words", "destination_words", "scheduled_horizon_cycles", "critical_chain_length"})
    EXPECT_EQ(idle.field(zero), "0") << zero;
  EXPECT_EQ(idle.field("critical_chain_tail"), "[]");
  EXPECT_EQ(idle.field("busiest_tiles"), "[]");
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
