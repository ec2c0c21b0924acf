#pragma once
// Where a layout's logical owners live on the device: an owner map rotates the
// owners inside a domain of device tiles, either all device tiles or an
// explicit embedding list shared between copies.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/tensor/layout_error.h"

namespace zaz_ozazoda::tensor {

struct OwnerMap {
  // Immutable once built; copies of an owner map share it.
  using Embedding = std::shared_ptr<const std::vector<std::uint16_t>>;

  // Rotation of the logical owners inside the domain.
  std::uint16_t rotation = 0;
  // The domain's device tiles in domain order; null is the identity over all device tiles.
  Embedding embedding;

  OwnerMap() = default;
  OwnerMap(std::uint16_t rotation, Embedding embedding) : rotation(rotation), embedding(std::move(embedding)) {}
  static OwnerMap with_embedding(std::vector<std::uint16_t> tiles, std::uint16_t rotation = 0) {
    return OwnerMap(rotation, std::make_shared<const std::vector<std::uint16_t>>(std::move(tiles)));
  }

  // The device tile of a logical owner, or absent when the owner, rotation or
  // resulting tile falls outside the domain or the device.
  std::optional<std::uint16_t> tile(std::uint16_t owner, std::uint16_t tiles) const;
  // `tile` of owners 0, 1, ... in turn into `out`, without a division for
  // each; stops at the first owner without one. How many were written.
  std::size_t device_tiles(std::span<std::uint16_t> out, std::uint16_t tiles) const;
  // The same domain rotated by `offset`; shares the embedding.
  std::optional<OwnerMap> shifted(std::int32_t offset, std::uint16_t tiles) const;
  // Refuses every defect with `InvalidOwnerMap { owners, tiles }`.
  std::expected<void, LayoutError> validate(std::uint16_t owners, std::uint16_t tiles) const;
  // Every embedding entry t becomes renumbering[t].
  std::optional<OwnerMap> remapped(std::span<const std::uint16_t> renumbering) const;
  // Reads the embedding as positions inside `domain` and turns them into device tiles.
  std::optional<OwnerMap> in_domain(const OwnerMap& domain, std::uint16_t tiles) const;

  bool operator==(const OwnerMap& other) const;
};

void debug_write(std::string& out, const OwnerMap& map);

// Renumbers the device tiles of many owner maps through one tile permutation.
// Maps with equal embeddings end up sharing one renumbered list. Not
// transactional: on failure, maps visited earlier keep their new embeddings.
std::expected<void, LayoutError> remap_owners(std::span<OwnerMap* const> maps,
                                              std::span<const std::uint16_t> permutation, std::uint16_t tiles);

// Any range whose elements are owner maps (by reference).
template <std::ranges::input_range R>
  requires std::same_as<std::ranges::range_reference_t<R>, OwnerMap&>
std::expected<void, LayoutError> remap_owners(R&& maps, std::span<const std::uint16_t> permutation,
                                              std::uint16_t tiles) {
  std::vector<OwnerMap*> pointers;
  for (OwnerMap& map : maps) pointers.push_back(&map);
  return remap_owners(std::span<OwnerMap* const>(pointers), permutation, tiles);
}

}  // namespace zaz_ozazoda::tensor

template <>
struct std::hash<zaz_ozazoda::tensor::OwnerMap> {
  std::size_t operator()(const zaz_ozazoda::tensor::OwnerMap& map) const noexcept;
};

// {"rotation":2,"embedding":[3,1]} or {"rotation":0,"embedding":null}; the
// array form [rotation, embedding] is read too.
template <>
struct support::json::Codec<zaz_ozazoda::tensor::OwnerMap> {
  static Value write(const zaz_ozazoda::tensor::OwnerMap& map);
  static Result<zaz_ozazoda::tensor::OwnerMap> read(const Value& v);
};
