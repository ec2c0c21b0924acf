/*
 * Checks a view that moves a factor from one axis of a shape to another. The cases first fix which
 * output shape a view gives an input, then how a box of the output maps back to a box of the
 * input, and last the JSON form. A second mapping test walks single elements and compares them
 * with index arithmetic written out in the test, so the hand-made boxes and the formula check each
 * other.
 */
#include "zaz-ozazoda/tensor/axis_factor_view.h"

#include <gtest/gtest.h>

#include "support/debug.h"
#include "support/json.h"

namespace json = support::json;
using zaz_ozazoda::tensor::AxisFactorView;
using zaz_ozazoda::tensor::AxisRange;
using zaz_ozazoda::tensor::TensorShape;

namespace {

using Dims = std::vector<std::uint32_t>;

TEST(AxisFactorView, OutputShape) {
  // The view's fields are split axis, merge axis, factor and reversed, in that order. An empty
  // output means the view must refuse the input.
  struct Case {
    AxisFactorView view;
    Dims input;
    std::optional<Dims> output;
  };
  // Forward, the split axis is divided and the merge axis multiplied: factor 3 turns {6, 4} into
  // {6 / 3, 4 * 3} = {2, 12}. Reversed, the two swap roles, so {2, 6} becomes {2 * 3, 6 / 3} = {6,
  // 2}. A zero factor, one axis in both roles and an axis outside the rank are refused.
  const std::vector<Case> cases{
      {{0, 1, 3, false}, {6, 4}, Dims{2, 12}},
      {{0, 1, 3, true}, {6, 4}, std::nullopt},  // merge extent 4 is no multiple of 3
      {{0, 1, 3, true}, {2, 6}, Dims{6, 2}},
      {{0, 1, 1, false}, {6, 4}, Dims{6, 4}},
      {{0, 1, 0, false}, {6, 4}, std::nullopt},
      {{1, 1, 2, false}, {6, 4}, std::nullopt},
      {{0, 2, 2, false}, {6, 4}, std::nullopt},
      {{2, 0, 12, false}, {1, 196, 768}, Dims{12, 196, 64}},
      {{0, 1, 2, false}, {4, 0x80000000u}, std::nullopt},  // grown extent beyond 32 bits
      {{0, 1, 2, false}, {4, 0x7FFFFFFFu}, Dims{2, 0xFFFFFFFEu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(support::debug(c.view) + " on " + support::debug(c.input));
    auto out = c.view.output_shape(TensorShape{c.input});
    ASSERT_EQ(out.has_value(), c.output.has_value());
    if (out) {
      EXPECT_EQ(out->dims, *c.output);
    }
  }
}

TEST(AxisFactorView, MapSlice) {
  struct Case {
    AxisFactorView view;
    Dims input, output;
    std::vector<AxisRange> box;
    std::optional<std::vector<AxisRange>> mapped;
  };
  const AxisFactorView split{0, 1, 3, false};
  const AxisFactorView merge{0, 1, 3, true};
  // Boxes are half-open ranges on the output. For the first case, merge coordinate 5 is 1 * 3 + 2,
  // so it lies in input column 1 and in the third piece of the split axis; pieces are 6 / 3 = 2
  // long, which puts rows [0, 2) at [4, 6).
  const std::vector<Case> cases{
      {split, {6, 4}, {2, 12}, {{0, 2}, {5, 6}}, std::vector<AxisRange>{{4, 6}, {1, 2}}},
      {split, {6, 4}, {2, 12}, {{1, 2}, {0, 1}}, std::vector<AxisRange>{{1, 2}, {0, 1}}},
      {split, {6, 4}, {2, 12}, {{0, 2}, {5, 7}}, std::nullopt},  // two merge coordinates
      {split, {6, 4}, {2, 12}, {{0, 3}, {5, 6}}, std::nullopt},  // past the output extent
      {split, {6, 4}, {2, 12}, {{1, 1}, {5, 6}}, std::nullopt},  // empty range
      {split, {6, 4}, {2, 12}, {{0, 2}}, std::nullopt},          // one range short
      {split, {6, 4}, {3, 8}, {{0, 2}, {5, 6}}, std::nullopt},   // not the view's output
      {merge, {2, 6}, {6, 2}, {{2, 4}, {1, 2}}, std::vector<AxisRange>{{0, 2}, {4, 5}}},
      {merge, {2, 6}, {6, 2}, {{5, 6}, {0, 1}}, std::vector<AxisRange>{{1, 2}, {2, 3}}},
      {merge, {2, 6}, {6, 2}, {{1, 3}, {1, 2}}, std::nullopt},  // crosses a block of 2
      {merge, {2, 6}, {6, 2}, {{2, 4}, {0, 2}}, std::nullopt},
      // Axis order does not matter: merge axis before split axis.
      {AxisFactorView{1, 0, 2, false}, {3, 4}, {6, 2}, {{3, 4}, {0, 2}}, std::vector<AxisRange>{{1, 2}, {2, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(support::debug(c.view) + " box " + support::debug(c.box));
    auto mapped = c.view.map_slice(TensorShape{c.input}, TensorShape{c.output}, c.box);
    EXPECT_EQ(mapped, c.mapped);
  }
}

// Every output element maps back to the input element the correspondence names.
TEST(AxisFactorView, MapSliceAgreesWithElementCorrespondence) {
  for (bool reversed : {false, true}) {
    const AxisFactorView view{0, 1, 3, reversed};
    const TensorShape input{reversed ? Dims{2, 6} : Dims{6, 4}};
    // The dereference relies on both inputs being divisible by 3 on the axis that shrinks: 6 on
    // the split axis forward, 6 on the merge axis reversed.
    const TensorShape output = *view.output_shape(input);
    const std::uint32_t s = input.dims[0];
    for (std::uint32_t a = 0; a < output.dims[0]; ++a) {
      for (std::uint32_t b = 0; b < output.dims[1]; ++b) {
        const std::vector<AxisRange> box{{a, a + 1}, {b, b + 1}};
        auto mapped = view.map_slice(input, output, box);
        ASSERT_TRUE(mapped.has_value());
        std::uint32_t split = 0, merge = 0;
        // Forward, a = 1 and b = 5 give split (5 % 3) * 2 + 1 = 5 and merge 5 / 3 = 1.
        if (!reversed) {
          split = (b % 3) * (s / 3) + a;
          merge = b / 3;
        } else {
          // Reversed with s = 2, a = 3 and b = 1 give split 3 % 2 = 1 and merge 1 * 3 + 3 / 2 = 4.
          split = a % s;
          merge = b * 3 + a / s;
        }
        EXPECT_EQ(*mapped, (std::vector<AxisRange>{{split, split + 1}, {merge, merge + 1}}));
      }
    }
  }
}

TEST(AxisFactorView, Json) {
  const AxisFactorView view{2, 0, 12, false};
  EXPECT_EQ(json::to_string(view), R"({"split_axis":2,"merge_axis":0,"factor":12,"reversed":false})");
  EXPECT_EQ(json::from_string<AxisFactorView>(json::to_string(view)).value(), view);
  EXPECT_EQ(json::from_string<AxisFactorView>("[1,0,3,true]").value(), (AxisFactorView{1, 0, 3, true}));
  EXPECT_EQ(
      json::from_string<AxisFactorView>(R"({"reversed":true,"x":[],"factor":3,"merge_axis":0,"split_axis":1})").value(),
      (AxisFactorView{1, 0, 3, true}));
  auto error = [](std::string_view text) { return json::from_string<AxisFactorView>(text).error().message(); };
  EXPECT_EQ(error(R"({"split_axis":1,"merge_axis":0,"factor":3})"), "missing field `reversed`");
  EXPECT_EQ(error(R"({"split_axis":1,"split_axis":1,"merge_axis":0,"factor":3,"reversed":true})"),
            "duplicate field `split_axis`");
  // 4294967296 is 2^32, the first value that no longer fits the factor.
  EXPECT_EQ(error(R"({"split_axis":1,"merge_axis":0,"factor":4294967296,"reversed":true})"),
            "invalid value: integer `4294967296`, expected u32");
  // The array form has no names to match, so it must hold exactly four entries.
  EXPECT_FALSE(json::from_string<AxisFactorView>("[1,0,3]").has_value());
  EXPECT_FALSE(json::from_string<AxisFactorView>("[1,0,3,true,5]").has_value());
}

}  // namespace
