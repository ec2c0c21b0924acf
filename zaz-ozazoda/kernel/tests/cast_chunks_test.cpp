#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/kernel/cast_chunks.h"

namespace zaz_ozazoda::kernel {
namespace {

using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::optional<CastChunks> chunks(ElementOrder order, std::vector<std::uint32_t> widths) {
  return CastChunks::make(order, widths);
}

TEST(CastChunks, WindowsGrowWithTheBytePosition) {
  struct Case {
    ElementOrder order;
    std::vector<std::uint32_t> widths;
    Ranges ranges;
    std::uint8_t axis;
  };
  const ElementOrder row = ElementOrder::row_major();
  const std::vector<Case> cases{
      {row, {4, 4096}, {{0, 4}}, 0},
      {row, {64, 1024}, {{0, 32}, {32, 64}}, 0},
      {row,
       {1000, 4096},
       {{0, 8}, {8, 24}, {24, 56}, {56, 120}, {120, 248}, {248, 504}, {504, 1000}},
       0},
      {ElementOrder::amp(AmpOrder::Left), {16, 96}, {{0, 96}}, 1},
      // One axis: units of eight elements, 16 bytes each.
      {row, {40}, {{0, 40}}, 0},
      // Panels of 512 rows are 32 KiB each: the first window holds two.
      {ElementOrder::amp(AmpOrder::Left), {512, 128}, {{0, 64}, {64, 128}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(support::debug(c.widths));
    const auto got = chunks(c.order, c.widths);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ranges, c.ranges);
    EXPECT_EQ(got->axis, c.axis);
  }
}

TEST(CastChunks, RefusesShardsItCannotSplit) {
  const ElementOrder row = ElementOrder::row_major();
  const std::vector<std::pair<ElementOrder, std::vector<std::uint32_t>>> refused{
      {row, {12}},                // not a multiple of 8
      {row, {16, 16392}},         // 32784-byte rows exceed the window
      {row, {0, 64}},             // no rows
      {row, {4, 0}},              // empty rows
      {row, {4}},                 // no whole unit
      {row, {2, 2, 8}},           // rank 3
      {row, {}},                  // rank 0
      {ElementOrder::amp(AmpOrder::Left), {16, 48}},        // not whole panels
      {ElementOrder::amp(AmpOrder::Left), {67108864, 32}},  // too many rows
      {ElementOrder::amp(AmpOrder::Left), {0, 32}},
      {ElementOrder::amp(AmpOrder::Output), {16, 64}},
      {ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)), {16, 64}},
      // 2^18 rows of 16 KiB: more bytes than 32-bit positions reach.
      {row, {262144, 8192}},
  };
  for (const auto& [order, widths] : refused) {
    SCOPED_TRACE(support::debug(order) + " " + support::debug(widths));
    EXPECT_EQ(chunks(order, widths), std::nullopt);
  }
}

TEST(CastChunks, RangesCoverTheAxisWithoutGaps) {
  for (std::uint32_t rows : {1u, 7u, 333u, 4096u, 65535u}) {
    for (std::uint32_t columns : {8u, 1024u, 16384u}) {
      const auto got = chunks(ElementOrder::row_major(), {rows, columns});
      ASSERT_TRUE(got.has_value()) << rows << " x " << columns;
      std::uint32_t next = 0;
      for (const auto& [start, end] : got->ranges) {
        EXPECT_EQ(start, next);
        EXPECT_LT(start, end);
        next = end;
      }
      EXPECT_EQ(next, rows);
    }
  }
}

}  // namespace
}  // namespace zaz_ozazoda::kernel
