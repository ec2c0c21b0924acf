#include "korvel/run/critical_tile.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ipu_package::profile::CycleSample;
using ipu_package::profile::ProfileReport;
using ipu_package::profile::ProfileStep;
using ipu_package::profile::ProfileStepKind;
using ipu_package::profile::TileProfile;
using korvel::run::critical_tile_record;
using korvel::run::critical_tile_split;
using korvel::run::CriticalTileSplit;
using korvel::run::even_split_gemm_bound;
using korvel::run::EvenSplitBound;

CycleSample sample(ProfileStepKind kind, std::uint32_t start, std::uint32_t end) {
  ProfileStep step;
  step.kind = kind;
  return CycleSample{step, start, end};
}

TEST(CriticalTileSplit, TheLongestSpanSummedByKind) {
  using K = ProfileStepKind;
  ProfileReport report;
  report.tiles = {
      TileProfile{4, {sample(K::Exchange, 100, 600), sample(K::Compute, 600, 900)}},
      // The longest span, with a gap between steps and a counter that wraps.
      TileProfile{9,
                  {sample(K::Exchange, 0xFFFFFF00u, 0x100), sample(K::Sync, 0x100, 0x140),
                   sample(K::Compute, 0x150, 0x350), sample(K::Idle, 0x350, 0x360)}},
      TileProfile{2, {}},
      // As long as tile 9: the first listed wins.
      TileProfile{1, {sample(K::Compute, 0, 0x460)}},
  };
  const auto split = critical_tile_split(report);
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (CriticalTileSplit{9, 0x460, 0x200, 0x200, 0x40, 0x10}));

  report.tiles = {TileProfile{2, {}}};
  EXPECT_FALSE(critical_tile_split(report));
  EXPECT_FALSE(critical_tile_split(ProfileReport{}));
}

TEST(EvenSplitGemmBound, BestSplitOverBothWeightClasses) {
  struct Case {
    std::uint32_t rows, inner, columns;
    std::uint16_t tiles;
    std::optional<EvenSplitBound> bound;
  };
  const Case cases[] = {
      // The benchmark's default product on the whole chip: 368 x 4 blocks of
      // 357 x 16, 4 x (4 x 357 + 160) + 294 cycles with interleaved weights
      // (standard weights: 4 x (266 + 1428) + 294 = 7070).
      {131072, 64, 64, 1472, EvenSplitBound{6646, 368, 4, 357, 16, true}},
      // Three tiles: 2 rows each beat 4 rows on halves of the columns.
      {4, 64, 16, 3, EvenSplitBound{966, 3, 1, 2, 16, true}},
      // Four columns of 64 rows: standard weights, 266 + 64 + 294, beat
      // interleaved, 4 x 64 + 160 + 294.
      {64, 16, 4, 1, EvenSplitBound{624, 1, 1, 64, 4, false}},
      // More tiles than rows: one row per part.
      {2, 16, 16, 8, EvenSplitBound{1 * 1 * (4 + 160) + 294, 2, 1, 1, 16, true}},
      {0, 64, 64, 4, std::nullopt},
      {64, 0, 64, 4, std::nullopt},
      {64, 64, 0, 4, std::nullopt},
      {64, 64, 64, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.inner << "x" << c.columns << " on " << c.tiles);
    EXPECT_EQ(even_split_gemm_bound(c.rows, c.inner, c.columns, c.tiles), c.bound);
  }
}

TEST(CriticalTileRecord, FieldsAndRatio) {
  EXPECT_EQ(critical_tile_record(CriticalTileSplit{0, 19932, 8556, 11376, 0, 0},
                                 std::vector{EvenSplitBound{6646, 368, 4, 357, 16, true}}, 19936),
            "criticalTile=0 criticalTileSpan=19932 computeCycles=8556 exchangeCycles=11376 syncCycles=0 idleCycles=0 "
            "kernelBoundCycles=6646 kernelBoundSplit=368x4 kernelBoundTile=357x16 kernelBoundWeights=interleaved "
            "kernelBoundRatio=3.00\n");
  EXPECT_EQ(critical_tile_record(CriticalTileSplit{3, 10, 1, 2, 3, 4},
                                 std::vector{EvenSplitBound{624, 1, 1, 64, 4, false}}, 1248),
            "criticalTile=3 criticalTileSpan=10 computeCycles=1 exchangeCycles=2 syncCycles=3 idleCycles=4 "
            "kernelBoundCycles=624 kernelBoundSplit=1x1 kernelBoundTile=64x4 kernelBoundWeights=standard "
            "kernelBoundRatio=2.00\n");
  // Two products, as an MLP block runs them: the bounds add up, and each
  // product's split is listed in order.
  EXPECT_EQ(critical_tile_record(CriticalTileSplit{5, 900, 600, 300, 0, 0},
                                 std::vector{EvenSplitBound{300, 8, 2, 16, 32, true},
                                             EvenSplitBound{150, 4, 4, 32, 16, false}},
                                 900),
            "criticalTile=5 criticalTileSpan=900 computeCycles=600 exchangeCycles=300 syncCycles=0 idleCycles=0 "
            "kernelBoundCycles=450 kernelBoundSplit=8x2+4x4 kernelBoundTile=16x32+32x16 "
            "kernelBoundWeights=interleaved+standard kernelBoundRatio=2.00\n");
}

}  // namespace
