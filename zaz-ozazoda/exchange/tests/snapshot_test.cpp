/*
 * Follows an exchange phase from saved JSON to a schedule. Snapshots are written and read back,
 * and a phase's problem is turned into the pending transfers the scheduler takes, which is where
 * word counts, tile ranges, alignment and address overflow are checked. The replay test hands a
 * problem to the scheduler under a chosen priority. The traffic test starts from pending transfers
 * and scores the load that a mapping of tiles gives them. Many error texts are compared word for
 * word, so rewording a message breaks these tests.
 */
#include "zaz-ozazoda/exchange/snapshot.h"

#include <gtest/gtest.h>

#include "zaz-ozazoda/exchange/replay.h"
#include "zaz-ozazoda/exchange/traffic.h"

namespace zaz_ozazoda::exchange {
namespace {

using Transfer = ExchangeScheduleTransfer;

// Initialises by position, so it depends on the declared field order: source, source addresses,
// destinations, words, width. The array form read in ReaderRules lists its values in the same
// order.
Transfer snapshot_transfer(std::uint16_t source, std::vector<std::uint32_t> addresses,
                           std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words,
                           ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  return Transfer{source, std::move(addresses), std::move(destinations), words, width};
}

TEST(Snapshot, WriterIsCompactInFieldOrder) {
  // Only the tile count is set here; the version 3 in the expected text comes from the type's
  // default.
  ExchangeScheduleSnapshot empty;
  empty.tile_count = 64;
  EXPECT_EQ(write_snapshot(empty), R"({"schema_version":3,"tile_count":64,"phases":[]})");
  // Each map is left out on its own when empty, and both forms read back.
  ExchangeScheduleSnapshot labelled = empty;
  labelled.phase_labels = {{0, "zero"}};
  EXPECT_EQ(write_snapshot(labelled),
            R"({"schema_version":3,"tile_count":64,"phases":[],"phase_labels":{"0":"zero"}})");
  ExchangeScheduleSnapshot counted = empty;
  // Indexing inserts phase 3 with no categories. The map itself is then not empty, so the key must
  // be written, with {} as its value.
  counted.phase_traffic[3];
  EXPECT_EQ(write_snapshot(counted), R"({"schema_version":3,"tile_count":64,"phases":[],"phase_traffic":{"3":{}}})");
  for (const ExchangeScheduleSnapshot* written : {&empty, &labelled, &counted}) {
    const auto back = read_snapshot(write_snapshot(*written));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *written);
  }
  const auto with_empty_maps =
      read_snapshot(R"({"schema_version":3,"tile_count":64,"phases":[],"phase_labels":{},"phase_traffic":{}})");
  ASSERT_TRUE(with_empty_maps) << with_empty_maps.error();
  EXPECT_EQ(*with_empty_maps, empty);
  // The array form goes by position: version, tile count, phases. The two maps come last and may
  // be left off, as their fields may in the object form.
  const auto short_array = read_snapshot("[3,64,[]]");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(*short_array, empty);

  ExchangeScheduleSnapshot full;
  full.tile_count = 16;
  full.phases = {{7, {snapshot_transfer(5, {4096}, {{9, 8192}}, 16)}},
                 {10, {snapshot_transfer(2, {0x40000, 0x40100}, {{4, 0x60000}, {5, 0x60000}}, 8,
                                         ExchangeItemWidth::Paired64)}}};
  full.phase_labels = {{7, "op None Repeat: "}, {10, "ten"}};
  // The values are logical transfers, transmitted bytes, received bytes, source tiles and
  // destination tiles. The 128 bytes sent reach two tiles, hence 256 received.
  full.phase_traffic[7]["Semantic: a -> b"] = {2, 128, 256, {3}, {4, 5}};
  full.phase_traffic[10];
  const std::string text = write_snapshot(full);
  EXPECT_NE(text.find(R"({"phase":7,"transfers":[{"source":5,"source_addresses":[4096],)"
                      R"("destinations":[{"tile":9,"address":8192}],"words":16,"width":"Word32"}]})"),
            std::string::npos);
  // Phase 7 comes before 10 because the keys are ordered as numbers; ordered as text, "10" would
  // come first. The label's trailing space must survive as well.
  EXPECT_NE(text.find(R"("phase_labels":{"7":"op None Repeat: ","10":"ten"})"), std::string::npos);
  EXPECT_NE(text.find(R"("phase_traffic":{"7":{"Semantic: a -> b":{"logical_transfers":2,"transmitted_bytes":128,)"
                      R"("received_bytes":256,"source_tiles":[3],"destination_tiles":[4,5]}},"10":{}})"),
            std::string::npos);
  const auto back = read_snapshot(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(Snapshot, ReaderRules) {
  const auto read = [](std::string_view text) { return read_snapshot(text); };
  // Fields may come in any order, and an unknown one is skipped along with whatever is nested in
  // it.
  const auto minimal = read(R"({"tile_count":4,"phases":[],"schema_version":3,"extra":{"x":[1]}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->tile_count, 4);
  EXPECT_TRUE(minimal->phase_labels.empty());
  EXPECT_TRUE(minimal->phase_traffic.empty());

  EXPECT_EQ(read(R"({"schema_version":3,"tile_count":4})").error(), "missing field `phases`");
  EXPECT_EQ(read(R"({"schema_version":3,"tile_count":4,"tile_count":5,"phases":[]})").error(),
            "duplicate field `tile_count`");
  // 70000 is above 65535, the largest 16-bit value. The reader must refuse it, since narrowing
  // would turn it into 4464.
  EXPECT_EQ(read(R"({"schema_version":3,"tile_count":70000,"phases":[]})").error(),
            "invalid value: integer `70000`, expected u16");
  // A phase given as an array needs both its number and its transfers, so [1] fails on length,
  // while a bare 7 is neither array nor object and fails on type.
  EXPECT_EQ(read(R"({"schema_version":3,"tile_count":4,"phases":[[1]]})").error(),
            "invalid length 1, expected struct ExchangeScheduleProblem with 2 elements");
  EXPECT_EQ(read(R"({"schema_version":3,"tile_count":4,"phases":[7]})").error(),
            "invalid type: integer `7`, expected struct ExchangeScheduleProblem");

  // Every record also reads from an array of its values; the width reads in
  // both forms; a repeated map key keeps the later value; tile sets sort.
  const auto arrays = read(
      R"([3,4,[[2,[[1,[64],[[3,128]],2,"Word32"],[0,[0],[{"address":8,"tile":2}],2,{"Paired64":null}]]]],)"
      R"({"2":"first","2":"second"},{"2":{"k":[1,8,16,[5,3,5],[2]]}}])");
  ASSERT_TRUE(arrays) << arrays.error();
  ASSERT_EQ(arrays->phases.size(), 1u);
  EXPECT_EQ(arrays->phases[0].phase, 2u);
  EXPECT_EQ(arrays->phases[0].transfers[0], snapshot_transfer(1, {64}, {{3, 128}}, 2));
  // This width was written as an object with a null value, and the destination beside it named its
  // address before its tile.
  EXPECT_EQ(arrays->phases[0].transfers[1].width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(arrays->phase_labels.at(2), "second");
  // The input was [5,3,5]: the set drops the repeated 5 as well as sorting.
  EXPECT_EQ(arrays->phase_traffic.at(2).at("k").source_tiles, (std::set<std::uint16_t>{3, 5}));
  const auto bad_width = read(R"({"schema_version":3,"tile_count":4,"phases":[{"phase":0,"transfers":)"
                              R"([{"source":0,"source_addresses":[0],"destinations":[],"words":1,"width":"Word16"}]}]})");
  EXPECT_EQ(bad_width.error(), "unknown variant `Word16`, expected `Word32` or `Paired64`");
}

TEST(Snapshot, PendingFromProblemChecksInOrder) {
  const auto d600 = ipu_target::Topology::d600();
  struct Case {
    Transfer transfer;
    std::string error;  // empty: converts
  };
  // Each row is converted alone, as transfer 0 of phase 0 on 16 tiles. 260 is 0x104, a multiple of
  // 4 but not of 8, so it fails only when paired. From 0xFFFFFFF0, 3 words end at 0xFFFFFFFC and
  // fit, while 5 words (20 bytes) pass 32 bits. Tile 2 may receive its own data at 0x60000 beside
  // another destination, but not as the only one. At 0x40100 it is refused although the 16 bytes
  // sent from 0x40000 end well before, so byte overlap is not the test. A tile listed twice fails
  // even at different addresses.
  const std::vector<Case> cases{
      {snapshot_transfer(0, {0}, {{1, 0}}, 4148), ""},
      {snapshot_transfer(0, {0}, {{1, 0}}, 4149), "phase 0 transfer 0 has invalid word count 4149"},
      {snapshot_transfer(0, {0}, {{1, 0}}, 0), "phase 0 transfer 0 has invalid word count 0"},
      {snapshot_transfer(16, {0}, {{1, 0}}, 4), "phase 0 transfer 0 has source tile 16 outside 0..16"},
      {snapshot_transfer(2, {0}, {{4, 0}, {5, 0}}, 3, ExchangeItemWidth::Paired64),
       "phase 0 transfer 0 has invalid 3-word paired payload"},
      {snapshot_transfer(2, {260}, {{4, 0}, {5, 0}}, 4, ExchangeItemWidth::Paired64),
       "phase 0 transfer 0 has unaligned source address 0x104"},
      {snapshot_transfer(2, {260}, {{4, 0}}, 4), ""},
      {snapshot_transfer(2, {}, {{4, 0}}, 4), "phase 0 transfer 0 has no source addresses"},
      {snapshot_transfer(2, {0}, {}, 4), "phase 0 transfer 0 has no destinations"},
      {snapshot_transfer(2, {0xFFFFFFF0}, {{4, 0}}, 3), ""},
      {snapshot_transfer(2, {0xFFFFFFF0}, {{4, 0}}, 5), "exchange address arithmetic overflowed"},
      {snapshot_transfer(15, {0}, {{4, 0}, {5, 0}}, 4, ExchangeItemWidth::Paired64), ""},
      {snapshot_transfer(2, {0x40000}, {{2, 0x60000}}, 4), "phase 0 transfer 0 has invalid destination tile 2"},
      {snapshot_transfer(2, {0x40000}, {{2, 0x60000}, {3, 0}}, 4), ""},
      {snapshot_transfer(2, {0x40000}, {{2, 0x40100}, {3, 0}}, 4), "phase 0 transfer 0 has invalid destination tile 2"},
      {snapshot_transfer(2, {0}, {{3, 0}, {3, 64}}, 4), "phase 0 transfer 0 has invalid destination tile 3"},
      {snapshot_transfer(2, {0}, {{16, 0}}, 4), "phase 0 transfer 0 has invalid destination tile 16"},
      {snapshot_transfer(2, {0}, {{4, 4}, {5, 0}}, 4, ExchangeItemWidth::Paired64),
       "phase 0 transfer 0 has unaligned destination address 0x4"},
  };
  for (const Case& c : cases) {
    const auto converted = pending_from_problem(16, ExchangeScheduleProblem{0, {c.transfer}}, d600);
    if (c.error.empty()) {
      ASSERT_TRUE(converted) << converted.error().message();
      const PendingTransfer& t = converted->front();
      EXPECT_EQ(t.source_value, low::BlockValueId(0));
      EXPECT_FALSE(t.source_elements.empty());
      // Converting back must give the very transfer that went in, so the conversion may not
      // reorder destinations or alter addresses.
      EXPECT_EQ(schedule_problem(low::ExchangePhaseId(0), *converted).transfers.front(), c.transfer);
    } else {
      ASSERT_FALSE(converted) << c.error;
      // Address overflow is reported as an error of its own, without the snapshot prefix the other
      // rows get. The table leaves that prefix out, and it is added here.
      EXPECT_EQ(converted.error().message(),
                c.error.starts_with("exchange") ? c.error : "invalid exchange-schedule snapshot: " + c.error);
    }
  }
  // The partner of 15 is 14; with 15 tiles the partner of 14 is beyond them.
  const auto inactive = pending_from_problem(
      15, {3, {snapshot_transfer(0, {0}, {{1, 0}}, 4), snapshot_transfer(14, {0}, {{4, 0}, {5, 0}}, 4, ExchangeItemWidth::Paired64)}},
      d600);
  // Transfer 0 is valid, yet the whole problem fails: one bad transfer leaves no partial result,
  // and the message gives its index.
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().message(), "invalid exchange-schedule snapshot: phase 3 transfer 1 borrows inactive sender tile 15");

  EXPECT_TRUE(validate_snapshot_tile_count(1472));
  EXPECT_TRUE(validate_snapshot_tile_count(1));
  EXPECT_FALSE(validate_snapshot_tile_count(0));
  EXPECT_EQ(validate_snapshot_tile_count(1473).error().message(),
            "invalid exchange-schedule snapshot: tile count 1473 is outside the D600 topology");
}

TEST(SnapshotReplay, PrioritiesAndKinds) {
  // Logical tiles are not physical ones: partners 0 and 1 sit on physical 0 and 2, and partners 2
  // and 3 on 64 and 66.
  const auto topology = replay::replay_topology(4);
  ASSERT_TRUE(topology);
  EXPECT_EQ(std::vector<std::uint16_t>(topology->physical_tiles().begin(), topology->physical_tiles().end()),
            (std::vector<std::uint16_t>{0, 2, 64, 66}));

  // Tile 0 sends twice, and tiles 1 and 2 each receive from both senders, so the transfers compete
  // and their order matters.
  const ExchangeScheduleProblem problem{
      5, {snapshot_transfer(0, {0x40000}, {{1, 0x40000}}, 16), snapshot_transfer(0, {0x44000}, {{2, 0x40000}}, 8),
          snapshot_transfer(3, {0x40000}, {{1, 0x44000}, {2, 0x44000}}, 8)}};
  // These priorities accept a stream wave size of 0. The final horizon may be shorter than the
  // initial one but never longer.
  for (const std::uint32_t priority : {0u, 1u, 4u}) {
    const auto run = replay::schedule_exchange_problem_with_priority(4, problem, priority, 0);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->phase.id, low::ExchangePhaseId(5));
    EXPECT_FALSE(run->reused);
    EXPECT_LE(run->phase.horizon, run->initial_horizon);
  }
  // These runs are given a wave size of 8 and get no neighborhood improvement, so the initial
  // horizon is also the final one. With priority 5, a size of 0 is an error, as checked below.
  for (const std::uint32_t priority : {5u, 6u, 9u}) {
    const auto run = replay::schedule_exchange_problem_with_priority(4, problem, priority, 8);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->neighborhood_improvements, 0u);
    EXPECT_EQ(run->initial_horizon, run->phase.horizon);
  }
  const auto zero = replay::schedule_exchange_problem_with_priority(4, problem, 5, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid exchange-schedule snapshot: stream wave size must be nonzero");
  const auto wide = replay::schedule_exchange_problem_with_priority(1473, problem, 0, 0);
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().is<ExchangeLoweringError::InvalidSnapshot>());

  // Only a "reused" run is marked reused.
  const std::vector<PendingTransfer> none;
  for (const std::string_view kind : {schedule_kind::kReused, schedule_kind::kCompactStreams}) {
    // Both schedules are empty and alike but for the kind, so the flag can only come from that
    // string.
    OptimizedSchedule schedule{MaterializedSchedule::make(4, none), kind, 0, 0, 0};
    const auto run = finish_exchange_run(2, std::vector<std::uint32_t>(4, 0), none, std::move(schedule));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->reused, kind == "reused");
  }
}

// Uses one address for the source and for every destination. The source elements are refreshed
// after the address is set, because they are derived from it.
PendingTransfer pending(std::uint16_t source, std::vector<std::uint16_t> tiles, std::uint32_t words = 8,
                        std::uint32_t address = 0x40000) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = {address};
  for (const std::uint16_t tile : tiles) t.destinations.push_back({tile, address});
  t.words = words;
  t.refresh_source_elements();
  return t;
}

TEST(MappingTraffic, PairsCompleteExecutionPairs) {
  constexpr std::uint16_t kTiles = 8;
  std::vector<std::uint16_t> identity(kTiles);
  for (std::uint16_t i = 0; i < kTiles; ++i) identity[i] = i;

  const auto pairs = traffic::MappingPhase::make(std::vector{pending(2, {5, 4})}, kTiles);
  ASSERT_TRUE(pairs) << pairs.error().message();
  ASSERT_EQ(pairs->transfers.size(), 1u);
  // The destinations were given as 5, 4 and come out in tile order.
  EXPECT_EQ(pairs->transfers[0].destinations.front().tile, 4);
  const auto paired = pairs->paired_loads(identity, identity);
  ASSERT_EQ(paired.size(), pairs->loads.size());
  // Eight words travel as four 64-bit items, so each resource the transfer uses carries 4 less.
  // Tile 3, the partner of sender 2, carried nothing before and now takes a load of 4.
  for (const std::size_t r : pairs->transfers[0].resources) EXPECT_EQ(paired[r], pairs->loads[r] - 4) << r;
  EXPECT_EQ(paired[3], 4u);
  EXPECT_EQ(pairs->loads[3], 0u);
  // Scores compare by peak first and spread second, and lower is better.
  EXPECT_LT(pairs->score(identity, identity), (traffic::Score{pairs->baseline_peak, pairs->baseline_spread}));

  // 5 and 7 are not destinations; 3 words or an unaligned address never pair.
  for (const PendingTransfer& t : {pending(2, {4, 6}), pending(2, {4, 5}, 3), pending(2, {4, 5}, 8, 0x40004)}) {
    const auto phase = traffic::MappingPhase::make(std::vector{t}, kTiles);
    ASSERT_TRUE(phase);
    // With no pair to form, the paired loads are the plain loads, and the score stays at the
    // baseline.
    EXPECT_EQ(phase->paired_loads(identity, identity), phase->loads);
    EXPECT_EQ(phase->score(identity, identity), (traffic::Score{phase->baseline_peak, phase->baseline_spread}));
  }
  EXPECT_FALSE(traffic::MappingPhase::make(std::vector{pending(2, {9})}, kTiles));
  EXPECT_EQ(traffic::spread(std::vector<std::uint64_t>(4, 0), 2), 0u);
  // A tile count of 1 takes in the first two entries, and the division is in integers: 10 / 4
  // gives 2.
  EXPECT_EQ(traffic::spread(std::vector<std::uint64_t>{1, 3, 100}, 1), 2u);  // (1 + 9) / 4; 100 is an element

  // Multiplicities weigh each phase; totals saturate.
  traffic::MappingTraffic model;
  model.tile_count = kTiles;
  model.phases = {*traffic::MappingPhase::make(std::vector{pending(0, {1}, 6)}, kTiles),
                  *traffic::MappingPhase::make(std::vector{pending(0, {1}, 100)}, kTiles)};
  // Multiplicities match phases by index. The weight of 0 removes the 100-word phase, leaving ten
  // times the first phase's score.
  model.multiplicities = {10, 0};
  const auto one = model.phases[0].score(identity, identity);
  EXPECT_EQ(model.score(identity), (traffic::Score{10 * one.first, 10 * one.second}));
  model.multiplicities = {~std::uint64_t{0}, 1};
  // The largest 64-bit multiplier plus the second phase's load passes 64 bits. If the total
  // wrapped, a huge load could pass for a small one and look like the better mapping.
  EXPECT_EQ(model.score(identity).first, ~std::uint64_t{0});

  // Tiles 0 and 1 now both map to 0 while the length is still 8, so only the permutation check can
  // catch it. The three-entry mapping fails on its length. Both abort the process instead of
  // returning an error, hence the death tests.
  std::vector<std::uint16_t> repeated = identity;
  repeated[1] = 0;
  EXPECT_DEATH(model.score(repeated), "permutation");
  EXPECT_DEATH(model.score(std::vector<std::uint16_t>(3, 0)), "tile mapping");
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
