/*
 * Resolves a view of a shard to the shard owning its storage by walking alias definitions and
 * summing their byte shifts. The view's extents are checked against its own shard, not the owner,
 * and the result points into the caller's values and extents.
 */
#include "zaz-ozazoda/low/shard_view.h"

#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"

namespace zaz_ozazoda::low {

namespace byte = zaz_ozazoda::storage;

std::expected<BoundView, byte::StorageError> ShardView::bind(std::span<const BlockValue> values) const& {
  const auto known = [&](BlockValueId id) { return id.value < values.size(); };
  // Ids double as indexes, so the entry found must also carry the same id.
  if (!known(shard) || values[shard.value].id != shard) return std::unexpected(byte::StorageError::wrong_shard());
  const BlockValue& own = values[shard.value];

  BlockValueId current = shard;
  std::int64_t shift = 0;
  // Shifts add up along the chain: aliases shifted by 64 and then 16 bytes give an offset of 80.
  for (std::size_t steps = 0; steps <= values.size(); ++steps) {
    const auto step = values[current.value].definition.alias_step();
    if (!step) break;
    if (!known(step->next)) return std::unexpected(byte::StorageError::wrong_shard());
    // At most 2^32 + 1 steps of at most 2^31 bytes each.
    KORVEL_INVARIANT(!support::add_overflows(shift, std::int64_t{step->shift}, shift), "alias shift overflowed");
    current = step->next;
  }

  // A chain that is still on an alias here has looped.
  const BlockValue& storage = values[current.value];
  // Only the final shard's tile is compared with the view's; shards passed on the way are not.
  if (storage.id != current || storage.tile != own.tile || !storage.definition.is_concrete()) {
    return std::unexpected(byte::StorageError::invalid_view());
  }
  if (auto valid = byte::validate_view(own.stored_shard(), extents); !valid) {
    return std::unexpected(valid.error());
  }
  return BoundView{&own, extents, current, shift};
}

void debug_write(std::string& out, const ShardView& view) {
  support::DebugStruct(out, "ShardView").field("shard", view.shard).field("extents", view.extents).finish();
}

}  // namespace zaz_ozazoda::low
