/*
 * Checks the host exchange planner from whole plans down to its parts: chunk cutting, batching,
 * tile programs and descriptors, the batch index and the data allocator. Small bindings go through
 * plan_of into plan, and the tests read back calls, phases and segment bytes. Descriptors are
 * decoded by following a phase's descriptor address to the segment stored there. Expected
 * addresses and counts are worked out from the chunk size, the slot size and the rounding to 8, so
 * a change to one of these breaks the numbers here.
 */
#include "zaz-ozazoda/host/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "zaz-ozazoda/host/tile_program.h"

namespace zaz_ozazoda::host {
namespace {

using ipu_package::Binding;
using ipu_package::HostCall;
using ipu_package::HostSlice;
using ipu_package::RegionSlice;
using ipu_package::Segment;

// A multiple of 8, so the planner's rounding leaves it alone; the tests that need an unaligned
// base add 4.
constexpr std::uint32_t kCodeBase = 0x58800;

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return {std::move(name), "u32", {1}, std::move(slices)};
}

RegionSlice slice(std::uint32_t tile, std::uint32_t address, std::uint64_t offset, std::uint64_t size) {
  return {tile, address, offset, size};
}

std::vector<std::vector<memory::AddressRange>> ranges(std::uint16_t tiles) {
  return std::vector<std::vector<memory::AddressRange>>(tiles, {{0x60000, 0x64000}});
}

struct Groups {
  std::vector<Binding> weights;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
};

// Sizes the free ranges to the tile count, because plan refuses fewer ranges than tiles; the test
// of that refusal calls plan directly.
auto plan_of(const Groups& g, std::uint16_t tiles, std::uint32_t base = kCodeBase) {
  return plan(g.weights, g.inputs, g.outputs, tiles, base, ranges(tiles));
}

// The result points into p, so p must outlive it; null means that the plan has no call of that
// name.
const HostCall* call(const HostPackagePlan& p, const std::string& name) {
  for (const auto& c : p.exchange.calls) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The three words of the segment at `address`.
std::vector<std::uint32_t> words_at(const std::vector<Segment>& segments, std::uint32_t address) {
  for (const auto& s : segments) {
    if (s.address != address) continue;
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 4 <= s.data.size(); i += 4) {
      // Little-endian, the reverse of words(). The top byte is widened to unsigned first, since a
      // promoted int shifted by 24 could reach the sign bit.
      out.push_back(s.data[i] | s.data[i + 1] << 8 | s.data[i + 2] << 16 | std::uint32_t{s.data[i + 3]} << 24);
    }
    return out;
  }
  return {};
}

// The 10000 bytes on tile 7 become chunks of 4096, 4096 and 1808 bytes. A tile moves at most one
// chunk per batch, so they need three batches.
TEST(HostPlan, CutsASliceIntoStagedChunks) {
  const std::uint32_t a = 0x70000;
  const auto p = plan_of({{}, {binding("x", {slice(7, a, 0, 10000)})}, {}}, 8);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(call(*p, "initialize"), nullptr);
  const HostCall* run = call(*p, "run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->phases, 5u);
  EXPECT_EQ(run->input_batch_ends, (std::vector<std::uint32_t>{1, 2, 3}));
  // The fields are page, offset in the page, offset in the group's data, and size. The page offset
  // stays 0 because the three chunks take turns in tile 7's one slot.
  EXPECT_EQ(run->inputs, (std::vector<HostSlice>{{1, 0, 0, 4096}, {1, 0, 4096, 4096}, {1, 0, 8192, 1808}}));
  EXPECT_TRUE(run->outputs.empty());
  EXPECT_EQ(p->exchange.startup_mark, 23u);
  EXPECT_EQ(p->exchange.pages, (std::vector<ipu_package::HostPage>{{0, 4096}, {1, 4096}}));
  EXPECT_EQ(p->exchange.attached_pages, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(p->staging_address, kStagingAddress);

  // Each descriptor names the chunk's final home and its word count.
  const auto& phases = p->programs[7].input_phases;
  ASSERT_EQ(phases.size(), 3u);
  // The copy length is in words: 4096 / 4 = 1024 twice, then 1808 / 4 = 452.
  const std::uint32_t lengths[] = {4096, 4096, 1808};
  for (std::uint32_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(phases[k].active);
    const auto descriptor = words_at(p->tile_segments[7], *phases[k].descriptor);
    ASSERT_EQ(descriptor.size(), 3u);
    EXPECT_EQ(descriptor[0], a + 4096 * k);
    EXPECT_EQ(descriptor[1] & 0x7FFFFF, lengths[k] / 4);
    EXPECT_NE(descriptor[1] & (1u << 23), 0u);  // tile 7 has bit 1 set: it never requests
  }

  const auto pending = collect(std::vector{binding("x", {slice(7, a, 0, 10000)})}, TransferDirection::ToTile);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[2].transfer.tile_address, a + 8192);
  EXPECT_EQ((*pending)[2].file_offset, 8192u);
  EXPECT_EQ((*pending)[2].transfer.length, 1808u);
}

TEST(HostPlan, BatchesInTileOrderWithSharedSlots) {
  // Bindings end to end in list order; batches in tile order.
  const auto p = plan_of({{}, {binding("a", {slice(3, 0x60000, 0, 64)}), binding("b", {slice(1, 0x60000, 0, 64)})},
                          {}},
                         4);
  ASSERT_TRUE(p) << p.error().message();
  const HostCall* run = call(*p, "run");
  // Binding a fills bytes 0 to 63 of the input data and b follows at 64, yet tile 1 comes first in
  // the batch and owns slot 0, which leaves slot 1, at page offset 4096, to tile 3.
  EXPECT_EQ(run->inputs, (std::vector<HostSlice>{{1, 0, 64, 64}, {1, 4096, 0, 64}}));
  EXPECT_EQ(run->input_batch_ends, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(p->exchange.pages[1].size, 8192u);

  // Weights and inputs on one tile use its one slot; a tile with outputs only still gets one.
  const auto shared = plan_of({{binding("w", {slice(2, 0x60000, 0, 64)})},
                               {binding("x", {slice(2, 0x61000, 0, 32)})},
                               {binding("y", {slice(1, 0x62000, 0, 16)})}},
                              4);
  ASSERT_TRUE(shared) << shared.error().message();
  const HostCall* init = call(*shared, "initialize");
  ASSERT_NE(init, nullptr);
  // Tiles 1 and 2 hold slots 0 and 1 in all three groups, so tile 2's weights and inputs both pass
  // through page offset 4096. File offsets restart at 0 in each group.
  EXPECT_EQ(init->inputs, (std::vector<HostSlice>{{1, 4096, 0, 64}}));
  EXPECT_EQ(init->phases, 2u);
  const HostCall* run2 = call(*shared, "run");
  EXPECT_EQ(run2->inputs, (std::vector<HostSlice>{{1, 4096, 0, 32}}));
  EXPECT_EQ(run2->outputs, (std::vector<HostSlice>{{1, 0, 0, 16}}));
  EXPECT_EQ(run2->phases, 3u);
  EXPECT_EQ(shared->programs[2].weight_phases.size(), 1u);
  EXPECT_EQ(shared->programs[2].input_phases.size(), 1u);
  // Tile 2 moves nothing in the output batch but still gets an inactive phase for it, so its
  // phases stay matched to the batches.
  EXPECT_EQ(shared->programs[2].output_phases.size(), 1u);
  EXPECT_FALSE(shared->programs[2].output_phases[0].active);
}

TEST(HostPlan, NothingToMovePlansNoCalls) {
  // Weights whose slices are all empty: no "initialize".
  const auto empty_weights = plan_of({{binding("w", {slice(1, 0x60000, 0, 0)})}, {}, {}}, 2);
  ASSERT_TRUE(empty_weights);
  EXPECT_EQ(call(*empty_weights, "initialize"), nullptr);
  // A weights binding, though empty, is enough for a run call, here with zero phases.
  ASSERT_NE(call(*empty_weights, "run"), nullptr);
  EXPECT_EQ(call(*empty_weights, "run")->phases, 0u);

  // No bindings at all: no calls, no pages, the base as given.
  const auto none = plan_of({}, 2, kCodeBase + 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->exchange.calls.empty());
  EXPECT_TRUE(none->exchange.pages.empty());
  EXPECT_EQ(none->exchange.startup_mark, 0u);
  // Without bindings the base is returned as it came, not rounded up to 8.
  EXPECT_EQ(none->host_code_end, kCodeBase + 4);
  EXPECT_EQ(none->staging_address, 0u);
  EXPECT_EQ(none->programs.size(), 2u);
  EXPECT_TRUE(none->tile_segments[0].empty());
}

TEST(HostPlan, IdleTilesRunTheIdleProgram) {
  const std::uint32_t b = kCodeBase;
  const auto p = plan_of({{}, {binding("x", {slice(1, 0x60000, 0, 64)})}, {}}, 4, b + 4);
  ASSERT_TRUE(p) << p.error().message();
  // Tile 3 takes no part: one segment, the idle program at the base rounded up to 8.
  const auto& idle = p->tile_segments[3];
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].address, b + 8);
  EXPECT_EQ(idle[0].flags, 5u);
  // The idle program is three words, 12 bytes, from b + 8 to b + 20. The next multiple of 8 is b +
  // 24, where tile 1's own program is expected below.
  EXPECT_EQ(words_at(idle, b + 8), (std::vector<std::uint32_t>{0x40C00001, 0x41800001, 0x43A00000}));
  EXPECT_EQ(p->programs[3].input_phases, (std::vector<HostPhase>{{std::nullopt, b + 8, false}}));
  // Tile 1 runs its program after the idle one, rounded up to 8.
  EXPECT_EQ(p->programs[1].input_phases[0].program, b + 24);
  EXPECT_GE(p->host_code_end, b + 24);
}

TEST(HostPlan, RequestTilesAndSharedData) {
  // Tiles 2 and 66 move two chunks each; tile 0 (2 & 0x3d = 66 & 0x3d = 0)
  // issues their requests in both batches.
  const auto p = plan_of({{}, {binding("x", {slice(2, 0x60000, 0, 8192), slice(66, 0x60000, 8192, 8192)})}, {}},
                         67);
  ASSERT_TRUE(p) << p.error().message();
  const auto& requester = p->programs[0].input_phases;
  ASSERT_EQ(requester.size(), 2u);
  for (const HostPhase& phase : requester) {
    ASSERT_TRUE(phase.active);
    const auto d = words_at(p->tile_segments[0], *phase.descriptor);
    ASSERT_EQ(d.size(), 3u);
    // Tile 0 moves no chunk itself, so its descriptor has neither a copy destination nor a copy
    // length. Bit 23 is clear because the tile does issue requests, and the top byte counts two
    // data words.
    EXPECT_EQ(d[0], 0u);
    EXPECT_EQ(d[1] & 0x7FFFFF, 0u);
    EXPECT_EQ(d[1] & (1u << 23), 0u);
    EXPECT_EQ(d[1] >> 24, 2u);
  }
  // Identical request words are stored once; descriptors are not shared.
  EXPECT_NE(requester[0].descriptor, requester[1].descriptor);
  const auto d0 = words_at(p->tile_segments[0], *requester[0].descriptor);
  const auto d1 = words_at(p->tile_segments[0], *requester[1].descriptor);
  EXPECT_EQ(d0[2], d1[2]);
  // Idle program, two programs, one data segment, two descriptors.
  EXPECT_EQ(p->tile_segments[0].size(), 6u);
  // Both phases count two data words and a 12-byte descriptor, 2 x (8 + 12) = 40 bytes, even
  // though the data words are stored once.
  EXPECT_GE(p->host_data_bytes, 2u * (2 * 4 + 12));

  // A mover that issues no requests has bit 23 set.
  const auto d2 = words_at(p->tile_segments[2], *p->programs[2].input_phases[0].descriptor);
  EXPECT_NE(d2[1] & (1u << 23), 0u);
  EXPECT_EQ(d2[1] & 0x7FFFFF, 1024u);
}

TEST(HostPlan, TileProgramCountsSharedDataPerPhase) {
  // Tile 2 belongs to tile 0's request group, so planning tile 0 gives two active phases that
  // issue requests without moving a chunk.
  Batch batch{Transfer{std::nullopt, 0x60000, 4096, 64, 2, TransferDirection::FromTile}};
  const std::vector<Batch> batches{batch, batch};
  const std::vector<memory::AddressRange> free{{0x60000, 0x61000}};
  const auto tile0 = plan_tile(0, batches, kCodeBase, free);
  ASSERT_TRUE(tile0) << tile0.error().message();
  EXPECT_EQ(tile0->host_data_bytes, 2u * (2 * 4 + 12));
  EXPECT_EQ(tile0->segments.size(), 6u);
}

// Every tile of the index finds what a walk of the batch finds: its first
// transfer, and its request targets in batch order or the packet error.
TEST(HostPlan, BatchIndexFindsWhatAWalkOfTheBatchFinds) {
  const auto transfer = [](std::uint16_t tile, std::uint32_t address) {
    return Transfer{std::nullopt, address, 4096, 8, tile, TransferDirection::FromTile};
  };
  // The batches cover a tile listed twice (4), tiles out of ascending order, an empty batch, and
  // tile 4096, the first number refused as a request target. Masked with 0x3D, tiles 0, 64 and 130
  // fall in group 0, tiles 4 and 68 in group 4, and tile 1471 in group 61.
  const std::vector<Batch> batches{
      {transfer(0, 0x60000), transfer(1, 0x60000), transfer(4, 0x60000), transfer(64, 0x60000),
       transfer(68, 0x60000), transfer(130, 0x60000), transfer(1471, 0x60000), transfer(4, 0x61000)},
      {transfer(1471, 0x60000), transfer(61, 0x60000), transfer(125, 0x60000), transfer(2, 0x60000)},
      {},
      {transfer(3, 0x60000), transfer(4096, 0x60000)},
  };
  // The index refers to batches instead of copying them, which is why own can be compared by
  // pointer with the walk's result below.
  const BatchIndex index(batches);
  ASSERT_EQ(index.size(), batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    for (std::uint16_t tile = 0; tile < 1472; ++tile) {
      const auto first = std::ranges::find(batches[b], tile, &Transfer::tile);
      EXPECT_EQ(index.own(b, tile), first == batches[b].end() ? nullptr : &*first) << b << " " << tile;
      const auto walked = xreq_targets(batches[b], tile);
      const auto indexed = index.targets(b, tile);
      ASSERT_EQ(indexed.has_value(), walked.has_value()) << b << " " << tile;
      if (walked) {
        EXPECT_EQ(*indexed, *walked) << b << " " << tile;
      }
    }
  }
  // A tile listed twice is requested twice, in batch order, while own returns the first of its
  // transfers, the one at 0x60000.
  EXPECT_EQ(*index.targets(0, 4), (std::vector<std::uint16_t>{4, 68, 4}));
  EXPECT_EQ(*index.targets(1, 61), (std::vector<std::uint16_t>{1471, 61, 125}));
  EXPECT_EQ(index.own(0, 4)->tile_address, 0x60000u);
  EXPECT_FALSE(index.targets(3, 0));
}

TEST(DataArena, TakesTheTightestRange) {
  const std::uint32_t a = 0x60000;
  const std::uint32_t b = 0x70000;
  // The first range aligns to a + 4 and then fits 12 bytes exactly, leaving 0 bytes against 244 in
  // the other, so it is taken.
  DataArena arena({{a + 2, a + 16}, {b, b + 256}});
  auto first = arena.allocate(12);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, a + 4);
  // The last range has moved into the freed place, and the two bytes skipped for alignment are
  // back as a range of their own.
  EXPECT_EQ(arena.ranges(), (std::vector<memory::AddressRange>{{b, b + 256}, {a + 2, a + 4}}));
  auto second = arena.allocate(12);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, b);

  // Equal leftovers: the lower aligned start, whatever the order.
  DataArena tie({{b, b + 16}, {a, a + 16}});
  EXPECT_EQ(tie.allocate(8).value(), a);

  DataArena full({{a, a + 8}});
  const auto none = full.allocate(12);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid package build: insufficient tile SRAM for 12 host-data bytes");
}

TEST(HostPlan, RefusesWhatCannotBePlanned) {
  constexpr std::uint64_t kMax64 = ~std::uint64_t{0};
  struct Case {
    const char* name;
    Groups groups;
    std::uint16_t tiles;
    std::string message;
  };
  const std::string encoder = "exchange encoding failed: host exchange address or length is not encodable";
  const std::string integer = "integer conversion failed: out of range integral type conversion attempted";
  // The offset cases sit at the edge of 64 bits. An 8-byte slice at 2^64 - 4 runs past it; an
  // empty slice at 2^64 - 1 makes no chunk but still pushes the next binding's base there, so
  // adding offset 1 overflows. In the tile address case the first chunk, at 0xFFFFF000, ends
  // exactly at 2^32, leaving no address for the second.
  const Case cases[] = {
      {"size not a multiple of 4", {{}, {binding("x", {slice(1, 0x60000, 0, 10)})}, {}}, 2, encoder},
      {"output address not a multiple of 4", {{}, {}, {binding("y", {slice(1, 0x60002, 0, 8)})}}, 2, encoder},
      {"size of 2^32", {{}, {binding("x", {slice(1, 0x60000, 0, std::uint64_t{1} << 32)})}, {}}, 2, integer},
      {"tile beyond 16 bits", {{}, {binding("x", {slice(70000, 0x60000, 0, 8)})}, {}}, 2, integer},
      {"chunk host offset", {{}, {binding("x", {slice(1, 0x60000, kMax64 - 3, 8)})}, {}}, 2,
       "invalid package build: host file offset overflow"},
      {"binding base plus offset",
       {{}, {binding("x", {slice(1, 0x60000, kMax64, 0)}), binding("z", {slice(1, 0x60000, 1, 8)})}, {}}, 2,
       "invalid package build: host file offset overflow"},
      {"tile address", {{}, {binding("x", {slice(1, 0xFFFFF000, 0, 8192)})}, {}}, 2,
       "invalid package build: host tile address overflow"},
      {"tile without a program", {{}, {binding("x", {slice(5, 0x60000, 0, 8)})}, {}}, 2,
       "invalid package build: host binding slice on tile 5 beyond the 2 planned tiles"},
  };
  for (const Case& c : cases) {
    const auto p = plan_of(c.groups, c.tiles);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.message) << c.name;
  }

  // An empty slice is skipped without looking at its tile.
  EXPECT_TRUE(plan_of({{}, {binding("x", {slice(9999, 0x60000, 0, 0), slice(1, 0x60000, 0, 8)})}, {}}, 2));

  const std::vector<Binding> none;
  const auto short_ranges = plan(none, none, none, 3, kCodeBase, ranges(2));
  ASSERT_FALSE(short_ranges);
  EXPECT_EQ(short_ranges.error().message(), "invalid package build: host plan has no data ranges for every tile");

  // Rounding 0xFFFFFFFC up to 8 gives 2^32, one past the largest 32-bit address.
  const auto overflow = plan_of({{}, {binding("x", {slice(1, 0x60000, 0, 8)})}, {}}, 2, 0xFFFFFFFC);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid package build: host plan address overflow");

  const Batch far{Transfer{std::nullopt, 0x60000, 4096, 8, 4096, TransferDirection::FromTile}};
  const auto targets = xreq_targets(far, 0);
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error().message(), encoder);

  // Eight free bytes cannot hold the 12-byte descriptor, so planning fails there at the latest;
  // searching for the common part of the message leaves open which allocation ran out.
  const std::vector<memory::AddressRange> tiny{{0x60000, 0x60008}};
  const Batch mover{Transfer{std::nullopt, 0x60000, 4096, 8, 1, TransferDirection::FromTile}};
  const auto starved = plan_tile(1, std::vector<Batch>{mover}, kCodeBase, tiny);
  ASSERT_FALSE(starved);
  EXPECT_NE(starved.error().message().find("host-data bytes"), std::string::npos);
}

}  // namespace
}  // namespace zaz_ozazoda::host
