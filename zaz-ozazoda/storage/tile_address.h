#pragma once
// The address of a shard's byte on its tile, as tile code uses it.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zaz_ozazoda::storage {

// Either an absolute byte address in tile memory, or a displacement from a
// base that is known only when the code runs (for example the current
// iteration's input of a repeat body), named by a 16-bit designator.
struct TileAddress {
  struct Absolute {
    std::uint32_t address = 0;
    auto operator<=>(const Absolute&) const = default;
  };
  struct Relative {
    std::uint16_t base = 0;
    std::int32_t displacement = 0;
    auto operator<=>(const Relative&) const = default;
  };

  std::variant<Absolute, Relative> kind;

  static TileAddress absolute(std::uint32_t address) { return {Absolute{address}}; }
  static TileAddress relative(std::uint16_t base, std::int32_t displacement) { return {Relative{base, displacement}}; }

  std::optional<std::uint32_t> absolute_address() const;
  std::optional<Relative> relative_address() const;

  // The address `bytes` further on, of the same kind and base; nothing when
  // an absolute address leaves 0..=2^32-1 or a displacement leaves 32 bits.
  std::optional<TileAddress> offset_by(std::int64_t bytes) const;

  auto operator<=>(const TileAddress&) const = default;
};

void debug_write(std::string& out, const TileAddress& address);

}  // namespace zaz_ozazoda::storage
