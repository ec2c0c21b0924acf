#pragma once
// Cost and size arithmetic: 64-bit sums and products saturate, 32-bit ones are checked.
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace support {

// The one checked arithmetic: `out` = a + b (a - b, a * b) computed exactly
// and stored in out's type; true when the exact result does not fit it (out
// then holds it wrapped). Every overflow check of the system goes through these.
template <std::integral A, std::integral B, std::integral R>
[[nodiscard]] constexpr bool add_overflows(A a, B b, R& out) {
  return __builtin_add_overflow(a, b, &out);
}
template <std::integral A, std::integral B, std::integral R>
[[nodiscard]] constexpr bool sub_overflows(A a, B b, R& out) {
  return __builtin_sub_overflow(a, b, &out);
}
template <std::integral A, std::integral B, std::integral R>
[[nodiscard]] constexpr bool mul_overflows(A a, B b, R& out) {
  return __builtin_mul_overflow(a, b, &out);
}

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return add_overflows(a, b, r) ? kSaturated : r;
}

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return mul_overflows(a, b, r) ? kSaturated : r;
}

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The quotient rounded up, without the overflow of (a + b - 1) / b. b must be nonzero.
constexpr std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

constexpr std::optional<std::uint32_t> checked_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = 0;
  if (add_overflows(a, b, r)) return std::nullopt;
  return r;
}

constexpr std::optional<std::uint32_t> checked_mul(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = 0;
  if (mul_overflows(a, b, r)) return std::nullopt;
  return r;
}

constexpr std::optional<std::uint32_t> checked_sub(std::uint32_t a, std::uint32_t b) {
  if (b > a) return std::nullopt;
  return a - b;
}

// Narrowing that refuses values that do not fit.
template <class To, class From>
constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

}  // namespace support
