#include "zaz-ozazoda/place/exchange.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/parallel.h"
#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/placement.h"
#include "zaz-ozazoda/storage/traversal.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::place {

namespace {

using low::BlockValue;
using low::BlockValueId;
using zaz_ozazoda::storage::RegularSpan;
using zaz_ozazoda::storage::StorageError;

constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

// The view's own value, once its alias chain is known to end in storage on
// the same tile.
std::expected<const BlockValue*, StorageError> resolve(std::span<const BlockValue> values, BlockValueId id) {
  const auto root = low::alias_chain_end(values, id);
  if (!root) return std::unexpected(root.error());
  const BlockValue& value = values[id.value];
  const BlockValue* current = *root;
  if (current->id.value != static_cast<std::size_t>(current - values.data())) {
    return std::unexpected(StorageError::wrong_shard());
  }
  if (current->tile != value.tile || !current->definition.is_concrete()) {
    return std::unexpected(StorageError::invalid_view());
  }
  return &value;
}

// Grows `range` to hold `more`.
void widen(std::optional<std::pair<std::uint64_t, std::uint64_t>>& range, std::pair<std::uint64_t, std::uint64_t> more) {
  range = range ? std::pair(std::min(range->first, more.first), std::max(range->second, more.second)) : more;
}

// The lowest start and the highest end of the runs of `node` from `base`;
// nothing without runs. A repeated child is measured once, whatever its count.
std::optional<std::pair<std::uint64_t, std::uint64_t>> extent(const zaz_ozazoda::storage::Node& node,
                                                              std::uint64_t base) {
  using zaz_ozazoda::storage::Node;
  const std::uint64_t at = base + node.offset;
  if (const auto* run = std::get_if<Node::Run>(&node.kind)) return std::pair(at, at + run->length);
  if (const auto* rep = std::get_if<Node::Repeated>(&node.kind)) {
    if (!rep->node || rep->count == 0) return std::nullopt;
    auto child = extent(*rep->node, at);
    if (child) child->second += std::uint64_t{rep->stride} * (rep->count - 1);
    return child;
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const Node& child : std::get<Node::Sequence>(node.kind).children) {
    const auto e = extent(child, at);
    if (!e) continue;
    widen(out, *e);
  }
  return out;
}

// The traversal of a view whose value resolves.
std::expected<zaz_ozazoda::storage::ByteTraversal, StorageError> view_traversal(const BlockValue& value,
                                                                                const low::ShardView& view) {
  const auto shard = value.stored_shard();
  if (auto valid = zaz_ozazoda::storage::validate_view(shard, view.extents); !valid) {
    return std::unexpected(valid.error());
  }
  return zaz_ozazoda::storage::traversal::byte_traversal(shard, view.extents, false);
}

// Checks the view and bounds its bytes; its spans wait until a score needs them.
std::expected<ExchangeConflicts::Access, StorageError> access(std::span<const BlockValue> values,
                                                              const low::ShardView& view, std::uint16_t& tile) {
  auto value = resolve(values, view.shard);
  if (!value) return std::unexpected(value.error());
  auto traversal = view_traversal(**value, view);
  if (!traversal) return std::unexpected(traversal.error());
  ExchangeConflicts::Access out{view.shard, {}};
  out.view = &view;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes;
  for (const auto& root : traversal->roots) {
    const auto e = extent(root, 0);
    if (!e) continue;
    widen(bytes, *e);
  }
  // Runs lie within a tile's 32-bit storage, which the traversal guarantees.
  if (bytes) {
    out.first = static_cast<std::uint32_t>(bytes->first);
    out.end = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes->second, kMax32));
  }
  tile = (*value)->tile;
  return out;
}

// The view's spans as runs.
void walk(std::span<const BlockValue> values, ExchangeConflicts::Access& a) {
  auto value = resolve(values, a.view->shard);
  KORVEL_INVARIANT(value.has_value(), "an exchange view resolved once no longer resolves");
  auto traversal = view_traversal(**value, *a.view);
  KORVEL_INVARIANT(traversal.has_value(), "an exchange view traversed once no longer traverses");
  a.runs = traversal->span_runs();
}

// The views of one logical exchange, resolved in view order.
struct ResolvedExchange {
  std::uint16_t source_tile = 0;
  ExchangeConflicts::Access source;
  std::vector<std::pair<std::uint16_t, ExchangeConflicts::Access>> destinations;
};

std::expected<ResolvedExchange, StorageError> resolve_exchange(std::span<const BlockValue> values,
                                                               const low::LogicalExchange& e) {
  ResolvedExchange out;
  auto source = access(values, e.source, out.source_tile);
  if (!source) return std::unexpected(source.error());
  out.source = std::move(*source);
  out.destinations.reserve(e.destinations.size());
  for (const low::ShardView& d : e.destinations) {
    std::uint16_t tile = 0;
    auto a = access(values, d, tile);
    if (!a) return std::unexpected(a.error());
    out.destinations.emplace_back(tile, std::move(*a));
  }
  return out;
}

// The traffic of one phase: the tiles that both send and receive, in tile
// order, each access in exchange and view order.
std::expected<std::vector<ExchangeConflicts::Traffic>, StorageError> phase_traffic(const low::TileGraph& graph,
                                                                                   std::size_t p) {
  const std::span<const BlockValue> values = graph.values;
  const std::vector<low::LogicalExchange>& exchanges = graph.exchange_phases[p].exchanges;
  auto resolved = support::parallel::map(exchanges.size(),
                                         [&](std::size_t i) { return resolve_exchange(values, exchanges[i]); });
  // Counted first, so that only the tiles that both send and receive take
  // their accesses, each list allocated once: a large phase has a million.
  std::vector<std::uint32_t> sent(graph.tile_count);
  std::vector<std::uint32_t> received(graph.tile_count);
  const auto checked = [&](std::uint16_t tile) {
    KORVEL_INVARIANT(tile < sent.size(), "tile {} of a view is outside the graph's {} tiles", tile, sent.size());
    return tile;
  };
  for (auto& r : resolved) {
    if (!r) return std::unexpected(std::move(r.error()));
    ++sent[checked(r->source_tile)];
    for (const auto& d : r->destinations) ++received[checked(d.first)];
  }
  // Where each tile's accesses are, in exchange and view order, so that the
  // tiles take theirs side by side.
  const auto kept = [&](std::uint16_t tile) { return sent[tile] != 0 && received[tile] != 0; };
  std::vector<std::size_t> first_sent(graph.tile_count + 1, 0);
  std::vector<std::size_t> first_received(graph.tile_count + 1, 0);
  for (std::size_t t = 0; t < graph.tile_count; ++t) {
    const bool both = kept(static_cast<std::uint16_t>(t));
    first_sent[t + 1] = first_sent[t] + (both ? sent[t] : 0);
    first_received[t + 1] = first_received[t] + (both ? received[t] : 0);
  }
  KORVEL_INVARIANT(resolved.size() <= std::numeric_limits<std::uint32_t>::max(), "{} exchanges in one phase",
                   resolved.size());
  using Position = std::pair<std::uint32_t, std::uint32_t>;  // exchange, destination
  std::vector<Position> sent_at(first_sent.back());
  std::vector<Position> received_at(first_received.back());
  {
    std::vector<std::size_t> next_sent(first_sent.begin(), first_sent.end() - 1);
    std::vector<std::size_t> next_received(first_received.begin(), first_received.end() - 1);
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      const ResolvedExchange& r = *resolved[i];
      const auto e = static_cast<std::uint32_t>(i);
      if (kept(r.source_tile)) sent_at[next_sent[r.source_tile]++] = {e, 0};
      for (std::size_t v = 0; v < r.destinations.size(); ++v) {
        const std::uint16_t tile = r.destinations[v].first;
        if (kept(tile)) received_at[next_received[tile]++] = {e, static_cast<std::uint32_t>(v)};
      }
    }
  }
  std::vector<ExchangeConflicts::Traffic> tiles(graph.tile_count);
  support::parallel::for_each(tiles.size(), [&](std::size_t t) {
    ExchangeConflicts::Traffic& traffic = tiles[t];
    traffic.sources.reserve(first_sent[t + 1] - first_sent[t]);
    for (std::size_t k = first_sent[t]; k < first_sent[t + 1]; ++k) {
      traffic.sources.push_back(std::move(resolved[sent_at[k].first]->source));
    }
    traffic.destinations.reserve(first_received[t + 1] - first_received[t]);
    for (std::size_t k = first_received[t]; k < first_received[t + 1]; ++k) {
      const auto [e, v] = received_at[k];
      traffic.destinations.push_back(std::move(resolved[e]->destinations[v].second));
    }
  });
  std::vector<ExchangeConflicts::Traffic> out;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    if (tiles[t].sources.empty() || tiles[t].destinations.empty()) continue;
    tiles[t].phase = static_cast<std::uint32_t>(p);
    tiles[t].tile = static_cast<std::uint16_t>(t);
    out.push_back(std::move(tiles[t]));
  }
  return out;
}

// Memory elements numbered across both regions in ascending order (the
// 16 KiB elements below memory::kRegion1Start, then the 32 KiB ones), so that the
// elements a piece touches are one interval [lo, hi].
constexpr std::uint32_t kRegion0Elements = memory::kRegion1Start / memory::kRegion0ElementBytes;

std::uint32_t element_number(std::uint64_t address) {
  if (address < memory::kRegion1Start) return static_cast<std::uint32_t>(address / memory::kRegion0ElementBytes);
  const std::uint64_t above = address - memory::kRegion1Start;
  return kRegion0Elements + static_cast<std::uint32_t>(above / memory::kRegion1ElementBytes);
}

// The bytes whose pieces touch exactly the elements [lo, hi].
struct Group {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  ConflictScore bytes = 0;
};

// The first address of the element after the one holding `address`.
std::uint64_t next_element(std::uint64_t address) {
  if (address < memory::kRegion1Start) {
    return (address / memory::kRegion0ElementBytes + 1) * memory::kRegion0ElementBytes;
  }
  const std::uint64_t above = address - memory::kRegion1Start;
  return memory::kRegion1Start + (above / memory::kRegion1ElementBytes + 1) * memory::kRegion1ElementBytes;
}

// Adds `bytes` to the group [lo, hi], joining the last group when it is the same.
void add(std::vector<Group>& groups, std::uint32_t lo, std::uint32_t hi, ConflictScore bytes) {
  if (!groups.empty() && groups.back().lo == lo && groups.back().hi == hi) {
    groups.back().bytes += bytes;
  } else {
    groups.push_back({lo, hi, bytes});
  }
}

// One span from `start` (already added to its value's address): its piece is
// the span rounded up to whole words, the end saturating at the top of
// memory, as the exchange's memory elements are measured.
void add_span(std::vector<Group>& groups, std::uint64_t start, std::uint32_t len) {
  start = std::min(start, kMax32);
  const std::uint64_t words = (std::uint64_t{len} + 3) / 4;
  const std::uint64_t bytes = words > 0x3FFFFFFF ? kMax32 : words * 4;
  const std::uint64_t end = std::min(start + bytes, kMax32);
  // A piece at the very top of memory touches no element, so shares none.
  if (start >= end) return;
  add(groups, element_number(start), element_number(end - 1), len);
}

// The spans of a run from `base`: as the addresses only grow, the spans
// whose pieces start and end in the same elements follow one another, and
// the next element boundary tells how many there are.
void add_run(std::vector<Group>& groups, std::uint64_t base, const RegularSpan& run) {
  const std::uint64_t first = base + run.offset;
  const std::uint64_t width = (std::uint64_t{run.length} + 3) / 4 * 4;
  const std::uint64_t last_end = first + std::uint64_t{run.stride} * (run.count - 1) + width;
  if (run.count == 1 || run.stride == 0 || width == 0 || last_end > kMax32) {
    for (std::uint32_t k = 0; k < run.count; ++k) add_span(groups, first + std::uint64_t{run.stride} * k, run.length);
    return;
  }
  // Nothing saturates: every piece is [a, a + width).
  const auto first_at_or_after = [&](std::uint64_t address, std::uint64_t shift) -> std::uint64_t {
    // The first k whose first + k * stride + shift reaches `address`.
    const std::uint64_t from = first + shift;
    return address <= from ? 0 : (address - from + run.stride - 1) / run.stride;
  };
  std::uint64_t k = 0;
  while (k < run.count) {
    const std::uint64_t a = first + k * run.stride;
    const std::uint64_t e = a + width - 1;
    const std::uint64_t until = std::min<std::uint64_t>(
        {first_at_or_after(next_element(a), 0), first_at_or_after(next_element(e), width - 1), run.count});
    add(groups, element_number(a), element_number(e), ConflictScore{until - k} * run.length);
    k = until;
  }
}

// The groups of a list of accesses, sorted by (lo, hi), one per interval.
std::vector<Group> group(std::span<const ExchangeConflicts::Access> accesses,
                         std::span<const std::uint32_t> addresses) {
  std::vector<Group> groups;
  for (const auto& a : accesses) {
    for (const RegularSpan& run : a.runs) add_run(groups, addresses[a.slot], run);
  }
  std::ranges::sort(groups, [](const Group& x, const Group& y) { return std::tie(x.lo, x.hi) < std::tie(y.lo, y.hi); });
  std::size_t kept = 0;
  for (const Group& g : groups) {
    if (kept > 0 && groups[kept - 1].lo == g.lo && groups[kept - 1].hi == g.hi) {
      groups[kept - 1].bytes += g.bytes;
    } else {
      groups[kept++] = g;
    }
  }
  groups.resize(kept);
  return groups;
}

// The elements that the pieces of `accesses` may touch, as ascending
// disjoint intervals: a piece lies within its view's bytes, its end rounded
// up to a word.
std::vector<std::pair<std::uint32_t, std::uint32_t>> element_bounds(
    std::span<const ExchangeConflicts::Access> accesses, std::span<const std::uint32_t> addresses) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bounds;
  for (const auto& a : accesses) {
    if (a.first >= a.end) continue;
    const std::uint64_t from = std::min<std::uint64_t>(std::uint64_t{addresses[a.slot]} + a.first, kMax32);
    const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{addresses[a.slot]} + a.end + 3, kMax32);
    if (from >= to) continue;
    bounds.emplace_back(element_number(from), element_number(to - 1));
  }
  std::ranges::sort(bounds);
  std::size_t kept = 0;
  for (const auto& b : bounds) {
    if (kept > 0 && b.first <= bounds[kept - 1].second) {
      bounds[kept - 1].second = std::max(bounds[kept - 1].second, b.second);
    } else {
      bounds[kept++] = b;
    }
  }
  bounds.resize(kept);
  return bounds;
}

// Whether some piece sent and some piece received may share an element.
bool may_share(const ExchangeConflicts::Traffic& t, std::span<const std::uint32_t> addresses) {
  const auto sent = element_bounds(t.sources, addresses);
  const auto received = element_bounds(t.destinations, addresses);
  for (std::size_t i = 0, j = 0; i < sent.size() && j < received.size();) {
    if (sent[i].second < received[j].first) {
      ++i;
    } else if (received[j].second < sent[i].first) {
      ++j;
    } else {
      return true;
    }
  }
  return false;
}

using KeyedSum = std::pair<std::uint32_t, ConflictScore>;

// The sum over every source group and destination group that share an
// element of the product of their bytes. The sources sharing with a
// destination [lo, hi] are those starting at or below hi less those ending
// below lo (which also start below it): two prefix sums per destination
// instead of a walk over every pair.
ConflictScore walked_score(const ExchangeConflicts::Traffic& t, std::span<const std::uint32_t> addresses) {
  const std::vector<Group> sources = group(t.sources, addresses);
  if (sources.empty()) return 0;
  const std::vector<Group> destinations = group(t.destinations, addresses);
  std::vector<KeyedSum> by_lo;
  std::vector<KeyedSum> by_hi;
  by_lo.reserve(sources.size());
  by_hi.reserve(sources.size());
  for (const Group& g : sources) {
    by_lo.emplace_back(g.lo, g.bytes);
    by_hi.emplace_back(g.hi, g.bytes);
  }
  std::ranges::sort(by_hi, {}, &KeyedSum::first);
  for (std::size_t i = 1; i < sources.size(); ++i) {
    by_lo[i].second += by_lo[i - 1].second;
    by_hi[i].second += by_hi[i - 1].second;
  }
  const auto starting_through = [&](std::uint32_t element) {
    const auto at = std::ranges::upper_bound(by_lo, element, {}, &KeyedSum::first);
    return at == by_lo.begin() ? ConflictScore{0} : std::prev(at)->second;
  };
  const auto ending_below = [&](std::uint32_t element) {
    const auto at = std::ranges::lower_bound(by_hi, element, {}, &KeyedSum::first);
    return at == by_hi.begin() ? ConflictScore{0} : std::prev(at)->second;
  };
  ConflictScore total = 0;
  for (const Group& d : destinations) total += (starting_through(d.hi) - ending_below(d.lo)) * d.bytes;
  return total;
}

}  // namespace

std::expected<ExchangeConflicts, StorageError> ExchangeConflicts::make(const low::TileGraph& graph) {
  auto phases = support::parallel::map(graph.exchange_phases.size(),
                                       [&](std::size_t p) { return phase_traffic(graph, p); });
  ExchangeConflicts out;
  out.graph_ = &graph;
  for (auto& phase : phases) {
    if (!phase) return std::unexpected(std::move(phase.error()));
    for (Traffic& t : *phase) out.traffic_.push_back(std::move(t));
  }
  phases.clear();
  for (const Traffic& t : out.traffic_) {
    for (const auto* list : {&t.sources, &t.destinations}) {
      for (const Access& a : *list) out.values_.push_back(a.value);
    }
  }
  // Millions of views on the whole chip: sorted and found on the pool.
  support::parallel::sort(out.values_);
  out.values_.erase(std::unique(out.values_.begin(), out.values_.end()), out.values_.end());
  support::parallel::for_each(out.traffic_.size(), [&](std::size_t i) {
    for (auto* list : {&out.traffic_[i].sources, &out.traffic_[i].destinations}) {
      for (Access& a : *list) {
        a.slot = static_cast<std::uint32_t>(std::ranges::lower_bound(out.values_, a.value) - out.values_.begin());
      }
    }
  });
  out.walked_ = std::make_unique<std::once_flag[]>(out.traffic_.size());
  return out;
}

ConflictScore ExchangeConflicts::traffic_score(std::size_t index, std::span<const std::uint32_t> addresses) const {
  Traffic& t = traffic_[index];
  if (!may_share(t, addresses)) return 0;
  std::call_once(walked_[index], [&] {
    for (auto* list : {&t.sources, &t.destinations}) {
      for (Access& a : *list) walk(graph_->values, a);
    }
  });
  return walked_score(t, addresses);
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
  const std::vector<ConflictScore> scores =
      support::parallel::map(traffic_.size(), [&](std::size_t i) { return traffic_score(i, addresses); });
  ConflictScore total = 0;
  for (const ConflictScore s : scores) total += s;
  return total;
}

}  // namespace zaz_ozazoda::place
