#pragma once
// The element encodings of stored tensors besides F143 encoding
// (precision.h): F143 decoding and IEEE binary16 in both directions. Defined
// beside `f143_from_f32`.
#include <cstdint>

namespace zaz_ozazoda::tensor {

// The value an F143 byte stores under the scale exponent; 0x80 is a quiet NaN.
float f32_from_f143(std::int8_t scale_exponent, std::uint8_t code);

// IEEE binary16 bits of `value`: round to nearest even, subnormals kept,
// overflow to an infinity, NaN stays a (quiet) NaN.
std::uint16_t f16_from_f32(float value);
// The single-precision value of binary16 bits; exact.
float f32_from_f16(std::uint16_t bits);

}  // namespace zaz_ozazoda::tensor
