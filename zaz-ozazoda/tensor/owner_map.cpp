/*
 * Maps logical owner numbers to device tiles. An owner's number plus the rotation, wrapped around,
 * gives a position; the embedding list turns the position into a tile, or the position is itself
 * the tile when there is no list. Lookups on an unusable map return nothing or stop short, while
 * `validate` reports the error. Lists are never edited in place, because several maps may share
 * one; renumbering builds a new list and swaps it in. Hashing and equality look at list contents,
 * which lets `remap_owners` share its results.
 */
#include "zaz-ozazoda/tensor/owner_map.h"

#include <algorithm>
#include <unordered_map>

#include "support/debug.h"
#include "support/error.h"
#include "support/hash.h"

namespace zaz_ozazoda::tensor {

namespace {

// Embeddings this long cannot be addressed by 16-bit owners and are never valid.
constexpr std::size_t kEmbeddingLimit = 65536;

// Callers test this before trusting the domain: below the limit, every position and rotation fits
// 16 bits.
bool oversized(const OwnerMap& map) { return map.embedding && map.embedding->size() >= kEmbeddingLimit; }

// The length over which the rotation wraps. With an embedding it is the list's length, and `tiles`
// then only bounds the entries.
std::size_t domain_of(const OwnerMap& map, std::uint16_t tiles) {
  return map.embedding ? map.embedding->size() : tiles;
}

LayoutError invalid_owner_map(std::uint16_t owners, std::uint16_t tiles) {
  return LayoutError(LayoutError::InvalidOwnerMap{owners, tiles});
}

}  // namespace

std::optional<std::uint16_t> OwnerMap::tile(std::uint16_t owner, std::uint16_t tiles) const {
  const std::size_t domain = domain_of(*this, tiles);
  // An empty domain also returns here, since any owner is >= 0, so the modulo below never divides
  // by zero.
  if (oversized(*this) || owner >= domain || rotation >= domain) return std::nullopt;
  // With embedding {5, 2, 7}, rotation 1 and 8 tiles, owner 2 is at position (2 + 1) % 3 = 0 and
  // so on tile 5.
  const std::size_t position = (std::size_t{owner} + rotation) % domain;
  const std::uint16_t device_tile = embedding ? (*embedding)[position] : static_cast<std::uint16_t>(position);
  if (device_tile >= tiles) return std::nullopt;
  return device_tile;
}

// Writes what `tile` would give for owners 0, 1, 2 and so on, and returns how many entries are
// valid. It stops at the first entry outside `tiles`, so a result shorter than `out` can mean a
// short domain or a bad entry.
std::size_t OwnerMap::device_tiles(std::span<std::uint16_t> out, std::uint16_t tiles) const {
  const std::size_t domain = domain_of(*this, tiles);
  if (oversized(*this) || rotation >= domain) return 0;
  const std::size_t owners = std::min(out.size(), domain);
  std::size_t position = rotation;
  for (std::size_t owner = 0; owner < owners; ++owner) {
    const std::uint16_t device_tile = embedding ? (*embedding)[position] : static_cast<std::uint16_t>(position);
    if (device_tile >= tiles) return owner;
    out[owner] = device_tile;
    if (++position == domain) position = 0;
  }
  return owners;
}

std::optional<OwnerMap> OwnerMap::shifted(std::int32_t offset, std::uint16_t tiles) const {
  const std::size_t domain = domain_of(*this, tiles);
  if (oversized(*this) || domain == 0) return std::nullopt;
  const auto d = static_cast<std::int64_t>(domain);
  // The sum is taken in 64 bits so it cannot overflow. C++ remainders keep the sign: offset -3
  // with rotation 1 over 4 gives -2, which the next line lifts to 2.
  std::int64_t r = (std::int64_t{offset} + rotation) % d;
  if (r < 0) r += d;
  return OwnerMap(static_cast<std::uint16_t>(r), embedding);
}

std::expected<void, LayoutError> OwnerMap::validate(std::uint16_t owners, std::uint16_t tiles) const {
  const auto fail = [&] { return std::unexpected(invalid_owner_map(owners, tiles)); };
  if (oversized(*this)) return fail();
  if (owners == 0 || tiles == 0 || owners > tiles) return fail();
  const std::size_t domain = domain_of(*this, tiles);
  // The domain can be shorter than `tiles` when there is an embedding, so `owners` is checked
  // against both.
  if (owners > domain || rotation >= domain) return fail();
  if (embedding) {
    // Every entry counts, not only the first `owners`: the whole list is the domain.
    std::vector<bool> seen(tiles, false);
    for (std::uint16_t t : *embedding) {
      // The range test must come first, as `seen` has only `tiles` entries. Together the two tests
      // make the list free of duplicates.
      if (t >= tiles || seen[t]) return fail();
      seen[t] = true;
    }
  }
  return {};
}

// `renumbering[t]` is the new number of tile t. A map without an embedding comes back unchanged,
// so `remap_owners` deals with that case itself.
std::optional<OwnerMap> OwnerMap::remapped(std::span<const std::uint16_t> renumbering) const {
  if (!embedding) return *this;
  std::vector<std::uint16_t> tiles;
  tiles.reserve(embedding->size());
  for (std::uint16_t t : *embedding) {
    if (t >= renumbering.size()) return std::nullopt;
    tiles.push_back(renumbering[t]);
  }
  return with_embedding(std::move(tiles), rotation);
}

std::optional<OwnerMap> OwnerMap::in_domain(const OwnerMap& domain, std::uint16_t tiles) const {
  if (!embedding) return *this;
  std::vector<std::uint16_t> result;
  result.reserve(embedding->size());
  for (std::uint16_t position : *embedding) {
    // Each entry is read as an owner of `domain`, so that map's rotation and embedding both apply.
    // One failed lookup fails the whole conversion.
    auto device_tile = domain.tile(position, tiles);
    if (!device_tile) return std::nullopt;
    result.push_back(*device_tile);
  }
  return with_embedding(std::move(result), rotation);
}

// A missing embedding equals only another missing one, even if the other map lists 0, 1, 2 and so
// on. Comparing pointers first spares shared lists the element-wise comparison.
bool OwnerMap::operator==(const OwnerMap& other) const {
  if (rotation != other.rotation) return false;
  if (!embedding || !other.embedding) return !embedding && !other.embedding;
  return embedding == other.embedding || *embedding == *other.embedding;
}

void debug_write(std::string& out, const OwnerMap& map) {
  std::optional<std::vector<std::uint16_t>> embedding;
  if (map.embedding) embedding = *map.embedding;
  support::DebugStruct(out, "OwnerMap").field("rotation", map.rotation).field("embedding", embedding).finish();
}

std::expected<void, LayoutError> remap_owners(std::span<OwnerMap* const> maps,
                                              std::span<const std::uint16_t> permutation, std::uint16_t tiles) {
  std::vector<std::uint16_t> sorted(permutation.begin(), permutation.end());
  std::ranges::sort(sorted);
  // Sorted, a bijection reads 0, 1, 2 and so on: {2, 0, 1} passes for 3 tiles, while {0, 0, 2}
  // fails at index 1.
  bool bijection = sorted.size() == tiles;
  for (std::size_t i = 0; bijection && i < sorted.size(); ++i) bijection = sorted[i] == i;
  if (!bijection) return std::unexpected(LayoutError(LayoutError::InvalidTilePermutation{tiles}));

  bool identity = true;
  for (std::size_t i = 0; identity && i < permutation.size(); ++i) identity = permutation[i] == i;
  // An identity leaves the maps as they are, so those without an embedding do not gain one.
  if (identity) return {};

  const auto shared_permutation =
      std::make_shared<const std::vector<std::uint16_t>>(permutation.begin(), permutation.end());
  // Keyed by the embedding alone (rotation 0), so equal embeddings share one renumbered list.
  std::unordered_map<OwnerMap, OwnerMap::Embedding> memo;
  for (OwnerMap* map : maps) {
    // The number of owners is not known here, so 1 is passed. What matters is that entries are in
    // range, which the invariant below relies on.
    if (auto valid = map->validate(1, tiles); !valid) return valid;
    const OwnerMap key(0, map->embedding);
    auto found = memo.find(key);
    if (found == memo.end()) {
      // Without an embedding, position i was tile i and becomes tile permutation[i], so the
      // permutation itself is the new list.
      OwnerMap::Embedding renumbered = shared_permutation;
      if (map->embedding) {
        auto remapped = map->remapped(permutation);
        KORVEL_INVARIANT(remapped.has_value(), "validated owner and device maps");
        renumbered = remapped->embedding;
      }
      found = memo.emplace(key, std::move(renumbered)).first;
    }
    map->embedding = found->second;
    // The rotation counts positions, and renumbering keeps the list's length, so it keeps its
    // meaning.
    if (!map->embedding->empty()) map->rotation = static_cast<std::uint16_t>(map->rotation % map->embedding->size());
  }
  return {};
}

}  // namespace zaz_ozazoda::tensor

std::size_t std::hash<zaz_ozazoda::tensor::OwnerMap>::operator()(
    const zaz_ozazoda::tensor::OwnerMap& map) const noexcept {
  // Must agree with `operator==`: rotation, presence of a list, then the entries rather than the
  // pointer.
  std::size_t h = support::hash_fields(map.rotation, map.embedding != nullptr);
  if (map.embedding) {
    for (std::uint16_t t : *map.embedding) support::hash_combine(h, t);
  }
  return h;
}

namespace support::json {

using zaz_ozazoda::tensor::OwnerMap;

namespace {
// Stands in for OwnerMap while reading, with the list held by value instead of behind a shared
// pointer.
struct OwnerMapRecord {
  std::uint16_t rotation = 0;
  std::optional<std::vector<std::uint16_t>> embedding;
};
}  // namespace

Value Codec<OwnerMap>::write(const OwnerMap& map) {
  Object out;
  out.emplace_back("rotation", Value(map.rotation));
  out.emplace_back("embedding", map.embedding ? Codec<std::vector<std::uint16_t>>::write(*map.embedding) : Value());
  return out;
}

// Checks only the record's form. Rotation and entries are not checked against a tile count, which
// is unknown here; `validate` does that.
Result<OwnerMap> Codec<OwnerMap>::read(const Value& v) {
  auto record = read_record<OwnerMapRecord>(v, "struct OwnerMap", field("rotation", &OwnerMapRecord::rotation),
                                            field("embedding", &OwnerMapRecord::embedding));
  if (!record) return std::unexpected(record.error());
  if (!record->embedding) return OwnerMap(record->rotation, nullptr);
  return OwnerMap::with_embedding(std::move(*record->embedding), record->rotation);
}

}  // namespace support::json
