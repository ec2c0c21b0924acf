#include "zaz-ozazoda/estimate/mid.h"

#include <gtest/gtest.h>

namespace {

using namespace zaz_ozazoda::mid;
namespace estimate = zaz_ozazoda::estimate::mid;

TEST(MidEstimatePlaceholder, ProgramsAreNotPricedYet) {
  // Without a storage model no program can be priced: no figures are invented.
  MidProgram program;
  program.tile_count = 1;
  EXPECT_EQ(estimate::analyze(program, {}), std::nullopt);
}

}  // namespace
