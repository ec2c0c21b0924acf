/*
 * Rewrites exchange phases so that pieces bound for the same set of destination shards are first
 * gathered into whole panels on other tiles and then sent from there to all destinations at once.
 * For each phase with a multicast, `select` asks `candidate` for a rewritten exchange list, has
 * the old and new phase estimated, and keeps the new one only if it is no slower and lowers the
 * peak bytes per tile. `candidate` appends relay shards to `graph.values` while it works, even
 * when it then gives up, so `select` must cut the table back to its earlier size whenever a
 * rewrite is not taken.
 */
#include "zaz-ozazoda/low/expand/relay.h"

#include <algorithm>
#include <map>
#include <set>

#include "support/log.h"
#include "zaz-ozazoda/estimate/program.h"

namespace zaz_ozazoda::low::expand::relay {

namespace {

using Extents = std::vector<tensor::ShardExtent>;
using tensor::Precision;

// Bounds both the number of shards, whose ids are 32 bits wide, and the byte size of a box.
constexpr std::uint64_t kIdLimit = std::uint64_t{1} << 32;

// Neither a candidate nor an error: the phase keeps its exchanges.
struct NoCandidate {};

// Exchanges that send to the same set of destination shards, and the panels those shards are cut
// into. Each panel gets one relay.
struct Group {
  std::vector<BlockValueId> key;  // the destination shards, ascending
  // Indices into the phase's exchange list, ascending.
  std::vector<std::size_t> exchanges;
  std::vector<Extents> panels;
};

// Follows alias steps to the shard that is no alias itself. The step count is bounded by the table
// size, so a cycle of aliases still ends, and an id outside the table is returned as it is.
BlockValueId alias_root(std::span<const BlockValue> values, BlockValueId shard) {
  BlockValueId current = shard;
  for (std::size_t steps = 0; steps <= values.size() && current.value < values.size(); ++steps) {
    const auto step = values[current.value].definition.alias_step();
    if (!step) break;
    current = step->next;
  }
  return current;
}

// Physical bytes of a box; an empty axis gives 0. The limit is tested after every factor: the
// running product is below 2^32 and an extent fits 32 bits, so the next product cannot wrap 64
// bits before it is checked.
Expanded<std::uint64_t> box_bytes(std::span<const tensor::ShardExtent> extents, const Precision& precision) {
  std::uint64_t bytes = precision.element_bytes();
  for (const tensor::ShardExtent& e : extents) {
    bytes *= e.physical_end > e.start ? e.physical_end - e.start : 0;
    if (bytes >= kIdLimit) {
      return std::unexpected(ExpansionError::storage(zaz_ozazoda::storage::StorageError::overflow()));
    }
  }
  return bytes;
}

bool unpadded(std::span<const tensor::ShardExtent> extents) {
  return std::ranges::all_of(extents, [](const tensor::ShardExtent& e) { return e.logical_end == e.physical_end; });
}

// The step along the last axis at which a shard is cut into panels, or none if its element order
// has no such cut here. A row-major shard is a single panel as wide as its last axis; for the AMP
// orders the width depends on the order and, for `Left`, on the precision.
std::optional<std::uint32_t> panel_width(const BlockValue& shard) {
  const tensor::ElementOrder& order = shard.tensor_type.format.layout.order;
  const tensor::ShardExtent& last = shard.extents.back();
  switch (order.kind()) {
    case tensor::ElementOrder::Kind::RowMajor: {
      const std::uint32_t width = last.physical_end - last.start;
      if (width == 0) return std::nullopt;
      return width;
    }
    case tensor::ElementOrder::Kind::BlockMajor: return std::nullopt;
    case tensor::ElementOrder::Kind::Amp:
      if (order.amp_order() == tensor::AmpOrder::Left) {
        switch (shard.tensor_type.format.precision.kind()) {
          case Precision::Kind::F8F143: return 32;
          case Precision::Kind::F16: return 16;
          case Precision::Kind::F32: return 8;
        }
      }
      if (order.amp_order() == tensor::AmpOrder::Output) return 16;
      return std::nullopt;
  }
  return std::nullopt;
}

// The exchange's qualifying destination key, or none.
std::optional<std::vector<BlockValueId>> qualifying_key(const TileGraph& graph, const LogicalExchange& exchange) {
  // One destination gains nothing from a relay. The remaining tests ensure that source and
  // destinations agree in precision, element order and extents, so that a relay can take over the
  // destination's tensor type and the same box addresses both ends.
  if (exchange.destinations.size() < 2 ||
      exchange.order == zaz_ozazoda::storage::movement::CopyOrder::Panels) {
    return std::nullopt;
  }
  if (!unpadded(exchange.source.extents)) return std::nullopt;
  const tensor::TensorFormat& source = element_at(graph.values, exchange.source.shard.value, "shard").tensor_type.format;
  std::vector<BlockValueId> key;
  for (const ShardView& destination : exchange.destinations) {
    const tensor::TensorFormat& format = element_at(graph.values, destination.shard.value, "shard").tensor_type.format;
    if (format.precision != source.precision || format.layout.order != source.layout.order) return std::nullopt;
    if (destination.extents != exchange.source.extents) return std::nullopt;
    key.push_back(destination.shard);
  }
  // Sorted so that exchanges listing the same shards in different orders fall into one group:
  // destinations 7, 3 and 3, 7 both give the key 3, 7.
  std::ranges::sort(key);
  return key;
}

// Picks the highest tile that holds no source or destination of the group and no relay chosen
// earlier in this phase, and records it in `used`. With 4 tiles and tiles 0 and 3 busy, the result
// is 2. None is left when every tile is busy or used.
std::optional<std::uint16_t> take_relay_tile(const TileGraph& graph, const Group& group,
                                             std::span<const LogicalExchange> exchanges,
                                             std::set<std::uint16_t>& used) {
  std::set<std::uint16_t> busy;
  for (BlockValueId d : group.key) busy.insert(graph.values[d.value].tile);
  for (std::size_t index : group.exchanges) busy.insert(graph.values[exchanges[index].source.shard.value].tile);
  for (std::uint32_t t = graph.tile_count; t-- > 0;) {
    const auto tile = static_cast<std::uint16_t>(t);
    if (used.contains(tile) || busy.contains(tile)) continue;
    used.insert(tile);
    return tile;
  }
  return std::nullopt;
}

// The phase rewritten with relays, none, or an error. Appends relay shards
// to the graph as it goes.
std::expected<std::variant<NoCandidate, std::vector<LogicalExchange>>, ExpansionError> candidate(
    TileGraph& graph, const ExchangePhase& phase) {
  using Result = std::variant<NoCandidate, std::vector<LogicalExchange>>;
  const std::span<const LogicalExchange> exchanges = phase.exchanges;
  // Roots are compared instead of shard ids, so a destination that merely aliases the storage of
  // some source also rules out the whole phase.
  std::set<BlockValueId> source_roots;
  for (const LogicalExchange& e : exchanges) source_roots.insert(alias_root(graph.values, e.source.shard));
  for (const LogicalExchange& e : exchanges) {
    for (const ShardView& d : e.destinations) {
      if (source_roots.contains(alias_root(graph.values, d.shard))) return Result(NoCandidate{});
    }
  }

  // Exchanges without a key join no group and are carried over unchanged. The map is walked in key
  // order, which makes the assignment of relay tiles repeatable.
  std::map<std::vector<BlockValueId>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    if (auto key = qualifying_key(graph, exchanges[i])) groups[std::move(*key)].push_back(i);
  }

  std::vector<Group> plan;
  std::uint64_t panel_count = 0;
  for (auto& [key, members] : groups) {
    const BlockValue& first = graph.values[key.front().value];
    // The panels are cut from the first destination and sent to all of them, so all must have its
    // extents. A group failing here or in the next tests merely keeps its exchanges; later
    // failures give up the whole phase.
    if (!std::ranges::all_of(key, [&](BlockValueId d) { return graph.values[d.value].extents == first.extents; })) {
      continue;
    }
    if (first.extents.size() < 2) continue;
    const auto width = panel_width(first);
    if (!width) continue;
    const tensor::ShardExtent& last = first.extents.back();
    // Panels must start and end on multiples of the width. At width 16, a last axis from 16 to 48
    // gives two panels, while an end at 40 leaves a remainder of 8 and the group is skipped.
    if (last.start % *width != 0 || last.logical_end % *width != 0) continue;
    Group group{key, members, panel_views(first.extents, *width)};
    panel_count += group.panels.size();
    // No two relays of a phase share a tile, so more panels than tiles can never be placed.
    if (panel_count > graph.tile_count) return Result(NoCandidate{});
    plan.push_back(std::move(group));
  }
  if (plan.empty()) return Result(NoCandidate{});

  std::set<std::uint16_t> used;
  std::set<std::size_t> replaced;
  std::vector<LogicalExchange> inbound;
  std::vector<LogicalExchange> outbound;
  for (const Group& group : plan) {
    // A copy, not a reference: each relay appended below may move the values.
    const tensor::TensorType tensor_type = graph.values[group.key.front().value].tensor_type;
    const Precision precision = tensor_type.format.precision;
    for (const Extents& panel : group.panels) {
      const auto tile = take_relay_tile(graph, group, exchanges, used);
      if (!tile) return Result(NoCandidate{});
      if (graph.values.size() >= kIdLimit) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
      const auto panel_bytes = box_bytes(panel, precision);
      if (!panel_bytes) return std::unexpected(panel_bytes.error());
      // The id is the index the relay will take in `graph.values`. The pieces below already refer
      // to it, so nothing else may be appended before the relay itself is pushed.
      const BlockValueId relay(static_cast<std::uint32_t>(graph.values.size()));

      std::vector<LogicalExchange> pieces;
      std::uint64_t piece_bytes = 0;
      for (std::size_t index : group.exchanges) {
        const LogicalExchange& e = exchanges[index];
        // The part of this source that lies inside the panel, sent to the same box of the relay.
        Extents cut = e.source.extents;
        bool empty = false;
        for (std::size_t a = 0; a < std::min(cut.size(), panel.size()); ++a) {
          const std::uint32_t start = std::max(cut[a].start, panel[a].start);
          const std::uint32_t end = std::min(cut[a].physical_end, panel[a].physical_end);
          if (start >= end) empty = true;
          cut[a].start = start;
          cut[a].logical_end = end;
          cut[a].physical_end = end;
        }
        if (empty) continue;
        const auto bytes = box_bytes(cut, precision);
        if (!bytes) return std::unexpected(bytes.error());
        piece_bytes += *bytes;
        pieces.push_back({ShardView{e.source.shard, cut}, {ShardView{relay, cut}}, e.order});
      }

      // The pieces must tile the panel row by row, each as wide as the panel.
      const std::size_t row = panel.size() - 2;
      // For panel rows 0 to 10, pieces covering 6 to 10 and 0 to 6 are sorted and `at` moves from
      // 0 to 6 to 10. A gap, an overlap or a repeated piece makes a start differ from `at`, and a
      // panel with rows that no source reaches leaves `at` short of the end.
      std::ranges::sort(pieces, {}, [&](const LogicalExchange& p) { return p.source.extents[row].start; });
      std::uint32_t at = panel[row].start;
      for (const LogicalExchange& p : pieces) {
        if (p.source.extents[row].start != at || p.source.extents.back() != panel.back()) return Result(NoCandidate{});
        at = p.source.extents[row].physical_end;
      }
      if (at != panel[row].physical_end || piece_bytes != *panel_bytes) return Result(NoCandidate{});

      BlockValue value;
      value.id = relay;
      value.tile = *tile;
      value.tensor_type = tensor_type;
      value.extents = panel;
      value.definition = ShardDefinition::exchange_staging();
      graph.values.push_back(std::move(value));
      std::ranges::move(pieces, std::back_inserter(inbound));
      LogicalExchange multicast{ShardView{relay, panel}, {}, zaz_ozazoda::storage::movement::CopyOrder::Physical};
      for (BlockValueId d : group.key) multicast.destinations.push_back(ShardView{d, panel});
      outbound.push_back(std::move(multicast));
    }
    replaced.insert(group.exchanges.begin(), group.exchanges.end());
  }

  std::vector<LogicalExchange> rewritten;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    if (!replaced.contains(i)) rewritten.push_back(exchanges[i]);
  }
  // Inbound exchanges go ahead of the outbound ones, which read the relay shards that the inbound
  // ones fill.
  std::ranges::move(inbound, std::back_inserter(rewritten));
  std::ranges::move(outbound, std::back_inserter(rewritten));
  return Result(std::move(rewritten));
}

}  // namespace

// Cuts a box into panels: one index on every leading axis, `width` on the last, and all rows of
// the second to last. Extents of 2 x 10 x 32 at width 16 give 4 panels of 1 x 10 x 16. The rank
// must be at least 2, and the last axis must be a multiple of `width` long, or the final panel
// would reach past its end.
std::vector<std::vector<tensor::ShardExtent>> panel_views(std::span<const tensor::ShardExtent> extents,
                                                          std::uint32_t width) {
  std::vector<Extents> boxes{Extents(extents.begin(), extents.end())};
  const std::size_t rank = extents.size();
  const auto split = [&](std::size_t axis, std::uint32_t step) {
    std::vector<Extents> out;
    for (const Extents& box : boxes) {
      const tensor::ShardExtent& e = box[axis];
      // A 64-bit counter, so that adding the step near the top of the 32-bit range cannot wrap and
      // loop forever.
      for (std::uint64_t p = e.start; p < e.logical_end; p += step) {
        Extents slice = box;
        slice[axis].start = static_cast<std::uint32_t>(p);
        slice[axis].logical_end = slice[axis].physical_end = static_cast<std::uint32_t>(p + step);
        out.push_back(std::move(slice));
      }
    }
    boxes = std::move(out);
  };
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) split(axis, 1);
  split(rank - 1, width);
  // Row padding is dropped because the sources that qualify are unpadded and could not cover it in
  // the row check of `candidate`.
  for (Extents& box : boxes) box[rank - 2].physical_end = box[rank - 2].logical_end;
  return boxes;
}

Expanded<void> select(TileGraph& graph, estimate::geometry::GeometryAnalysis& geometry) {
  for (std::size_t index = 0; index < graph.exchange_phases.size(); ++index) {
    const ExchangePhase& phase = graph.exchange_phases[index];
    if (std::ranges::none_of(phase.exchanges, [](const auto& e) { return e.destinations.size() >= 2; })) continue;
    // Shards from this index on are the relays of the current phase.
    const std::size_t n0 = graph.values.size();
    auto made = candidate(graph, phase);
    if (!made) return std::unexpected(made.error());
    auto* exchanges = std::get_if<std::vector<LogicalExchange>>(&*made);
    if (exchanges == nullptr) {
      graph.values.resize(n0);
      continue;
    }
    ExchangePhase after{std::move(*exchanges), phase.provenance, phase.id};
    // Both estimates run while the relay shards are still in the graph, since the rewritten
    // exchanges refer to them.
    const auto before_estimate = estimate::program::exchange_phase_estimate(graph, phase, geometry);
    if (!before_estimate) return std::unexpected(before_estimate.error());
    const auto after_estimate = estimate::program::exchange_phase_estimate(graph, after, geometry);
    if (!after_estimate) return std::unexpected(after_estimate.error());

    std::vector<std::uint64_t> relay_bytes(graph.tile_count, 0);
    for (std::size_t i = n0; i < graph.values.size(); ++i) {
      const BlockValue& relay = graph.values[i];
      const auto bytes = box_bytes(relay.extents, relay.tensor_type.format.precision);
      if (!bytes) return std::unexpected(bytes.error());
      element_at(relay_bytes, relay.tile, "tile") += *bytes;
    }
    // A relay's own storage is charged to its tile. If the old peak is 1000, a tile with 600 row
    // bytes and a relay of 300 passes at 900, but a relay of 400 only equals the old peak and the
    // rewrite is dropped.
    std::uint64_t after_bytes = 0;
    for (std::size_t t = 0; t < std::min<std::size_t>(graph.tile_count, after_estimate->row_bytes.size()); ++t) {
      after_bytes = std::max(after_bytes, after_estimate->row_bytes[t] + relay_bytes[t]);
    }
    std::uint64_t before_bytes = 0;
    for (std::uint64_t b : before_estimate->row_bytes) before_bytes = std::max(before_bytes, b);

    const bool taken = after_estimate->cycles <= before_estimate->cycles && !before_estimate->row_bytes.empty() &&
                       after_bytes < before_bytes;
    if (!taken) {
      graph.values.resize(n0);
      continue;
    }
    KORVEL_EVENT(Debug, "zaz_ozazoda::low::expand::relay", "selected packed multicast relays", {"phase", index},
                 {"relays", graph.values.size() - n0}, {"before_cycles", before_estimate->cycles},
                 {"after_cycles", after_estimate->cycles}, {"before_bytes", before_bytes},
                 {"after_bytes", after_bytes});
    // Only the exchange list changes; the phase keeps its position, id and provenance, and the
    // relay shards stay in `graph.values`.
    graph.exchange_phases[index].exchanges = std::move(after.exchanges);
  }
  return {};
}

}  // namespace zaz_ozazoda::low::expand::relay
