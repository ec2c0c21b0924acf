/*
 * Maps shards to byte sizes, byte spans and tile addresses. Address lookup tries the direct
 * overrides first, following aliases from the requested shard, and falls back to the placement
 * table. Failures come back as values: lookup reports an unplaced shard or an overflow, while the
 * size and span helpers pass on storage errors.
 */
#include "zaz-ozazoda/low/storage.h"

#include <fmt/format.h>

#include "support/arith.h"
#include "support/debug.h"
#include "support/overloaded.h"
#include "zaz-ozazoda/storage/traversal.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::low::storage {

namespace byte = zaz_ozazoda::storage;

std::string AddressError::message() const {
  return visit(support::Overloaded{
      [](const UnplacedShard& e) { return fmt::format("shard {} has no assigned address", e.shard.value); },
      [](const Overflow&) -> std::string { return "storage address arithmetic overflowed"; },
  });
}

void debug_write(std::string& out, const AddressError& error) {
  error.visit(support::Overloaded{
      [&](const AddressError::UnplacedShard& e) { support::DebugTuple(out, "UnplacedShard").field(e.shard).finish(); },
      [&](const AddressError::Overflow&) { out += "Overflow"; },
  });
}

std::expected<std::uint32_t, byte::StorageError> shard_storage_bytes(const BlockValue& value) {
  return byte::storage_bytes(value.stored_shard());
}

// With aliases shifted by 64 and then 16 bytes leading to an overridden shard, offset 8 resolves
// to that override moved by 88 bytes.
std::expected<byte::TileAddress, AddressError> resolve_address(std::span<const BlockValue> values,
                                                               const PlacedAddresses& placed,
                                                               const AddressOverrides& overrides, BlockValueId shard,
                                                               std::uint32_t offset) {
  if (!overrides.empty()) {
    BlockValueId current = shard;
    std::int64_t shift = 0;
    // The bound ends the walk on a looping alias chain, which then falls through to the placed
    // address.
    for (std::size_t lookups = 0; lookups < values.size() + 2; ++lookups) {
      // Looked up before the index check below, so an override is found even for an id outside the
      // value list. The first match wins, which lets a shard's own override hide those further
      // along its chain.
      if (const auto found = overrides.find(current); found != overrides.end()) {
        std::int64_t bytes = 0;
        if (support::add_overflows(shift, std::int64_t{offset}, bytes)) {
          return std::unexpected(AddressError::overflow());
        }
        const auto address = found->second.offset_by(bytes);
        if (!address) return std::unexpected(AddressError::overflow());
        return *address;
      }
      if (current.value >= values.size()) break;
      const auto step = values[current.value].definition.alias_step();
      if (!step) break;
      if (support::add_overflows(shift, std::int64_t{step->shift}, shift)) {
        return std::unexpected(AddressError::overflow());
      }
      current = step->next;
    }
  }
  // Uses the requested shard again, not the one the walk stopped at, so the accumulated shift must
  // not be added here.
  const auto found = placed.find(shard);
  if (found == placed.end()) return std::unexpected(AddressError::unplaced_shard(shard));
  const auto address = byte::TileAddress::absolute(found->second).offset_by(offset);
  if (!address) return std::unexpected(AddressError::overflow());
  return *address;
}

std::expected<std::vector<byte::ByteSpan>, byte::StorageError> logical_view_byte_spans(const BlockValue& value,
                                                                                      const ShardView& view) {
  // The spans are computed from this value's layout, so a view of another shard is refused even if
  // the two share storage.
  if (view.shard != value.id) return std::unexpected(byte::StorageError::wrong_shard());
  return byte::traversal::logical_byte_spans(value.stored_shard(), view.extents);
}

}  // namespace zaz_ozazoda::low::storage
