#pragma once
// Which physical tile each logical tile of a program runs on.
//
// The compiler works in logical tile indices; only timing and instruction
// fields need physical numbers, and they get them through a `Topology`.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/error.h"

namespace ipu_target::ipu21::fabric {

struct TopologyError : support::VariantError<TopologyError> {
  struct Tile {
    std::uint16_t tile = 0;  // the logical tile
    bool operator==(const Tile&) const = default;
  };
  struct InvalidMapping {
    bool operator==(const InvalidMapping&) const = default;
  };

  using Variant = std::variant<Tile, InvalidMapping>;
  template <support::ErrorCase<Variant> C>
  TopologyError(C c) : variant(std::move(c)) {}
  Variant variant;

  static TopologyError out_of_range(std::uint16_t tile) { return Tile{tile}; }
  static TopologyError invalid_mapping() { return InvalidMapping{}; }

  std::string message() const;
  bool operator==(const TopologyError&) const = default;
};
void debug_write(std::string& out, const TopologyError& e);

class Topology {
 public:
  // The number of tiles of one D600 IPU.
  static constexpr std::uint16_t kD600Tiles = 1472;

  // Takes a caller's mapping; it must be nonempty and name no physical tile twice.
  static std::expected<Topology, TopologyError> make(std::vector<std::uint16_t> mapping);
  // The fixed serpentine order of the D600, in which logical 2k and 2k+1 are a pair.
  static Topology d600();

  std::size_t tile_count() const { return physical_.size(); }
  std::span<const std::uint16_t> physical_tiles() const { return physical_; }
  // The physical number of a logical tile, checked.
  std::expected<std::uint16_t, TopologyError> physical(std::uint16_t tile) const;
  // Lookup for callers that already know the tile is in range; a tile
  // outside is a broken invariant.
  std::uint16_t operator[](std::size_t tile) const {
    KORVEL_INVARIANT(tile < physical_.size(), "logical tile {} outside a topology of {}", tile, physical_.size());
    return physical_[tile];
  }

  // The logical tile whose physical number differs only in the pair bit.
  // Fails naming `tile` when it is out of range or has no partner here.
  std::expected<std::uint16_t, TopologyError> paired_logical(std::uint16_t tile) const;
  // Whether the fabric reaches `receiver` strictly before its pair partner
  // when `sender` sends.
  std::expected<bool, TopologyError> paired_receiver_is_early(std::uint16_t receiver,
                                                              std::uint16_t sender) const;

  bool operator==(const Topology&) const = default;

 private:
  explicit Topology(std::vector<std::uint16_t> physical);
  std::vector<std::uint16_t> physical_;
  // Per logical tile, the logical tile of its pair partner, -1 for none:
  // exchange scheduling asks for partners of nearly every transfer.
  std::vector<std::int32_t> partners_;
};

// The D600 physical number of logical tile `tile` (below 1472).
std::uint16_t d600_physical(std::uint16_t tile);

}  // namespace ipu_target::ipu21::fabric

namespace ipu_target {
using ipu21::fabric::Topology;
using ipu21::fabric::TopologyError;
}  // namespace ipu_target
