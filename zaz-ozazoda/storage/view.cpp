/*
 * Computes a shard's size in bytes, decides whether a view lies inside a shard, and builds a
 * lookup key from the two. The size depends on the physical extents alone, while the view check
 * compares logical ends as well and is the only step here that logs. Building a key does not
 * validate the view, so callers that need a valid view have to run the check themselves.
 */
#include "zaz-ozazoda/storage/view.h"

#include <algorithm>
#include <limits>

#include "support/debug.h"
#include "support/hash.h"
#include "support/log.h"

namespace zaz_ozazoda::storage {

void debug_write(std::string& out, const StoredShard& shard) {
  support::DebugStruct(out, "StoredShard").field("format", shard.format).field("extents", shard.extents).finish();
}

void debug_write(std::string& out, const ViewGeometry& geometry) {
  support::DebugStruct(out, "ViewGeometry")
      .field("pairs", geometry.pairs)
      .field("order", geometry.order)
      .field("precision", geometry.precision)
      .finish();
}

std::uint32_t scalar_storage_bytes(tensor::Precision precision) {
  return std::max<std::uint32_t>(precision.element_bytes(), 4);
}

std::expected<std::uint32_t, StorageError> storage_bytes(const StoredShard& shard) {
  if (shard.extents.empty()) return scalar_storage_bytes(shard.format.precision);
  std::uint64_t bytes = shard.format.precision.element_bytes();
  // The first empty or inverted axis decides the result. This pass runs before any multiplication
  // so that a shard with an empty axis has size 0 even when its other axes alone would pass 32
  // bits.
  for (const auto& e : shard.extents) {
    if (e.physical_end < e.start) return std::unexpected(StorageError::invalid_view());
    if (e.physical_end == e.start) return 0;
  }
  // Every factor is at least 1 now, so a partial product past 32 bits is final.
  for (const auto& e : shard.extents) {
    // Padding counts, since the width runs to the physical end: widths 3 and 5 with 2-byte
    // elements give 2 * 3 * 5 = 30.
    bytes *= e.physical_end - e.start;
    if (bytes > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(StorageError::overflow());
  }
  return static_cast<std::uint32_t>(bytes);
}

std::expected<void, StorageError> validate_view(const StoredShard& shard, std::span<const tensor::ShardExtent> view) {
  bool valid = view.size() == shard.extents.size();
  // A differing axis count leaves `valid` false, so the loop never indexes past the shorter list.
  for (std::size_t i = 0; valid && i < view.size(); ++i) {
    const auto& s = shard.extents[i];
    const auto& v = view[i];
    // Empty views pass, and a view's logical end may reach into the shard's padding. For a shard
    // with start 4, logical end 10 and physical end 12, a view of 8, 12, 12 is accepted and one
    // starting at 3 is refused.
    valid = s.start <= s.logical_end && s.logical_end <= s.physical_end && v.axis == s.axis && s.start <= v.start &&
            v.start <= v.logical_end && v.logical_end <= v.physical_end && v.physical_end <= s.physical_end;
  }
  if (valid) return {};
  KORVEL_EVENT(Error, "zaz_ozazoda::storage", "tensor view falls outside its storage shard",
               {"layout", shard.format.layout}, {"shard_extents", shard.extents},
               {"view_extents", std::vector<tensor::ShardExtent>(view.begin(), view.end())});
  return std::unexpected(StorageError::invalid_view());
}

ViewGeometry ViewGeometry::make(const StoredShard& shard, std::span<const tensor::ShardExtent> view) {
  ViewGeometry g;
  g.order = shard.format.layout.order;
  g.precision = shard.format.precision;
  const std::size_t n = std::min(shard.extents.size(), view.size());
  g.pairs.reserve(n);
  // Subtracting the shard start makes shards at different offsets share a key. Shard 10, 18, 20
  // with view 12, 16, 16 becomes 0, 8, 10 with 2, 6, 6, and so does the same pair moved up by 20.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = shard.extents[i];
    const auto& v = view[i];
    // Unsigned arithmetic wraps for a view below the shard start; such a key
    // lies beyond every valid one.
    g.pairs.emplace_back(
        tensor::ShardExtent{s.axis, 0, static_cast<std::uint32_t>(s.logical_end - s.start),
                            static_cast<std::uint32_t>(s.physical_end - s.start)},
        tensor::ShardExtent{v.axis, static_cast<std::uint32_t>(v.start - s.start),
                            static_cast<std::uint32_t>(v.logical_end - s.start),
                            static_cast<std::uint32_t>(v.physical_end - s.start)});
  }
  return g;
}

}  // namespace zaz_ozazoda::storage

std::size_t std::hash<zaz_ozazoda::storage::ViewGeometry>::operator()(
    const zaz_ozazoda::storage::ViewGeometry& g) const noexcept {
  // Only fields that the defaulted equality compares may enter the seed, or equal keys could hash
  // differently.
  std::size_t seed = support::hash_fields(g.order, g.precision, g.pairs.size());
  for (const auto& [shard, view] : g.pairs) {
    support::hash_combine(seed, shard);
    support::hash_combine(seed, view);
  }
  return seed;
}
