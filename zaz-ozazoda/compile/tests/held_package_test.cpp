// A package held aside comes back exactly as it went, down to the bytes of
// its package file.
#include "zaz-ozazoda/compile/held_package.h"

#include <gtest/gtest.h>

#include "ipu-package/tests/fixtures.h"
#include "zaz-ozazoda/compile/build_package.h"
#include "zaz-ozazoda/compile/tests/stand_in_compile.h"

namespace zaz_ozazoda::compile {
namespace {

class Held : public fixtures::StandInCompile {
 protected:
  Held() : StandInCompile("held") {}
};

// Each part is compared with EXPECT rather than ASSERT, so one run reports every part that
// differs. A member later added to CompiledPackage goes unchecked until it gets its own line here.
void expect_same(const package::CompiledPackage& a, const package::CompiledPackage& b) {
  EXPECT_TRUE(a.application == b.application);
  EXPECT_EQ(a.inputs, b.inputs);
  EXPECT_EQ(a.outputs, b.outputs);
  EXPECT_EQ(a.checkpoints, b.checkpoints);
  EXPECT_EQ(a.value_precisions, b.value_precisions);
  EXPECT_EQ(a.multiply_precisions, b.multiply_precisions);
  EXPECT_TRUE(a.exchange_phases == b.exchange_phases);
  EXPECT_TRUE(a.exchange_schedule == b.exchange_schedule);
  EXPECT_EQ(a.exchange_table_address, b.exchange_table_address);
}

// Real packages, one profiled and one with checkpoints, both with their
// exchange snapshot, so that every part of a package is filled.
TEST_F(Held, ACompiledPackageComesBackEqualAndEncodesToTheSameBytes) {
  config_.pipeline.profiling = true;
  config_.pipeline.exchange_schedule_snapshot = true;
  // The graph is built from config_.pipeline, so both flags have to be set before this call.
  const graph::ComputeGraph graph = fixtures::gemm_graph(config_.pipeline, 128, 256, 128);
  for (const bool checkpoints : {false, true}) {
    SCOPED_TRACE(checkpoints ? "checkpoints" : "profiled");
    const auto compiled = build_package_with_checkpoints(graph, config_, checkpoints);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
    // The two rounds fill opposite parts. With checkpoints false the checkpoints must be empty and
    // the profile tiles filled; with true it is the other way round.
    EXPECT_EQ(compiled->checkpoints.empty(), !checkpoints);
    EXPECT_EQ(compiled->application.profile_tiles.empty(), checkpoints);
    // Without these two checks a build that left the exchange parts empty would still compare
    // equal below and prove nothing about them.
    ASSERT_FALSE(compiled->exchange_phases.empty());
    ASSERT_FALSE(compiled->exchange_schedule.phases.empty());

    // The compiled package is const and passed as an lvalue, so holding cannot move anything out
    // of it and it stays the reference for the comparisons below.
    auto held = HeldPackage::hold(*compiled);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    const auto encoded = compiled->application.encode();
    ASSERT_TRUE(encoded.has_value());
    // take is called on an rvalue: it uses up the held package, which is why held is not const.
    const auto taken = std::move(*held).take();
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    expect_same(*taken, *compiled);
    const auto again = taken->application.encode();
    ASSERT_TRUE(again.has_value());
    // The package file is compared as well as the members, so a difference that reaches the
    // encoded bytes fails even if expect_same has no line for it.
    EXPECT_TRUE(*again == *encoded);
  }
}

// A phase with every part filled, tiles of several segments and profile
// plans of several steps, an empty one of each included, beside a package's
// other parts; the padding inside some of its
// records does not matter.
TEST(HeldPackage, EveryPartOfAPhaseAndOfATileComesBack) {
  ipu_exchange::EncodedRow row;
  row.words = {0x11, 0x22, 0x33, 0x44};
  row.send_addresses = {{1, 2, 24, 3}, {2, 5, 0, 2}};
  row.address_word_offsets = {3};
  row.outgoing_base_writes = {{0, 7}};
  exchange::ExchangeActivity activity{.transfer = 1, .start = 2, .payload_end = 3, .end = 4, .address = 0x4c010,
                                      .fanout = 6};
  activity.words = 9;
  activity.kind = exchange::ExchangeActivityKind::PartnerBusy;
  activity.width = exchange::ExchangeItemWidth::Paired64;
  exchange::PhysicalExchangePhase phase;
  phase.id = low::ExchangePhaseId(7);
  phase.horizon = 1234;
  phase.active = {true, false, true};
  // The lists from active to outgoing_bases run in parallel with three entries each, one per tile.
  // The middle tile is idle in most of them: inactive row, address 0, horizon 0 and no activities.
  phase.rows = {row, ipu_exchange::EncodedRow::inactive(), row};
  phase.receive_addresses = {0, 0x4c000, 0};
  phase.tile_horizons = {10, 0, 12};
  phase.activities = {{activity}, {}, {activity, activity}};
  // The last entry has two patches, the first with words and the second with none, so an empty
  // list also occurs inside a filled one.
  phase.row_patches = {{}, {}, {{{9, 10}, 1}, {{}, 2}}};
  // Here the middle entry is the one with a value, so both states of the optional occur in one
  // list.
  phase.outgoing_bases = {std::nullopt, std::pair{low::BlockValueId(3), 64u}, std::nullopt};

  package::CompiledPackage compiled;
  compiled.application = ipu_package::testing::small_application();
  compiled.application.tiles.push_back(ipu_package::testing::tile(
      9, {ipu_package::testing::segment(0x4c010, 16, {1, 2, 3}), ipu_package::testing::runtime_state()}));
  // The metadata includes a pair of empty strings, which must come back as a pair and not vanish.
  ipu_package::profile::ProfileStep step{.operation = "operation.3",
                                         .label = "matmul",
                                         .metadata = {{"rows", "16"}, {"", ""}},
                                         .exchange = {{.start_cycle = 4, .end_cycle = 9, .destinations = 2,
                                                       .kind = ipu_package::profile::ExchangeActivityKind::Receive,
                                                       .paired = true}},
                                         .index = 1,
                                         .work = ipu_package::profile::kExchangePhaseWork | 5,
                                         .repeat = 2,
                                         .exchange_cycles = 7,
                                         .kind = ipu_package::profile::ProfileStepKind::Sync};
  // Entry 9 has a default step between two filled ones and entry 10 has no steps. The step counts
  // 3 and 0 must both survive, and the third step must still be read correctly after the empty
  // one.
  compiled.application.profile_tiles = {{9, {step, {}, step}}, {10, {}}};
  compiled.inputs = {package::DiagnosticTensor{.name = "x"}};
  compiled.value_precisions = {{graph::ValueId(2), tensor::Precision::f16()}};
  // The default phase in the middle checks that the phase after an empty one is still found whole.
  compiled.exchange_phases = {phase, exchange::PhysicalExchangePhase{}, phase};
  compiled.exchange_schedule.tile_count = 3;
  compiled.exchange_table_address = 0x4d000;
  // A copy is held, since compiled is needed again for the unprofiled variant, the comparison and
  // the package kept in memory.
  auto held = HeldPackage::hold(compiled);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  // The profile plans wait in the file with the phases and the tiles.
  package::CompiledPackage unprofiled = compiled;
  unprofiled.application.profile_tiles.clear();
  const auto held_unprofiled = HeldPackage::hold(std::move(unprofiled));
  ASSERT_TRUE(held_unprofiled.has_value()) << held_unprofiled.error().message();
  // The filled step occurs twice in entry 9, and its strings have 11 and 6 characters. The file
  // with profile plans must therefore be more than 2 * (11 + 6) = 34 bytes larger. The size is
  // read here because the take below uses up held.
  EXPECT_GT(held->file_bytes(), held_unprofiled->file_bytes() + 2 * (step.operation.size() + step.label.size()));
  const auto taken = std::move(*held).take();
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  expect_same(*taken, compiled);
  // Kept in memory, as a compile without search steps keeps it.
  const auto kept = HeldPackage::in_memory(compiled).take();
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  expect_same(*kept, compiled);
}

// Priced exchanges with every part filled, an empty phase and a transfer
// without destinations among them, come back equal.
TEST(HeldTraffic, EveryPartOfThePricedExchangesComesBack) {
  using exchange::traffic::MappingPhase;
  using exchange::traffic::MappingTransfer;
  MappingPhase phase{.baseline_peak = 77,
                     .baseline_spread = (exchange::traffic::Spread{1} << 100) + 5,
                     .tile_count = 4,
                     .transfers = {MappingTransfer{{{1, 0x4c000}, {3, 0x50010}}, {0, 5, 5}, 12, 2},
                                   MappingTransfer{{}, {7}, 1, 0}},
                     .loads = {1, 2, 3, 4, 5, 6, 7, 8}};
  const exchange::traffic::MappingTraffic traffic{.phases = {phase, MappingPhase{}, phase},
                                                  .multiplicities = {1, 24, 1},
                                                  .tile_count = 4};
  auto held = HeldTraffic::hold(traffic);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_GT(held->file_bytes(), 0u);
  const auto taken = std::move(*held).take();
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(taken->tile_count, traffic.tile_count);
  EXPECT_EQ(taken->multiplicities, traffic.multiplicities);
  // The sizes must match before the loop, which indexes both lists and would otherwise read past
  // the end of a shorter one.
  ASSERT_EQ(taken->phases.size(), traffic.phases.size());
  for (std::size_t i = 0; i < traffic.phases.size(); ++i) {
    const MappingPhase& a = taken->phases[i];
    const MappingPhase& b = traffic.phases[i];
    EXPECT_EQ(a.baseline_peak, b.baseline_peak) << i;
    EXPECT_TRUE(a.baseline_spread == b.baseline_spread) << i;
    EXPECT_EQ(a.tile_count, b.tile_count) << i;
    EXPECT_EQ(a.transfers, b.transfers) << i;
    EXPECT_EQ(a.loads, b.loads) << i;
  }
}

// Phases a lowering gave its store come back from it, those it took from an
// earlier lowering from the earlier store, and the earlier store's record of
// a phase lowered again is not read.
TEST(HeldActivities, EachPhaseComesBackFromTheLoweringThatMadeIt) {
  // The fields follow from the transfer number, so activities of different transfers differ in
  // several places: transfer 2 gives start 2, payload end 3, end 4 and address 0x4c008.
  const auto activity = [](std::uint32_t transfer, exchange::ExchangeActivityKind kind) {
    exchange::ExchangeActivity a{.transfer = transfer, .start = transfer, .payload_end = transfer + 1,
                                 .end = transfer + 2, .address = 0x4c000 + 4 * transfer, .fanout = 1};
    a.words = 3;
    a.kind = kind;
    return a;
  };
  using Activities = std::vector<std::vector<exchange::ExchangeActivity>>;
  const Activities first = {{activity(1, exchange::ExchangeActivityKind::Send)},
                            {},
                            {activity(2, exchange::ExchangeActivityKind::Receive),
                             activity(3, exchange::ExchangeActivityKind::PartnerBusy)}};
  // Only the middle tile is filled, the reverse of first. Since the earlier store gets first as
  // its phase 1, reading the wrong record for that phase would show.
  const Activities second = {{}, {activity(9, exchange::ExchangeActivityKind::Receive)}, {}};
  // Many tiles, more than one call writes.
  Activities wide(1500);
  // Even tiles get one activity and odd tiles none, which makes 750 activities with an empty list
  // after each.
  for (std::size_t t = 0; t < wide.size(); t += 2) wide[t] = {activity(static_cast<std::uint32_t>(t), {})};

  auto earlier = HeldActivities::make();
  ASSERT_TRUE(earlier.has_value()) << earlier.error().message();
  const exchange::ActivitiesAside earlier_aside = earlier->aside();
  // These are copies, because the store empties what it is given while first and wide are still
  // needed as expected values.
  std::vector<Activities> lowered = {first, first, wide};
  for (std::size_t p = 0; p < lowered.size(); ++p) {
    // The callback takes the phase index and that phase's activities, and leaves the caller's list
    // empty.
    earlier_aside(p, lowered[p]);
    EXPECT_TRUE(lowered[p].empty());
  }

  // Phase 1 lowered again; phases 0 and 2 taken over.
  auto later = HeldActivities::make();
  ASSERT_TRUE(later.has_value()) << later.error().message();
  Activities relowered = second;
  later->aside()(1, relowered);
  EXPECT_TRUE(relowered.empty());
  // At this point the later store has only phase 1, so phases 0 and 2 are taken from the earlier
  // one and phase 1 stays as second.
  later->take_missing_from(*earlier);

  std::vector<exchange::PhysicalExchangePhase> phases(3);
  // The activities go into the phases by index, so the list must already have an entry for every
  // stored phase.
  ASSERT_TRUE(std::move(*later).bring_back(phases));
  EXPECT_EQ(phases[0].activities, first);
  EXPECT_EQ(phases[1].activities, second);
  EXPECT_EQ(phases[2].activities, wide);

  // Nothing is left in the earlier store.
  std::vector<exchange::PhysicalExchangePhase> none(3);
  // This covers phase 1 too: its old record was not taken over, yet the earlier store must not
  // give it back either. Bringing back nothing still counts as success.
  ASSERT_TRUE(std::move(*earlier).bring_back(none));
  for (const auto& phase : none) EXPECT_TRUE(phase.activities.empty());
}

}  // namespace
}  // namespace zaz_ozazoda::compile
