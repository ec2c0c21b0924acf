/*
 * Tests placement from the inside out: allocate_tile for one tile, iterated_strides for the
 * distances between repeated values, and place_with_auxiliary for a whole program. allocate_tile
 * tries start order, then size order, then a bounded search, and moves on when a try runs out of
 * memory; the tests tell which one succeeded from captured log events and exact addresses. Sizes
 * and lifetimes are chosen to make a given strategy fail or succeed, so changing one number can
 * send a test down another path.
 */
#include "zaz-ozazoda/place/driver.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::place {
namespace {

using namespace fixture;
using low::BlockValueId;
using memory::AddressRange;

// Root r holds block value r at offset 0.
struct TileFixture {
  low::TileGraph graph;
  RootMembers members;
  std::vector<std::uint32_t> offsets;

  TileFixture() {
    for (std::uint32_t v = 0; v < 8; ++v) {
      add_bytes(graph, 64);
      members[v] = {BlockValueId(v)};
      offsets.push_back(0);
    }
  }
  auto place(std::vector<AllocationRequest> requests, std::vector<AddressRange> base) {
    return allocate_tile(graph, 3, std::move(requests), members, offsets, Arena::create(std::move(base), 0));
  }
};

AllocationRequest request(std::size_t root, std::uint32_t bytes, Lifetime lifetime,
                          std::vector<std::size_t> conflicts = {}) {
  AllocationRequest r;
  r.lifetime = lifetime;
  r.bytes = bytes;
  r.alignment = 4;
  r.assignments = {{root, 0}};
  r.conflicts = std::move(conflicts);
  return r;
}

const std::vector<AddressRange> kSmall{{memory::kProgramData.start, memory::kProgramData.start + 0x100}};

// Counted from the start of the tile, start order puts 128 bytes at 0 and 64 at 128; at step 2 the
// gaps of 128 and 64 bytes do not hold 192. Size order puts the 192 at 0 and the 64 at 0xc0, and
// the 128 can share the low bytes because they are gone before step 2.
TEST(AllocateTile, SizeOrderRecoversAFragmentedTile) {
  TileFixture f;
  support::log::Capture capture;
  // In start order the short-lived request sits below the long-lived one and
  // splits the space the late large request needs.
  const auto placed = f.place({request(1, 128, {1, 1, true}), request(2, 64, {1, 9, true}),
                               request(3, 192, {2, 9, true})},
                              kSmall);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->addresses.at(BlockValueId(3)), memory::kProgramData.start);
  EXPECT_EQ(placed->addresses.at(BlockValueId(2)), 0x587a0u);
  const auto events = capture.find("recovered fragmented tile with size-ordered placement");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("tile"), "3");
  EXPECT_TRUE(capture.find("bounded tile placement search").empty());
}

// Both values are live from step 2 to step 9 and need 300 bytes of 256, hence the excess of 44. No
// order can help, and the search ends without visiting a node. Size order places the 200 bytes
// first, so its error names the 100.
TEST(AllocateTile, FailedSearchReportsTheSizeOrderedFailure) {
  TileFixture f;
  support::log::Capture capture;
  // Start order fails on the 200 bytes, size order on the 100.
  const auto placed = f.place({request(1, 200, {2, 9, true}), request(2, 100, {1, 9, true})}, kSmall);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), (PlacementError::OutOfMemory{3, tensor::MemoryClass::Ipu21Standard, 100}));
  const auto events = capture.find("bounded tile placement search");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("tile"), "3");
  EXPECT_EQ(events[0].field("nodes"), "0");
  EXPECT_EQ(events[0].field("excess_live_bytes"), "44");
  EXPECT_EQ(events[0].field("recovered"), "false");
}

TEST(AllocateTile, SearchPlacesWhatBothPassesMiss) {
  TileFixture f;
  support::log::Capture capture;
  // The simple orders put root 1 at 0x60000 up to 0x63800 and root 2 right behind it, where its
  // 0x1000 bytes reach into the second 16 KiB element and leave root 3 no element without a
  // conflict. The search moves root 2 up to 0x64000 and gives root 3 the last 0x800 bytes of the
  // first element. The total is 0x5000 of 0x8000 bytes, so there is no excess.
  const auto placed = f.place({request(1, 0x3800, {1, 9, true}), request(2, 0x1000, {1, 9, true}, {3}),
                               request(3, 0x800, {1, 9, true}, {2})},
                              {{0x60000, 0x68000}});
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->addresses.at(BlockValueId(1)), 0x60000u);
  EXPECT_EQ(placed->addresses.at(BlockValueId(2)), 0x64000u);
  EXPECT_EQ(placed->addresses.at(BlockValueId(3)), 0x63800u);
  EXPECT_EQ(placed->arena.assigned_root_spans.at(2), (AddressRange{0x64000, 0x65000}));
  EXPECT_TRUE(placed->arena.lifetime_aware);
  const auto events = capture.find("bounded tile placement search");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("recovered"), "true");
  EXPECT_EQ(events[0].field("excess_live_bytes"), "0");
}

// The 16 bytes fit, but the start plus the offset passes 32 bits. Another order would not change
// that, so Overflow comes back at once and neither the size-ordered pass nor the search leaves an
// event.
TEST(AllocateTile, OnlyOutOfMemoryMovesOnToTheNextStrategy) {
  TileFixture f;
  f.offsets[1] = 0xFFFFFFF0;  // its address cannot be written
  support::log::Capture capture;
  const auto placed = f.place({request(1, 16, {1, 1, true})}, kSmall);
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().is<PlacementError::Overflow>());
  EXPECT_TRUE(capture.find("recovered fragmented tile with size-ordered placement").empty());
  EXPECT_TRUE(capture.find("bounded tile placement search").empty());
}

TEST(IteratedStrides, SequencesAndTheirFaults) {
  Arena arena = Arena::create({{0x60000, 0x68000}}, 0);
  // Each value is its own root here, so these spans belong to values 7 and 8. A group with one
  // value has no distance to measure and uses the length of its root's span: 0x18 is a whole
  // number of words, 6 is not.
  arena.assigned_root_spans[7] = {0x61000, 0x61018};
  arena.assigned_root_spans[8] = {0x62000, 0x62006};
  const std::vector<std::size_t> roots{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto id = [](std::uint32_t v) { return BlockValueId(v); };
  struct Case {
    const char* name;
    IteratedGroup group;
    AddressMap addresses;
    std::optional<std::uint32_t> stride;
  };
  // The id after the list is the key of the resulting stride map. The stride is the distance from
  // the first value to the second; it must be a multiple of 4, may not go downward and has to hold
  // for the rest. With 0x60000 and 0x60040 the third value belongs at 0x60080, so 0x60084 is
  // refused.
  const std::vector<Case> cases = {
      {"equal word distances", {{id(1), id(2), id(3)}, id(0), 0},
       {{id(0), 0x60000}, {id(1), 0x60000}, {id(2), 0x60040}, {id(3), 0x60080}}, 0x40},
      {"single value takes its root's span", {{id(7)}, id(0), 0}, {{id(0), 0x61000}, {id(7), 0x61000}}, 0x18},
      {"single value with an unaligned span", {{id(8)}, id(0), 0}, {{id(0), 0x62000}, {id(8), 0x62000}}, {}},
      {"distance not a multiple of 4", {{id(1), id(2)}, id(0), 0},
       {{id(0), 0x60000}, {id(1), 0x60000}, {id(2), 0x60042}}, {}},
      {"value off the sequence", {{id(1), id(2), id(3)}, id(0), 0},
       {{id(0), 0x60000}, {id(1), 0x60000}, {id(2), 0x60040}, {id(3), 0x60084}}, {}},
      {"second value below the base", {{id(1), id(2)}, id(0), 0},
       {{id(0), 0x60040}, {id(1), 0x60040}, {id(2), 0x60000}}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<IteratedGroup> groups{c.group};
    const auto strides = iterated_strides(groups, c.addresses, roots, arena);
    if (c.stride) {
      ASSERT_TRUE(strides) << c.name;
      EXPECT_EQ(*strides, (AddressMap{{id(0), *c.stride}})) << c.name;
    } else {
      ASSERT_FALSE(strides) << c.name;
      EXPECT_EQ(strides.error().message(), "repeat inputs do not form a valid word-aligned sequence") << c.name;
    }
  }
}

std::expected<Placement, PlacementError> place(const low::LowProgram& program,
                                               const std::vector<AddressRange>& base = default_base_ranges(),
                                               std::uint32_t offset = 0,
                                               const std::vector<std::vector<AuxiliaryRequest>>& auxiliary = {}) {
  return place_with_auxiliary(program, base, offset, auxiliary);
}

// The graph needs just 64 bytes, so a failure comes from the argument under test. Bad alignments,
// sizes, lifetimes and offsets are reported as arithmetic overflow, a bad base range as missing
// room for 0 bytes on tile 0.
TEST(PlaceWithAuxiliary, InputsAreCheckedFirst) {
  low::TileGraph graph;
  add_bytes(graph, 64);
  const auto program = project(std::move(graph));
  const std::string overflow = "placement arithmetic overflowed";
  const std::string no_room = "tile 0 has insufficient Ipu21Standard SRAM for 0 bytes";
  struct Case {
    const char* name;
    std::vector<AddressRange> base;
    std::uint32_t offset;
    std::vector<std::vector<AuxiliaryRequest>> auxiliary;
    std::string message;  // empty: places
  };
  // An auxiliary list is checked even for tile 1, where the graph has no values. The interleaved
  // offset must stay below 0x8000, the size of one region 1 element. Base ranges may not be empty
  // or overlap, but may touch: 0x60000 can end one range and start the next.
  const std::vector<Case> cases = {
      {"defaults", default_base_ranges(), 0x7fff, {}, ""},
      {"alignment 0", default_base_ranges(), 0, {{}, {{"a", 16, 0, 1, 2}}}, overflow},
      {"alignment 3", default_base_ranges(), 0, {{{"a", 16, 3, 1, 2}}}, overflow},
      {"no bytes", default_base_ranges(), 0, {{{"a", 0, 4, 1, 2}}}, overflow},
      {"first after last", default_base_ranges(), 0, {{{"a", 16, 4, 3, 2}}}, overflow},
      {"offset 0x8000", default_base_ranges(), 0x8000, {}, overflow},
      {"ends above the top", {{memory::kProgramData.start, memory::kProgramData.end + 4}}, 0, {}, no_room},
      {"starts below the bottom", {{memory::kProgramData.start - 4, 0x60000}}, 0, {}, no_room},
      {"other window below the bottom",
       {{memory::kHostExchangeAperture.start, memory::kHostExchangeAperture.end - 0x1000}}, 0, {}, no_room},
      {"empty", {{0x60000, 0x60000}}, 0, {}, no_room},
      {"overlapping neighbours", {{memory::kProgramData.start, 0x60000}, {0x5f000, 0x70000}}, 0, {}, no_room},
      {"touching neighbours", {{memory::kProgramData.start, 0x60000}, {0x60000, 0x70000}}, 0, {}, ""},
  };
  for (const Case& c : cases) {
    const auto placement = place(program, c.base, c.offset, c.auxiliary);
    if (c.message.empty()) {
      // The text after << is built just when the check fails, so error() is not called on a
      // placement that succeeded.
      EXPECT_TRUE(placement) << c.name << ": " << placement.error().message();
    } else {
      ASSERT_FALSE(placement) << c.name;
      EXPECT_EQ(placement.error().message(), c.message) << c.name;
    }
  }
}

TEST(PlaceWithAuxiliary, AuxiliaryListsAndTileCount) {
  low::TileGraph graph;
  const auto a = add_bytes(graph, 64, 0);
  const auto b = add_bytes(graph, 64, 1);
  const auto program = project(std::move(graph));  // two tiles

  const std::vector<std::vector<AuxiliaryRequest>> one{{{"stack", 256, 64, 0, kLastStep}}};
  auto placement = place(program, default_base_ranges(), 0, one);
  ASSERT_TRUE(placement) << placement.error().message();
  ASSERT_EQ(placement->auxiliary.size(), 2u);
  ASSERT_EQ(placement->auxiliary[0].size(), 1u);
  // Refers into placement, so it must not be used once placement is assigned again below.
  const AuxiliaryAllocation& stack = placement->auxiliary[0][0];
  EXPECT_EQ(stack.label, "stack");
  EXPECT_EQ(stack.address % 64, 0u);
  EXPECT_EQ(stack.bytes, 256u);
  EXPECT_EQ(stack.last, kLastStep);
  EXPECT_TRUE(placement->auxiliary[1].empty());
  EXPECT_TRUE(placement->addresses.contains(a));
  EXPECT_TRUE(placement->addresses.contains(b));
  EXPECT_NE(placement->addresses.at(a), stack.address);

  // With more lists than tiles the result grows to three tiles, although the graph has values on
  // two. The table is live at step 1 alone, which lets it go into the host window; the stack above
  // is live from step 0 to kLastStep.
  const std::vector<std::vector<AuxiliaryRequest>> three{{}, {}, {{"table", 32, 4, 1, 1}}};
  placement = place(program, default_base_ranges(), 0, three);
  ASSERT_TRUE(placement) << placement->auxiliary.size();
  ASSERT_EQ(placement->auxiliary.size(), 3u);
  ASSERT_EQ(placement->spare_ranges.size(), 3u);
  ASSERT_EQ(placement->auxiliary[2].size(), 1u);
  // Short-lived: the host scratch window.
  EXPECT_EQ(placement->auxiliary[2][0].address, memory::kHostExchangeAperture.start);
}

TEST(PlaceWithAuxiliary, IteratedGroupsGetTheirStrides) {
  low::TileGraph graph;
  const auto a = add_bytes(graph, 24);
  const auto b = add_bytes(graph, 24);
  const auto c = add_bytes(graph, 24);
  const auto pair_shard = add_bytes(graph, 24);
  const auto single = add_bytes(graph, 40);
  const auto single_shard = add_bytes(graph, 40);
  auto binding = empty_binding(0);
  // The three values must lie at equal distances, which for 24-byte values packed together makes a
  // stride of 24, and pair_shard shares the address of the first. The group with one value gets
  // the 40 bytes of its root's span.
  binding.iterated.push_back({{a, b, c}, pair_shard});
  binding.iterated.push_back({{single}, single_shard});
  graph.schedule.operations.push_back(repeat(3, {}, {binding}));
  const auto placement = place(project(std::move(graph)));
  ASSERT_TRUE(placement) << placement.error().message();
  EXPECT_EQ(placement->strides, (AddressMap{{pair_shard, 24}, {single_shard, 40}}));
  EXPECT_EQ(placement->addresses.at(b), placement->addresses.at(a) + 24);
  EXPECT_EQ(placement->addresses.at(pair_shard), placement->addresses.at(a));
}

TEST(PlaceWithAuxiliary, LoadTimePaddingKeepsTheHostScratchWindow) {
  // The runs differ in the flag alone. Without it the brief value goes to the host window; with it
  // the same lifetime no longer qualifies and the value moves to program data.
  for (const bool load_time_padding : {false, true}) {
    low::TileGraph graph;
    const auto brief = add_bytes(graph, 64);
    graph.schedule.operations.push_back(clear_padding(graph, brief, 0, 8));  // live at step 1 only
    graph.load_time_padding = load_time_padding;
    const auto placement = place(project(std::move(graph)));
    ASSERT_TRUE(placement) << placement.error().message();
    EXPECT_EQ(placement->addresses.at(brief), load_time_padding ? memory::kProgramData.start : memory::kHostExchangeAperture.start);
  }
}

TEST(PlaceWithAuxiliary, ResultDoesNotDependOnThreads) {
  low::TileGraph graph;
  graph.tile_count = 16;
  for (std::uint16_t t = 0; t < 16; ++t) {
    // Sizes run from 64 to 464 bytes in steps of 100, and their order shifts with the tile number,
    // so neighbouring tiles have different layouts and mixing them up would show in the
    // comparison.
    for (std::uint32_t i = 0; i < 12; ++i) add_bytes(graph, 64 + 100 * ((i * 7 + t) % 5), t);
  }
  std::vector<std::vector<AuxiliaryRequest>> auxiliary(16, {{"scratch", 512, 128, 0, 0}});
  const auto program = project(std::move(graph));
  std::optional<std::expected<Placement, PlacementError>> alone, many;
  auto on_one = [&] { alone = place(program, default_base_ranges(), 0, auxiliary); };
  auto on_many = [&] { many = place(program, default_base_ranges(), 0, auxiliary); };
  support::parallel::with_concurrency(1, on_one);
  support::parallel::with_concurrency(8, on_many);
  ASSERT_TRUE(*alone);
  EXPECT_EQ(**alone, **many);
  EXPECT_EQ((*alone)->addresses.size(), 16u * 12u);
}

}  // namespace
}  // namespace zaz_ozazoda::place
