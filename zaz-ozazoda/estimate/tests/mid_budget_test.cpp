// The budgeted analysis: the worst-tile approximation when it fits, the exact walk otherwise.
#include "zaz-ozazoda/estimate/mid_budget.h"

#include <gtest/gtest.h>

#include "support/log.h"
#include "zaz-ozazoda/estimate/tests/program_fixture.h"

namespace {

using namespace estimate_fixture;
using zaz_ozazoda::compile::config::PipelineConfig;
using zaz_ozazoda::estimate::memory::MemoryPeaks;
using zaz_ozazoda::estimate::mid::analyze;
using zaz_ozazoda::estimate::mid::analyze_with_budget;
using zaz_ozazoda::estimate::mid::MidAnalysis;
using zaz_ozazoda::estimate::mid::region_peak_memory_with_multiplicity;
namespace analyze_storage = zaz_ozazoda::estimate::mid::analyze_storage;

// F8 takes one byte per element, so a one-dimensional shape of n elements occupies n bytes in the
// tests below.
const Precision kByte = Precision::f8f143(0);

// How many walks priced the program's one operation.
std::size_t walks(const support::log::Capture& capture) { return capture.find("estimated mid operation").size(); }

// The total is checked with 49,152 bytes reserved on top: 400,000 + 137,808 + 49,152 is exactly
// 586,960, and 50,848 + 49,152 is exactly 100,000. A lone 424,880 bytes with that reserve comes to
// only 474,032, so the cases at 424,881 are turned away by separate limits on interleaved memory
// and on a single standard allocation, not by the budget.
TEST(MidBudget, ApproximationAdmitsUpToTheBounds) {
  const struct {
    const char* name;
    std::uint32_t standard, interleaved;
    std::uint64_t budget;
    // Says whether the first walk's answer is accepted. A case that does not fit still yields an
    // analysis, from the exact walk.
    bool fits;
  } cases[] = {
      {"interleaved peak at the bound", 0, 424'880, 586'960, true},
      {"interleaved peak above it", 0, 424'881, 586'960, false},
      {"reservation and total at the budget", 400'000, 137'808, 586'960, true},
      {"reservation and total above it", 400'000, 137'809, 586'960, false},
      {"a larger budget counts as the ceiling", 400'000, 137'809, 1'000'000, false},
      {"a smaller budget holds", 0, 50'848, 100'000, true},
      {"a smaller budget holds, one byte over", 0, 50'849, 100'000, false},
      {"standard allocation at the bound", 424'880, 0, 586'960, true},
      {"standard allocation above it", 424'881, 0, 586'960, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramFixture f(1);
    f.input({c.standard}, {.precision = kByte});
    f.input({c.interleaved}, {.layout = on_one_tile(MemoryClass::Ipu21Interleaved), .precision = kByte});
    // The empty repeat allocates nothing. It gives each walk one operation to price, and so one
    // log event to count.
    f.add(repeat(1, {}));
    PipelineConfig config = PipelineConfig::make(1);
    config.tile_memory_budget_bytes = c.budget;
    std::optional<MidAnalysis> analysis;
    {
      support::log::Capture capture;
      analysis = analyze_with_budget(f.program, {}, config);
      EXPECT_EQ(walks(capture), c.fits ? 1u : 2u);
    }
    // On one tile both walks agree; only the second walk's events tell them apart.
    EXPECT_EQ(analysis, analyze(f.program, {}));
  }
}

TEST(MidBudget, ExactWalkSeparatesGroupsOnDifferentTiles) {
  ProgramFixture f(2);
  f.input({300'000}, {.precision = kByte});
  f.input({300'000}, {.precision = kByte, .owners = at(1)});
  f.add(repeat(1, {}));
  // The worst-tile walk ignores owners and stacks both inputs on one tile: 300,000 + 300,000. That
  // is above the 586,960 ceiling, so the budgeted call has to walk again.
  EXPECT_EQ(analyze_storage::worst_tile(f.program, {})->peaks.total, 600'000u);
  const auto analysis = analyze_with_budget(f.program, {}, PipelineConfig::make(2));
  ASSERT_TRUE(analysis.has_value());
  // With owners respected, each tile holds a single input, so the total equals the largest single
  // allocation.
  EXPECT_EQ(analysis->peaks, (MemoryPeaks{300'000, 0, 300'000, 0, 300'000}));
}

TEST(MidBudget, FailedApproximationIsFinal) {
  ProgramFixture f(1);
  const MidValueId a = f.input({600'000}, {.precision = kByte});
  const MidValueId b = f.value({600'000}, {.precision = kByte});
  f.add(copy(a, b));
  // The first copy is priced before this operation makes the walk fail.
  f.add(operation({b}, {}, MidOperationKind::Copy{}));  // nothing to price it by
  support::log::Capture capture;
  EXPECT_EQ(analyze_with_budget(f.program, {}, PipelineConfig::make(1)), std::nullopt);
  // A second walk would log the first copy again and make this 2. Failure is thus kept apart from
  // being over budget, which does lead to the exact walk.
  EXPECT_EQ(walks(capture), 1u);
}

TEST(MidBudget, OnOneTileTheWalksAgree) {
  // Copies, in-place casts, repeats and yields: with one tile there is no
  // other tile to be worse than.
  ProgramFixture f(1);
  const MidValueId x = f.input({64, 1024});
  const MidValueId y = f.value({64, 1024}, {.precision = kByte});
  const MidValueId z = f.value({64, 1024}, {.precision = kByte});
  const MidValueId w = f.value({64, 1024}, {.layout = on_one_tile(MemoryClass::Ipu21Interleaved), .precision = kByte});
  // The result aliases the operand, so y's 65,536 bytes share the 131,072 that x already holds.
  f.add(operation({x}, {y},
                  Compute{Compute::Kernel{TileKernelSpec::Cast{Precision::f16(), kByte},
                                          {OperandIndexing::Elementwise{0}},
                                          {{0, 0}}}}));
  // The repeat multiplies the copy's cycles by three but not its memory.
  f.add(repeat(3, {copy(y, z)}));
  f.add(copy(z, w));
  f.program.yields = {w};
  // Two copies of z take 2 x 65,536 bytes and stay allocated to the last step, so both walks must
  // also agree on multiplied values.
  const zaz_ozazoda::estimate::mid::CopyCounts copies{{z, 2}};
  const auto exact = analyze(f.program, copies);
  // Without this check, two failed walks would compare equal below.
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(analyze_storage::worst_tile(f.program, copies), exact);
}

TEST(MidBudget, RegionPeaksFoldCopyChainsAndCountCopies) {
  // a -> b -> c: folded into a -> c, so b is never allocated, however many
  // copies of it the map asks for.
  ProgramFixture f(1);
  const MidValueId a = f.value({1000}, {.precision = kByte});
  const MidValueId b = f.value({1000}, {.precision = kByte});
  const MidValueId c = f.value({1000}, {.precision = kByte});
  const std::vector<MidOperation> operations{copy(a, b), copy(b, c)};
  const std::vector<MidValueId> arguments{a}, yields{c};
  // The values are read at each call, so a later change to a value's type shows in the next
  // result.
  const auto peaks = [&](const zaz_ozazoda::estimate::mid::CopyCounts& copies) {
    return region_peak_memory_with_multiplicity(PipelineConfig::make(1), arguments, operations, yields,
                                                f.program.values, copies);
  };
  // Only a and c count, 1,000 bytes each. Unfolded, three copies of b beside a would reach 4,000.
  EXPECT_EQ(peaks({{b, 3}}), (MemoryPeaks{2000, 0, 2000, 0, 1000}));
  // The copies of c count as one allocation: 2,000 bytes at most, and 3,000 with a.
  EXPECT_EQ(peaks({{c, 2}}), (MemoryPeaks{3000, 0, 3000, 0, 2000}));

  // A region that cannot be estimated fits no tile.
  f.program.values[c.value].tensor_type.format.layout = tiled(1, {split(4, 2)});
  // Failure comes back as the largest byte counts instead of an empty optional, so a plain
  // comparison with a limit rejects the region.
  EXPECT_EQ(peaks({}), (MemoryPeaks{UINT64_MAX, UINT64_MAX, UINT64_MAX, 0, 0}));
}

}  // namespace
