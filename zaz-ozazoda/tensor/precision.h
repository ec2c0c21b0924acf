#pragma once
// Element precisions of stored tensors and the F143 8-bit encoding.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "support/json.h"

namespace zaz_ozazoda::tensor {

// F8F143 carries a power-of-two scale: a stored byte q stands for q * 2^scale_exponent.
// Differently scaled F8F143 precisions are different precisions.
class Precision {
 public:
  enum class Kind : std::uint8_t { F8F143, F16, F32 };

  // F32; lets records that hold a precision be built and read field by field.
  constexpr Precision() = default;

  static constexpr Precision f8f143(std::int8_t scale_exponent) { return Precision(Kind::F8F143, scale_exponent); }
  static constexpr Precision f16() { return Precision(Kind::F16, 0); }
  static constexpr Precision f32() { return Precision(Kind::F32, 0); }

  constexpr Kind kind() const { return kind_; }
  // 0 unless F8F143.
  constexpr std::int8_t scale_exponent() const { return scale_exponent_; }
  constexpr std::uint32_t element_bytes() const {
    switch (kind_) {
      case Kind::F8F143:
        return 1;
      case Kind::F16:
        return 2;
      case Kind::F32:
        return 4;
    }
    return 4;
  }

  constexpr bool operator==(const Precision&) const = default;

 private:
  constexpr Precision(Kind kind, std::int8_t scale_exponent) : kind_(kind), scale_exponent_(scale_exponent) {}

  Kind kind_ = Kind::F32;
  std::int8_t scale_exponent_ = 0;
};

// `F8F143 { scale_exponent: -3 }`, `F16`, `F32`.
void debug_write(std::string& out, const Precision& precision);

// The F143 byte that stores `value` under the scale exponent: round to nearest
// even, saturation to +-240, NaN as 0x80, never a negative zero.
std::uint8_t f143_from_f32(std::int8_t scale_exponent, float value);

}  // namespace zaz_ozazoda::tensor

template <>
struct std::hash<zaz_ozazoda::tensor::Precision> {
  std::size_t operator()(const zaz_ozazoda::tensor::Precision& p) const noexcept {
    return (static_cast<std::size_t>(p.kind()) << 8) | static_cast<std::uint8_t>(p.scale_exponent());
  }
};

// "F16", "F32" or {"F8F143":{"scale_exponent":-3}}.
template <>
struct support::json::Codec<zaz_ozazoda::tensor::Precision> {
  static Value write(const zaz_ozazoda::tensor::Precision& p);
  static Result<zaz_ozazoda::tensor::Precision> read(const Value& v);
};
