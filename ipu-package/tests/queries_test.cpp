/*
 * Checks the read-only queries on an application: byte lengths of bindings, the place of an output
 * in the runtime output, the memory image of a tile and the name for a program counter. The tests
 * edit an application and query it without calling validate() in between, so the queries must cope
 * with overflowing or oversized values themselves. Results are compared as exact values and error
 * texts.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/log.h"

namespace ipu_package {
namespace {

using testing::binding;
using testing::segment;
using testing::small_application;
using testing::tile;

TEST(BindingByteLen, CoversTheGapAndTheLargestEnd) {
  EXPECT_EQ(binding("a", {}).byte_len().value(), 0u);
  // The length is the largest offset plus size, 32 + 8 = 40, not the 24 bytes the slices hold. The
  // next line reverses the slices and must give the same result.
  EXPECT_EQ(binding("a", {{0, 0x60000, 0, 16}, {0, 0x60100, 32, 8}}).byte_len().value(), 40u);
  EXPECT_EQ(binding("a", {{0, 0x60100, 32, 8}, {0, 0x60000, 0, 16}}).byte_len().value(), 40u);
  auto overflow = binding("big", {{0, 0, ~0ull, 1}}).byte_len();
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid package: binding big file range overflows");

  std::vector<Binding> list{binding("a", {{0, 0, 0, 16}}), binding("b", {{0, 0, 8, 8}})};
  // Each binding counts from its own offset 0, so b adds 8 + 8 = 16 to the 16 of a. A single
  // overflowing binding makes the whole total fail.
  EXPECT_EQ(total_byte_len(list).value(), 32u);
  list.push_back(binding("c", {{0, 0, ~0ull, 1}}));
  EXPECT_FALSE(total_byte_len(list));
}

TEST(OutputBinding, OffsetIsTheSumOfEarlierOutputs) {
  Application app = small_application();
  app.outputs = {binding("first", {{0, 0x60000, 0, 16}}), binding("second", {{0, 0x60100, 4, 8}}),
                 binding("third", {{7, 0x60000, 0, 4}})};
  auto first = app.output_binding("first");
  ASSERT_TRUE(first);
  // The result points into app.outputs instead of holding a copy, so it must not be used after
  // that vector is reallocated or destroyed.
  EXPECT_EQ(first->binding, &app.outputs[0]);
  EXPECT_EQ(first->offset, 0u);
  auto third = app.output_binding("third");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->binding, &app.outputs[2]);
  // The second output counts 4 + 8 = 12 bytes, its leading gap included.
  EXPECT_EQ(third->offset, 16u + 12u);

  auto input = app.output_binding("input.0");  // only an input has that name
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().message(), "invalid package: application has no input.0 output binding");

  // The first output now ends at exactly 2^64 - 1, which still fits. Adding the 8 bytes of the
  // second is what overflows.
  app.outputs[0].slices[0].offset = ~0ull - 16;
  app.outputs[1].slices[0].offset = 0;
  app.outputs[1].slices[0].size = 8;
  EXPECT_EQ(app.output_binding("third").error().message(), "invalid package: output binding size overflow");
}

TEST(TileImage, ZeroFillsBetweenAndAfterSegmentData) {
  Application app = small_application();
  // The higher segment is listed first, so the image base has to come from the lowest address and
  // not from the first entry.
  app.tiles[1].segments = {testing::runtime_state({9, 9, 9, 9}), segment(0x4c010, 8, {1, 2, 3, 4, 5, 6, 7, 8})};
  support::log::Capture capture;
  auto image = app.tile_image(7);
  ASSERT_TRUE(image);
  // From the code segment to the end of the runtime state.
  const std::uint32_t size = testing::tile_memory::kRuntimeState.end - 0x4c010;
  ASSERT_EQ(image->size(), size);
  std::vector<std::uint8_t> expected(size, 0);
  for (int i = 0; i < 8; ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < 4; ++i) expected[testing::tile_memory::kRuntimeState.start - 0x4c010 + i] = 9;
  EXPECT_EQ(*image, expected);
  auto events = capture.find("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("load_base"), "0x4c010");
  // 50896 is 0xc6d0, the distance from 0x4c010 to the end of the runtime state at 0x586e0.
  EXPECT_EQ(events[0].field("image_bytes"), "50896");

  EXPECT_EQ(app.tile_image(3).error().message(), "invalid package: unknown tile 3");
  app.tiles[0].segments.clear();
  EXPECT_EQ(app.tile_image(0).error().message(), "invalid package: tile has no loadable segments");
}

TEST(TileImage, UnvalidatedDataPastMemorySizeStaysInsideTheImage) {
  Application app = small_application();
  // The image size follows the memory size of 4, not the 64 data bytes. validate() would reject
  // this segment, but tile_image runs without it here.
  app.tiles[0].segments = {segment(0x4c010, 4, std::vector<std::uint8_t>(64, 0xff))};
  auto image = app.tile_image(0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), 4u);
}

TEST(SymbolizePc, RegionsAndSymbols) {
  Application app = small_application();
  app.debug_symbols = {{"tavrin_static_start", 0x4c100}, {"kernel", 0x4c400}, {"alias", 0x4c400}};
  // The runtime region covers 0x4c080 up to, but not including, 0x4d080 on all tiles; the program
  // region exists on tile 7 alone.
  app.debug_regions = {{"program", 7, 0x60000, 0x100}, {"runtime", kEveryTile, 0x4c080, 0x1000}};

  EXPECT_EQ(app.symbolize_pc(0, 0x4c180), "tavrin_static_start+0x80");
  // Two symbols at one address: the later one in the list wins.
  EXPECT_EQ(app.symbolize_pc(0, 0x4c410), "alias+0x10");
  EXPECT_EQ(app.symbolize_pc(0, 0x4c090), "runtime+0x10");  // below every symbol
  EXPECT_EQ(app.symbolize_pc(7, 0x60010), "program+0x10");
  EXPECT_EQ(app.symbolize_pc(0, 0x60010), std::nullopt);     // the region is for tile 7 only
  EXPECT_EQ(app.symbolize_pc(0, 0x4d080), std::nullopt);     // start + size is outside
  EXPECT_EQ(app.symbolize_pc(0, 0x4d07f), "alias+0xc7f");

  // A one-tile region is never resolved through symbols, even when they cover the counter.
  app.debug_regions.insert(app.debug_regions.begin(), DebugRegion{"code", 0, 0x4c000, 0x1000});
  EXPECT_EQ(app.symbolize_pc(0, 0x4c410), "code+0x410");

  // A region running to the top of the address space ends at 0xffffffff.
  app.debug_regions = {{"top", kEveryTile, 0xfffffff0, 0xff}};
  app.debug_symbols.clear();
  // The start plus 0xff passes 2^32, so the end is held at 0xffffffff. Ends are exclusive, which
  // leaves the very last address without a name.
  EXPECT_EQ(app.symbolize_pc(0, 0xfffffffe), "top+0xe");
  EXPECT_EQ(app.symbolize_pc(0, 0xffffffff), std::nullopt);
}

}  // namespace
}  // namespace ipu_package
