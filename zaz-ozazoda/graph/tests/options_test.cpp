/*
 * Pins the JSON forms of the graph option types and the shape arithmetic of a slice along one
 * axis. Written text is compared character for character, and reading is checked on objects,
 * arrays and round trips. Refusals go through a helper that turns a parse result into text, so
 * some cases pin the whole message and others only that the input was not accepted.
 */
#include "zaz-ozazoda/graph/options.h"

#include <gtest/gtest.h>

#include "support/json.h"
#include "zaz-ozazoda/graph/ids.h"

namespace json = support::json;
using namespace zaz_ozazoda::graph;
using zaz_ozazoda::tensor::TensorShape;

namespace {

// Gives the error message, or the word "accepted" when parsing succeeds, so an EXPECT_NE against
// that word fails once malformed input gets through.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_string<T>(text);
  return r ? std::string("accepted") : r.error().message();
}

TEST(GraphOptionsJson, WrittenForms) {
  EXPECT_EQ(json::to_string(GemmOptions{true, false}), R"({"transpose_left":true,"transpose_right":false})");
  EXPECT_EQ(json::to_string(AttentionOptions{}), R"({"causal":false,"scale":"InverseSqrtQueryWidth"})");
  // The scale is written as the bit pattern of the float: 1.0f is 0x3F800000, which is 1065353216.
  // An integer keeps the round trip exact.
  EXPECT_EQ(json::to_string(AttentionOptions{true, AttentionScale::value(1.0f)}),
            R"({"causal":true,"scale":{"ValueBits":1065353216}})");
  EXPECT_EQ(json::to_string(AxisSlice{2, 8, 16}), R"({"axis":2,"start":8,"length":16})");
  EXPECT_EQ(json::to_string(ValueId(4)), "4");
}

TEST(GraphOptionsJson, ReadsObjectsArraysAndRoundTrips) {
  // Keys may come in either order, and the unknown key `note` is skipped.
  EXPECT_EQ(json::from_string<GemmOptions>(R"({"transpose_right":true,"note":1,"transpose_left":false})").value(),
            (GemmOptions{false, true}));
  // An array fills the fields by position, in the order the object form writes them.
  EXPECT_EQ(json::from_string<GemmOptions>("[true,true]").value(), (GemmOptions{true, true}));
  EXPECT_EQ(json::from_string<AxisSlice>("[1,2,3]").value(), (AxisSlice{1, 2, 3}));
  EXPECT_EQ(json::from_string<AttentionOptions>(R"([true,{"ValueBits":7}])").value(),
            (AttentionOptions{true, AttentionScale::value_bits(7)}));
  EXPECT_EQ(json::from_string<AttentionScale>(R"({"InverseSqrtQueryWidth":null})").value(), AttentionScale());
  for (const auto& o : {AttentionOptions{}, AttentionOptions{true, AttentionScale::value(0.125f)}}) {
    EXPECT_EQ(json::from_string<AttentionOptions>(json::to_string(o)).value(), o);
  }
  EXPECT_EQ(json::from_string<ValueId>("4").value(), ValueId(4));
}

TEST(GraphOptionsJson, RefusesMalformedInput) {
  EXPECT_EQ(read_error<GemmOptions>(R"({"transpose_left":true})"), "missing field `transpose_right`");
  // The second `transpose_left` has another value, so the reader must refuse it rather than let
  // one of the two win.
  EXPECT_EQ(read_error<GemmOptions>(R"({"transpose_left":true,"transpose_right":true,"transpose_left":false})"),
            "duplicate field `transpose_left`");
  EXPECT_EQ(read_error<AxisSlice>(R"({"axis":0,"start":-1,"length":1})"), "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one more than a u32 can hold.
  EXPECT_EQ(read_error<AxisSlice>(R"({"axis":0,"start":0,"length":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error<AttentionOptions>(R"({"causal":false})"), "missing field `scale`");
  EXPECT_NE(read_error<AxisSlice>("[1,2]"), "accepted");
  EXPECT_NE(read_error<AxisSlice>("[1,2,3,4]"), "accepted");
  EXPECT_NE(read_error<GemmOptions>("[true]"), "accepted");
  EXPECT_NE(read_error<AttentionOptions>("[true,\"InverseSqrtQueryWidth\",1]"), "accepted");
  EXPECT_NE(read_error<AttentionScale>(R"("ValueBits")"), "accepted");
  EXPECT_NE(read_error<AttentionScale>(R"({"ValueBits":1,"InverseSqrtQueryWidth":null})"), "accepted");
  EXPECT_NE(read_error<AttentionScale>(R"({"Fixed":1})"), "accepted");
  EXPECT_NE(read_error<AttentionScale>(R"({"ValueBits":-1})"), "accepted");
  EXPECT_NE(read_error<AttentionScale>("1"), "accepted");
  EXPECT_NE(read_error<ValueId>("-1"), "accepted");
}

TEST(AxisSlice, OutputShape) {
  // The slice ends at 8 + 2 = 10, exactly the extent of axis 1, so it still fits.
  EXPECT_EQ((AxisSlice{1, 8, 2}.output_shape(TensorShape{{4, 10}})), (TensorShape{{4, 2}}));
  EXPECT_EQ((AxisSlice{0, 0, 4}.output_shape(TensorShape{{4, 10}})), (TensorShape{{4, 10}}));
  EXPECT_FALSE((AxisSlice{1, 9, 2}.output_shape(TensorShape{{4, 10}})));
  EXPECT_FALSE((AxisSlice{1, 0, 0}.output_shape(TensorShape{{4, 10}})));
  EXPECT_FALSE((AxisSlice{2, 0, 1}.output_shape(TensorShape{{4, 10}})));
  // In 32 bits 1 + 0xFFFFFFFF wraps to 0 and would seem to fit, so the sum must not be trusted at
  // that width.
  EXPECT_FALSE((AxisSlice{0, 1, 0xFFFFFFFFu}.output_shape(TensorShape{{0xFFFFFFFFu}})));
}

}  // namespace
