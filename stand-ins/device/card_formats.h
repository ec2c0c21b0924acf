#pragma once
// The card's own rules for stored elements: how each number format encodes a
// value, and where each storage order puts an element of an operand in tile
// memory. The simulated card reads and writes kernel operands only through
// these, so that a mistake in the compiler's element orders is not repeated
// when the compiled program runs.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace stand_ins::device::card {

// The number formats of stored elements. F143 is 1 sign, 4 exponent and 3
// mantissa bits with bias 8, no infinities and 0x80 as its only NaN; a stored
// code q under scale s represents q x 2^s.
enum class Number : std::uint8_t { F143, F16, F32 };

struct ElementType {
  Number number = Number::F16;
  std::int32_t scale = 0;  // F143 only

  std::uint32_t bytes() const { return number == Number::F143 ? 1u : number == Number::F16 ? 2u : 4u; }
  // Elements in one 32-byte group, the unit of the matrix engine's orders.
  std::uint32_t group() const { return 32u / bytes(); }
};

float f143_value(std::int32_t scale, std::uint8_t code);
// Round to nearest even on the 3-bit mantissa, saturating at +-240; NaN is
// 0x80 and a negative zero or underflow is 0x00.
std::uint8_t f143_code(std::int32_t scale, float value);
// IEEE binary16, round to nearest even.
std::uint16_t f16_code(float value);
float f16_value(std::uint16_t code);
// f16_value of every code, indexed by the code (for loops over many elements).
const float* f16_table();

float decode(ElementType type, const std::uint8_t* bytes);
void encode(ElementType type, float value, std::uint8_t* bytes);

// The orders of an operand's elements in tile memory. The block orders store
// the last two axes in blocks; the matrix-engine orders are those its
// operands are read and written in, per operand role.
enum class Order : std::uint8_t {
  RowMajor,
  BlockMatrix,
  BlockTransposedMatrix,
  AmpLeft,
  AmpTransposedLeft,
  AmpTransposedRight,
  AmpOutput,
  AmpTransposedOutput,
};

struct Arrangement {
  Order order = Order::RowMajor;
  std::uint32_t row_block = 0;     // block orders only
  std::uint32_t column_block = 0;  // block orders only
};

// One mixed-radix digit of an element's byte offset:
// ((coordinate[axis] / unit) % count) * stride.
struct Digit {
  std::uint32_t axis = 0, unit = 1, count = 1, stride = 0;
};

// Where every element of an operand of the given widths lies, relative to
// its first byte.
class Placement {
 public:
  // Nothing when the widths do not suit the order (too few axes, widths not
  // whole blocks) or the operand does not fit 32-bit offsets.
  static std::optional<Placement> of(Arrangement arrangement, ElementType type, std::span<const std::uint32_t> widths);

  std::uint32_t offset(std::span<const std::uint32_t> coordinates) const {
    std::uint32_t at = 0;
    for (const Digit& d : digits_) at += ((coordinates[d.axis] / d.unit) % d.count) * d.stride;
    return at;
  }
  // The offset split by axis: offset(x) is the sum over the axes a of
  // axis_offsets(a, widths[a])[x[a]], as every digit reads one axis.
  std::vector<std::uint32_t> axis_offsets(std::uint32_t axis, std::uint32_t width) const {
    std::vector<std::uint32_t> out(width, 0);
    for (const Digit& d : digits_) {
      if (d.axis != axis) continue;
      for (std::uint32_t x = 0; x < width; ++x) out[x] += ((x / d.unit) % d.count) * d.stride;
    }
    return out;
  }
  std::uint32_t bytes() const { return bytes_; }
  const std::vector<Digit>& digits() const { return digits_; }

 private:
  std::vector<Digit> digits_;
  std::uint32_t bytes_ = 0;
};

}  // namespace stand_ins::device::card
