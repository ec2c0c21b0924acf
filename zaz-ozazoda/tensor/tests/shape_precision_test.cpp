/*
 * Pins exact results for shape arithmetic, broadcasting, precision descriptors and the F143 and
 * binary16 conversions, down to bit patterns and error texts. Tables of inputs and expected
 * results drive loops, with a trace or streamed value naming the failing row. Fixed codes pin
 * rounding, saturation and NaN, and loops over the code space check that encoding undoes decoding.
 * The F143 loop computes its decoded values itself, so it tests the encoder without relying on
 * f32_from_f143.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/debug.h"
#include "support/json.h"
#include "zaz-ozazoda/tensor/element_codes.h"
#include "zaz-ozazoda/tensor/precision.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace json = support::json;
using zaz_ozazoda::tensor::broadcast_shape;
using zaz_ozazoda::tensor::BroadcastError;
using zaz_ozazoda::tensor::f143_from_f32;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::TensorShape;

namespace {

using Dims = std::vector<std::uint32_t>;

// The product is taken in 64 bits, and no dimensions at all count as one element. 3 times
// 4294967295 therefore comes out whole, while 65536 four times is 2^64 and wraps to 0, the same
// count as a shape with a zero dimension.
TEST(TensorShape, ElementsWrapAndHandleRankZero) {
  EXPECT_EQ(TensorShape{}.elements(), 1u);
  EXPECT_EQ((TensorShape{{0, 7}}.elements()), 0u);
  EXPECT_EQ((TensorShape{{65536, 65536, 65536, 65536}}.elements()), 0u);
  EXPECT_EQ((TensorShape{{4294967295u, 3}}.elements()), 3ull * 4294967295ull);
}

TEST(TensorShape, EqualityHashDebugAndJson) {
  const TensorShape a{{2, 3}};
  EXPECT_EQ(a, (TensorShape{{2, 3}}));
  EXPECT_NE(a, (TensorShape{{3, 2}}));
  EXPECT_NE(a, (TensorShape{{2, 3, 1}}));
  EXPECT_EQ(std::hash<TensorShape>{}(a), std::hash<TensorShape>{}(TensorShape{{2, 3}}));
  EXPECT_EQ(support::debug(a), "TensorShape { dims: [2, 3] }");
  EXPECT_EQ(json::to_string(a), "[2,3]");
  EXPECT_EQ(json::from_string<TensorShape>("[2,3]").value(), a);
  // 4294967296 is 2^32, one more than a 32-bit dimension can hold, and must be refused rather than
  // wrapped to 0.
  EXPECT_FALSE(json::from_string<TensorShape>("[4294967296]").has_value());
}

struct BroadcastCase {
  Dims left, right;
  Dims expected;  // empty with `fails` set when broadcasting must fail
  bool fails = false;
  BroadcastError error{};
};

TEST(BroadcastShape, Cases) {
  // Dimensions line up from the right and a 1 stretches to the other size, even to 0: {2,1,4} with
  // {3,1} pairs 4 with 1 and 1 with 3, giving {2,3,4}. When several pairs clash, the error holds
  // the leftmost, left size first: {7,2,3} with {4,5} reports {2,4}, not {3,5}.
  const std::vector<BroadcastCase> cases{
      {{2, 1, 4}, {3, 1}, {2, 3, 4}},
      {{}, {5}, {5}},
      {{5}, {}, {5}},
      {{}, {}, {}},
      {{0, 3}, {1, 3}, {0, 3}},
      {{0}, {0}, {0}},
      {{0}, {2}, {}, true, {0, 2}},
      {{2, 3}, {4, 3}, {}, true, {2, 4}},
      {{2, 3}, {4, 5}, {}, true, {2, 4}},
      {{7, 2, 3}, {4, 5}, {}, true, {2, 4}},
  };
  for (const auto& c : cases) {
    auto r = broadcast_shape(c.left, c.right);
    SCOPED_TRACE(support::debug(c.left) + " with " + support::debug(c.right));
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->dims, c.expected);
    }
  }
}

TEST(Precision, EqualityAndSizes) {
  EXPECT_EQ(Precision::f8f143(3), Precision::f8f143(3));
  EXPECT_NE(Precision::f8f143(3), Precision::f8f143(-3));
  EXPECT_NE(Precision::f16(), Precision::f32());
  EXPECT_NE(std::hash<Precision>{}(Precision::f8f143(0)), std::hash<Precision>{}(Precision::f8f143(1)));
  EXPECT_EQ(Precision::f8f143(-7).element_bytes(), 1u);
  EXPECT_EQ(Precision::f16().element_bytes(), 2u);
  EXPECT_EQ(Precision::f32().element_bytes(), 4u);
  EXPECT_EQ(Precision::f16().scale_exponent(), 0);
  EXPECT_EQ(Precision(), Precision::f32());
  EXPECT_EQ(support::debug(Precision::f8f143(-3)), "F8F143 { scale_exponent: -3 }");
  EXPECT_EQ(support::debug(Precision::f32()), "F32");
}

TEST(Precision, JsonForms) {
  EXPECT_EQ(json::to_string(Precision::f16()), "\"F16\"");
  EXPECT_EQ(json::to_string(Precision::f32()), "\"F32\"");
  EXPECT_EQ(json::to_string(Precision::f8f143(-128)), "{\"F8F143\":{\"scale_exponent\":-128}}");
  for (auto p : {Precision::f16(), Precision::f32(), Precision::f8f143(127), Precision::f8f143(-2)}) {
    EXPECT_EQ(json::from_string<Precision>(json::to_string(p)).value(), p);
  }
  // A variant without content also accepts an explicit null, and an unknown field inside a variant
  // is skipped.
  EXPECT_EQ(json::from_string<Precision>(R"({"F16":null})").value(), Precision::f16());
  EXPECT_EQ(json::from_string<Precision>(R"({"F8F143":{"other":1,"scale_exponent":5}})").value(), Precision::f8f143(5));

  // Success becomes the text "accepted", so the EXPECT_NE lines demand a failure without fixing
  // its message.
  auto error = [](std::string_view text) {
    auto r = json::from_string<Precision>(text);
    return r ? std::string("accepted") : r.error().message();
  };
  EXPECT_EQ(error(R"({"F8F143":{}})"), "missing field `scale_exponent`");
  EXPECT_EQ(error(R"({"F8F143":{"scale_exponent":1,"scale_exponent":2}})"), "duplicate field `scale_exponent`");
  EXPECT_EQ(error(R"({"F8F143":{"scale_exponent":128}})"), "invalid value: integer `128`, expected i8");
  EXPECT_NE(error(R"("F8F143")"), "accepted");
  EXPECT_NE(error(R"("BF16")"), "accepted");
  EXPECT_NE(error(R"({"F16":1})"), "accepted");
}

struct F143Case {
  std::int8_t scale;
  float value;
  std::uint8_t byte;
};

TEST(F143, EncodesExamples) {
  const float inf = std::numeric_limits<float>::infinity();
  // Values are divided by 2^scale, then rounded to nearest with ties to even: 1.0625 lies halfway
  // between 1.0 and 1.125 and goes to 0x40, while 1.9375 carries into the next exponent as 0x48.
  // Magnitudes above 240 saturate, infinity included. A negative value that rounds to zero gives
  // 0x00, because 0x80 is the NaN code.
  const std::vector<F143Case> cases{
      {0, 1.0f, 0x40},         {0, -1.0f, 0xC0},        {0, 0.5f, 0x38},     {0, 224.0f, 0x7E},
      {0, 235.0f, 0x7F},       {0, 240.0f, 0x7F},       {0, 1e9f, 0x7F},     {0, -1e9f, 0xFF},
      {0, -inf, 0xFF},         {0, inf, 0x7F},          {0, -0.0f, 0x00},    {0, 0.0f, 0x00},
      {0, 1.0625f, 0x40},      {0, 1.1875f, 0x42},      {0, 0x1p-10f, 0x01}, {0, 3 * 0x1p-11f, 0x02},
      {0, 0x1p-11f, 0x00},     {0, -0x1p-12f, 0x00},    {0, 0.0078f, 0x08},  {0, 0x1p-7f, 0x08},
      {0, -0x1p-10f, 0x81},    {0, 1.875f, 0x47},       {0, 1.9375f, 0x48},  {0, 239.0f, 0x7F},
      {3, 8.0f, 0x40},         {-2, 1.0f, 0x50},        {127, 1.0f, 0x00},   {127, 0x1p127f, 0x40},
      {-127, 0x1p-127f, 0x40}, {0, 5 * 0x1p-11f, 0x02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale " << int(c.scale) << " value " << c.value);
    EXPECT_EQ(f143_from_f32(c.scale, c.value), c.byte);
  }
  EXPECT_EQ(f143_from_f32(0, std::numeric_limits<float>::quiet_NaN()), 0x80);
  EXPECT_EQ(f143_from_f32(-5, -std::numeric_limits<float>::quiet_NaN()), 0x80);
}

// Every byte but the NaN decodes to a value that encodes back to the same byte.
TEST(F143, RoundTripsEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    // The formula below would turn 0x80 into -0.0, which encodes to 0x00.
    if (byte == 0x80) continue;
    // Bits 3 to 6 are the exponent and the low three the mantissa: 0x42 gives e = 8 and m = 2, so
    // (1 + 2/8) * 2^0 = 1.25. With e = 0 there is no implicit one and m counts steps of 2^-10.
    const int e = (byte >> 3) & 0xF;
    const int m = byte & 7;
    float magnitude = e == 0 ? std::ldexp(float(m), -10) : std::ldexp(1.0f + m / 8.0f, e - 8);
    const float value = (byte & 0x80) ? -magnitude : magnitude;
    EXPECT_EQ(f143_from_f32(0, value), byte) << "byte " << byte;
    EXPECT_EQ(f143_from_f32(-4, std::ldexp(value, -4)), byte) << "byte " << byte;
  }
}

// The most negative scale multiplies by 2^128, which single precision cannot
// hold as a factor: zero must stay zero and small values must not saturate.
TEST(F143, ScaleMinus128EncodesExactly) {
  // A factor that had overflowed to infinity would turn zero into NaN, and so into 0x80.
  EXPECT_EQ(f143_from_f32(-128, 0.0f), 0x00);
  EXPECT_EQ(f143_from_f32(-128, -0.0f), 0x00);
  EXPECT_EQ(f143_from_f32(-128, 0x1p-128f), 0x40);
  EXPECT_EQ(f143_from_f32(-128, -0x1p-129f), 0xB8);
  EXPECT_EQ(f143_from_f32(-128, 1.1875f * 0x1p-128f), 0x42);
  EXPECT_EQ(f143_from_f32(-128, 0x1p-138f), 0x01);  // subnormal input, F143 subnormal result
  EXPECT_EQ(f143_from_f32(-128, 0x1p-149f), 0x00);
  EXPECT_EQ(f143_from_f32(-128, 224.0f * 0x1p-128f), 0x7E);
  EXPECT_EQ(f143_from_f32(-128, 1.0f), 0x7F);
  EXPECT_EQ(f143_from_f32(-128, -3e38f), 0xFF);
  EXPECT_EQ(f143_from_f32(-128, std::numeric_limits<float>::quiet_NaN()), 0x80);
}

}  // namespace

namespace {

using zaz_ozazoda::tensor::f16_from_f32;
using zaz_ozazoda::tensor::f32_from_f143;
using zaz_ozazoda::tensor::f32_from_f16;

TEST(Binary16, RoundsToNearestEvenAndKeepsSubnormals) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  // The rows sit on rounding borders: 65520 is halfway between 65504 and 65536 and becomes
  // infinity, while 65519 stays finite. 0x1p-25 is half the smallest subnormal and ties to 0.
  // 0x1.ffcp-15 is 1023.5 subnormal steps and rounds up into the smallest normal, 0x0400. Unlike
  // F143, negative zero keeps its sign.
  const Case cases[] = {
      {0.1f, 0x2E66},        {1.0f / 3.0f, 0x3555}, {1.0f, 0x3C00},     {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},    {65519.0f, 0x7BFF},    {65520.0f, 0x7C00}, {1e10f, 0x7C00},
      {-1e10f, 0xFC00},      {0x1p-24f, 0x0001},    {0x1p-25f, 0x0000}, {0x1.8p-25f, 0x0001},
      {0x3p-25f, 0x0002},    {0x1p-14f, 0x0400},    {0x1.ff8p-15f, 0x03FF}, {0x1.ffcp-15f, 0x0400}, {-0.0f, 0x8000},
      {1.0f + 0x1p-11f, 0x3C00}, {1.0f + 0x3p-11f, 0x3C02},
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const auto& c : cases) EXPECT_EQ(f16_from_f32(c.value), c.bits) << c.value;
  EXPECT_TRUE(std::isnan(f32_from_f16(f16_from_f32(std::nanf("")))));
  EXPECT_EQ(f32_from_f16(f16_from_f32(0.1f)), 0.0999755859375f);
  EXPECT_EQ(f32_from_f16(f16_from_f32(1.0f / 3.0f)), 0.333251953125f);
  // Every finite binary16 survives the round trip exactly.
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const float v = f32_from_f16(static_cast<std::uint16_t>(bits));
    // NaN never compares equal, so its codes are skipped; both infinities and both zeros do go
    // through the check.
    if (std::isnan(v)) continue;
    EXPECT_EQ(f16_from_f32(v), bits);
  }
}

// Decoding multiplies by 2^scale: 0xB8 is -0.5 at scale 0 and -1.0 at scale 1. 3.0 at scale 2 is
// stored as 0.75 and returns exactly, while -300 returns as -240 because encoding saturated it.
TEST(F143, DecodesCodesUnderTheScale) {
  EXPECT_TRUE(std::isnan(f32_from_f143(5, 0x80)));
  EXPECT_EQ(f32_from_f143(0, 0x40), 1.0f);
  EXPECT_EQ(f32_from_f143(0, 0x38), 0.5f);
  EXPECT_EQ(f32_from_f143(0, 0x01), 0x1p-10f);
  EXPECT_EQ(f32_from_f143(1, 0xB8), -1.0f);
  EXPECT_EQ(f32_from_f143(0, 0x7F), 240.0f);
  EXPECT_EQ(f32_from_f143(2, f143_from_f32(2, 3.0f)), 3.0f);
  EXPECT_EQ(f32_from_f143(0, f143_from_f32(0, -300.0f)), -240.0f);
}

}  // namespace
