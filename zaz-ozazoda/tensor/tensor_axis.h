#pragma once
// A reference to one axis of a tensor: from the outermost axis, from the
// innermost axis, or to the tensor flattened into one sequence.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/json.h"
#include "support/hash.h"

namespace zaz_ozazoda::tensor {

class TensorAxis {
 public:
  enum class Kind : std::uint8_t { FromStart, FromEnd, Linear };

  constexpr TensorAxis() = default;  // FromStart(0)
  static constexpr TensorAxis from_start(std::uint16_t index) { return {Kind::FromStart, index}; }
  // FromEnd(1) is the innermost axis; FromEnd(0) names no axis.
  static constexpr TensorAxis from_end(std::uint16_t index) { return {Kind::FromEnd, index}; }
  static constexpr TensorAxis linear() { return {Kind::Linear, 0}; }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_linear() const { return kind_ == Kind::Linear; }
  // The index as written (0 for Linear).
  constexpr std::uint16_t index() const { return index_; }

  // The axis this names in a tensor of the given rank, counted from the
  // outermost, or nothing when it names none.
  constexpr std::optional<std::size_t> resolve(std::size_t rank) const {
    switch (kind_) {
      case Kind::FromStart:
        if (index_ < rank) return index_;
        return std::nullopt;
      case Kind::FromEnd:
        if (index_ >= 1 && index_ <= rank) return rank - index_;
        return std::nullopt;
      case Kind::Linear: return std::nullopt;
    }
    return std::nullopt;
  }

  auto operator<=>(const TensorAxis&) const = default;

 private:
  constexpr TensorAxis(Kind kind, std::uint16_t index) : kind_(kind), index_(index) {}
  Kind kind_ = Kind::FromStart;
  std::uint16_t index_ = 0;
};

// "FromStart(2)", "FromEnd(1)", "Linear".
void debug_write(std::string& out, const TensorAxis& v);

}  // namespace zaz_ozazoda::tensor

template <>
struct support::json::Codec<zaz_ozazoda::tensor::TensorAxis> {
  static Value write(const zaz_ozazoda::tensor::TensorAxis& v);
  static Result<zaz_ozazoda::tensor::TensorAxis> read(const Value& v);
};

template <>
struct std::hash<zaz_ozazoda::tensor::TensorAxis> {
  std::size_t operator()(const zaz_ozazoda::tensor::TensorAxis& v) const noexcept {
    return support::hash_fields(static_cast<int>(v.kind()), v.index());
  }
};
