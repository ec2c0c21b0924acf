/*
 * Checks how an Arena hands out tile memory to requests with a size, an alignment, a lifetime and
 * perhaps conflicts, by comparing exact addresses and error texts. ArenaFixture owns the graph,
 * root members and offsets; its place() passes them with an Arena to allocate_requests, which
 * writes into the fixture's address map, where at() reads the result. The arena keeps its state
 * between calls, so tests that place twice on one arena depend on the order of the calls.
 */
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/arena.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::place {
namespace {

using low::BlockValueId;
using memory::AddressRange;

// One request per root; root r holds block value r at offset 0.
struct ArenaFixture {
  low::TileGraph graph;
  RootMembers members;
  std::vector<std::uint32_t> offsets;
  AddressMap addresses;

  ArenaFixture() {
    // Ids are taken to run from 0 in the order of the add_bytes calls, so that id, root and index
    // into offsets are the same number. Roots added later must keep this up.
    for (std::uint32_t v = 0; v < 16; ++v) {
      fixture::add_bytes(graph, 64);
      members[v] = {BlockValueId(v)};
      offsets.push_back(0);
    }
  }

  std::expected<void, PlacementError> place(Arena& arena, const std::vector<AllocationRequest>& requests,
                                            std::uint16_t tile = 0) {
    return allocate_requests(graph, tile, requests, members, offsets, arena, addresses);
  }
  std::uint32_t at(std::uint32_t v) const { return addresses.at(BlockValueId(v)); }
};

AllocationRequest request(std::size_t root, std::uint32_t bytes, Lifetime lifetime = {1, 2, true},
                          std::uint32_t alignment = 4) {
  AllocationRequest r;
  r.lifetime = lifetime;
  r.bytes = bytes;
  r.alignment = alignment;
  r.assignments = {{root, 0}};
  return r;
}

// The first request is live at step 0 and the second through kLastStep, and both are expected in
// program data; the third touches neither end and goes to the host window. The first two overlap
// at steps 3 and 4, so the second starts 0x100 bytes above the first.
TEST(Arena, LowestFeasibleStartAndTheHostScratchWindow) {
  ArenaFixture f;
  Arena arena = Arena::create(default_base_ranges(), 0);
  auto from_start = request(1, 256, {0, 4, true});
  auto to_end = request(2, 256, {3, kLastStep, true});
  auto short_lived = request(3, 256, {2, 3, true}, 64);
  ASSERT_TRUE(f.place(arena, {from_start, to_end, short_lived}));
  EXPECT_EQ(f.at(1), memory::kProgramData.start);
  EXPECT_EQ(f.at(2), memory::kProgramData.start + 0x100);
  EXPECT_EQ(f.at(3), memory::kHostExchangeAperture.start);  // region 0 and the scratch window fill first
  EXPECT_EQ(arena.unused_ranges(), (std::vector<AddressRange>{{memory::kProgramData.start + 0x200, memory::kProgramData.end}}));
}

TEST(Arena, InterleavedRequestsStayAboveTheirOffset) {
  ArenaFixture f;
  Arena arena = Arena::create(default_base_ranges(), 0x1000);
  auto interleaved = request(1, 64, {1, 2, true});
  interleaved.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  ASSERT_TRUE(f.place(arena, {interleaved}));
  EXPECT_EQ(f.at(1), 0x81000u);
}

TEST(Arena, ConflictingRequestsNeverShareAnElement) {
  ArenaFixture f;
  Arena arena = Arena::create({{0x60000, 0x90000}}, 0);
  auto low = request(1, 16);
  auto high_element = request(2, 16);
  high_element.conflicts = {1};
  ASSERT_TRUE(f.place(arena, {low, high_element}));
  EXPECT_EQ(f.at(1), 0x60000u);
  EXPECT_EQ(f.at(2), 0x64000u);  // the next 16 KiB element, though 0x60010 is free

  // The conflicting requests come in separate calls here, so the arena has to remember the span of
  // root 4 from the first call to keep root 5 out of its element.
  Arena upper = Arena::create({{memory::kRegion1Start, memory::kRegion1Start + 0x10000}}, 0);
  ASSERT_TRUE(f.place(upper, {request(4, 16)}));
  auto apart = request(5, 16);
  apart.conflicts = {4};
  ASSERT_TRUE(f.place(upper, {apart}));
  EXPECT_EQ(f.at(5), memory::kRegion1Start + memory::kRegion1ElementBytes);  // 32 KiB elements in region 1
}

TEST(Arena, LinearModeReusesOnlyAfterTheLastStep) {
  ArenaFixture f;
  const std::vector<AddressRange> small{{0x60000, 0x60100}};
  Arena arena = Arena::create(small, 0);
  ASSERT_TRUE(f.place(arena, {request(1, 256, {1, 3, true})}));
  // Both ends of a lifetime are inclusive: {1, 3} and {3, 5} are both live at step 3 and would
  // need 512 bytes of the 256. With {4, 6} below, the first value is gone and its address is
  // reused.
  const auto touching = f.place(arena, {request(2, 256, {3, 5, true})});
  ASSERT_FALSE(touching);
  EXPECT_TRUE(touching.error().is<PlacementError::OutOfMemory>());

  Arena again = Arena::create(small, 0);
  ASSERT_TRUE(f.place(again, {request(1, 256, {1, 3, true}), request(2, 256, {4, 6, true})}));
  EXPECT_EQ(f.at(2), 0x60000u);
}

TEST(Arena, RunningOutNamesWhatTheTileHeld) {
  ArenaFixture f;
  // Root 16 is the input "x.weight" (mid value 7), root 17 an intermediate.
  f.graph.inputs.push_back({"x.weight", mid::MidValueId(7), true});
  for (const std::uint32_t mid_value : {7u, 9u}) {
    const BlockValueId v = fixture::add_bytes(f.graph, 64, 0, low::ShardDefinition::value(mid::MidValueId(mid_value)));
    f.members[v.value] = {v};
    f.offsets.push_back(0);
  }
  Arena arena = Arena::create({{0x60000, 0x60200}}, 0);
  // Root 1 ends at step 1, so at step 3 its 64 bytes are free again and 512 - 128 - 256 leaves 128
  // bytes, 128 short of the 256 asked for. The message puts the larger held value first, although
  // it comes second in the requests.
  const auto full = f.place(arena, {request(17, 128, {1, 4, true}), request(16, 256, {2, 6, true}),
                                    request(1, 64, {0, 1, true}), request(2, 256, {3, 5, true})});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "tile 0 has insufficient Ipu21Standard SRAM for 256 bytes (largest free range 128 bytes, 128 bytes "
            "short; holding 384 bytes: x.weight 256 bytes, intermediate value 9 128 bytes, ...)");
}

// Free room in region 0 is no room for an interleaved value, nor is the
// part of region 1 below the interleaved offset: the message counts neither.
TEST(Arena, RunningOutCountsOnlyTheRoomTheRequestsClassMayUse) {
  ArenaFixture f;
  constexpr std::uint32_t kOffset = 0x100;
  Arena arena = Arena::create({{0x60000, 0x70000}, {memory::kRegion1Start, memory::kRegion1Start + 0x300}}, kOffset);
  // Region 1 has 0x300 bytes and the offset takes 0x100 of them, which leaves 512 bytes for the
  // 768 asked for. Region 0 still has 0xff00 bytes free, more than the request's size, and must
  // not show up as the largest free range.
  auto interleaved = request(2, 0x300, {2, 3, true});
  interleaved.memory_class = tensor::MemoryClass::Ipu21Interleaved;
  const auto full = f.place(arena, {request(1, 0x100, {1, 4, true}), interleaved});
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().message(),
              ::testing::StartsWith("tile 0 has insufficient Ipu21Interleaved SRAM for 768 bytes (largest free range "
                                    "512 bytes, 256 bytes short; holding 256 bytes:"));
}

TEST(Arena, LifetimeAwareModeSubtractsOnlyOverlappingRanges) {
  ArenaFixture f;
  Arena arena = Arena::create({{0x60000, 0x60200}}, 0);
  // With this set, a request avoids just the ranges whose lifetimes overlap its own, whatever the
  // order of the requests. {5, 9} and {1, 4} share no step and get the same address; {2, 6}
  // overlaps both and moves up 256 bytes.
  arena.lifetime_aware = true;
  // Out of start order: the later value first, then two that overlap it or not.
  ASSERT_TRUE(f.place(arena, {request(1, 256, {5, 9, true}), request(2, 256, {1, 4, true}),
                              request(3, 256, {2, 6, true})}));
  EXPECT_EQ(f.at(1), 0x60000u);
  EXPECT_EQ(f.at(2), 0x60000u);
  EXPECT_EQ(f.at(3), 0x60100u);
}

TEST(Arena, StridedGroupInRegionOneTakesCountTimesStride) {
  ArenaFixture f;
  Arena arena = Arena::create({{0x80100, memory::kProgramData.end}}, 0);
  // In region 0 the members sit 0x4000 apart, as their offsets say; in region 1 they sit
  // region1_stride apart, so the group takes 3 * 0x8000 = 0x18000 bytes instead of 0xc000. From
  // 0x80100 the start rounds up to 0x88000, a multiple of the stride, where the alignment of
  // 0x4000 alone would allow 0x84000.
  AllocationRequest group = request(1, 3 * 0x4000, {1, 2, true}, 0x4000);
  group.assignments = {{1, 0}, {2, 0x4000}, {3, 0x8000}};
  group.region1_stride = 0x8000;
  ASSERT_TRUE(f.place(arena, {group}));
  EXPECT_EQ(f.at(1), 0x88000u);
  EXPECT_EQ(f.at(2), 0x90000u);
  EXPECT_EQ(f.at(3), 0x98000u);
  EXPECT_EQ(arena.allocated, (std::vector<AddressRange>{{0x88000, 0xa0000}}));
  EXPECT_EQ(arena.assigned_root_spans.at(2), (AddressRange{0x88000, 0xa0000}));

  // In region 0 the same group keeps its offsets at 16 KiB alignment.
  Arena lower = Arena::create({{0x60100, 0x70000}}, 0);
  ASSERT_TRUE(f.place(lower, {group}));
  EXPECT_EQ(f.at(1), 0x64000u);
  EXPECT_EQ(f.at(2), 0x68000u);
}

TEST(Arena, RequestThatFitsNowhereNamesItsOwnBytes) {
  ArenaFixture f;
  support::log::Capture capture;
  // Both ranges are 2048 bytes, half of what the group needs. In region 1 it would need even more:
  // two strides, 0x10000 bytes.
  Arena arena = Arena::create({{0x60000, 0x60800}, {memory::kRegion1Start, memory::kRegion1Start + 0x800}}, 0);
  AllocationRequest group = request(1, 4096, {1, 2, true});
  group.assignments = {{1, 0}, {2, 2048}};
  group.region1_stride = 0x8000;
  const auto placed = f.place(arena, {group}, 3);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(), "tile 3 has insufficient Ipu21Standard SRAM for 4096 bytes");
  const auto events = capture.find("tile allocation does not fit");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, support::log::Level::Debug);
  EXPECT_EQ(events[0].field("tile"), "3");
  EXPECT_EQ(events[0].field("bytes"), "4096");
}

TEST(Arena, UnusedRangesNeverReportTheHostScratchWindow) {
  ArenaFixture f;
  Arena arena = Arena::create(default_base_ranges(), 0);
  EXPECT_EQ(arena.unused_ranges(), (std::vector<AddressRange>{memory::kProgramData}));
  ASSERT_TRUE(f.place(arena, {request(1, 16, {2, 3, true})}));
  EXPECT_EQ(f.at(1), memory::kHostExchangeAperture.start);
  EXPECT_EQ(arena.unused_ranges(), (std::vector<AddressRange>{memory::kProgramData}));
}

TEST(Arena, DomainsAndElementSpans) {
  auto r = request(1, 0x100, {1, 2, true}, 0x40);
  constexpr std::uint32_t r1 = memory::kRegion1Start;
  // The range straddles the region boundary and is cut there into one domain on each side. Each
  // side is exactly 0x100 bytes, the size of the request, so its first and last possible start are
  // the same address.
  const std::vector<AddressRange> free{{r1 - 0x100, r1 + 0x100}};
  const auto ds = domains(r, free, 0);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].second, (Domain{r1 - 0x100, r1 - 0x100, 0x40, 0x100}));
  EXPECT_EQ(ds[1].second, (Domain{r1, r1, 0x40, 0x100}));
  // An alignment that is not a power of two gives no domain at all, rather than a rounded one.
  r.alignment = 3;
  EXPECT_TRUE(domains(r, free, 0).empty());
  EXPECT_EQ(
      element_spans({r1 - 0x100, r1 + 0x100}),
      (std::vector<AddressRange>{{r1 - memory::kRegion0ElementBytes, r1}, {r1, r1 + memory::kRegion1ElementBytes}}));
}

}  // namespace
}  // namespace zaz_ozazoda::place
