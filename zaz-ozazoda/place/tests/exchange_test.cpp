#include "zaz-ozazoda/place/exchange.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/place/placement.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::place {
namespace {

using namespace fixture;
using low::BlockValueId;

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
    p.addresses = {{sent, sent_at}, {received, received_at}, {remote_in, 0x4c000}, {remote_out, 0x4c000}};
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
  // 32 bytes from 16 below 0x80000: the last 16 KiB element and the first 32 KiB one.
  for (const Case c : {Case{0x7c000, 32u * 64u}, Case{0x87f00, 32u * 64u}, Case{0x78000, 0u},
                       Case{0x88000, 0u}}) {
    SendReceive f(32, 64);
    const auto conflicts = ExchangeConflicts::make(f.graph);
    ASSERT_TRUE(conflicts);
    Placement p = f.placement(0x7fff0, c.received_at);
    p.addresses[f.remote_in] = 0x4c000;
    p.addresses[f.remote_out] = 0xc0000;
    EXPECT_EQ(score_of(*conflicts, p), c.score) << std::hex << c.received_at;
  }
}

TEST(ExchangeConflicts, GroupsCountOncePerPairAndPhasesAddUp) {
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
  const auto alias = add_bytes(graph, 64, 0, low::ShardDefinition::alias(remote));
  const auto dest = add_bytes(graph, 64, 1);
  add_phase(graph, {exchange(whole(graph, alias), {whole(graph, dest)})});
  const auto conflicts = ExchangeConflicts::make(graph);
  ASSERT_FALSE(conflicts);
  EXPECT_EQ(conflicts.error().message(), "view extents are not a valid subset of the shard");

  low::TileGraph wrong;
  wrong.tile_count = 1;
  const auto v = add_bytes(wrong, 64, 0);
  add_phase(wrong, {exchange(whole(wrong, v), {low::ShardView{BlockValueId(7), whole(wrong, v).extents}})});
  const auto missing = ExchangeConflicts::make(wrong);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<zaz_ozazoda::storage::StorageError::WrongShard>());
}

}  // namespace
}  // namespace zaz_ozazoda::place
