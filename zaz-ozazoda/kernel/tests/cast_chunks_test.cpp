// Cutting the cast of one shard into single cast kernel runs.
#include "zaz-ozazoda/kernel/cast_chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/debug.h"

using zaz_ozazoda::kernel::cast::CastChunks;
using zaz_ozazoda::kernel::cast::CastRange;
using namespace zaz_ozazoda::tensor;

namespace {

// Pins how one shard's cast is cut into kernel runs. A cut is a list of half-open ranges along one
// axis, covering it in order without gaps, and a shard that cannot be cut gives no value at all.
// The first test fixes the ranges and refusals per element order and shape; the second builds
// row-major shards of 32 KiB rows to find where 32-bit byte offsets end.
TEST(CastChunks, RunsGrowAsTheCastFreesStorage) {
  struct Case {
    const char* name;
    ElementOrder order;
    std::vector<std::uint32_t> widths;
    // The number after the ranges is the axis they cut: 0 for rows and flat shards, 1 for the
    // columns of left panels.
    std::optional<CastChunks> chunks;
  };
  const ElementOrder rows = ElementOrder::row_major();
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
  const Case cases[] = {
      {"whole rows in one run", rows, {4, 4096}, CastChunks{{{0, 4}}, 0}},
      {"two runs of 32 rows", rows, {64, 1024}, CastChunks{{{0, 32}, {32, 64}}, 0}},
      {"each run twice the last",
       rows,
       {1000, 4096},
       CastChunks{{{0, 8}, {8, 24}, {24, 56}, {56, 120}, {120, 248}, {248, 504}, {504, 1000}}, 0}},
      {"left panels of 32 columns", left, {16, 96}, CastChunks{{{0, 96}}, 1}},
      {"flat shard in blocks of 8", rows, {16}, CastChunks{{{0, 16}}, 0}},
      {"flat shard not in blocks of 8", rows, {12}, std::nullopt},
      {"a row above 32 KiB", rows, {16, 16392}, std::nullopt},
      {"columns not in blocks of 8", rows, {4, 12}, std::nullopt},
      {"no rows", rows, {0, 8}, std::nullopt},
      {"no columns", rows, {4, 0}, std::nullopt},
      {"left panels cut", left, {16, 48}, std::nullopt},
      {"three axes", rows, {2, 4, 8}, std::nullopt},
      {"block-major", ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)), {16, 16}, std::nullopt},
      {"output order", ElementOrder::amp(AmpOrder::Output), {16, 16}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CastChunks::make(c.order, c.widths), c.chunks)
        << c.name << ": " << support::debug(CastChunks::make(c.order, c.widths));
  }
}

TEST(CastChunks, RefusesShardsBeyondThirtyTwoBitOffsets) {
  const auto rows_of_32k = [](std::uint32_t rows) {
    return CastChunks::make(ElementOrder::row_major(), std::vector<std::uint32_t>{rows, 16384});
  };
  // 2^31 bytes: sixteen runs, each twice the last, and a short tail.
  const auto large = rows_of_32k(65536);
  ASSERT_TRUE(large.has_value());
  // The first run takes 2 rows (64 KiB). Doubling fifteen times covers 2 * (2^15 - 1) = 65534
  // rows, so the sixteenth run is cut to the last 2.
  EXPECT_EQ(large->ranges.size(), 16u);
  EXPECT_EQ(large->ranges.back(), (CastRange{65534, 65536}));
  // The bytes fit 32 bits, but the last run's window would not.
  EXPECT_EQ(rows_of_32k(131071), std::nullopt);
  // The bytes themselves do not fit.
  EXPECT_EQ(rows_of_32k(131073), std::nullopt);
}

}  // namespace
