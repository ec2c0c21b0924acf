/*
 * Converts single-precision floats to and from an 8-bit encoding with an external power-of-two
 * scale and to and from half precision, and writes element precisions as debug text or JSON.
 * Encoding to 8 bits first removes the scale, then sorts out NaN, zero and saturation, and only
 * then rounds; decoding rebuilds the unscaled value and applies the scale last. The functions
 * share no mutable state, so they can be called in any order.
 */
#include "zaz-ozazoda/tensor/precision.h"

#include <array>
#include <bit>
#include <cmath>
#include <string_view>

#include "support/debug.h"
#include "zaz-ozazoda/tensor/element_codes.h"

namespace zaz_ozazoda::tensor {

namespace {

// Indexed by Precision::Kind when writing, and the matched index is cast back to a Kind when
// reading, so the order must stay that of the enum.
constexpr std::array<std::string_view, 3> kPrecisionNames{"F8F143", "F16", "F32"};

// Round half to even for the small non-negative values the encoder produces
// (below 1024); independent of the floating-point environment.
std::uint32_t round_half_even(float x) {
  const float floor = std::floor(x);
  const float fraction = x - floor;
  auto whole = static_cast<std::uint32_t>(floor);
  // A tie moves up only from an odd whole: 2.5 stays 2, 3.5 becomes 4.
  if (fraction > 0.5f || (fraction == 0.5f && (whole & 1u) != 0)) ++whole;
  return whole;
}

// value * 2^-scale_exponent without losing a representable result: the
// factor 2^128 itself does not exist in single precision, so that one scale
// is applied in two exact halves.
float scale_down(std::int8_t scale_exponent, float value) {
  if (scale_exponent == -128) return (value * 0x1p64f) * 0x1p64f;
  return value * std::ldexp(1.0f, -scale_exponent);
}

}  // namespace

void debug_write(std::string& out, const Precision& precision) {
  if (precision.kind() == Precision::Kind::F8F143) {
    support::DebugStruct(out, "F8F143").field("scale_exponent", precision.scale_exponent()).finish();
  } else {
    out += kPrecisionNames[static_cast<std::size_t>(precision.kind())];
  }
}

std::uint8_t f143_from_f32(std::int8_t scale_exponent, float value) {
  const float y = scale_down(scale_exponent, value);
  // NaN takes the byte that would otherwise mean negative zero, which is why zero results below
  // drop their sign.
  if (std::isnan(y)) return 0x80;
  if (y == 0.0f) return 0x00;
  const std::uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  const float magnitude = std::fabs(y);
  // The largest code, 0x7F, is 1.875 * 2^7 = 240; infinities saturate to it too.
  if (std::isinf(magnitude) || magnitude >= 240.0f) return sign | 0x7F;
  // Below the smallest normal, 2^-7, codes count steps of 2^-10. A count rounded up to 8 sets
  // exponent field 1 with mantissa 0, which is exactly 2^-7.
  if (magnitude < 0x1p-7f) {
    const std::uint32_t m = round_half_even(magnitude * 1024.0f);
    if (m == 0) return 0x00;
    return static_cast<std::uint8_t>(sign | std::min<std::uint32_t>(m, 8));
  }
  const int e = std::ilogb(magnitude);
  // Three mantissa bits remain: 1.3 gives 0.3 * 8 = 2.4, so m = 2 and field 8, code 0x42, which
  // decodes to 1.25.
  std::uint32_t m = round_half_even((std::ldexp(magnitude, -e) - 1.0f) * 8.0f);
  int exponent_field = e + 8;
  // Rounding reached the next power of two: 1.97 gives m = 8 and becomes 1.0 * 2^1.
  if (m == 8) {
    m = 0;
    ++exponent_field;
  }
  if (exponent_field > 15) return sign | 0x7F;
  return static_cast<std::uint8_t>(sign | (exponent_field << 3) | m);
}

float f32_from_f143(std::int8_t scale_exponent, std::uint8_t code) {
  // Tested first, since the arithmetic below would turn this byte into negative zero.
  if (code == 0x80) return std::bit_cast<float>(std::uint32_t{0x7fc00000});
  const int e = (code >> 3) & 15;
  const int m = code & 7;
  const float magnitude = e != 0 ? (1.0f + static_cast<float>(m) * 0.125f) * std::ldexp(1.0f, e - 8)
                                 : static_cast<float>(m) * 0x1p-10f;
  const float signed_value = (code & 0x80) != 0 ? -magnitude : magnitude;
  return signed_value * std::ldexp(1.0f, scale_exponent);
}

std::uint16_t f16_from_f32(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  const std::uint32_t magnitude = bits & 0x7fffffff;
  // The quiet bit is forced on, so a NaN whose upper payload bits are zero does not turn into
  // infinity.
  if (magnitude > 0x7f800000) return sign | 0x7e00 | ((magnitude >> 13) & 0x3ff);
  // 65520 and above round to infinity.
  if (magnitude >= 0x477ff000) return sign | 0x7c00;
  if (magnitude >= 0x38800000) {
    // Normal: rebias the exponent and round the 13 dropped mantissa bits to even.
    const std::uint32_t rounded = magnitude + 0xfff + ((magnitude >> 13) & 1);
    // A carry out of the mantissa moves into the exponent by itself. 0x38000000 is 112 << 23, the
    // difference of the biases 127 and 15: 1.0f, 0x3f800000, becomes 0x3c00.
    return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000) >> 13));
  }
  // Subnormal (or zero): a count of 2^-24 steps; scaling by 2^24 is exact and
  // a rounded count of 1024 is exactly the smallest normal's bits.
  const float steps = std::nearbyint(std::fabs(value) * 0x1p24f);
  // Unlike the 8-bit encoding, this keeps the sign of zero: -0.0f gives 0x8000.
  return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(steps));
}

float f32_from_f16(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1f;
  const std::uint32_t mantissa = bits & 0x3ff;
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000 | (mantissa << 13));
  // Rebias by 127 - 15 = 112: 0x3c00 has exponent 15, which becomes 127, so the result is 1.0.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

}  // namespace zaz_ozazoda::tensor

namespace support::json {

using zaz_ozazoda::tensor::Precision;

namespace {
// A plain target for the record reader, because the scale of a Precision is private and set only
// through its factory.
struct F8F143Content {
  std::int8_t scale_exponent = 0;
};
}  // namespace

Value Codec<Precision>::write(const Precision& p) {
  const auto name = zaz_ozazoda::tensor::kPrecisionNames[static_cast<std::size_t>(p.kind())];
  if (p.kind() != Precision::Kind::F8F143) return tagged(name);
  Object content;
  content.emplace_back("scale_exponent", Value(p.scale_exponent()));
  return tagged(name, std::move(content));
}

Result<Precision> Codec<Precision>::read(const Value& v) {
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, zaz_ozazoda::tensor::kPrecisionNames);
  if (!index) return std::unexpected(index.error());
  switch (static_cast<Precision::Kind>(*index)) {
    case Precision::Kind::F8F143: {
      auto content = struct_content(*t);
      if (!content) return std::unexpected(content.error());
      auto r = read_record<F8F143Content>(**content, "struct variant Precision::F8F143",
                                          field("scale_exponent", &F8F143Content::scale_exponent));
      if (!r) return std::unexpected(r.error());
      return Precision::f8f143(r->scale_exponent);
    }
    case Precision::Kind::F16:
    case Precision::Kind::F32: {
      // These kinds carry no data, so their content goes through the unit check instead of the
      // record reader.
      auto unit = unit_content(*t);
      if (!unit) return std::unexpected(unit.error());
      return *index == 1 ? Precision::f16() : Precision::f32();
    }
  }
  return std::unexpected(custom("unreachable precision"));
}

}  // namespace support::json
