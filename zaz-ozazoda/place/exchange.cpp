#include "zaz-ozazoda/place/exchange.h"

#include <algorithm>
#include <map>
#include <span>

#include "support/error.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/place/placement.h"
#include "zaz-ozazoda/storage/traversal.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::place {

namespace {

using low::BlockValue;
using low::BlockValueId;
using zaz_ozazoda::storage::StorageError;
using Elements = std::vector<exchange::ExchangeMemoryElement>;

// The view's own value, once its alias chain is known to end in storage on
// the same tile.
std::expected<const BlockValue*, StorageError> resolve(std::span<const BlockValue> values, BlockValueId id) {
  if (id.value >= values.size() || values[id.value].id != id) return std::unexpected(StorageError::wrong_shard());
  const BlockValue& value = values[id.value];
  const BlockValue* current = &value;
  std::size_t steps = 0;
  while (const auto step = current->definition.alias_step()) {
    if (step->next.value >= values.size()) return std::unexpected(StorageError::wrong_shard());
    // A chain longer than the value list is a cycle.
    if (++steps > values.size()) return std::unexpected(StorageError::invalid_view());
    current = &values[step->next.value];
  }
  if (current->id.value != static_cast<std::size_t>(current - values.data())) {
    return std::unexpected(StorageError::wrong_shard());
  }
  if (current->tile != value.tile || !current->definition.is_concrete()) {
    return std::unexpected(StorageError::invalid_view());
  }
  return &value;
}

std::expected<ExchangeConflicts::Access, StorageError> access(std::span<const BlockValue> values,
                                                              const low::ShardView& view, std::uint16_t& tile) {
  auto value = resolve(values, view.shard);
  if (!value) return std::unexpected(value.error());
  const auto shard = (*value)->stored_shard();
  if (auto valid = zaz_ozazoda::storage::validate_view(shard, view.extents); !valid) {
    return std::unexpected(valid.error());
  }
  auto traversal = zaz_ozazoda::storage::traversal::byte_traversal(shard, view.extents, false);
  if (!traversal) return std::unexpected(traversal.error());
  ExchangeConflicts::Access out{std::move(*traversal), view.shard, {}};
  auto spans = out.traversal.spans();
  while (const auto span = spans.next()) out.spans.push_back(*span);
  tile = (*value)->tile;
  return out;
}

// Bytes per exact element list.
std::map<Elements, ConflictScore> group(std::span<const ExchangeConflicts::Access> accesses,
                                        std::span<const std::uint32_t> addresses) {
  std::map<Elements, ConflictScore> groups;
  for (const auto& a : accesses) {
    for (const auto& span : a.spans) {
      const std::uint64_t start = std::min<std::uint64_t>(std::uint64_t{addresses[a.slot]} + span.start, 0xFFFFFFFF);
      const std::uint32_t words = static_cast<std::uint32_t>((std::uint64_t{span.len} + 3) / 4);
      groups[exchange::effective_memory_elements(static_cast<std::uint32_t>(start), words)] += span.len;
    }
  }
  return groups;
}

bool share(const Elements& a, const Elements& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) ++i;
    else ++j;
  }
  return false;
}

}  // namespace

std::expected<ExchangeConflicts, StorageError> ExchangeConflicts::make(const low::TileGraph& graph) {
  const std::span<const BlockValue> values = graph.values;
  ExchangeConflicts out;
  for (std::size_t p = 0; p < graph.exchange_phases.size(); ++p) {
    std::vector<Traffic> tiles(graph.tile_count);
    auto add = [&](const low::ShardView& view, bool source) -> std::expected<void, StorageError> {
      std::uint16_t tile = 0;
      auto a = access(values, view, tile);
      if (!a) return std::unexpected(a.error());
      KORVEL_INVARIANT(tile < tiles.size(), "tile {} of a view is outside the graph's {} tiles", tile, tiles.size());
      (source ? tiles[tile].sources : tiles[tile].destinations).push_back(std::move(*a));
      return {};
    };
    for (const low::LogicalExchange& e : graph.exchange_phases[p].exchanges) {
      if (auto r = add(e.source, true); !r) return std::unexpected(r.error());
      for (const auto& d : e.destinations) {
        if (auto r = add(d, false); !r) return std::unexpected(r.error());
      }
    }
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      if (tiles[t].sources.empty() || tiles[t].destinations.empty()) continue;
      tiles[t].phase = static_cast<std::uint32_t>(p);
      tiles[t].tile = static_cast<std::uint16_t>(t);
      out.traffic_.push_back(std::move(tiles[t]));
    }
  }
  for (const Traffic& t : out.traffic_) {
    for (const auto* list : {&t.sources, &t.destinations}) {
      for (const Access& a : *list) out.values_.push_back(a.value);
    }
  }
  std::ranges::sort(out.values_);
  out.values_.erase(std::unique(out.values_.begin(), out.values_.end()), out.values_.end());
  for (Traffic& t : out.traffic_) {
    for (auto* list : {&t.sources, &t.destinations}) {
      for (Access& a : *list) {
        a.slot = static_cast<std::uint32_t>(std::ranges::lower_bound(out.values_, a.value) - out.values_.begin());
      }
    }
  }
  return out;
}

ConflictScore ExchangeConflicts::score(const Placement& placement) const {
  // One walk over the placement finds every address, however large it is.
  std::vector<std::uint32_t> addresses;
  addresses.reserve(values_.size());
  auto it = placement.addresses.begin();
  for (const low::BlockValueId id : values_) {
    while (it != placement.addresses.end() && it->first < id) ++it;
    KORVEL_INVARIANT(it != placement.addresses.end() && it->first == id, "no entry found for key");
    addresses.push_back(it->second);
  }
  ConflictScore total = 0;
  for (const Traffic& t : traffic_) {
    const auto sources = group(t.sources, addresses);
    const auto destinations = group(t.destinations, addresses);
    for (const auto& [s, s_bytes] : sources) {
      for (const auto& [d, d_bytes] : destinations) {
        if (share(s, d)) total += s_bytes * d_bytes;
      }
    }
  }
  return total;
}

}  // namespace zaz_ozazoda::place
