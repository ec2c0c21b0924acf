/*
 * Checks the memory-conflict and transfer helpers of the exchange on hand-computed cases, plus one
 * randomized comparison. Byte spans are first turned into memory elements, and a history of busy
 * windows per element then answers when a conflicting access ends. The later tests build small
 * phases with a local `transfer` helper and derive ordering pairs, receive configuration, a work
 * lower bound and coalesced transfers from them. A transfer's source elements are derived state,
 * so they are refreshed after its addresses or word count are set.
 */
#include "zaz-ozazoda/exchange/hazards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace zaz_ozazoda::exchange {
namespace {

using hazards::MemoryHistory;
using Elements = std::vector<ExchangeMemoryElement>;

TEST(MemoryElements, Geometry) {
  struct Case {
    std::uint32_t address;
    std::uint32_t words;
    Elements elements;
  };
  constexpr std::uint32_t r1 = memory::kRegion1Start;
  // Lengths are in words and ends are exclusive: 0x1000 words from 0x4000 stop exactly at 0x8000,
  // so element 2 is not listed. An empty span has no elements. In the last row the byte end
  // exceeds 32 bits, and the result must stay at the element of the start rather than wrap to low
  // addresses.
  const std::vector<Case> cases = {
      {r1 - 4, 2, {{false, 31}, {true, 0}}},
      {r1 - memory::kRegion0ElementBytes, 0x2000, {{false, 31}, {true, 0}}},
      {r1, 1, {{true, 0}}},
      {r1 - 4, 1, {{false, 31}}},
      {0x4000, 0x1000, {{false, 1}}},
      {0x1234, 0, {}},
      {0xFFFFFFF0, 100, {{true, (0xFFFFFFF0 - r1) / memory::kRegion1ElementBytes}}},
  };
  for (const Case& c : cases) EXPECT_EQ(effective_memory_elements(c.address, c.words), c.elements) << c.address;
  // An empty span shares nothing, even at an equal address. Single words at 0x4000 and 0x7FFC fall
  // in one 0x4000-byte element, while 0x8000 opens the next.
  EXPECT_FALSE(spans_share_effective_memory_element(0x4000, 0, 0x4000, 4));
  EXPECT_TRUE(spans_share_effective_memory_element(0x4000, 1, 0x7FFC, 1));
  EXPECT_FALSE(spans_share_effective_memory_element(0x4000, 1, 0x8000, 1));

  PendingTransfer t;
  t.words = 2;
  t.source_addresses = {0x4000, 0x4100, 0x7FFFC};
  t.refresh_source_elements();
  // The first two addresses fall in the same element, which is listed once; the two words at
  // 0x7FFFC straddle the region boundary and add one element on each side.
  EXPECT_EQ(t.source_elements, (Elements{{false, 1}, {false, 31}, {true, 0}}));
}

TEST(MemoryHistory, QueriesSeeTheRunningLargestEnd) {
  const Elements one{{false, 3}};
  MemoryHistory history;
  EXPECT_EQ(history.conflict_end(one, 0, 10), std::nullopt);
  history.record(one, 0, 100);
  history.record(one, 10, 20);
  // The window that starts last, [10, 20), is over by 30, but the earlier [0, 100) still runs.
  // Looking only at the nearest start would miss it.
  EXPECT_EQ(history.conflict_end(one, 30, 40), 100u);
  EXPECT_EQ(history.conflict_end(one, 100, 140), std::nullopt);  // ends where the query starts
  EXPECT_EQ(history.conflict_end(Elements{}, 0, 10), std::nullopt);
  EXPECT_EQ(history.conflict_end(Elements{{false, 4}}, 0, 10), std::nullopt);

  MemoryHistory narrow;
  narrow.record(one, 10, 20);
  EXPECT_EQ(narrow.conflict_end(one, 20, 30), std::nullopt);
  EXPECT_EQ(narrow.conflict_end(one, 19, 30), 20u);
  EXPECT_EQ(narrow.conflict_end(one, 0, 10), std::nullopt);
  narrow.record(one, 5, 6);  // recorded out of start order
  EXPECT_EQ(narrow.conflict_end(one, 0, 10), 6u);
  // Element 4 has no record, so the answer comes from element 3 alone: the larger of the ends 6
  // and 20.
  EXPECT_EQ(narrow.conflict_end(Elements{{false, 4}, {false, 3}}, 0, 30), 20u);
  // A window starting where a query ends is not in it; one starting just before is.
  narrow.record(one, 30, 40);
  EXPECT_EQ(narrow.conflict_end(one, 15, 30), 20u);
  EXPECT_EQ(narrow.conflict_end(one, 25, 30), std::nullopt);
  EXPECT_EQ(narrow.conflict_end(one, 25, 31), 40u);
}

// Windows recorded in any order on elements of both regions, near and far
// from the start of each, against the largest end of the overlapping windows
// read off a plain list.
TEST(MemoryHistory, MatchesAPlainListOnRandomRecords) {
  // The fixed seed and plain `%`, instead of a library distribution, give the same sequence with
  // every standard library, so a failing round and step can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const Elements pool = {{false, 0}, {false, 31}, {false, 32}, {true, 0}, {true, 5}, {true, 31}, {true, 32},
                           {true, 4000}};
    const auto some = [&] {
      Elements picked;
      for (const ExchangeMemoryElement& e : pool) {
        if (rng() % 3 == 0) picked.push_back(e);
      }
      return picked;
    };
    struct Window {
      ExchangeMemoryElement element;
      std::uint32_t start, end;
    };
    std::vector<Window> plain;
    MemoryHistory history;
    for (int step = 0; step < 60; ++step) {
      const Elements elements = some();
      const std::uint32_t start = rng() % 200;
      // The length can be 0. By the comparison below, an empty window strictly inside a query
      // still counts: [5, 5) against [0, 10) gives 5, and the history has to agree.
      const std::uint32_t end = start + rng() % 30;
      if (rng() % 2 == 0) {
        history.record(elements, start, end);
        for (const ExchangeMemoryElement& e : elements) plain.push_back({e, start, end});
        continue;
      }
      std::optional<std::uint32_t> expected;
      for (const Window& w : plain) {
        if (std::find(elements.begin(), elements.end(), w.element) != elements.end() && w.start < end &&
            w.end > start) {
          expected = std::max(expected.value_or(0), w.end);
        }
      }
      ASSERT_EQ(history.conflict_end(elements, start, end), expected) << round << " " << step;
    }
    for (const ExchangeMemoryElement& e : pool) {
      std::size_t recorded = 0;
      for (const Window& w : plain) recorded += w.element == e ? 1 : 0;
      // The history keeps one interval per record, with no merging of overlapping or equal
      // windows.
      EXPECT_EQ(history.intervals(e).size(), recorded);
    }
  }
}

PendingTransfer transfer(std::uint16_t source, std::uint32_t address, std::vector<TransferDestination> destinations,
                         std::uint32_t words = 4) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = {address};
  t.destinations = std::move(destinations);
  t.words = words;
  // Must follow the assignments above, since the elements depend on both the addresses and the
  // word count.
  t.refresh_source_elements();
  return t;
}

TEST(MemoryDependencies, OrderOverlappingAccessesOfOneTile) {
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // 0 writes tile 1 at 0x100; 1 reads those bytes (RAW); 2 reads them too (no
  // read-read pair); 3 writes them again (WAR from 1 and 2, WAW from 0).
  const std::vector<PendingTransfer> transfers = {
      transfer(0, 0x100, {{1, 0x100}}),
      transfer(1, 0x108, {{2, 0x100}}, 2),
      transfer(1, 0x100, {{3, 0x100}}),
      transfer(4, 0x200, {{1, 0x10C}}),
      transfer(5, 0x300, {{5, 0x304}}),  // loopback over its own source
  };
  // With the default 4 words, transfer 3 writes 0x10C to 0x11C on tile 1 and meets the earlier
  // accesses only in the word at 0x10C, which is enough for a pair with each. The loopback
  // overlaps itself but gets no pair.
  EXPECT_EQ(hazards::memory_dependencies(transfers, 6), (Pairs{{0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}}));
  EXPECT_TRUE(hazards::memory_dependencies({}, 0).empty());
}

TEST(TransferServices, ReceiveConfigurationAndLowerBound) {
  const std::vector<PendingTransfer> transfers = {
      transfer(0, 0x100, {{1, 0x200}, {2, 0x300}}),  // tile 2's only receive is a multicast
      transfer(0, 0x140, {{3, 0x400}}),
      transfer(4, 0x100, {{5, 0x500}}),
      transfer(4, 0x180, {{5, 0x600}}),
  };
  const auto config = receive_configuration(transfers, 6);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->counts, (std::vector<std::uint64_t>{0, 1, 1, 1, 0, 2}));
  // An address is given only to a tile whose single receive is not a multicast, here tile 3. Tiles
  // 1 and 2 share a multicast and tile 5 receives twice, so they keep 0, as do tiles that receive
  // nothing.
  EXPECT_EQ(config->addresses, (std::vector<std::uint32_t>{0, 0, 0, 0x400, 0, 0}));
  const auto outside = receive_configuration(transfers, 5);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is<ExchangeLoweringError::InvalidDestination>());

  auto paired = transfer(0, 0x100, {{2, 0x200}}, 3);
  paired.width = ExchangeItemWidth::Paired64;
  paired.partner = 1;
  // Pairing halves the work only for an even word count: 3 words still cost 3, while 4 words cost
  // 2.
  EXPECT_EQ(endpoint_work_lower_bound(std::vector{paired}, 3), 3u);
  paired.words = 4;
  EXPECT_EQ(endpoint_work_lower_bound(std::vector{paired}, 3), 2u);
  EXPECT_EQ(paired.pressure_resources(), (std::vector<std::uint16_t>{0, 1, 2}));
  // The bound is the busiest tile's load, not the sum over tiles, and a multicast counts once for
  // its sender.
  EXPECT_EQ(endpoint_work_lower_bound(transfers, 6), 8u);  // tile 0 sends 4 + 4, tile 4 too
  EXPECT_EQ(endpoint_work_lower_bound({}, 0), 0u);
  EXPECT_EQ(inactive_exchange_program(), std::vector<std::uint32_t>{0x43A00000});
}

TEST(TransferServices, CoalescingJoinsOnlyContinuations) {
  auto a = transfer(0, 0x100, {{1, 0x200}}, 2);
  auto b = transfer(0, 0x108, {{1, 0x208}}, 2);
  // Source address, destination address and offset all advance by 8 bytes, the length of `a`,
  // which makes `b` a continuation.
  b.source_offset = 8;
  auto merged = coalesce_pending_transfers({a, b});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].words, 4u);
  EXPECT_EQ(merged[0].destinations[0].address, 0x200u);

  auto big = transfer(0, 0x100, {{1, 0x20000}}, 4148);
  auto tail = transfer(0, 0x100 + 4148 * 4, {{1, 0x20000 + 4148 * 4}}, 1);
  tail.source_offset = 4148 * 4;
  // The two are contiguous in every respect, so only the joined length of 4149 words keeps them
  // apart.
  EXPECT_EQ(coalesce_pending_transfers({big, tail}).size(), 2u);

  // A loopback whose merged range would run into its merged source.
  auto loop_a = transfer(0, 0x100, {{0, 0x10C}}, 2);
  auto loop_b = transfer(0, 0x108, {{0, 0x114}}, 2);
  loop_b.source_offset = 8;
  // Joined, the source would be 0x100 to 0x110 and the destination 0x10C to 0x11C, which overlap;
  // each part alone is free of that.
  EXPECT_EQ(coalesce_pending_transfers({loop_a, loop_b}).size(), 2u);

  auto other_destination = b;
  other_destination.destinations[0].address = 0x300;
  EXPECT_EQ(coalesce_pending_transfers({a, other_destination}).size(), 2u);

  // Runs joined into the first of each, the transfers between moved up in
  // order: a three-long run continues its joined head, not its last member.
  auto c = transfer(0, 0x110, {{1, 0x210}}, 2);
  c.source_offset = 16;
  auto d = transfer(2, 0x400, {{3, 0x500}}, 1);
  auto e = transfer(2, 0x404, {{3, 0x504}}, 3);
  e.source_offset = 4;
  auto joined_ab = a;
  joined_ab.words = 6;
  // The comparison below covers whole transfers, so the expected ones need their elements brought
  // up to date too.
  joined_ab.refresh_source_elements();
  auto joined_de = d;
  joined_de.words = 4;
  joined_de.refresh_source_elements();
  EXPECT_EQ(coalesce_pending_transfers({a, b, c, d, e, other_destination}),
            (std::vector<PendingTransfer>{joined_ab, joined_de, other_destination}));
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
