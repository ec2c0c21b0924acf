/*
 * Tests the score ExchangeConflicts gives a placement: for a tile that both sends and receives in
 * a phase, sent bytes times received bytes for each pair of runs that touch a common memory
 * element. make() resolves the views of the graph's exchange phases and can fail; score() then
 * takes the addresses from a Placement, so one object can be scored against several placements.
 * Tile 1 mirrors the traffic of tile 0, so tests about tile 0 put tile 1's values in different
 * elements to keep its share at zero.
 */
#include "zaz-ozazoda/place/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/placement.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::place {
namespace {

using namespace fixture;
using low::BlockValueId;
using memory::kRegion0ElementBytes;
using memory::kRegion1ElementBytes;
using memory::kRegion1Start;
using memory::kTileMemoryStart;

// Tile 0 sends `sent` bytes to tile 1 and receives `received` bytes from it
// in one phase.
struct SendReceive {
  low::TileGraph graph;
  BlockValueId sent;
  BlockValueId received;
  BlockValueId remote_in;
  BlockValueId remote_out;

  SendReceive(std::uint32_t sent_bytes, std::uint32_t received_bytes) {
    graph.tile_count = 2;
    sent = add_bytes(graph, sent_bytes, 0);
    received = add_bytes(graph, received_bytes, 0);
    remote_in = add_bytes(graph, sent_bytes, 1);
    remote_out = add_bytes(graph, received_bytes, 1);
    add_phase(graph, {exchange(whole(graph, sent), {whole(graph, remote_in)}),
                      exchange(whole(graph, remote_out), {whole(graph, received)})});
  }

  Placement placement(std::uint32_t sent_at, std::uint32_t received_at) const {
    Placement p;
    // Both values of tile 1 get the same address, which would make tile 1 score as well. Tests
    // that count tile 0 alone move remote_out away afterwards.
    p.addresses = {
        {sent, sent_at}, {received, received_at}, {remote_in, kTileMemoryStart}, {remote_out, kTileMemoryStart}};
    return p;
  }
};

std::uint64_t score_of(const ExchangeConflicts& c, const Placement& p) {
  return static_cast<std::uint64_t>(c.score(p));
}

TEST(ExchangeConflicts, ScoresBytePairsThatShareAnElement) {
  SendReceive f(4096, 2048);
  const auto conflicts = ExchangeConflicts::make(f.graph);
  ASSERT_TRUE(conflicts) << conflicts.error().message();
  // Tile 1 also sends and receives: keep its two values apart.
  Placement p = f.placement(0x10000, 0x12000);
  p.addresses[f.remote_out] = 0xc0000;
  // Addresses 0x10000 and 0x12000 both lie in 16 KiB element 4, so the full product counts
  // although the byte ranges do not overlap. Moving the received value to 0x14000 puts it in
  // element 5 and the score drops to 0.
  EXPECT_EQ(score_of(*conflicts, p), 4096u * 2048u);
  p.addresses[f.received] = 0x14000;
  EXPECT_EQ(score_of(*conflicts, p), 0u);
}

TEST(ExchangeConflicts, OneWayTrafficAddsNothing) {
  low::TileGraph graph;
  graph.tile_count = 2;
  const auto a = add_bytes(graph, 256, 0);
  const auto b = add_bytes(graph, 256, 1);
  const auto c = add_bytes(graph, 256, 1);
  // Tile 0 only sends, tile 1 only receives (twice).
  add_phase(graph, {exchange(whole(graph, a), {whole(graph, b), whole(graph, c)})});
  const auto conflicts = ExchangeConflicts::make(graph);
  ASSERT_TRUE(conflicts);
  // No tile does both in this phase, so no traffic is recorded, and the score stays 0 although b
  // and c lie close together on tile 1.
  EXPECT_TRUE(conflicts->traffic().empty());
  Placement p;
  p.addresses = {{a, 0x10000}, {b, 0x10000}, {c, 0x10100}};
  EXPECT_EQ(score_of(*conflicts, p), 0u);
}

TEST(ExchangeConflicts, SpanAcrossTheRegionBoundaryCoversBothElements) {
  struct Case {
    std::uint32_t received_at;
    std::uint64_t score;
  };
  // 32 bytes from 16 below region 1: the last 16 KiB element and the first 32 KiB one.
  for (const Case c :
       {Case{kRegion1Start - kRegion0ElementBytes, 32u * 64u},
        Case{kRegion1Start + kRegion1ElementBytes - 0x100, 32u * 64u},
        Case{kRegion1Start - 2 * kRegion0ElementBytes, 0u}, Case{kRegion1Start + kRegion1ElementBytes, 0u}}) {
    // The sent bytes run from 0x7fff0 to 0x80010. Received bytes at 0x7c000 or 0x87f00 share an
    // element with one half of them, yet the whole 32 * 64 = 2048 counts. At 0x78000 and 0x88000
    // they are one element too far on either side.
    SendReceive f(32, 64);
    const auto conflicts = ExchangeConflicts::make(f.graph);
    ASSERT_TRUE(conflicts);
    Placement p = f.placement(kRegion1Start - 16, c.received_at);
    p.addresses[f.remote_in] = kTileMemoryStart;
    p.addresses[f.remote_out] = 0xc0000;
    EXPECT_EQ(score_of(*conflicts, p), c.score) << std::hex << c.received_at;
  }
}

TEST(ExchangeConflicts, GroupsCountOncePerPairAndPhasesAddUp) {
  // The send fills two whole elements of 16 KiB, and the received 64 bytes lie in the second. A
  // pair counts once with its full sizes, 0x8000 * 64 for each phase, however many elements the
  // send covers.
  SendReceive f(0x8000, 64);
  // The same traffic again in a second phase doubles the score.
  add_phase(f.graph, f.graph.exchange_phases[0].exchanges);
  const auto conflicts = ExchangeConflicts::make(f.graph);
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->traffic().size(), 4u);  // both tiles send and receive in both phases
  Placement p = f.placement(0x10000, 0x14000);  // the send covers elements 4 and 5
  p.addresses[f.remote_out] = 0xc0000;
  EXPECT_EQ(score_of(*conflicts, p), 2u * 0x8000u * 64u);
}

TEST(ExchangeConflicts, RefusesViewsThatDoNotResolve) {
  low::TileGraph graph;
  graph.tile_count = 2;
  const auto remote = add_bytes(graph, 64, 1);
  // The alias lives on tile 0 but stands for a value on tile 1, so a view of it cannot be resolved
  // to bytes of tile 0.
  const auto alias = add_bytes(graph, 64, 0, low::ShardDefinition::alias(remote));
  const auto dest = add_bytes(graph, 64, 1);
  add_phase(graph, {exchange(whole(graph, alias), {whole(graph, dest)})});
  const auto conflicts = ExchangeConflicts::make(graph);
  ASSERT_FALSE(conflicts);
  EXPECT_EQ(conflicts.error().message(), "view extents are not a valid subset of the shard");

  low::TileGraph wrong;
  wrong.tile_count = 1;
  const auto v = add_bytes(wrong, 64, 0);
  // The graph holds a single value, so id 7 names nothing; this gives WrongShard instead of the
  // error about extents.
  add_phase(wrong, {exchange(whole(wrong, v), {low::ShardView{BlockValueId(7), whole(wrong, v).extents}})});
  const auto missing = ExchangeConflicts::make(wrong);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<zaz_ozazoda::storage::StorageError::WrongShard>());
}

// Columns [first, end) of a row-major `rows` x `columns` one-byte shard.
low::ShardView columns(const low::TileGraph& graph, BlockValueId shard, std::uint32_t first, std::uint32_t end) {
  // Narrows the column axis and leaves the rows whole, which gives one run of end - first bytes
  // per row, a full row length apart. Logical and physical end are set alike, so the slice has no
  // padding.
  low::ShardView view = whole(graph, shard);
  view.extents[1].start = first;
  view.extents[1].logical_end = end;
  view.extents[1].physical_end = end;
  return view;
}

TEST(ExchangeConflicts, ScoreAddsEveryPairOfSentAndReceivedSpansThatShareAnElement) {
  // Tile 0 sends columns of one matrix and receives columns of another: many
  // spans of different lengths, some across element boundaries.
  constexpr std::uint32_t kRows = 24;
  constexpr std::uint32_t kColumns = 3000;
  struct Slice {
    std::uint32_t first;
    std::uint32_t end;
  };
  const std::vector<Slice> sent = {{0, 1000}, {1200, 1204}, {2000, 3000}};
  const std::vector<Slice> received = {{100, 2900}, {7, 11}};
  low::TileGraph graph;
  graph.tile_count = 2;
  const auto matrix = [&](std::uint16_t tile) {
    return add_value(graph, {{axis(0, kRows, kRows), axis(1, kColumns, kColumns)}, tensor::Precision::f8f143(0),
                             tensor::ElementOrder::row_major(), low::ShardDefinition::staging(), tile});
  };
  const auto out = matrix(0);
  const auto in = matrix(0);
  const auto remote_in = matrix(1);
  const auto remote_out = matrix(1);
  std::vector<low::LogicalExchange> exchanges;
  for (const Slice s : sent) {
    exchanges.push_back(exchange(columns(graph, out, s.first, s.end), {columns(graph, remote_in, s.first, s.end)}));
  }
  for (const Slice r : received) {
    exchanges.push_back(exchange(columns(graph, remote_out, r.first, r.end), {columns(graph, in, r.first, r.end)}));
  }
  add_phase(graph, exchanges);
  const auto conflicts = ExchangeConflicts::make(graph);
  ASSERT_TRUE(conflicts) << conflicts.error().message();
  ASSERT_EQ(conflicts->traffic().size(), 2u);

  // Byte pairs of every sent and received span that share an element, word
  // by word: 16 KiB elements below region 1, 32 KiB ones above.
  const auto elements = [](std::uint32_t at, std::uint32_t bytes) {
    std::set<std::uint32_t> out;
    for (std::uint32_t word = 0; word < (bytes + 3) / 4; ++word) {
      const std::uint32_t a = at + 4 * word;
      // Region 1 elements are numbered from 0x100 so that they cannot be mistaken for region 0
      // ones, whose numbers end below 0x80000 / 0x4000 = 32.
      out.insert(a < kRegion1Start ? a / kRegion0ElementBytes : 0x100 + (a - kRegion1Start) / kRegion1ElementBytes);
    }
    return out;
  };
  // Counts by brute force: each row of a sent slice against each row of a received one, adding the
  // product of their lengths once if the element sets meet. It is slow but shares no code with
  // score(), so the two can check each other.
  const auto reference = [&](std::uint32_t out_at, std::uint32_t in_at) {
    std::uint64_t total = 0;
    for (const Slice s : sent) {
      for (const Slice r : received) {
        for (std::uint32_t i = 0; i < kRows; ++i) {
          const auto from = elements(out_at + i * kColumns + s.first, s.end - s.first);
          for (std::uint32_t j = 0; j < kRows; ++j) {
            const auto to = elements(in_at + j * kColumns + r.first, r.end - r.first);
            const bool shared = std::any_of(from.begin(), from.end(), [&](std::uint32_t e) { return to.contains(e); });
            if (shared) total += std::uint64_t{s.end - s.first} * (r.end - r.first);
          }
        }
      }
    }
    return total;
  };
  // A matrix takes 24 * 3000 = 72000 bytes, 0x11940, so it spans several elements. The pairs cover
  // a matrix that crosses the region boundary from 0x7e000, both matrices at one address, and at
  // the end two that lie apart: the one at 0xa0000 ends at 0xb1940, an element short of 0xc0000,
  // and scores 0.
  for (const auto& [out_at, in_at] : {std::pair{0x70000u, 0x74000u}, std::pair{0x7e000u, 0x80100u},
                                     std::pair{0x90000u, 0x60000u}, std::pair{0x7f000u, 0x7f000u},
                                     std::pair{0xa0000u, 0xc0000u}}) {
    Placement p;
    // Tile 1's two matrices lie elements apart, so only tile 0 scores.
    p.addresses = {{out, out_at}, {in, in_at}, {remote_in, 0xd0000}, {remote_out, 0x58000}};
    EXPECT_EQ(score_of(*conflicts, p), reference(out_at, in_at)) << std::hex << out_at << " " << in_at;
  }
}

// make() leaves the runs empty, and score() fills them in for a tile whose bytes may share an
// element. The test reads the runs before and after scoring to see that this work is skipped when
// it cannot matter.
TEST(ExchangeConflicts, WalksATilesViewsOnlyWhenTheirBytesCanShareAnElement) {
  // Tile 0 sends four columns of a 24 x 3000 matrix (runs 3000 bytes apart)
  // and a 2-byte value, and receives 64 bytes; tile 1 the other way round.
  low::TileGraph graph;
  graph.tile_count = 2;
  const auto matrix = [&](std::uint16_t tile) {
    return add_value(graph, {{axis(0, 24, 24), axis(1, 3000, 3000)}, tensor::Precision::f8f143(0),
                             tensor::ElementOrder::row_major(), low::ShardDefinition::staging(), tile});
  };
  const auto out = matrix(0);
  const auto remote_in = matrix(1);
  const auto small = add_bytes(graph, 2, 0);
  const auto remote_small = add_bytes(graph, 2, 1);
  const auto in = add_bytes(graph, 64, 0);
  const auto remote_out = add_bytes(graph, 64, 1);
  add_phase(graph, {exchange(columns(graph, out, 0, 4), {columns(graph, remote_in, 0, 4)}),
                    exchange(whole(graph, small), {whole(graph, remote_small)}),
                    exchange(whole(graph, remote_out), {whole(graph, in)})});
  // Row 22 starts at 0x50000 + 22 * 3000 = 0x601d0, so two rows of 4 bytes share element 24 with
  // the 64 received bytes: 2 * 4 * 64 = 512. In the last case the 2 bytes at 0x6fffe are rounded
  // up to a word that ends at 0x70002 and reaches the next element; the score still counts 2
  // bytes, not 4.
  struct Case {
    const char* name;
    std::uint32_t small_at;
    std::uint32_t in_at;
    std::uint64_t score;
  };
  // The matrix lies at 0x50000: its rows 22 and 23 start in element 24
  // (0x60000), the others below it.
  const Case cases[] = {
      {"apart", 0x6c000, 0x70000, 0},
      {"the last rows reach the received element", 0x6c000, 0x60000, 2 * 4 * 64},
      {"a piece rounded up to a word reaches it", 0x6fffe, 0x70000, 2 * 64},
  };
  for (const Case& c : cases) {
    // Made anew for each case, because runs filled in by an earlier score would still be there and
    // spoil the checks for emptiness.
    const auto conflicts = ExchangeConflicts::make(graph);
    ASSERT_TRUE(conflicts) << conflicts.error().message();
    ASSERT_EQ(conflicts->traffic().size(), 2u);
    for (const auto& t : conflicts->traffic()) {
      for (const auto* list : {&t.sources, &t.destinations}) {
        for (const auto& a : *list) EXPECT_TRUE(a.runs.empty()) << c.name;
      }
    }
    Placement p;
    p.addresses = {{out, 0x50000},      {small, c.small_at},     {in, c.in_at},
                   {remote_in, 0x50000}, {remote_small, 0x7c000}, {remote_out, kTileMemoryStart}};
    EXPECT_EQ(score_of(*conflicts, p), c.score) << c.name;
    // Tile 1's bytes never share an element; tile 0's are walked when they may.
    const auto& tile0 = conflicts->traffic()[0];
    EXPECT_EQ(tile0.tile, 0u);
    EXPECT_EQ(tile0.sources[0].runs.empty(), c.score == 0) << c.name;
    EXPECT_TRUE(conflicts->traffic()[1].sources[0].runs.empty()) << c.name;
  }
}

TEST(ExchangeConflicts, TheFirstPhaseWithAViewThatDoesNotResolveNamesTheError) {
  low::TileGraph graph;
  graph.tile_count = 2;
  const auto v = add_bytes(graph, 64, 0);
  const auto w = add_bytes(graph, 64, 1);
  const auto remote = add_bytes(graph, 64, 1);
  const auto alias = add_bytes(graph, 64, 0, low::ShardDefinition::alias(remote));
  // Many good phases, then one whose source is a foreign alias, then one naming a missing value.
  for (int k = 0; k < 64; ++k) add_phase(graph, {exchange(whole(graph, v), {whole(graph, w)})});
  add_phase(graph, {exchange(whole(graph, alias), {whole(graph, w)})});
  add_phase(graph, {exchange(whole(graph, v), {low::ShardView{BlockValueId(99), whole(graph, v).extents}})});
  for (int k = 0; k < 64; ++k) add_phase(graph, {exchange(whole(graph, v), {whole(graph, w)})});
  // Phase 64 has the foreign alias and phase 65 the missing id, which would give WrongShard. The
  // earlier phase has to decide the error on each run, not whichever fault happens to be found
  // first.
  for (int run = 0; run < 8; ++run) {
    const auto conflicts = ExchangeConflicts::make(graph);
    ASSERT_FALSE(conflicts);
    EXPECT_EQ(conflicts.error().message(), "view extents are not a valid subset of the shard");
  }
}

}  // namespace
}  // namespace zaz_ozazoda::place
