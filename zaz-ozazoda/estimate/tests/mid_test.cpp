#include "zaz-ozazoda/estimate/mid.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace zaz_ozazoda::mid;
namespace estimate = zaz_ozazoda::estimate::mid;

MidOperation repeat_without_results() {
  MidOperation op;
  op.kind.value = MidRepeat{};
  return op;
}

MidOperation plain_copy() {
  MidOperation op;
  op.inputs = {MidValueId(0)};
  op.results = {MidValueId(1)};
  op.kind.value = MidOperationKind::Copy{};
  return op;
}

TEST(MidEstimatePlaceholder, PricesOnlyWhatNeedsNoModel) {
  const std::vector<MidValue> values;
  EXPECT_EQ(estimate::operation_cost(repeat_without_results(), values), estimate::OperationCost{});
  EXPECT_EQ(estimate::operation_cost(plain_copy(), values), std::nullopt);

  const std::vector<MidOperation> repeats{repeat_without_results(), repeat_without_results()};
  EXPECT_EQ(estimate::operation_cycles(repeats, values), 0u);
  const std::vector<MidOperation> mixed{repeat_without_results(), plain_copy()};
  EXPECT_EQ(estimate::operation_cycles(mixed, values), std::nullopt);

  // Without a storage model no program can be priced: no figures are invented.
  MidProgram program;
  program.tile_count = 1;
  EXPECT_EQ(estimate::analyze(program, {}), std::nullopt);
}

}  // namespace
