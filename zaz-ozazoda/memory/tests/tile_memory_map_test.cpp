/*
 * Checks the allocator for one tile's memory and the range helpers beside it. Each test starts
 * from a fresh map, whose single free range is the whole usable memory, then takes parts by
 * allocate, which searches within bounds, or by reserve, which names exact addresses. After each
 * step the tests compare the free list, and often the recorded regions, so a refused call must
 * leave both as they were. Ranges are half-open throughout: the end address is not part of the
 * range.
 */
#include "zaz-ozazoda/memory/tile_memory_map.h"

#include <gtest/gtest.h>

namespace zaz_ozazoda::memory {
namespace {

using Ranges = std::vector<AddressRange>;

constexpr std::uint32_t kStart = kTileMemoryStart;
constexpr std::uint32_t kEnd = kTileMemoryEnd;
constexpr std::uint32_t kCode = kExecutableRegion.start;
constexpr std::uint32_t kCodeEnd = kExecutableRegion.end;

// The label is fixed to "rows", so the tests can compare whole error values and messages.
TileMemoryRequest request(std::uint32_t lower, std::uint32_t upper, std::uint32_t bytes, std::uint32_t alignment,
                          std::uint32_t end_alignment, std::uint32_t trailing) {
  return TileMemoryRequest{"rows", lower, upper, bytes, alignment, end_alignment, trailing};
}

TEST(TileMemoryMap, AllocateTakesDataTrailingBytesAndEndPadding) {
  TileMemoryMap map;
  EXPECT_EQ(map.free(), (Ranges{TileMemoryMap::kUsable}));
  const auto region = map.allocate(request(kCode, kCodeEnd, 100, 8, 8, 64));
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(region->start, kCode);
  EXPECT_EQ(region->end, kCode + 0x64);
  // 100 data bytes plus 64 trailing make 164, rounded up to a multiple of 8: 168, or 0xa8. The
  // region's own end covers the data only, while the free list loses the whole reserved range.
  EXPECT_EQ(region->reserved, (AddressRange{kCode, kCode + 0xa8}));
  EXPECT_EQ(map.free(), (Ranges{{kStart, kCode}, {kCode + 0xa8, kEnd}}));
  ASSERT_EQ(map.regions().size(), 1u);
  EXPECT_EQ(map.regions()[0], *region);
}

TEST(TileMemoryMap, AllocateAlignsStartAndSkipsRangesTooSmallForThePadding) {
  TileMemoryMap map;
  // Leave free the first 0x20 bytes, then from 0x40 on.
  ASSERT_TRUE(map.reserve("runtime", kStart + 0x20, kStart + 0x40));
  // 24 data bytes fit the first range, 24 + 8 trailing rounded to 64 do not.
  const auto region = map.allocate(request(0, kEnd, 24, 4, 64, 8));
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(region->start, kStart + 0x40);
  EXPECT_EQ(region->end, kStart + 0x58);
  EXPECT_EQ(region->reserved, (AddressRange{kStart + 0x40, kStart + 0x80}));
  EXPECT_EQ(map.free(), (Ranges{{kStart, kStart + 0x20}, {kStart + 0x80, kEnd}}));

  // The start is rounded up past the lower bound.
  const auto aligned = map.allocate(request(kStart + 0x81, kEnd, 4, 16, 1, 0));
  ASSERT_TRUE(aligned);
  EXPECT_EQ(aligned->start, kStart + 0x90);
  // The bytes skipped to reach the aligned start, 0x80 to 0x90, stay free for later requests.
  EXPECT_EQ(map.free(), (Ranges{{kStart, kStart + 0x20}, {kStart + 0x80, kStart + 0x90}, {kStart + 0x94, kEnd}}));
}

TEST(TileMemoryMap, AllocateRespectsTheUpperBound) {
  TileMemoryMap map;
  // 16 bytes fill the 16-byte window exactly, so a range may end at the upper bound.
  const auto fits = map.allocate(request(kStart, kStart + 0x10, 16, 1, 1, 0));
  ASSERT_TRUE(fits);
  const auto before = map.free();
  // The 8 data bytes would fit, but with 16 trailing bytes 24 are needed in a window of 16. The
  // error still reports the 8 data bytes.
  const auto refused = map.allocate(request(kStart + 0x10, kStart + 0x20, 8, 1, 1, 16));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (MemoryLayoutError{MemoryLayoutError::Unsatisfiable{8, "rows"}}));
  EXPECT_EQ(refused.error().message(), "no tile-memory range can satisfy rows (8 bytes)");
  EXPECT_EQ(map.free(), before);
  EXPECT_EQ(map.regions().size(), 1u);
}

TEST(TileMemoryMap, InvalidRequestsChangeNothing) {
  struct Case {
    const char* what;
    TileMemoryRequest request;
  };
  // 3, 0 and 12 are not powers of two, and both alignments are held to that. In the last case
  // 0xffffffe0 rounded up to 64 is exactly 2^32, which no 32-bit address can hold.
  const Case cases[] = {
      {"zero bytes", request(0, kEnd, 0, 4, 4, 0)},
      {"alignment 3", request(0, kEnd, 4, 3, 4, 0)},
      {"alignment 0", request(0, kEnd, 4, 0, 4, 0)},
      {"end alignment 12", request(0, kEnd, 4, 4, 12, 0)},
      {"empty bounds", request(0x50000, 0x50000, 4, 4, 4, 0)},
      // The rounded start would pass 2^32.
      {"start rounding overflows", request(0xffffffe0, 0xffffffff, 4, 64, 4, 0)},
  };
  for (const auto& c : cases) {
    TileMemoryMap map;
    const auto r = map.allocate(c.request);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "invalid tile-memory request for rows") << c.what;
    EXPECT_EQ(map.free(), (Ranges{TileMemoryMap::kUsable})) << c.what;
    EXPECT_TRUE(map.regions().empty()) << c.what;
  }
}

TEST(TileMemoryMap, ReserveSplitsOrRemovesAFreeRange) {
  TileMemoryMap map;
  const auto image = map.reserve("image", 0x50000, 0x60000);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, (TileMemoryRegion{"image", 0x50000, 0x60000, {0x50000, 0x60000}}));
  EXPECT_EQ(map.free(), (Ranges{{kStart, 0x50000}, {0x60000, kEnd}}));
  ASSERT_TRUE(map.reserve("whole", kStart, 0x50000));
  // Taking exactly a whole free range removes its entry rather than leaving an empty one.
  EXPECT_EQ(map.free(), (Ranges{{0x60000, kEnd}}));
  ASSERT_TRUE(map.reserve("tail", kEnd - 0x8000, kEnd));
  EXPECT_EQ(map.free(), (Ranges{{0x60000, kEnd - 0x8000}}));
  EXPECT_EQ(map.regions().size(), 3u);
}

TEST(TileMemoryMap, ReserveRefusesTakenOrForeignMemory) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("image", 0x50000, 0x60000));
  const auto snapshot = map.free();
  struct Case {
    // The first case is half free and is still refused as a whole. Memory below the usable start
    // gives the same overlap error as memory already taken.
    std::uint32_t start, end;
  };
  // Straddling the end of a free range, inside an earlier reservation, below the usable memory.
  for (const Case c : {Case{0x4f000, 0x51000}, Case{0x52000, 0x53000}, Case{0x40000, kStart + 0x100}}) {
    const auto r = map.reserve("rows", c.start, c.end);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (MemoryLayoutError{MemoryLayoutError::Overlap{c.start, c.end, "rows"}}));
  }
  EXPECT_EQ(map.reserve("rows", 0x4f000, 0x51000).error().message(),
            "tile-memory region rows at 0x4f000..0x51000 overlaps another allocation");
  // Empty and reversed ranges are reported as invalid requests, not as overlaps, even though the
  // addresses are free.
  EXPECT_EQ(map.reserve("empty", 0x70000, 0x70000).error().message(), "invalid tile-memory request for empty");
  EXPECT_EQ(map.reserve("reversed", 0x70010, 0x70000).error().message(),
            "invalid tile-memory request for reversed");
  EXPECT_EQ(map.free(), snapshot);
  EXPECT_EQ(map.regions().size(), 1u);
}

TEST(TileMemoryMap, NextFreeAndFreeRangesLookThroughAWindow) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("image", 0x50000, 0x60000));
  // Free ranges are clipped to the window, and a window inside a reservation gives none.
  EXPECT_EQ(map.free_ranges(0x4e000, 0x70000), (Ranges{{0x4e000, 0x50000}, {0x60000, 0x70000}}));
  EXPECT_EQ(map.free_ranges(0x51000, 0x52000), Ranges{});

  EXPECT_EQ(map.next_free(0, 0x4e000, 0x70000, 8, "x"), 0x4e000u);
  // Past the lower bound, rounded up; the first range has no room left.
  EXPECT_EQ(map.next_free(0x4fff9, 0x4e000, 0x70000, 8, "x"), 0x60000u);
  EXPECT_EQ(map.next_free(0x60001, 0, 0xffffffff, 0x100, "x"), 0x60100u);
  // Nothing is taken.
  EXPECT_EQ(map.free().size(), 2u);

  const auto none = map.next_free(0, 0x51000, 0x5f000, 4, "scratch");
  ASSERT_FALSE(none);
  // The error names 1 byte because next_free takes no size and only looks for an address that is
  // free.
  EXPECT_EQ(none.error(), (MemoryLayoutError{MemoryLayoutError::Unsatisfiable{1, "scratch"}}));
  EXPECT_EQ(map.next_free(0, 0, kEnd, 6, "odd").error().message(), "invalid tile-memory request for odd");
}

TEST(AddressRanges, MergeJoinsOverlappingAndTouchingRanges) {
  // The input need not be sorted. 0..4 and 4..6 touch and become one range, while the gap from 6
  // to 8 keeps 8..12 apart.
  EXPECT_EQ(merge_ranges({{8, 12}, {0, 4}, {4, 6}}), (Ranges{{0, 6}, {8, 12}}));
  // The nested range 2..3 must not pull the merged end back from 10, or 9..15 would no longer join
  // it.
  EXPECT_EQ(merge_ranges({{0, 10}, {2, 3}, {9, 15}, {20, 21}}), (Ranges{{0, 15}, {20, 21}}));
  EXPECT_EQ(merge_ranges({}), Ranges{});
}

TEST(AddressRanges, UncoveredListsTheGaps) {
  EXPECT_EQ(uncovered_ranges(0, 10, {{2, 4}, {3, 6}}), (Ranges{{0, 2}, {6, 10}}));
  // A range inside an earlier one, ranges beyond the end, and one reaching past it.
  EXPECT_EQ(uncovered_ranges(10, 30, {{0, 12}, {5, 11}, {15, 40}, {50, 60}}), (Ranges{{12, 15}}));
  EXPECT_EQ(uncovered_ranges(4, 8, {}), (Ranges{{4, 8}}));
  // A range that starts at the end of the window covers nothing in it.
  EXPECT_EQ(uncovered_ranges(4, 8, {{8, 9}}), (Ranges{{4, 8}}));
}

}  // namespace
}  // namespace zaz_ozazoda::memory
