/*
 * Tests the passes that shorten a tile graph's schedule by joining exchange phases of one
 * operation and by merging neighbouring copies whose bytes continue each other. PassGraph builds
 * the shards, and its send and copy helpers add an entry to a graph table and return the step
 * naming it, so the order of calls fixes the numbering. A test then sets the schedule and runs
 * either simplify or one pass alone. Steps may be moved or joined only where the bytes they touch
 * allow it, so the cases set schedules that permit a change beside close variants that forbid it.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/low/passes.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"

namespace zaz_ozazoda::low {
namespace {

using namespace fixture;
using zaz_ozazoda::storage::StorageError;
using Op = BlockOperation;

// Six 8 x 32 F16 row-major shards (64-byte rows, 512 bytes each), a, c, e, f
// on tile 0 and b, d on tile 1.
struct PassGraph {
  TileGraph graph;
  BlockValueId a, b, c, d, e, f;

  PassGraph() {
    graph.tile_count = 2;
    a = shard(0);
    b = shard(1);
    c = shard(0);
    d = shard(1);
    e = shard(0);
    f = shard(0);
  }

  BlockValueId shard(std::uint16_t tile, ShardDefinition definition = ShardDefinition::staging(),
                     std::uint32_t rows = 8) {
    return add_value(graph, {{axis(0, rows, rows), axis(1, 32, 32)}, tensor::Precision::f16(),
                             tensor::ElementOrder::row_major(), definition, tile});
  }
  ShardView all(BlockValueId shard) const { return whole(graph, shard); }
  // Adds a phase holding a single exchange. The operation defaults to 0, so two phases count as
  // work of the same operation unless a test passes another number; nullopt leaves the phase
  // without one.
  Op send(ShardView from, ShardView to, std::optional<std::uint32_t> operation = 0) {
    return Op::exchange(add_phase(graph, {exchange(std::move(from), {std::move(to)})}, operation));
  }
  Op copy(BlockValueId from, std::uint32_t from_offset, BlockValueId to, std::uint32_t to_offset,
          std::uint32_t bytes) {
    return add_copy(graph, contiguous_copy(from, from_offset, to, to_offset, bytes));
  }
  // Runs grouping alone, so the phase table is not compacted afterwards. The ASSERT macros cannot
  // be used in a function that returns a value; a failure is recorded by EXPECT_TRUE instead and
  // the count then reads as 0.
  std::uint64_t group() {
    const auto grouped =
        passes::group_exchanges::group_region(graph.schedule, graph.exchange_phases, graph.local_copies, graph.values);
    EXPECT_TRUE(grouped.has_value()) << grouped.error().message();
    return grouped.value_or(0);
  }
};

TEST(ExchangeGrouping, GroupsPhasesAcrossAnUnrelatedCopyAndRenumbers) {
  PassGraph g;
  const Op first = g.send(g.all(g.a), g.all(g.b));
  // Makes the provenance of phases 0 and 1 differ in its value, which the grouped phase must then
  // drop.
  g.graph.exchange_phases[0].provenance.value = mid::MidValueId(3);
  const Op copy = g.copy(g.e, 0, g.f, 0, 64);
  const Op second = g.send(g.all(g.c), g.all(g.d));
  const Op other = g.send(g.all(g.c), g.all(g.d), 7);
  g.graph.schedule.operations = {first, copy, second, Op::kernel(0, 0), other};
  // Built before the pass runs, because grouping appends the exchange of phase 1 to phase 0 and
  // the table is renumbered.
  const auto expected_exchanges = [&] {
    auto list = g.graph.exchange_phases[0].exchanges;
    list.push_back(g.graph.exchange_phases[1].exchanges[0]);
    return list;
  }();
  // Phase 2 belongs to operation 7 and follows a kernel, so it stays on its own but becomes phase
  // 1 once the absorbed phase has left the table. Its exchange is copied out now for the
  // comparison afterwards.
  const LogicalExchange kept = g.graph.exchange_phases[2].exchanges[0];

  support::log::Capture capture;
  ASSERT_TRUE(passes::simplify(g.graph).has_value());
  // The copy touches e and f, which neither phase uses, so the second phase can join the first at
  // the first one's place, ahead of the copy.
  EXPECT_EQ(g.graph.schedule.operations,
            (std::vector<Op>{Op::exchange(ExchangePhaseId(0)), copy, Op::kernel(0, 0), Op::exchange(ExchangePhaseId(1))}))
      << support::debug(g.graph.schedule);
  ASSERT_EQ(g.graph.exchange_phases.size(), 2u);
  EXPECT_EQ(g.graph.exchange_phases[0].exchanges, expected_exchanges);
  // The two phases served different values: the grouped phase serves the operation's inputs.
  EXPECT_EQ(g.graph.exchange_phases[0].provenance,
            (WorkProvenance{graph::OperationId(0), std::nullopt, WorkReason::OperatorInputs}));
  EXPECT_EQ(g.graph.exchange_phases[1].id, ExchangePhaseId(1));
  EXPECT_EQ(g.graph.exchange_phases[1].exchanges, std::vector<LogicalExchange>{kept});

  const auto events = capture.find("consolidated exchange boundaries");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "zaz_ozazoda::low::passes");
  EXPECT_EQ(events[0].field("grouped"), "1");
  EXPECT_TRUE(capture.find("merged adjacent low copies").empty());
}

TEST(ExchangeGrouping, WhatKeepsPhasesApart) {
  struct Case {
    const char* name;
    std::function<std::vector<Op>(PassGraph&)> schedule;
    std::uint64_t grouped;
  };
  // A braced list is evaluated from left to right, so in the cases below first(g) creates phase 0
  // and second(g) phase 1.
  const auto first = [](PassGraph& g) { return g.send(g.all(g.a), g.all(g.b)); };
  const auto second = [](PassGraph& g, std::optional<std::uint32_t> op = 0) {
    return g.send(g.all(g.c), g.all(g.d), op);
  };
  const std::vector<Case> cases{
      {"adjacent phases of one operation", [&](PassGraph& g) { return std::vector{first(g), second(g)}; }, 1},
      {"inside a repeat body",
       [&](PassGraph& g) { return std::vector{repeat(2, {first(g), g.copy(g.e, 0, g.f, 0, 64), second(g)})}; }, 1},
      {"a kernel run", [&](PassGraph& g) { return std::vector{first(g), Op::kernel(1, 0), second(g)}; }, 0},
      {"a checkpoint",
       [&](PassGraph& g) { return std::vector{first(g), Op::checkpoint(0, graph::OperationId(0)), second(g)}; }, 0},
      {"a repeat", [&](PassGraph& g) { return std::vector{first(g), repeat(2, {}), second(g)}; }, 0},
      {"different operations", [&](PassGraph& g) { return std::vector{first(g), second(g, 1)}; }, 0},
      {"no operation",
       [&](PassGraph& g) { return std::vector{g.send(g.all(g.a), g.all(g.b), std::nullopt), second(g, std::nullopt)}; },
       0},
      {"a phase named twice",
       [&](PassGraph& g) {
         // This step stands both before and after the kernel. If its phase took in the second
         // one's exchange, c would be sent to d at the later step as well.
         const Op once = first(g);
         return std::vector{once, second(g), Op::kernel(0, 0), once};
       },
       0},
      // The copy writes what the later phase reads but only reads what the
      // earlier one reads: the earlier phase moves down behind it.
      {"earlier phase moves down", [&](PassGraph& g) { return std::vector{first(g), g.copy(g.a, 0, g.c, 0, 64), second(g)}; },
       1},
      // A second copy overwrites what the earlier phase sends.
      {"copies commute with neither phase",
       [&](PassGraph& g) {
         // The first copy writes c, so the phase that reads c cannot move up. The second writes
         // bytes 64..128 of a, so the phase that sends a cannot move down.
         return std::vector{first(g), g.copy(g.a, 0, g.c, 0, 64), g.copy(g.e, 0, g.a, 64, 64), second(g)};
       },
       0},
  };
  for (const Case& c : cases) {
    PassGraph g;
    g.graph.schedule.operations = c.schedule(g);
    const BlockRegion before = g.graph.schedule;
    EXPECT_EQ(g.group(), c.grouped) << c.name;
    // A refused grouping must leave the schedule exactly as it was, with no step moved along the
    // way.
    if (c.grouped == 0) {
      EXPECT_EQ(g.graph.schedule, before) << c.name;
    }
  }

  // Repeats the case that moves down and looks at the outcome: the copy comes first, then phase 0
  // with both exchanges. group_region leaves phase 1 in the table with nothing in it; closing such
  // gaps and renumbering happens in simplify.
  PassGraph moved;
  const Op copy = moved.copy(moved.a, 0, moved.c, 0, 64);
  moved.graph.schedule.operations = {first(moved), copy, second(moved)};
  ASSERT_EQ(moved.group(), 1u);
  EXPECT_EQ(moved.graph.schedule.operations, (std::vector<Op>{copy, Op::exchange(ExchangePhaseId(0))}));
  EXPECT_EQ(moved.graph.exchange_phases[0].exchanges.size(), 2u);
  EXPECT_TRUE(moved.graph.exchange_phases[1].exchanges.empty());
}

// Transfers inside one phase run in no fixed order, so a phase that reads,
// or writes again, what the earlier phase writes must not join it.
TEST(ExchangeGrouping, DependentPhasesStaySeparate) {
  struct Case {
    const char* name;
    std::function<std::vector<Op>(PassGraph&)> schedule;
    std::uint64_t grouped;
  };
  const std::vector<Case> cases{
      {"reads what the first delivers",
       [](PassGraph& g) { return std::vector{g.send(g.all(g.a), g.all(g.b)), g.send(g.all(g.b), g.all(g.d))}; }, 0},
      {"reads it through an alias",
       [](PassGraph& g) {
         // The alias has an id of its own but sits on b's storage, so dependence has to be judged
         // by storage and not by shard id.
         const BlockValueId alias = g.shard(1, ShardDefinition::alias(g.b));
         return std::vector{g.send(g.all(g.a), g.all(g.b)), g.send(g.all(alias), g.all(g.d))};
       },
       0},
      {"overwrites what the first sends",
       [](PassGraph& g) { return std::vector{g.send(g.all(g.a), g.all(g.b)), g.send(g.all(g.d), g.all(g.a))}; }, 0},
      {"writes where the first writes",
       [](PassGraph& g) { return std::vector{g.send(g.all(g.a), g.all(g.b)), g.send(g.all(g.c), g.all(g.b))}; }, 0},
      {"reads rows the first does not deliver",
       [](PassGraph& g) {
         // The first phase writes rows 0..4 of b, bytes 0..256, and the second reads rows 4..8,
         // bytes 256..512. Sharing a shard does not keep phases apart as long as the ranges do not
         // overlap.
         return std::vector{g.send(rows(g.graph, g.a, 0, 4), rows(g.graph, g.b, 0, 4)),
                            g.send(rows(g.graph, g.b, 4, 8), rows(g.graph, g.d, 0, 4))};
       },
       1},
      {"both read the same source",
       [](PassGraph& g) { return std::vector{g.send(g.all(g.a), g.all(g.b)), g.send(g.all(g.a), g.all(g.d))}; }, 1},
  };
  for (const Case& c : cases) {
    PassGraph g;
    g.graph.schedule.operations = c.schedule(g);
    EXPECT_EQ(g.group(), c.grouped) << c.name;
    // A grouping turns the two exchange steps into one, so 2 - 1 = 1 step is left.
    EXPECT_EQ(g.graph.schedule.operations.size(), 2 - c.grouped) << c.name;
  }
}

TEST(CopiesCommute, ComparesTheBytesEachSideTouches) {
  PassGraph g;
  // One-row aliases that start 8 and 16 bytes into c. An 8-byte write at their offset 0 lands on
  // bytes 8..16 or 16..24 of c, just before or just inside the columns the phase reads.
  const BlockValueId shifted8 = g.shard(0, ShardDefinition::shifted_alias(g.c, 8), 1);
  const BlockValueId shifted16 = g.shard(0, ShardDefinition::shifted_alias(g.c, 16), 1);
  // The phase reads columns 8..32 of every row of c: bytes 16..64 of each 64.
  ShardView columns = g.all(g.c);
  columns.extents[1].start = 8;
  const std::vector<LogicalExchange> reads_c{exchange(columns, {rows(g.graph, g.d, 0, 8)})};
  const std::vector<LogicalExchange> writes_c{exchange(g.all(g.d), {g.all(g.c)})};
  ShardView outside = g.all(g.c);
  // c has 8 rows, so a physical end of 9 reaches past the shard and the view cannot bind.
  outside.extents[0].physical_end = 9;
  const std::vector<LogicalExchange> unbindable{exchange(g.all(g.d), {outside})};

  const auto strided = [&](std::uint32_t destination_offset) {
    // The 32 bytes are written as four runs of 8, one in each 64-byte row. From destination offset
    // 8 a run fills bytes 8..16 of its row and stops where the columns begin; from 16 it fills
    // 16..24 and overlaps them.
    return add_copy(g.graph, {CopyPattern::strided(4, 8, 64, 64), {g.e, 0}, {g.c, destination_offset}, 32});
  };
  struct Case {
    const char* name;
    Op copy;
    const std::vector<LogicalExchange>* exchanges;
    std::expected<bool, StorageError> expected;
  };
  // Row 7 starts at byte 7 x 64 = 448 and its columns at 464. A 16-byte write from 448 ends at 464
  // and commutes, while one from 456 ends at 472 and does not. The view that cannot bind gives an
  // error when the copy writes c, its own storage; a copy between e and f gets a plain true,
  // because no ranges need comparing.
  const std::vector<Case> cases{
      {"strided rows left of the columns read", strided(0), &reads_c, true},
      {"strided rows ending where the columns start", strided(8), &reads_c, true},
      {"strided rows inside the columns read", strided(16), &reads_c, false},
      {"contiguous bytes before the last row's columns", g.copy(g.e, 0, g.c, 448, 16), &reads_c, true},
      {"contiguous bytes reaching into them", g.copy(g.e, 0, g.c, 456, 16), &reads_c, false},
      {"an alias shifted short of them", g.copy(g.e, 0, shifted8, 0, 8), &reads_c, true},
      {"an alias shifted onto them", g.copy(g.e, 0, shifted16, 0, 8), &reads_c, false},
      {"two reads", g.copy(g.c, 0, g.e, 0, 512), &reads_c, true},
      {"a read of what the phase writes", g.copy(g.c, 0, g.e, 0, 4), &writes_c, false},
      {"a write of a view that does not bind", g.copy(g.e, 0, g.c, 0, 4), &unbindable,
       std::unexpected(StorageError::invalid_view())},
      {"a view that does not bind on another storage", g.copy(g.e, 0, g.f, 0, 4), &unbindable, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passes::copies_commute(g.graph.values, g.graph.local_copies, std::vector<Op>{c.copy}, *c.exchanges),
              c.expected)
        << c.name;
  }
  // With no copies there is nothing to conflict with, so the answer is true.
  EXPECT_EQ(passes::copies_commute(g.graph.values, g.graph.local_copies, {}, reads_c), true);
}

TEST(CopyMerging, MergesAdjacentCopiesOfOneTile) {
  struct Case {
    const char* name;
    std::function<std::vector<Op>(PassGraph&)> schedule;
    std::uint64_t merged;
    std::uint32_t first_bytes;  // of the first table entry afterwards
  };
  // These copy rows 0, 1 and 2 of e to the same rows of f, 64 bytes each. The first two join into
  // bytes 0..128 on both sides, whereas the first and third leave 64..128 uncovered.
  const auto one = [](PassGraph& g) { return g.copy(g.e, 0, g.f, 0, 64); };
  const auto two = [](PassGraph& g) { return g.copy(g.e, 64, g.f, 64, 64); };
  const auto three = [](PassGraph& g) { return g.copy(g.e, 128, g.f, 128, 64); };
  // The first argument of a kernel step is its tile, so kernel(1, 0) does not stand between copies
  // on tile 0 but kernel(0, 0) does. An exchange, a checkpoint or a repeat blocks merging even
  // when it touches neither e nor f, as the repeat with an empty body shows.
  const std::vector<Case> cases{
      {"adjacent", [&](PassGraph& g) { return std::vector{one(g), two(g)}; }, 1, 128},
      {"three in a row", [&](PassGraph& g) { return std::vector{one(g), two(g), three(g)}; }, 2, 192},
      {"a kernel on another tile between",
       [&](PassGraph& g) { return std::vector{one(g), Op::kernel(1, 0), two(g)}; }, 1, 128},
      {"inside a repeat body", [&](PassGraph& g) { return std::vector{repeat(3, {one(g), two(g)})}; }, 1, 128},
      {"a kernel on the tile between", [&](PassGraph& g) { return std::vector{one(g), Op::kernel(0, 0), two(g)}; },
       0, 64},
      {"an exchange between",
       [&](PassGraph& g) { return std::vector{one(g), g.send(g.all(g.b), g.all(g.d)), two(g)}; }, 0, 64},
      {"a checkpoint between",
       [&](PassGraph& g) { return std::vector{one(g), Op::checkpoint(1, graph::OperationId(2)), two(g)}; }, 0, 64},
      {"a repeat between", [&](PassGraph& g) { return std::vector{one(g), repeat(1, {}), two(g)}; }, 0, 64},
      {"a gap", [&](PassGraph& g) { return std::vector{one(g), three(g)}; }, 0, 64},
      {"another destination", [&](PassGraph& g) { return std::vector{one(g), g.copy(g.e, 64, g.c, 64, 64)}; }, 0, 64},
      {"one storage on both sides",
       [&](PassGraph& g) {
         // This alias starts at byte 256 of e. A joined copy would read 0..128 and write 256..384
         // with no overlap, yet copies within one storage are still left as they are.
         const BlockValueId upper = g.shard(0, ShardDefinition::shifted_alias(g.e, 256), 4);
         return std::vector{g.copy(g.e, 0, upper, 0, 64), g.copy(g.e, 64, upper, 64, 64)};
       },
       0, 64},
      {"an entry named by two steps",
       [&](PassGraph& g) {
         // Widening the shared entry to 128 bytes would also change the last step, which is meant
         // to copy 64.
         const Op shared = one(g);
         return std::vector{shared, two(g), Op::kernel(0, 0), shared};
       },
       0, 64},
  };
  for (const Case& c : cases) {
    PassGraph g;
    g.graph.schedule.operations = c.schedule(g);
    const std::size_t entries = g.graph.local_copies.size();
    support::log::Capture capture;
    ASSERT_TRUE(passes::simplify(g.graph).has_value()) << c.name;
    std::size_t steps = 0;
    // Counts copy steps down through nested repeat bodies, each step once whatever the number of
    // iterations. The lambda calls itself, which is why it is held in a named std::function.
    std::function<void(const BlockRegion&)> count = [&](const BlockRegion& region) {
      for (const Op& step : region.operations) {
        if (step.get_if<Op::LocalCopy>()) ++steps;
        if (const auto* r = step.get_if<Op::Repeat>()) count(r->repeat->body);
      }
    };
    count(g.graph.schedule);
    const auto events = capture.find("merged adjacent low copies");
    // Without a merge the table keeps its size, even where three steps share two entries. After a
    // merge it holds one entry for each step that is left. Three copies in a row still log a
    // single event, with a merged count of 2.
    if (c.merged == 0) {
      EXPECT_TRUE(events.empty()) << c.name;
      EXPECT_EQ(g.graph.local_copies.size(), entries) << c.name;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].field("merged"), std::to_string(c.merged)) << c.name;
      EXPECT_EQ(g.graph.local_copies.size(), steps) << c.name;
    }
    EXPECT_EQ(g.graph.local_copies.at(0).operation.bytes, c.first_bytes) << c.name;
  }
}

TEST(CopyMerging, CompactionKeepsScheduleOrder) {
  PassGraph g;
  const Op early = g.copy(g.e, 0, g.f, 0, 64);
  const Op late = g.copy(g.a, 0, g.c, 0, 64);
  // The table holds early before late, but the schedule runs late first and names it again inside
  // the repeat.
  g.graph.schedule.operations = {late, repeat(2, {early, Op::kernel(0, 0), late})};
  std::vector<CopyRun> table;
  // Visits the steps in schedule order, going into repeat bodies, and gives each copy step a new
  // entry and a new number. The old entries come out as 1, 0, 1: the one named twice is
  // duplicated, so no two steps share an entry afterwards. The old table is left unchanged, which
  // lets the checks below compare against it.
  passes::compact_copies(g.graph.schedule, g.graph.local_copies, table);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0], g.graph.local_copies[1]);
  EXPECT_EQ(table[1], g.graph.local_copies[0]);
  EXPECT_EQ(table[2], g.graph.local_copies[1]);
  EXPECT_EQ(g.graph.schedule.operations[0], Op::local_copy(0, LocalCopyId(0)));
  EXPECT_EQ(g.graph.schedule.operations[1],
            repeat(2, {Op::local_copy(0, LocalCopyId(1)), Op::kernel(0, 0), Op::local_copy(0, LocalCopyId(2))}));
}

}  // namespace
}  // namespace zaz_ozazoda::low
