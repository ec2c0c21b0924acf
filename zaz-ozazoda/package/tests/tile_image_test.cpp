// One tile's image: the segments in their fixed order, and the linked
// runtime inside it.
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipu-elf/toolchain.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/tests/static_runtime_fixture.h"
#include "zaz-ozazoda/kernel/build_plan.h"
#include "zaz-ozazoda/package/tile_image.h"

namespace zaz_ozazoda::package {
namespace {

using ipu_package::Segment;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kEntry = memory::kEntryTrampoline.start;
constexpr std::uint32_t kLink = memory::kFirstLinkRegion.start;
constexpr std::uint32_t kExec = memory::kExecutableRegion.start;
constexpr std::uint32_t kHost = memory::kHostExchangeAperture.start;
constexpr std::uint32_t kRuntimeStateBytes = memory::kRuntimeState.end - memory::kRuntimeState.start;

// Two runs of the image in the two link regions.
ipu_elf::LinkedImage linked(std::uint32_t entry) {
  ipu_elf::LinkedImage image;
  image.image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The third field is the offset into the image bytes: the first run takes bytes 0 to 7 (values 1
  // to 8) and the second starts at 8 (values 9 to 12).
  image.segments = {{kLink, kLink + 0x8, 0}, {kExec, kExec + 0x4, 8}};
  image.entry = entry;
  image.relocation_base = memory::kTileMemoryStart;
  return image;
}

// Expected order: trampoline, linked runtime, exchange rows, caller's data, program code, runtime
// state.
TEST(TileImage, LaysOutTheSegmentsInTheirFixedOrder) {
  tile::emit::GeneratedProgram program;
  program.code = {0xaa, 0xbb, 0xcc, 0xdd};
  // The row at the higher address comes first on purpose; the image must list 0x60000 before
  // 0x60010.
  program.rows = {{{0x43a00000, 0x11223344}, 0x60010}, {{0x01020304}, 0x60000}};
  // These are also in descending order, but data segments keep the order in which they are given.
  // The second has memory but no bytes, and must stay that way.
  const std::vector<Segment> data = {{kHost + 0x100, 16, 3, {9, 9}}, {kHost, 8, 3, {}}};

  // The entry is 0x5c123, so the first trampoline word is 0x19000000 | 0x5c123 = 0x1905c123,
  // stored low byte first as 23 c1 05 19.
  const auto image = assemble_tile_image(0x2a, linked(kExec + 0x123), program, data, 0x61000);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->physical_tile, 0x2au);
  EXPECT_EQ(image->entry_address, kEntry);
  EXPECT_EQ(image->reserved, 0u);
  EXPECT_EQ(image->completion_address, memory::kCompletionWord);
  EXPECT_EQ(image->segments,
            (std::vector<Segment>{
                {kEntry, 8, 5, {0x23, 0xc1, 0x05, 0x19, 0x00, 0x00, 0x00, 0x43}},
                {kLink, 8, 5, {1, 2, 3, 4, 5, 6, 7, 8}},
                {kExec, 4, 5, {9, 10, 11, 12}},
                {0x60000, 4, 5, {0x04, 0x03, 0x02, 0x01}},
                {0x60010, 8, 5, {0x00, 0x00, 0xa0, 0x43, 0x44, 0x33, 0x22, 0x11}},
                {kHost + 0x100, 16, 3, {9, 9}},
                {kHost, 8, 3, {}},
                {0x61000, 4, 5, {0xaa, 0xbb, 0xcc, 0xdd}},
                {memory::kRuntimeState.start, kRuntimeStateBytes, 3, {0, 0, 0, 0}},
            }));
}

// Five segments remain: the trampoline, two linked runs, the code and the runtime state. The code
// segment is kept with size zero, so the last two positions do not depend on the program.
TEST(TileImage, AnEmptyProgramStillHasItsCodeSegment) {
  const auto image = assemble_tile_image(0, linked(kLink), {}, {}, 0x61000);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->segments.size(), 5u);
  EXPECT_EQ(image->segments[3], (Segment{0x61000, 0, 5, {}}));
  EXPECT_EQ(image->segments[4], (Segment{memory::kRuntimeState.start, kRuntimeStateBytes, 3, {0, 0, 0, 0}}));
}

TEST(TileImage, RefusesTwoRowsAtOneAddressEvenWhenEqual) {
  tile::emit::GeneratedProgram program;
  program.rows = {{{0x43a00000}, 0x60000}, {{0x43a00000}, 0x60000}};
  const auto image = assemble_tile_image(0, linked(kExec), program, {}, 0x61000);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "invalid package build: duplicate exchange-row address in one tile program");
}

// The operand has 20 bits, so 0xfffff is the last entry that encodes and 0x100000 the first that
// is refused. The refusal passes through assemble_tile_image with its Instruction kind intact.
TEST(TileImage, TheEntryMustFitTheSetzi) {
  const auto last = entry_trampoline(0xfffff);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, (Bytes{0xff, 0xff, 0x0f, 0x19, 0x00, 0x00, 0x00, 0x43}));
  const auto image = assemble_tile_image(0, linked(0x100000), {}, {}, 0x61000);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().is<PackageBuildError::Instruction>());
  EXPECT_EQ(image.error().message(), "invalid supervisor instruction: setzi operand");
}

class RuntimeTileImage : public fixture::StaticRuntimeObject {};

TEST_F(RuntimeTileImage, BuildsFromTheLinkedRuntime) {
  tile::emit::GeneratedProgram program;
  program.code = {1, 0, 0, 0};
  const kernel::build::KernelBuildPlan plan;
  const std::vector<std::string> retained = {"copy_u64"};
  const auto image = build_tile(7, 3, program, {}, objects_, plan, retained, 0x61000, kHost);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_GE(image->segments.size(), 4u);
  EXPECT_EQ(image->segments.front().address, kEntry);
  // The program code is second to last, with the runtime state after it.
  EXPECT_EQ(image->segments[image->segments.size() - 2], (Segment{0x61000, 4, 5, {1, 0, 0, 0}}));
  // With no rows and no data, what lies between the trampoline and the last two segments is the
  // linked runtime, whose number of segments is up to the linker.
  for (std::size_t i = 1; i + 2 < image->segments.size(); ++i) {
    const auto& s = image->segments[i];
    const auto inside = [&](memory::AddressRange r) {
      return s.address >= r.start && s.address + s.memory_size <= r.end;
    };
    EXPECT_TRUE(inside(memory::kFirstLinkRegion) || inside(memory::kExecutableRegion));
    // Linked segments carry a byte for every address they cover; none relies on being zero-filled.
    EXPECT_EQ(s.memory_size, s.data.size());
  }

  // A tile whose symbols cannot be made is not linked at all.
  const auto overflow = build_tile(7, 0x1fffffff, program, {}, objects_, plan, retained, 0x61000, kHost);
  // Logical tile 0x1fffffff has a seed of 2^32, which does not fit, and the symbol error is
  // returned as it is.
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid package build: PRNG seed overflow");
}

}  // namespace
}  // namespace zaz_ozazoda::package
