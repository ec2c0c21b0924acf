#include "zaz-ozazoda/tensor/precision.h"

#include <array>
#include <cmath>
#include <string_view>

#include "support/debug.h"

namespace zaz_ozazoda::tensor {

namespace {

constexpr std::array<std::string_view, 3> kPrecisionNames{"F8F143", "F16", "F32"};

// Round half to even for the small non-negative values the encoder produces
// (below 1024); independent of the floating-point environment.
std::uint32_t round_half_even(float x) {
  const float floor = std::floor(x);
  const float fraction = x - floor;
  auto whole = static_cast<std::uint32_t>(floor);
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
  if (std::isnan(y)) return 0x80;
  if (y == 0.0f) return 0x00;
  const std::uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  const float magnitude = std::fabs(y);
  if (std::isinf(magnitude) || magnitude >= 240.0f) return sign | 0x7F;
  if (magnitude < 0x1p-7f) {
    const std::uint32_t m = round_half_even(magnitude * 1024.0f);
    if (m == 0) return 0x00;
    return static_cast<std::uint8_t>(sign | std::min<std::uint32_t>(m, 8));
  }
  const int e = std::ilogb(magnitude);
  std::uint32_t m = round_half_even((std::ldexp(magnitude, -e) - 1.0f) * 8.0f);
  int exponent_field = e + 8;
  if (m == 8) {
    m = 0;
    ++exponent_field;
  }
  if (exponent_field > 15) return sign | 0x7F;
  return static_cast<std::uint8_t>(sign | (exponent_field << 3) | m);
}

}  // namespace zaz_ozazoda::tensor

namespace support::json {

using zaz_ozazoda::tensor::Precision;

namespace {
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
      auto unit = unit_content(*t);
      if (!unit) return std::unexpected(unit.error());
      return *index == 1 ? Precision::f16() : Precision::f32();
    }
  }
  return std::unexpected(custom("unreachable precision"));
}

}  // namespace support::json
