#include "stand-ins/device/card_formats.h"

#include <algorithm>
#include <array>
#include <memory>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace stand_ins::device::card {

float f143_value(std::int32_t scale, std::uint8_t code) {
  if (code == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const std::uint32_t exponent = (code >> 3) & 0xF, mantissa = code & 0x7;
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -10)
                                        : std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f,
                                                     static_cast<int>(exponent) - 8);
  const float value = std::ldexp(magnitude, scale);
  return (code & 0x80) != 0 ? -value : value;
}

std::uint8_t f143_code(std::int32_t scale, float value) {
  // The factor is a single-precision power of two: 2^128 is infinite.
  const float factor = std::ldexp(1.0f, -scale);
  const float y = value * factor;
  if (std::isnan(y)) return 0x80;
  if (y == 0.0f) return 0x00;
  const std::uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  const float a = std::fabs(y);
  if (std::isinf(a) || a >= 240.0f) return sign | 0x7F;
  if (a < 0.0078125f) {  // below 2^-7: counts of 2^-10
    const float m = std::nearbyint(a * 1024.0f);  // the default rounding: to nearest, ties to even
    if (m == 0.0f) return 0x00;
    return sign | static_cast<std::uint8_t>(std::min(m, 8.0f));
  }
  int e = 0;
  const float fraction = std::frexp(a, &e);  // a = fraction * 2^e, fraction in [0.5, 1)
  const int exponent = e - 1;
  const float m = std::nearbyint((fraction * 2.0f - 1.0f) * 8.0f);
  int field = exponent + 8;
  int mantissa = static_cast<int>(m);
  if (mantissa == 8) {
    ++field;
    mantissa = 0;
  }
  if (field > 15) return sign | 0x7F;
  return sign | static_cast<std::uint8_t>((field << 3) | mantissa);
}

std::uint16_t f16_code(float value) {
  // In integer arithmetic: kernels store billions of elements, and without
  // the half-precision instructions the conversion is a library call.
  std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  f &= 0x7FFFFFFFu;
  std::uint32_t code = 0;
  if (f >= 0x47800000u) {
    // 2^16 and above is infinite; a NaN keeps the top of its payload, quieted.
    code = f > 0x7F800000u ? 0x7E00u | ((f >> 13) & 0x3FFu) : 0x7C00u;
  } else if (f < 0x38800000u) {
    // Below 2^-14 the result is subnormal: adding 0.5 lines its ten bits up
    // at the bottom of the sum's mantissa, rounded to nearest even.
    code = std::bit_cast<std::uint32_t>(std::bit_cast<float>(f) + 0.5f) - 0x3F000000u;
  } else {
    // Rebias the exponent and round the dropped 13 bits to nearest even; a
    // carry runs on into the exponent, up to infinity.
    code = (f + 0xC8000FFFu + ((f >> 13) & 1u)) >> 13;
  }
  return static_cast<std::uint16_t>(code | sign);
}

namespace {

// Every code's value, so that decoding is one load.
const std::array<float, 65536>& f16_values() {
  static const auto table = [] {
    auto values = std::make_unique<std::array<float, 65536>>();
    for (std::uint32_t code = 0; code < values->size(); ++code) {
      (*values)[code] = static_cast<float>(std::bit_cast<_Float16>(static_cast<std::uint16_t>(code)));
    }
    return values;
  }();
  return *table;
}

}  // namespace

const float* f16_table() { return f16_values().data(); }

float f16_value(std::uint16_t code) { return f16_values()[code]; }

float decode(ElementType type, const std::uint8_t* p) {
  switch (type.number) {
    case Number::F143: return f143_value(type.scale, *p);
    case Number::F16: return f16_value(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    case Number::F32: {
      std::uint32_t bits = 0;
      std::memcpy(&bits, p, 4);
      return std::bit_cast<float>(bits);
    }
  }
  return 0;
}

void encode(ElementType type, float value, std::uint8_t* p) {
  switch (type.number) {
    case Number::F143: *p = f143_code(type.scale, value); return;
    case Number::F16: {
      const std::uint16_t bits = f16_code(value);
      p[0] = static_cast<std::uint8_t>(bits);
      p[1] = static_cast<std::uint8_t>(bits >> 8);
      return;
    }
    case Number::F32: {
      const auto bits = std::bit_cast<std::uint32_t>(value);
      std::memcpy(p, &bits, 4);
      return;
    }
  }
}

std::optional<Placement> Placement::of(Arrangement arrangement, ElementType type, std::span<const std::uint32_t> widths) {
  const auto n = static_cast<std::uint32_t>(widths.size());
  const std::uint32_t o = type.group();
  std::vector<Digit> d;
  const auto add = [&](std::uint32_t axis, std::uint32_t unit, std::uint32_t count) { d.push_back({axis, unit, count, 0}); };
  const auto leading = [&] {
    for (std::uint32_t i = 0; i + 2 < n; ++i) add(i, 1, widths[i]);
  };
  if (arrangement.order == Order::RowMajor) {
    for (std::uint32_t i = 0; i < n; ++i) add(i, 1, widths[i]);
  } else {
    if (n < 2) return std::nullopt;
    // The row and column axes: the transposed orders store the last axis as rows.
    const bool transposed = arrangement.order == Order::BlockTransposedMatrix ||
                            arrangement.order == Order::AmpTransposedLeft ||
                            arrangement.order == Order::AmpTransposedRight ||
                            arrangement.order == Order::AmpTransposedOutput;
    const std::uint32_t r = transposed ? n - 1 : n - 2, c = transposed ? n - 2 : n - 1;
    const std::uint32_t l = widths[r], m = widths[c];
    switch (arrangement.order) {
      case Order::BlockMatrix:
      case Order::BlockTransposedMatrix: {
        const std::uint32_t t = arrangement.row_block, u = arrangement.column_block;
        if (t == 0 || u == 0 || l % t != 0 || m % u != 0 || t % o != 0) return std::nullopt;
        leading();
        add(r, t, l / t);
        add(c, u, m / u);
        add(r, o, t / o);
        add(c, 1, u);
        add(r, 1, o);
        break;
      }
      case Order::AmpLeft:
      case Order::AmpTransposedLeft:
        if (m % o != 0) return std::nullopt;
        if (arrangement.order == Order::AmpLeft) {
          add(c, o, m / o);
          leading();
        } else {
          leading();
          add(c, o, m / o);
        }
        add(r, 1, l);
        add(c, 1, o);
        break;
      case Order::AmpTransposedRight:
        if (l % o != 0 || m % 16 != 0) return std::nullopt;
        leading();
        add(c, 16, m / 16);
        add(r, o, l / o);
        add(c, 1, 16);
        add(r, 1, o);
        break;
      case Order::AmpOutput:
      case Order::AmpTransposedOutput:
        // Sixteen columns are stored as 0, 1, 8, 9, 2, 3, 10, 11, ... 6, 7, 14, 15.
        if (m % 16 != 0) return std::nullopt;
        if (arrangement.order == Order::AmpOutput) {
          add(c, 16, m / 16);
          leading();
        } else {
          leading();
          add(c, 16, m / 16);
        }
        add(r, 1, l);
        add(c, 2, 4);
        add(c, 8, 2);
        add(c, 1, 2);
        break;
      case Order::RowMajor: break;
    }
  }
  std::uint64_t running = type.bytes();
  for (auto it = d.rbegin(); it != d.rend(); ++it) {
    it->stride = static_cast<std::uint32_t>(running);
    running *= it->count;
    if (running > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  Placement p;
  p.digits_ = std::move(d);
  p.bytes_ = static_cast<std::uint32_t>(running);
  return p;
}

}  // namespace stand_ins::device::card
