#include "zaz-ozazoda/exchange/greedy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/arith.h"
#include "support/error.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/exchange/four_ary_heap.h"
#include "zaz-ozazoda/exchange/side_by_side.h"

namespace zaz_ozazoda::exchange {

ExchangeLoweringError not_shorter_error() {
  return ExchangeLoweringError::Invariant{"exchange schedule is not shorter"};
}

ExchangeLoweringError departs_from_record_error() {
  return ExchangeLoweringError::Invariant{"exchange schedule departs from its record"};
}

RecordedSends::RecordedSends(const MaterializedSchedule& schedule) {
  first_.reserve(schedule.activities.size() + 1);
  for (const std::vector<ExchangeActivity>& tile : schedule.activities) {
    first_.push_back(static_cast<std::uint32_t>(starts_.size()));
    const std::size_t from = starts_.size();
    for (const ExchangeActivity& a : tile) {
      if (a.kind == ExchangeActivityKind::Send) starts_.push_back(a.start);
    }
    std::sort(starts_.begin() + static_cast<std::ptrdiff_t>(from), starts_.end());
    starts_.erase(std::unique(starts_.begin() + static_cast<std::ptrdiff_t>(from), starts_.end()), starts_.end());
  }
  first_.push_back(static_cast<std::uint32_t>(starts_.size()));
  // A schedule without sends holds no record, as one made by default.
  if (starts_.empty()) first_.clear();
  starts_.shrink_to_fit();
}

bool RecordedSends::holds(std::uint16_t tile, std::uint32_t start) const {
  if (std::size_t{tile} + 1 >= first_.size()) return false;
  const auto begin = starts_.begin() + first_[tile];
  const auto end = starts_.begin() + first_[tile + 1];
  return std::binary_search(begin, end, start);
}

namespace {

using Error = ExchangeLoweringError;
constexpr std::string_view kTarget = "zaz_ozazoda::exchange";

// Transfers are taken by: a send address that varies per iteration first,
// then the earliest ready cycle, the heaviest tiles, and a rank fixed for the
// run (the largest fanout, the most items, the smallest source and index).
// The ready cycle and the weight are kept up to date lazily: an entry's key
// only counts as current once it reaches the front of the queue.
//
// A ready queue entry. The key is the queue's cycle and (`inverse_weight`,
// `rank`); the rest is what bringing the key up to date reads, so that doing
// so reads the per-tile state and not the transfer: a large phase's entries
// are refreshed tens of times per transfer taken, and each read through the
// transfer missed the cache.
constexpr std::size_t kHeldReceivers = 4;
struct ReadyEntry {
  std::uint64_t inverse_weight = 0;  // ~weight: heavier sorts first
  union {
    std::array<std::uint16_t, kHeldReceivers> receivers{};  // the first `fanout`, up to kHeldReceivers
    const std::uint16_t* receiver_tiles;                    // all `fanout` of them, beyond that
  };
  std::uint32_t rank = 0;
  std::uint32_t lower_bound = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = 0;  // kNoPartner without one
  std::uint16_t fanout = 0;

  // Calls `f` with each receiving tile, in destination order.
  template <class F>
  void for_each_receiver(F&& f) const {
    if (fanout <= kHeldReceivers) {
      for (std::size_t k = 0; k < fanout; ++k) f(receivers[k]);
    } else {
      for (const std::uint16_t tile : std::span(receiver_tiles, fanout)) f(tile);
    }
  }
};
// No tile has this number: tile numbers are below a 16-bit tile count.
constexpr std::uint16_t kNoPartner = 0xFFFF;

bool before(const ReadyEntry& a, const ReadyEntry& b) {
  if (a.inverse_weight != b.inverse_weight) return a.inverse_weight < b.inverse_weight;
  return a.rank < b.rank;
}

struct EntryBefore {
  bool operator()(const ReadyEntry& a, const ReadyEntry& b) const { return before(a, b); }
};
using EntryHeap = FourAryHeap<ReadyEntry, EntryBefore>;

// The entries of one ready cycle. They gather unsorted until the cycle comes
// to the front, are sorted once then and taken in order; the few that
// arrive after that wait in a heap beside the sorted run.
class CycleBucket {
 public:
  bool empty() const { return next_ == run_.size() && late_.empty(); }
  void push(const ReadyEntry& e) {
    if (sorted_) {
      late_.push(e);
    } else {
      run_.push_back(e);
    }
  }
  const ReadyEntry& top() {
    if (!sorted_) {
      std::sort(run_.begin(), run_.end(), before);
      sorted_ = true;
    }
    return late_first() ? late_.top() : run_[next_];
  }
  // Takes the entry `top` shows.
  void pop() {
    if (late_first()) {
      late_.pop();
    } else {
      ++next_;
    }
  }
  // Puts `e`, which does not come before it, in place of the entry `top`
  // shows: where it stays first, without moving it.
  void replace_top(const ReadyEntry& e) {
    if (late_first()) {
      late_.replace_top(e);
    } else if ((next_ + 1 == run_.size() || !before(run_[next_ + 1], e)) && (late_.empty() || !before(late_.top(), e))) {
      run_[next_] = e;
    } else {
      ++next_;
      late_.push(e);
    }
  }
  void clear() {
    run_.clear();
    late_.clear();
    next_ = 0;
    sorted_ = false;
  }

 private:
  bool late_first() const { return !late_.empty() && (next_ == run_.size() || before(late_.top(), run_[next_])); }

  std::vector<ReadyEntry> run_;
  std::size_t next_ = 0;
  bool sorted_ = false;
  EntryHeap late_;
};

// Ready entries bucketed by their (possibly stale) ready cycle. Bringing a
// stale entry up to date nearly always moves it to a later cycle, and only a
// few dozen cycles are in use at a time, so this costs an append to a later
// cycle's entries where one heap over every ready group walked its full
// depth through memory that no longer fit the cache. The buckets are keyed
// by cycle: a ring over every cycle from the front to the latest one held a
// bucket for each of millions of cycles in a large phase (about 270 MB per
// run), nearly all of them empty, and was no faster.
//
// The cycles in use are kept in a short sorted list, the front last: a large
// phase moves entries between buckets about a hundred times per transfer
// taken, and a tree of buckets walked a node per level for each move.
// Emptied buckets are let go rather than kept for reuse: a reused bucket
// would keep the storage of the largest cycle it ever held, in every bucket
// in use, which a large phase's many runs side by side cannot afford.
class ReadyQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::uint32_t top_cycle() const { return cycles_.back(); }
  const ReadyEntry& top() { return front().top(); }
  void push(std::uint32_t cycle, const ReadyEntry& e) {
    bucket(cycle).push(e);
    ++count_;
  }
  // Moves the entry `top` shows to `cycle` with `e`'s key, which does not
  // come before its old one in the same cycle.
  void replace_top(std::uint32_t cycle, const ReadyEntry& e) {
    if (cycle == cycles_.back()) {
      front().replace_top(e);
    } else {
      pop();
      push(cycle, e);
    }
  }
  // Takes the entry `top` shows.
  void pop() {
    CycleBucket& first = front();
    first.pop();
    --count_;
    if (!first.empty()) return;
    buckets_.pop_back();
    cycles_.pop_back();
  }

 private:
  CycleBucket& front() { return buckets_.back(); }
  CycleBucket& bucket(std::uint32_t cycle) {
    const auto at = std::lower_bound(cycles_.begin(), cycles_.end(), cycle, std::greater<>());
    const auto k = at - cycles_.begin();
    if (at != cycles_.end() && *at == cycle) return buckets_[static_cast<std::size_t>(k)];
    cycles_.insert(at, cycle);
    return *buckets_.emplace(buckets_.begin() + k);
  }

  std::vector<std::uint32_t> cycles_;  // the cycles in use, descending
  std::vector<CycleBucket> buckets_;  // one per cycle in use, in the same order
  std::size_t count_ = 0;
};

// Entries whose send address varies come before all others.
class ReadyQueues {
 public:
  bool empty() const { return varying_.empty() && fixed_.empty(); }
  ReadyQueue& front() { return varying_.empty() ? fixed_ : varying_; }
  ReadyQueue& queue(bool varies) { return varies ? varying_ : fixed_; }

 private:
  ReadyQueue varying_;
  ReadyQueue fixed_;
};

struct Weights {
  bool split = false;
  bool dynamic = false;
  std::vector<std::uint64_t> loads;  // per tile, or send then receive per tile when split

  std::uint64_t& send(std::uint16_t tile) { return split ? loads[2 * std::size_t{tile}] : loads[tile]; }
  std::uint64_t& receive(std::uint16_t tile) { return split ? loads[2 * std::size_t{tile} + 1] : loads[tile]; }

  // The senders' part of a weight: the load of `source` and of `partner`, if any.
  std::uint64_t senders(std::uint16_t source, const std::uint16_t* partner) {
    const std::uint64_t w = support::sat_add(0, send(source));
    return partner ? support::sat_add(w, send(*partner)) : w;
  }
  std::uint64_t weight(const PendingTransfer& t) {
    std::uint64_t w = senders(t.source, t.partner ? &*t.partner : nullptr);
    for (const TransferDestination& d : t.destinations) w = support::sat_add(w, receive(d.tile));
    return w;
  }
  // `weight` of a transfer from `source` (with `partner`) to `destination`.
  std::uint64_t weight(std::uint16_t source, const std::uint16_t* partner, std::uint16_t destination) {
    return support::sat_add(senders(source, partner), receive(destination));
  }
  void remove(const PendingTransfer& t) {
    const std::uint64_t items = t.items();
    send(t.source) = support::sat_sub(send(t.source), items);
    if (t.partner) send(*t.partner) = support::sat_sub(send(*t.partner), items);
    for (const TransferDestination& d : t.destinations) receive(d.tile) = support::sat_sub(receive(d.tile), items);
  }
};

Weights weights_for(const SchedulingProblem& problem, std::uint32_t priority) {
  const auto transfers = problem.transfers();
  const GreedyWeighting weighting = greedy_weighting(problem, priority);
  Weights w;
  w.split = weighting.split_loads;
  w.dynamic = weighting.dynamic_weights;
  if (w.split) {
    w.loads.assign(2 * std::size_t{problem.tile_count()}, 0);
    for (const PendingTransfer& t : transfers) {
      const std::uint64_t items = t.items();
      w.send(t.source) = support::sat_add(w.send(t.source), items);
      if (t.partner) w.send(*t.partner) = support::sat_add(w.send(*t.partner), items);
      for (const TransferDestination& d : t.destinations) w.receive(d.tile) = support::sat_add(w.receive(d.tile), items);
    }
  } else {
    w.loads = problem.tile_load();
  }
  return w;
}

using Materialized = std::expected<MaterializedSchedule, ExchangeLoweringError>;

// What stops a placement before its end.
struct PlacementStop {
  const std::atomic<bool>* abandon = nullptr;  // set: stop, abandoned
  const HorizonBound* bound = nullptr;         // known and reached: stop, not shorter
  // What a run this one stands in for reached, `kNothing` until it is
  // known; once the bound is known and reached by it, this run is not needed.
  const std::atomic<std::uint64_t>* replaced_reached = nullptr;
  const RecordedSends* recorded = nullptr;  // a send it does not hold: stop, departs
};
constexpr std::uint64_t kNothing = ~std::uint64_t{0};

// A placement's result and the largest horizon a transfer it placed touched
// (tracked only against a bound); `stopped` when the bound ended it.
struct Placed {
  Materialized result;
  std::optional<std::uint32_t> reached;
  bool stopped = false;
};

Materialized abandoned() { return std::unexpected(Error::Invariant{"exchange schedule abandoned"}); }
Materialized not_shorter() { return std::unexpected(not_shorter_error()); }
Materialized departs() { return std::unexpected(departs_from_record_error()); }

// Whether the send of just-placed transfer `t` starts where `recorded` has one.
bool keeps_to_record(const MaterializedSchedule& schedule, std::span<const PendingTransfer> transfers,
                     std::size_t t, const RecordedSends& recorded) {
  return recorded.holds(transfers[t].source, schedule.placements[t]->start);
}

// The largest horizon among the tiles a just-placed transfer occupies.
std::uint32_t touched_horizon(const ipu_exchange::PhaseProgramBuilder& builder, const PendingTransfer& t) {
  std::uint32_t horizon = builder.schedule(t.source).horizon();
  if (t.partner) horizon = std::max(horizon, builder.schedule(*t.partner).horizon());
  for (const TransferDestination& d : t.destinations) horizon = std::max(horizon, builder.schedule(d.tile).horizon());
  return horizon;
}

// The receiving tiles of the transfers with more than `kHeldReceivers`
// receivers, for the ready entries to read. A phase's multicasts mostly
// share a few hundred receiver lists, so each distinct list is held once:
// read through each transfer's own destinations, every refresh of such an
// entry missed the cache, most of a large multicast phase's queue time.
class ReceiverLists {
 public:
  explicit ReceiverLists(std::span<const PendingTransfer> transfers) {
    std::size_t total = 0;
    for (const PendingTransfer& t : transfers) {
      if (t.destinations.size() > kHeldReceivers) total += t.destinations.size();
    }
    if (total == 0) return;
    KORVEL_INVARIANT(total <= std::numeric_limits<std::uint32_t>::max(), "{} multicast receivers", total);
    // Every long list in one block that never moves, so that the lists are
    // compared as byte strings where they are.
    std::vector<std::uint16_t> all;
    all.reserve(total);
    std::unordered_map<std::string_view, std::uint32_t> start_of;
    start_.assign(transfers.size(), 0);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const auto& destinations = transfers[i].destinations;
      if (destinations.size() <= kHeldReceivers) continue;
      const std::size_t at = all.size();
      for (const TransferDestination& d : destinations) all.push_back(d.tile);
      const std::string_view bytes(reinterpret_cast<const char*>(all.data() + at),
                                   destinations.size() * sizeof(std::uint16_t));
      const auto [found, inserted] = start_of.try_emplace(bytes, static_cast<std::uint32_t>(tiles_.size()));
      if (inserted) tiles_.insert(tiles_.end(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
      start_[i] = found->second;
    }
  }
  // The receiving tiles of transfer `i`, which has more than `kHeldReceivers`.
  const std::uint16_t* of(std::size_t i) const { return tiles_.data() + start_[i]; }

 private:
  std::vector<std::uint16_t> tiles_;   // the distinct lists, one after another
  std::vector<std::uint32_t> start_;  // per transfer, its list's start in `tiles_`
};

// The transfers in rank order: the largest fanout, the most items, the
// smallest source, the smallest index first.
std::vector<std::uint32_t> rank_order(std::span<const PendingTransfer> transfers) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    KORVEL_INVARIANT(t.destinations.size() <= 0xFFFF, "receivers fit tile count");
    const std::uint64_t fewer_receivers = 0xFFFF - t.destinations.size();
    const std::uint64_t fewer_items = ~t.items();
    keys[i] = {(fewer_receivers << 48) | (fewer_items << 16) | t.source, static_cast<std::uint32_t>(i)};
  }
  support::parallel::sort(keys);
  std::vector<std::uint32_t> order(transfers.size());
  for (std::size_t r = 0; r < keys.size(); ++r) order[r] = keys[r].second;
  return order;
}

// Initially ready transfers with the same endpoints (source, partner and
// receivers in order) form a group, of which only the best member stands
// in the ready queue at a time; its members never change their order.
struct ReadyGroups {
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> members;  // grouped, each group in taking order
  std::vector<std::uint32_t> next;     // per group, its member in the queue
  std::vector<std::uint32_t> end;      // per group, past its last member
  std::vector<std::uint32_t> group_of;  // per transfer, kNone outside a group
};

ReadyGroups ready_groups(std::span<const PendingTransfer> transfers, std::span<const std::uint32_t> initially_ready,
                         std::span<const std::uint32_t> rank_of, const std::vector<bool>& varies) {
  // Sorting packed endpoints (the first receiver of a multicast standing for
  // all of them until a tie) keeps the grouping a sort over small keys.
  struct Key {
    std::uint64_t endpoints = 0;
    std::uint32_t order = 0;  // varying addresses first, then rank
    std::uint32_t transfer = 0;
  };
  std::vector<Key> keys;
  keys.reserve(initially_ready.size());
  for (const std::uint32_t i : initially_ready) {
    const PendingTransfer& t = transfers[i];
    const bool multicast = t.destinations.size() != 1;
    const std::uint64_t first = t.destinations.empty() ? 0 : t.destinations[0].tile;
    const std::uint64_t partner = t.partner ? std::uint64_t{*t.partner} + 1 : 0;  // 17 bits
    const std::uint64_t endpoints = (std::uint64_t{t.source} << 48) | (partner << 31) | (first << 15) |
                                    (multicast ? 1 : 0);
    keys.push_back({endpoints, (varies[i] ? 0u : 1u << 31) | rank_of[i], i});
  }
  const auto same_receivers = [&](const Key& a, const Key& b) {
    const auto& x = transfers[a.transfer].destinations;
    const auto& y = transfers[b.transfer].destinations;
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const TransferDestination& p, const TransferDestination& q) { return p.tile == q.tile; });
  };
  const auto receivers_before = [&](const Key& a, const Key& b) {
    const auto& x = transfers[a.transfer].destinations;
    const auto& y = transfers[b.transfer].destinations;
    return std::lexicographical_compare(
        x.begin(), x.end(), y.begin(), y.end(),
        [](const TransferDestination& p, const TransferDestination& q) { return p.tile < q.tile; });
  };
  support::parallel::sort(keys, [&](const Key& a, const Key& b) {
    if (a.endpoints != b.endpoints) return a.endpoints < b.endpoints;
    if ((a.endpoints & 1) != 0 && !same_receivers(a, b)) return receivers_before(a, b);
    return a.order < b.order;
  });
  ReadyGroups groups;
  groups.group_of.assign(transfers.size(), ReadyGroups::kNone);
  groups.members.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const bool starts = k == 0 || keys[k].endpoints != keys[k - 1].endpoints ||
                        ((keys[k].endpoints & 1) != 0 && !same_receivers(keys[k], keys[k - 1]));
    if (starts) {
      if (!groups.next.empty()) groups.end.push_back(static_cast<std::uint32_t>(k));
      groups.next.push_back(static_cast<std::uint32_t>(k));
    }
    groups.members.push_back(keys[k].transfer);
    groups.group_of[keys[k].transfer] = static_cast<std::uint32_t>(groups.next.size() - 1);
  }
  if (!groups.next.empty()) groups.end.push_back(static_cast<std::uint32_t>(keys.size()));
  return groups;
}

}  // namespace

GreedyWeighting greedy_weighting(const SchedulingProblem& problem, std::uint32_t priority) {
  const auto transfers = problem.transfers();
  if (priority == 0) {
    const bool point_to_point = std::all_of(transfers.begin(), transfers.end(),
                                            [](const PendingTransfer& t) { return t.destinations.size() == 1; });
    priority = point_to_point ? 4 : 1;
  }
  switch (priority) {
    case 1:
      return {false, std::any_of(transfers.begin(), transfers.end(),
                                 [](const PendingTransfer& t) { return t.destinations.size() >= 2; })};
    case 2: return {true, false};
    case 3: return {false, true};
    case 4: return {true, true};
    default: return {false, true};
  }
}

namespace {

// A phase's horizon from below, as a greedy run goes: no tile's horizon goes
// down, and a tile's receives follow one another, each after the last one
// placed and for at least an item's cycle per item, so a tile ends no earlier
// than its last receive's end plus the items it has yet to receive. The
// second bound shows a poor schedule long before its end: on a large
// point-to-point phase it passes the matching waves' horizon within the first
// few per cent of the transfers.
class HorizonFromBelow {
 public:
  HorizonFromBelow(std::span<const PendingTransfer> transfers, std::uint16_t tile_count)
      : receive_left_(tile_count, 0) {
    for (const PendingTransfer& t : transfers) {
      for (const TransferDestination& d : t.destinations) {
        // A tile outside the phase fails its transfer's append.
        if (d.tile < receive_left_.size()) receive_left_[d.tile] += t.items();
      }
    }
  }

  // Takes in transfer `t`, just placed in `schedule`.
  void placed(const MaterializedSchedule& schedule, const PendingTransfer& t) {
    std::uint64_t bound = touched_horizon(schedule.builder, t);
    for (const TransferDestination& d : t.destinations) {
      receive_left_[d.tile] -= t.items();
      bound = std::max(bound, schedule.tile_ready[d.tile].receive_ready + receive_left_[d.tile]);
    }
    const auto value = static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, 0xFFFFFFFF));
    if (!rises_.empty() && value <= rises_.back()) return;
    rises_.push_back(value);
  }
  // Nothing before the first transfer is placed.
  std::optional<std::uint32_t> value() const {
    if (rises_.empty()) return std::nullopt;
    return rises_.back();
  }
  // The first value at or above `bound`, which the bound must have reached:
  // what the run stops with however late it learns the bound.
  std::uint32_t first_at_or_above(std::uint32_t bound) const {
    return *std::lower_bound(rises_.begin(), rises_.end(), bound);
  }

 private:
  std::vector<std::uint64_t> receive_left_;  // per tile, the items it has yet to receive
  std::vector<std::uint32_t> rises_;         // every value taken, ascending
};

// Takes the ready cycles of the tiles `t` occupies into `seen`, which keeps
// the latest of each.
void see_tiles(std::vector<TileReady>& seen, const std::vector<TileReady>& ready, const PendingTransfer& t) {
  const auto see = [&](std::uint16_t tile) {
    seen[tile].send_ready = std::max(seen[tile].send_ready, ready[tile].send_ready);
    seen[tile].receive_ready = std::max(seen[tile].receive_ready, ready[tile].receive_ready);
  };
  see(t.source);
  if (t.partner) see(*t.partner);
  for (const TransferDestination& d : t.destinations) see(d.tile);
}

// The distinct lists of receiving tiles (in destination order) of a phase's
// transfers, and each transfer's list.
struct ReceiverListIds {
  std::vector<std::uint32_t> of;     // per transfer, its list
  std::vector<std::uint32_t> first;  // per list, where its tiles start; then past the last
  std::vector<std::uint16_t> tiles;  // the lists, one after another

  std::size_t count() const { return first.size() - 1; }
  std::span<const std::uint16_t> list(std::size_t l) const {
    return std::span(tiles).subspan(first[l], first[l + 1] - first[l]);
  }

  // Nothing when the transfers have more than `at_most` distinct lists. A
  // phase of one receiver per transfer has one list per tile, the tile's own.
  static std::optional<ReceiverListIds> of_phase(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                                 std::size_t at_most) {
    ReceiverListIds ids;
    ids.of.resize(transfers.size());
    const bool one_each = std::all_of(transfers.begin(), transfers.end(),
                                      [](const PendingTransfer& t) { return t.destinations.size() == 1; });
    if (one_each) {
      for (std::uint32_t tile = 0; tile <= tile_count; ++tile) ids.first.push_back(tile);
      for (std::uint16_t tile = 0; tile < tile_count; ++tile) ids.tiles.push_back(tile);
      for (std::size_t i = 0; i < transfers.size(); ++i) ids.of[i] = transfers[i].destinations.front().tile;
      return ids;
    }
    // Each list looked up by its bytes.
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>{}(bytes); }
    };
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> found;
    std::vector<std::uint16_t> list;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      list.clear();
      for (const TransferDestination& d : transfers[i].destinations) list.push_back(d.tile);
      const std::string_view bytes(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(std::uint16_t));
      auto at = found.find(bytes);
      if (at == found.end()) {
        if (found.size() == at_most) return std::nullopt;
        at = found.emplace(std::string(bytes), static_cast<std::uint32_t>(found.size())).first;
        ids.first.push_back(static_cast<std::uint32_t>(ids.tiles.size()));
        ids.tiles.insert(ids.tiles.end(), list.begin(), list.end());
      }
      ids.of[i] = at->second;
    }
    ids.first.push_back(static_cast<std::uint32_t>(ids.tiles.size()));
    return ids;
  }
};

// What a greedy run's ready queues read: the transfers' fixed order and the
// state placing them changes.
struct RunState {
  std::span<const PendingTransfer> transfers;
  const std::vector<std::uint32_t>& by_rank;
  const std::vector<std::uint32_t>& rank_of;
  const std::vector<bool>& varies;
  const std::vector<std::uint32_t>& lower_bounds;
  const std::vector<TileReady>& tile_ready;
  Weights& weights;
  const ReceiverListIds* receiver_lists = nullptr;  // for the queues by receivers
};

// A transfer taken from a ready queue and the cycle it was taken at.
struct Taken {
  std::size_t index = 0;
  std::uint32_t cycle = 0;
};

// The ready transfers of any phase, each standing on its own in a queue by
// its recorded ready cycle. Only the front is brought up to date:
// refreshing every entry whenever many were stale cost time in proportion
// to all ready groups at each selection, which grows with the tiles.
class CycleQueues {
 public:
  CycleQueues(const RunState& run, std::uint16_t /*tile_count*/) : run_(run), receiver_lists_(run.transfers) {}

  // Its entries read the tiles' state where the run keeps it.
  void placed(const PendingTransfer& /*t*/) {}

  // Adds ready transfer `i`, which cannot start before `cycle`.
  void add(std::size_t i, std::uint32_t cycle) {
    queues_.queue(run_.varies[i]).push(cycle, entry(i, run_.weights.weight(run_.transfers[i])));
  }
  // Takes the transfer to place next; nothing once none is left.
  std::optional<Taken> take() {
    if (queues_.empty()) return std::nullopt;
    while (true) {
      ReadyQueue& queue = queues_.front();
      const ReadyEntry& top = queue.top();
      const auto [cycle, weight] = current(top);
      if (cycle == queue.top_cycle() && ~weight == top.inverse_weight) break;
      ReadyEntry head = top;
      head.inverse_weight = ~weight;
      queue.replace_top(cycle, head);
    }
    ReadyQueue& queue = queues_.front();
    const Taken taken{run_.by_rank[queue.top().rank], queue.top_cycle()};
    queue.pop();
    return taken;
  }

 private:
  ReadyEntry entry(std::size_t i, std::uint64_t weight) const {
    const PendingTransfer& t = run_.transfers[i];
    ReadyEntry e;
    e.inverse_weight = ~weight;
    if (t.destinations.size() <= kHeldReceivers) {
      for (std::size_t k = 0; k < t.destinations.size(); ++k) e.receivers[k] = t.destinations[k].tile;
    } else {
      e.receiver_tiles = receiver_lists_.of(i);
    }
    e.rank = run_.rank_of[i];
    e.lower_bound = run_.lower_bounds[i];
    e.source = t.source;
    e.partner = t.partner.value_or(kNoPartner);
    e.fanout = static_cast<std::uint16_t>(t.destinations.size());
    return e;
  }
  // The entry's key as it stands now: its ready cycle and weight.
  std::pair<std::uint32_t, std::uint64_t> current(const ReadyEntry& r) const {
    const auto& tile_ready = run_.tile_ready;
    Weights& weights = run_.weights;
    const bool has_partner = r.partner != kNoPartner;
    std::uint32_t cycle = std::max(r.lower_bound, tile_ready[r.source].send_ready);
    if (has_partner) cycle = std::max(cycle, tile_ready[r.partner].send_ready);
    if (r.fanout == 1) {
      const std::uint16_t destination = r.receivers[0];
      cycle = std::max(cycle, tile_ready[destination].receive_ready);
      const std::uint64_t weight = weights.dynamic
                                       ? weights.weight(r.source, has_partner ? &r.partner : nullptr, destination)
                                       : ~r.inverse_weight;
      return {cycle, weight};
    }
    r.for_each_receiver([&](std::uint16_t tile) { cycle = std::max(cycle, tile_ready[tile].receive_ready); });
    if (!weights.dynamic) return {cycle, ~r.inverse_weight};
    std::uint64_t weight = weights.senders(r.source, has_partner ? &r.partner : nullptr);
    r.for_each_receiver([&](std::uint16_t tile) { weight = support::sat_add(weight, weights.receive(tile)); });
    return {cycle, weight};
  }

  const RunState& run_;
  const ReceiverLists receiver_lists_;
  ReadyQueues queues_;
};

// The ready transfers of a phase whose every transfer has one receiver,
// queued per receiving tile (and kind of send address); each queue stands
// listed once, under a key that none of its transfers comes before, in a
// queue of receivers. In a large point-to-point phase the receivers decide
// the order: most senders are free while their receivers are busy. With
// every transfer queued on its own, each waited at its receiver's ready
// cycle and, as its receiver took another, had to be brought up to date and
// moved on again, about a hundred and seventy times per transfer taken. A
// receiver's part of a key (its ready cycle and load) is shared by all its
// transfers, so its queue orders them by their senders alone: those whose
// senders are ready by the receiver's ready cycle by load, the rest by when
// they will be. Ready cycles only grow and loads only fall, so a key
// recorded earlier never comes after the key as it stands; each queue and
// listing is brought up to date only where it decides the choice.
class ReceiverQueues {
 public:
  ReceiverQueues(const RunState& run, std::uint16_t tile_count)
      : run_(run), lists_(*run.receiver_lists), receivers_(2 * lists_.count()), senders_(tile_count) {
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) see_sender(tile);
  }

  // Takes in the tiles' state after transfer `t` was placed: of the senders,
  // only its own changed their ready cycles, and their loads, unless a
  // tile's sends and receives share one load.
  void placed(const PendingTransfer& t) {
    see_sender(t.source);
    if (t.partner) see_sender(*t.partner);
    if (run_.weights.dynamic && !run_.weights.split) {
      for (const TransferDestination& d : t.destinations) see_sender(d.tile);
    }
  }

  // Adds ready transfer `i`; its key is worked out here, so no bound on its
  // cycle is needed.
  void add(std::size_t i, std::uint32_t /*cycle*/) {
    const PendingTransfer& t = run_.transfers[i];
    const std::size_t q = 2 * std::size_t{lists_.of[i]} + (run_.varies[i] ? 1 : 0);
    Queue& queue = receivers_[q];
    Entry e;
    e.rank = run_.rank_of[i];
    e.lower_bound = run_.lower_bounds[i];
    e.sender = t.source;
    e.partner = t.partner.value_or(kNoPartner);
    e.inverse_weight = ~sender_load(e);
    refresh(e);
    const Key key = key_of(q, e);
    queue.waiting.push(e);
    if (queue.listed && !(key < queue.listed_key)) return;
    if (queue.listed) ++queue.generation;
    queue.listed = true;
    queue.listed_key = key;
    listings_[q % 2].push({key, static_cast<std::uint32_t>(q), queue.generation});
  }

  // The listing of the queue taken from stays with the taken key, which
  // nothing left in the queue comes before.
  std::optional<Taken> take() {
    while (true) {
      auto& front = listings_[1].empty() ? listings_[0] : listings_[1];
      if (front.empty()) return std::nullopt;
      Listing top = front.top();
      Queue& queue = receivers_[top.queue];
      if (top.generation != queue.generation) {
        front.pop();
        continue;
      }
      const auto best = settle(top.queue);
      if (!best) {
        front.pop();
        queue.listed = false;
        continue;
      }
      if (best->key == top.key) {
        if (best->startable) {
          queue.startable[best->at] = queue.startable.back();
          queue.startable.pop_back();
          queue.best_looked_at = false;
        } else {
          queue.waiting.pop();
        }
        return Taken{run_.by_rank[best->key.rank], best->key.cycle};
      }
      top.key = best->key;
      queue.listed_key = best->key;
      front.replace_top(top);
    }
  }

 private:
  struct Entry {
    std::uint64_t inverse_weight = 0;  // ~the senders' load: heavier sorts first
    std::uint32_t rank = 0;
    std::uint32_t lower_bound = 0;
    std::uint32_t cycle = 0;  // when the predecessors and senders are ready, as recorded
    std::uint16_t sender = 0;
    std::uint16_t partner = 0;  // kNoPartner without one
  };
  // A transfer whose senders and predecessors are ready by its receiver.
  // Its lower bound is then past for good, as the receiver's ready cycle
  // only grows.
  struct Startable {
    std::uint32_t rank = 0;
    std::uint16_t sender = 0;
    std::uint16_t partner = 0;  // kNoPartner without one
  };
  // Among the transfers that wait for a sender or a predecessor.
  struct EarlierFirst {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.cycle != b.cycle) return a.cycle < b.cycle;
      if (a.inverse_weight != b.inverse_weight) return a.inverse_weight < b.inverse_weight;
      return a.rank < b.rank;
    }
  };
  // A transfer's whole key, without the kind of send address.
  struct Key {
    std::uint32_t cycle = 0;
    std::uint64_t inverse_weight = 0;
    std::uint32_t rank = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Queue {
    // Senders ready by the receiver, as last seen, in no order: they are
    // looked over in full whenever the queue is settled, as the senders'
    // loads change with nearly every transfer taken anywhere, and a heap by
    // recorded load found most of its entries stale, one after the other,
    // each moved down through the heap on its own.
    std::vector<Startable> startable;
    // The best of `startable` when it was last looked over, at `best`, with
    // its senders' load then, while that is known; `startable` from
    // `looked_at` on came after.
    bool best_looked_at = false;
    std::size_t best = 0;
    std::uint64_t best_load = 0;
    std::size_t looked_at = 0;
    FourAryHeap<Entry, EarlierFirst> waiting;  // the rest
    // The listing that stands for this queue; older ones, of an earlier
    // generation, are dropped as they come to the front.
    bool listed = false;
    std::uint32_t generation = 0;
    Key listed_key;  // never after the key of any transfer held
  };
  struct Listing {
    Key key;
    std::uint32_t queue = 0;
    std::uint32_t generation = 0;
  };
  struct ListingBefore {
    bool operator()(const Listing& a, const Listing& b) const { return a.key < b.key; }
  };
  struct Best {
    Key key;
    bool startable = false;
    std::size_t at = 0;  // the position in `startable`
  };
  // A startable transfer's place when a queue is settled: the heavier
  // senders first, then the smaller rank. Every key is above 0, as the
  // complement of a rank is (ranks are below 2^31).
  __extension__ using ScanKey = unsigned __int128;
  static ScanKey scan_key(std::uint64_t load, std::uint32_t rank) {
    return (static_cast<ScanKey>(load) << 32) | static_cast<std::uint32_t>(~rank);
  }
  // A sending tile's ready cycle and load side by side: settling a queue
  // reads both for each startable transfer, and read from the run's ready
  // cycles and loads apart they cost two cache misses where this costs one.
  struct alignas(16) SenderState {
    std::uint64_t load = 0;
    std::uint32_t ready = 0;
  };

  void see_sender(std::uint16_t tile) {
    senders_[tile] = SenderState{run_.weights.senders(tile, nullptr), run_.tile_ready[tile].send_ready};
  }

  // The senders' load. Loads are sums of item counts, far below
  // saturation, so ordering a receiver's transfers by it orders them by
  // their whole weight.
  std::uint64_t sender_load(const Entry& e) const {
    return run_.weights.senders(e.sender, e.partner != kNoPartner ? &e.partner : nullptr);
  }
  // When the senders of `e` are ready, and their load, as they stand.
  std::pair<std::uint32_t, std::uint64_t> senders_now(const Startable& e) const {
    const SenderState& sender = senders_[e.sender];
    if (e.partner == kNoPartner) return {sender.ready, sender.load};
    const SenderState& partner = senders_[e.partner];
    return {std::max(sender.ready, partner.ready), support::sat_add(sender.load, partner.load)};
  }
  // Brings the senders' part of `e`'s key up to date.
  void refresh(Entry& e) const {
    const auto& tile_ready = run_.tile_ready;
    e.cycle = std::max(e.lower_bound, tile_ready[e.sender].send_ready);
    if (e.partner != kNoPartner) e.cycle = std::max(e.cycle, tile_ready[e.partner].send_ready);
    if (run_.weights.dynamic) e.inverse_weight = ~sender_load(e);
  }
  // When the receivers of queue `q` are all ready, and their load.
  std::uint32_t receiver_ready(std::size_t q) const {
    std::uint32_t ready = 0;
    for (const std::uint16_t tile : lists_.list(q / 2)) ready = std::max(ready, run_.tile_ready[tile].receive_ready);
    return ready;
  }
  std::uint64_t receiver_load(std::size_t q) const {
    std::uint64_t load = 0;
    for (const std::uint16_t tile : lists_.list(q / 2)) load = support::sat_add(load, run_.weights.receive(tile));
    return load;
  }
  // The whole key of `e`, up to date, in queue `q`.
  Key key_of(std::size_t q, const Entry& e) const {
    const std::uint64_t load = receiver_load(q);
    return Key{std::max(receiver_ready(q), e.cycle), ~support::sat_add(~e.inverse_weight, load), e.rank};
  }
  // The best transfer of queue `q`, brought to the top of the heap that
  // holds it, with its key; nothing once the queue is empty.
  std::optional<Best> settle(std::size_t q) {
    Queue& queue = receivers_[q];
    const std::uint32_t ready = receiver_ready(q);
    while (!queue.waiting.empty() && queue.waiting.top().cycle <= ready) {
      Entry e = queue.waiting.top();
      refresh(e);
      if (e.cycle <= ready) {
        queue.waiting.pop();
        queue.startable.push_back({e.rank, e.sender, e.partner});
      } else {
        queue.waiting.replace_top(e);
      }
    }
    // The best of the last look stays the best of those looked at while its
    // senders' load stays as it was and they stay ready: loads only fall as
    // transfers are taken, so no other sender has overtaken it. Only the
    // entries that came after are looked at then.
    std::size_t k = 0;
    ScanKey best_key = 0;  // below every entry's: nothing looked at yet
    std::size_t best_at = 0;
    if (queue.best_looked_at) {
      const Startable e = queue.startable[queue.best];
      const auto [cycle, load] = senders_now(e);
      if (cycle <= ready && load == queue.best_load) {
        best_key = scan_key(load, e.rank);
        best_at = queue.best;
        k = queue.looked_at;
      }
    }
    for (; k < queue.startable.size();) {
      const Startable e = queue.startable[k];
      const auto [cycle, load] = senders_now(e);
      if (cycle > ready) {
        queue.waiting.push({~load, e.rank, 0, cycle, e.sender, e.partner});
        queue.startable[k] = queue.startable.back();
        queue.startable.pop_back();
        continue;
      }
      // Without a branch: senders of equal load are common, and which of
      // them has the smaller rank is a coin toss for the branch predictor.
      const ScanKey key = scan_key(load, e.rank);
      const bool better = key > best_key;
      best_key = better ? key : best_key;
      best_at = better ? k : best_at;
      ++k;
    }
    queue.best_looked_at = best_key != 0;
    if (best_key != 0) {
      const auto best_load = static_cast<std::uint64_t>(best_key >> 32);
      queue.best = best_at;
      queue.best_load = best_load;
      queue.looked_at = queue.startable.size();
      const std::uint64_t receive_load = receiver_load(q);
      return Best{Key{ready, ~support::sat_add(best_load, receive_load), ~static_cast<std::uint32_t>(best_key)}, true,
                  best_at};
    }
    while (!queue.waiting.empty()) {
      Entry e = queue.waiting.top();
      const Entry recorded = e;
      refresh(e);
      if (e.cycle == recorded.cycle && e.inverse_weight == recorded.inverse_weight) return Best{key_of(q, e), false};
      queue.waiting.replace_top(e);
    }
    return std::nullopt;
  }

  const RunState& run_;
  const ReceiverListIds& lists_;
  std::vector<Queue> receivers_;  // per receiver list, fixed then varying send addresses
  std::vector<SenderState> senders_;  // per tile, as the run has them
  std::array<FourAryHeap<Listing, ListingBefore>, 2> listings_;  // fixed, varying: varying go first
};

// The greedy run; against a bound, it stops once its horizon from below
// reaches the bound, with the first such value as what it reached.
template <class Queues>
Placed greedy_run_with(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                       const ReceiveConfiguration& receive_configuration, bool validate_each, std::uint32_t priority,
                       const PlacementStop& stop, const ReceiverListIds* receiver_lists = nullptr) {
  const auto transfers = problem.transfers();
  const std::uint16_t tile_count = problem.tile_count();
  MaterializedSchedule schedule = MaterializedSchedule::make(tile_count, transfers);
  schedule.validated = validate_each;
  Weights weights = weights_for(problem, priority);
  std::vector<std::size_t> remaining(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) remaining[i] = problem.predecessors()[i].size();
  std::vector<std::uint32_t> lower_bounds(transfers.size(), 0);
  std::vector<TileChain> chains(tile_count);

  KORVEL_INVARIANT(transfers.size() < (std::size_t{1} << 31), "{} transfers in one phase", transfers.size());
  const std::vector<std::uint32_t> by_rank = rank_order(transfers);
  std::vector<std::uint32_t> rank_of(transfers.size());
  for (std::size_t r = 0; r < by_rank.size(); ++r) rank_of[by_rank[r]] = static_cast<std::uint32_t>(r);
  std::vector<bool> varies(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) varies[i] = addresses_vary(transfers[i]);

  // The tiles' ready cycles as the queues see them: the latest each has
  // reached. A transfer placed in an earlier gap sets its tiles' ready
  // cycles back; seen so, a queued key could come after the key as it
  // stands, and which transfer came first would depend on when each key
  // happened to be brought up to date.
  std::vector<TileReady> seen(tile_count);
  const RunState run{transfers, by_rank, rank_of, varies, lower_bounds, seen, weights, receiver_lists};
  Queues queues(run, tile_count);
  std::vector<std::uint32_t> initially_ready;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (remaining[i] == 0) initially_ready.push_back(static_cast<std::uint32_t>(i));
  }
  ReadyGroups groups = ready_groups(transfers, initially_ready, rank_of, varies);
  for (std::size_t g = 0; g < groups.next.size(); ++g) queues.add(groups.members[groups.next[g]], 0);

  std::optional<HorizonFromBelow> below;
  if (stop.bound != nullptr) below.emplace(transfers, tile_count);
  const auto reached = [&] { return below ? below->value() : std::nullopt; };
  const auto stopped_by_bound = [&] { return stop.bound->reached_by(below->value()); };
  while (true) {
    if (stop.abandon != nullptr && stop.abandon->load(std::memory_order_relaxed)) return {abandoned(), reached()};
    const std::optional<Taken> taken = queues.take();
    if (!taken) break;
    const std::size_t index = taken->index;
    // What is kept per transfer lies far apart in a large phase, and each is
    // a cache miss; asked for together, they overlap.
    __builtin_prefetch(&transfers[index]);
    __builtin_prefetch(&lower_bounds[index]);
    __builtin_prefetch(&remaining[index]);
    __builtin_prefetch(problem.successors()[index].data());
    if (const std::uint32_t g = groups.group_of[index]; g != ReadyGroups::kNone) {
      KORVEL_INVARIANT(groups.members[groups.next[g]] == index, "a group's member in the queue is taken");
      // The next member shares the endpoints, so it is ready no earlier.
      if (++groups.next[g] < groups.end[g]) queues.add(groups.members[groups.next[g]], taken->cycle);
    }

    auto finish = schedule.append(topology, transfers, receive_configuration, index, lower_bounds[index],
                                  validate_each, chains);
    if (!finish) return {std::unexpected(finish.error()), reached()};
    see_tiles(seen, schedule.tile_ready, transfers[index]);
    if (below) {
      below->placed(schedule, transfers[index]);
      if (stopped_by_bound()) return {not_shorter(), below->first_at_or_above(*stop.bound->get()), true};
    }
    if (weights.dynamic) weights.remove(transfers[index]);
    queues.placed(transfers[index]);
    for (const std::size_t s : problem.successors()[index]) {
      lower_bounds[s] = std::max(lower_bounds[s], *finish);
      if (--remaining[s] == 0) queues.add(s, lower_bounds[s]);
    }
  }
  // A bound learnt after the last transfer still spares the checks that follow.
  if (below && stopped_by_bound()) return {not_shorter(), below->first_at_or_above(*stop.bound->get()), true};
  schedule.finish_horizon();
  return {std::move(schedule), reached()};
}

// Phases of one receiver per transfer take the queues made for them.
Placed greedy_run(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                  const ReceiveConfiguration& receive_configuration, bool validate_each, std::uint32_t priority,
                  const PlacementStop& stop) {
  const auto transfers = problem.transfers();
  if (const auto lists = ReceiverListIds::of_phase(transfers, problem.tile_count(), problem.tile_count())) {
    return greedy_run_with<ReceiverQueues>(topology, problem, receive_configuration, validate_each, priority, stop,
                                           &*lists);
  }
  return greedy_run_with<CycleQueues>(topology, problem, receive_configuration, validate_each, priority, stop);
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, bool validate_each, std::uint32_t priority,
    const std::atomic<bool>* abandon) {
  return greedy_run(topology, problem, receive_configuration, validate_each, priority, {abandon}).result;
}

namespace {

// The error of a schedule's final encoding check, `check` when given.
std::expected<void, ExchangeLoweringError> check_encoding(const MaterializedSchedule& schedule,
                                                          const EncodingCheck& check) {
  if (check) {
    if (auto checked = check(schedule.builder); !checked) return std::unexpected(checked.error());
  } else if (auto checked = schedule.builder.visit_rows([](std::uint16_t, const auto&) {}); !checked) {
    // Each row is let go once it is checked: the rows of a large phase held
    // all at once were as much as its encodings.
    return std::unexpected(checked.error());
  }
  return {};
}

// What the deferred run settles: its schedule, or the error to report;
// nothing when it failed only on instruction alignment and needs the
// validated run.
std::optional<Materialized> settle_deferred(Materialized schedule, const EncodingCheck& check) {
  if (!schedule) {
    // The deferred search leaves encoding to the end, but an outgoing-base
    // switch encodes its tile's row on the way and can meet the same
    // alignment failure early; that deserves the same retry.
    if (is_pair_alignment(schedule.error())) return std::nullopt;
    return schedule;
  }
  auto checked = check_encoding(*schedule, check);
  if (checked) return schedule;
  if (is_pair_alignment(checked.error())) return std::nullopt;
  return Materialized(std::unexpected(std::move(checked.error())));
}

// The deferred greedy run and, when it fails on alignment, the validated
// one, against `bound` when there is one. Each stops as soon as its horizon
// from below reaches the bound. The deferred run stopping so ends both: the
// greedy schedule is then taken as not shorter, even where the validated
// run, had the deferred one failed on alignment at its end, might have come
// out shorter. Otherwise what both end up with is as without the bound, or
// not shorter than it.
BoundedPlacement greedy_with_retry(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                                   const ReceiveConfiguration& receive_configuration, std::uint32_t priority,
                                   const EncodingCheck& check, const HorizonBound* bound) {
  const std::size_t count = problem.transfers().size();
  std::chrono::steady_clock::duration elapsed{};
  // The deferred search keeps control pairs encodable, so the validated run
  // is hardly ever needed. Started beside the deferred one, as long as that
  // one failed now and then, it took a thread and most of its memory (0.9 GB
  // on the MLP's largest multicast phase, the compile's resident peak) until
  // it was abandoned; now it runs only after the deferred run has failed.
  Placed deferred = greedy_run(topology, problem, receive_configuration, false, priority, {nullptr, bound});
  std::optional<Materialized> settled;
  if (!deferred.stopped) settled = settle_deferred(std::move(deferred.result), check);
  std::optional<Placed> retry;
  if (!deferred.stopped && !settled) {
    const auto began = std::chrono::steady_clock::now();
    retry = greedy_run(topology, problem, receive_configuration, true, priority, {nullptr, bound});
    elapsed = std::chrono::steady_clock::now() - began;
  }
  if (settled) return {std::move(*settled), deferred.reached};
  if (deferred.stopped) return {not_shorter(), deferred.reached};
  // A retry that the bound stopped has nothing to report: its schedule is not needed.
  if (retry->stopped) return {std::move(retry->result), retry->reached};

  KORVEL_EVENT(Info, kTarget, "retrying exchange schedule with incremental instruction-alignment validation",
               {"transfers", count});
  KORVEL_EVENT(Info, kTarget, "finished incremental instruction-alignment validation", {"transfers", count},
               {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
               {"success", retry->result.has_value()});
  // The deferred run's reach counts too: had the bound been known while it
  // ran, reaching it there would have ended both runs.
  std::optional<std::uint32_t> reached = retry->reached;
  if (deferred.reached) reached = std::max(reached.value_or(0), *deferred.reached);
  return {std::move(retry->result), reached};
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_with_priority(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::uint32_t priority, const EncodingCheck& check) {
  return greedy_with_retry(topology, problem, receive_configuration, priority, check, nullptr).settled;
}

BoundedPlacement materialize_greedy_schedule_with_priority(const ipu_target::Topology& topology,
                                                           const SchedulingProblem& problem,
                                                           const ReceiveConfiguration& receive_configuration,
                                                           std::uint32_t priority, const EncodingCheck& check,
                                                           const HorizonBound& bound) {
  return greedy_with_retry(topology, problem, receive_configuration, priority, check, &bound);
}

namespace {

// Below this many transfers an order is placed one transfer after the
// other: the rounds of a placement in rounds would cost more than they save.
constexpr std::size_t kRoundPlacementTransfers = 4096;

// The rounds in which `order` can be placed: a transfer goes in the round
// after the last one that touches any of its tiles (sender, held partner,
// receivers) or that it depends on, so that no two transfers of a round share
// a tile and each round sees the tiles exactly as placing in order leaves
// them. Each round keeps the transfers in `order`. Nothing when `order` is
// not a topological permutation of the transfers.
std::optional<std::vector<std::vector<std::size_t>>> placement_rounds(const ipu_target::Topology& topology,
                                                                      const SchedulingProblem& problem,
                                                                      std::span<const std::size_t> order) {
  const auto transfers = problem.transfers();
  constexpr std::uint32_t kUnplaced = 0xFFFFFFFF;
  std::vector<std::uint32_t> round_of(transfers.size(), kUnplaced);
  std::vector<std::uint32_t> next_round(problem.tile_count(), 0);  // per tile, the round after its last
  std::uint32_t rounds = 0;
  std::vector<std::uint16_t> tiles;
  for (const std::size_t t : order) {
    if (t >= transfers.size() || round_of[t] != kUnplaced) return std::nullopt;
    const PendingTransfer& transfer = transfers[t];
    std::uint32_t round = 0;
    for (const std::size_t p : problem.predecessors()[t]) {
      if (round_of[p] == kUnplaced) return std::nullopt;
      round = std::max(round, round_of[p] + 1);
    }
    tiles.clear();
    tiles.push_back(transfer.source);
    if (transfer.partner) tiles.push_back(*transfer.partner);
    if (transfer.width == ExchangeItemWidth::Paired64) {
      if (auto partner = topology.paired_logical(transfer.source)) tiles.push_back(*partner);
    }
    for (const TransferDestination& d : transfer.destinations) tiles.push_back(d.tile);
    // A tile outside the phase fails its append; in order, that is found
    // where placing one by one finds it.
    for (const std::uint16_t tile : tiles) {
      if (tile >= next_round.size()) return std::nullopt;
      round = std::max(round, next_round[tile]);
    }
    for (const std::uint16_t tile : tiles) next_round[tile] = round + 1;
    round_of[t] = round;
    rounds = std::max(rounds, round + 1);
  }
  std::vector<std::size_t> sizes(rounds, 0);
  for (const std::size_t t : order) ++sizes[round_of[t]];
  std::vector<std::vector<std::size_t>> out(rounds);
  for (std::uint32_t r = 0; r < rounds; ++r) out[r].reserve(sizes[r]);
  for (const std::size_t t : order) out[round_of[t]].push_back(t);
  return out;
}

// `order` placed round by round, the transfers of a round on the pool: the
// schedule and the first error in `order` are those of placing one by one.
// Against a bound, each transfer's touched horizon is kept, and after each
// round the longest placed prefix of `order` is checked as placing one by one
// checks it transfer by transfer, so that the run stops at the transfer and
// with the horizon that placing in order meets with the bound known then.
// A validation budget that runs out is the exception, as which transfer
// meets it depends on timing: nothing then, and the caller places in order.
std::optional<Placed> place_in_rounds(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                                      const ReceiveConfiguration& receive_configuration,
                                      std::span<const std::size_t> order,
                                      const std::vector<std::vector<std::size_t>>& rounds, bool validate_each,
                                      const PlacementStop& stop) {
  const auto transfers = problem.transfers();
  MaterializedSchedule schedule = MaterializedSchedule::make(problem.tile_count(), transfers);
  schedule.validated = validate_each;
  std::vector<TileChain> chains(problem.tile_count());
  std::vector<std::uint32_t> finish(transfers.size(), 0);
  std::vector<std::uint32_t> position(transfers.size(), 0);
  for (std::size_t k = 0; k < order.size(); ++k) position[order[k]] = static_cast<std::uint32_t>(k);
  const bool bounded = stop.bound != nullptr;
  const bool tracked = bounded || stop.recorded != nullptr;
  std::vector<std::uint32_t> touched(bounded ? transfers.size() : 0, 0);
  // Per transfer: 0 not placed yet, 1 placed, 2 placed with a send its
  // record does not hold.
  std::vector<std::uint8_t> placed(tracked ? transfers.size() : 0, 0);
  // The placed prefix of `order` and the largest touched horizon in it: what
  // placing one by one has reached when it gets that far.
  std::size_t prefix = 0;
  std::optional<std::uint32_t> reached;
  // What stops placing one by one in the prefix, walked as far as it is
  // placed: the bound or a departure from the record, whichever comes first.
  enum class Stop { None, Bound, Departs };
  const auto prefix_stop = [&] {
    for (; prefix < order.size() && placed[order[prefix]] != 0; ++prefix) {
      const std::size_t t = order[prefix];
      if (bounded) {
        reached = std::max(reached.value_or(0), touched[t]);
        if (stop.bound->reached_by(reached)) {
          ++prefix;
          return Stop::Bound;
        }
      }
      if (placed[t] == 2) {
        ++prefix;
        return Stop::Departs;
      }
    }
    return Stop::None;
  };
  // The failure earliest in `order`: every transfer before it depends only
  // on transfers before it, so each of those is placed as in order.
  std::mutex mutex;
  std::atomic<std::uint32_t> first_failure{0xFFFFFFFF};
  std::optional<Error> failure;
  // The departure from the record earliest in `order`: placing in order
  // stops there at the latest, so what comes after it is not placed.
  std::atomic<std::uint32_t> first_departure{0xFFFFFFFF};
  std::atomic<bool> budget_ran_out{false};
  for (const std::vector<std::size_t>& round : rounds) {
    if (stop.abandon != nullptr && stop.abandon->load(std::memory_order_relaxed)) return Placed{abandoned(), reached};
    if (stop.replaced_reached != nullptr) {
      const std::uint64_t other = stop.replaced_reached->load(std::memory_order_relaxed);
      if (other != kNothing && stop.bound->reached_by(static_cast<std::uint32_t>(other))) {
        return Placed{abandoned(), reached};
      }
    }
    if (budget_ran_out.load(std::memory_order_relaxed)) return std::nullopt;
    auto place_chunk = [&](std::size_t begin, std::size_t end) {
      ipu_exchange::PhaseProgramBuilder::Lane lane;
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t t = round[i];
        if (position[t] >= std::min(first_failure.load(std::memory_order_relaxed),
                                    first_departure.load(std::memory_order_relaxed))) {
          continue;
        }
        std::uint32_t lower_bound = 0;
        for (const std::size_t p : problem.predecessors()[t]) lower_bound = std::max(lower_bound, finish[p]);
        auto done = schedule.append(topology, transfers, receive_configuration, t, lower_bound, validate_each, chains,
                                    &lane);
        if (done) {
          finish[t] = *done;
          if (tracked) {
            // The transfer's tiles are its own within the round, so they
            // stand as placing in order leaves them right after it.
            if (bounded) touched[t] = touched_horizon(schedule.builder, transfers[t]);
            const bool departed =
                stop.recorded != nullptr && !keeps_to_record(schedule, transfers, t, *stop.recorded);
            placed[t] = departed ? 2 : 1;
            if (departed) {
              std::lock_guard lock(mutex);
              if (position[t] < first_departure.load(std::memory_order_relaxed)) {
                first_departure.store(position[t], std::memory_order_relaxed);
              }
            }
          }
          continue;
        }
        const auto* exchange = done.error().get<Error::Exchange>();
        if (exchange != nullptr && exchange->error.is<ipu_exchange::ExchangeError::ValidationBudgetExceeded>()) {
          budget_ran_out.store(true, std::memory_order_relaxed);
        }
        std::lock_guard lock(mutex);
        if (position[t] < first_failure.load(std::memory_order_relaxed)) {
          first_failure.store(position[t], std::memory_order_relaxed);
          failure.emplace(std::move(done.error()));
        }
      }
    };
    support::parallel::for_chunks(round.size(), place_chunk);
    if (!tracked) continue;
    if (const Stop stopped = prefix_stop(); stopped != Stop::None) {
      if (budget_ran_out.load()) return std::nullopt;
      if (stopped == Stop::Departs) return Placed{departs(), reached};
      return Placed{not_shorter(), reached, true};
    }
  }
  KORVEL_EVENT(Debug, kTarget, "placed exchange order in rounds", {"transfers", order.size()},
               {"rounds", rounds.size()}, {"validated", validate_each}, {"bounded", bounded});
  if (budget_ran_out.load()) return std::nullopt;
  if (failure) return Placed{Materialized(std::unexpected(std::move(*failure))), reached};
  schedule.order.assign(order.begin(), order.end());
  schedule.finish_horizon();
  return Placed{Materialized(std::move(schedule)), reached};
}

// `materialize_schedule_order` without the final encoding check.
Placed place_order(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                   const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order,
                   bool validate_each, const PlacementStop& stop) {
  const auto transfers = problem.transfers();
  if (order.size() != transfers.size()) return {std::unexpected(Error::Overflow{}), std::nullopt};
  const Error not_topological = Error::Invariant{"exchange order is not a topological permutation"};
  if (stop.recorded != nullptr) {
    // An order at fault is reported as such, not as the departure from the
    // record that its first transfers may make before the fault shows.
    std::vector<bool> seen(transfers.size(), false);
    for (const std::size_t t : order) {
      if (t >= transfers.size() || seen[t]) return {std::unexpected(not_topological), std::nullopt};
      for (const std::size_t p : problem.predecessors()[t]) {
        if (!seen[p]) return {std::unexpected(not_topological), std::nullopt};
      }
      seen[t] = true;
    }
  }
  if (transfers.size() >= kRoundPlacementTransfers) {
    if (const auto rounds = placement_rounds(topology, problem, order)) {
      if (auto placed =
              place_in_rounds(topology, problem, receive_configuration, order, *rounds, validate_each, stop)) {
        return std::move(*placed);
      }
    }
  }
  MaterializedSchedule schedule = MaterializedSchedule::make(problem.tile_count(), transfers);
  schedule.validated = validate_each;
  std::vector<TileChain> chains(problem.tile_count());
  std::vector<bool> placed(transfers.size(), false);
  std::vector<std::uint32_t> finish(transfers.size(), 0);
  std::optional<std::uint32_t> reached;
  for (const std::size_t t : order) {
    if (stop.abandon != nullptr && stop.abandon->load(std::memory_order_relaxed)) return {abandoned(), reached};
    if (stop.replaced_reached != nullptr) {
      const std::uint64_t other = stop.replaced_reached->load(std::memory_order_relaxed);
      if (other != kNothing && stop.bound->reached_by(static_cast<std::uint32_t>(other))) return {abandoned(), reached};
    }
    if (t >= transfers.size() || placed[t]) return {std::unexpected(not_topological), reached};
    std::uint32_t lower_bound = 0;
    for (const std::size_t p : problem.predecessors()[t]) {
      if (!placed[p]) return {std::unexpected(not_topological), reached};
      lower_bound = std::max(lower_bound, finish[p]);
    }
    auto done = schedule.append(topology, transfers, receive_configuration, t, lower_bound, validate_each, chains);
    if (!done) return {std::unexpected(done.error()), reached};
    placed[t] = true;
    finish[t] = *done;
    if (stop.bound != nullptr) {
      reached = std::max(reached.value_or(0), touched_horizon(schedule.builder, transfers[t]));
      // Tile horizons only grow, so the phase can no longer come out shorter.
      if (stop.bound->reached_by(reached)) return {not_shorter(), reached, true};
    }
    if (stop.recorded != nullptr && !keeps_to_record(schedule, transfers, t, *stop.recorded)) {
      return {departs(), reached};
    }
  }
  schedule.finish_horizon();
  return {std::move(schedule), reached};
}

bool needs_retry(const Materialized& schedule) { return !schedule && is_pair_alignment(schedule.error()); }

// Both runs of `materialize_schedule_order_with_retry`, against `bound` when
// there is one; with `validated_after_failure`, the validated run only once
// the deferred one has failed on alignment.
BoundedPlacement place_with_retry(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                                  const ReceiveConfiguration& receive_configuration,
                                  std::span<const std::size_t> order, const EncodingCheck& deferred_check,
                                  const EncodingCheck& validated_check, const HorizonBound* bound,
                                  bool validated_after_failure = false, const RecordedSends* recorded = nullptr) {
  std::optional<Placed> deferred;
  std::optional<Placed> validated;
  std::atomic<bool> abandon{false};
  std::atomic<std::uint64_t> deferred_reached{kNothing};
  // A bound learnt after a run's last transfer still spares its check.
  const auto known_reached = [&](std::optional<std::uint32_t> reached) {
    return bound != nullptr && bound->reached_by(reached);
  };
  // As for the greedy schedule: the validated run costs several times the
  // deferred one, and waiting for the deferred one to fail first added its
  // whole time to every phase that needs the retry. The validated run's own
  // check waits until it is known to be needed, so that the checks run one
  // after the other as without the overlap. A deferred run that fails on
  // alignment before the bound is known may yet turn out not shorter, which
  // ends the validated run as soon as the bound shows it.
  const auto run_deferred = [&] {
    Placed run = place_order(topology, problem, receive_configuration, order, false, {nullptr, bound, nullptr, recorded});
    if (run.result) {
      if (known_reached(run.reached)) {
        run.result = not_shorter();
      } else if (auto checked = check_encoding(*run.result, deferred_check); !checked) {
        run.result = std::unexpected(checked.error());
      }
    }
    if (!needs_retry(run.result)) {
      abandon.store(true, std::memory_order_relaxed);
    } else if (run.reached) {
      deferred_reached.store(*run.reached, std::memory_order_relaxed);
    }
    deferred = std::move(run);
  };
  const auto run_validated = [&] {
    validated = place_order(topology, problem, receive_configuration, order, true,
                            {&abandon, bound, bound != nullptr ? &deferred_reached : nullptr, recorded});
  };
  if (validated_after_failure) {
    // The deferred run is expected to encode: beside it, the validated run
    // would only take threads from it until it is abandoned.
    run_deferred();
    if (needs_retry(deferred->result)) run_validated();
  } else {
    side_by_side(run_deferred, run_validated);
  }
  if (!needs_retry(deferred->result)) return {std::move(deferred->result), deferred->reached};
  if (known_reached(deferred->reached)) return {not_shorter(), deferred->reached};
  std::optional<std::uint32_t> reached = deferred->reached;
  if (validated->reached) reached = std::max(reached.value_or(0), *validated->reached);
  if (!validated->result) return {std::move(validated->result), reached};
  if (known_reached(validated->reached)) return {not_shorter(), reached};
  if (auto checked = check_encoding(*validated->result, validated_check); !checked) {
    return {std::unexpected(checked.error()), reached};
  }
  return {std::move(validated->result), reached};
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> BoundedPlacement::result(
    std::optional<std::uint32_t> bound) && {
  if (bound && reached && *reached >= *bound) return not_shorter();
  return std::move(settled);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order, bool validate_each,
    const EncodingCheck& check, const std::atomic<bool>* abandon, std::optional<std::uint32_t> shorter_than,
    const RecordedSends* recorded) {
  const HorizonBound bound(shorter_than.value_or(0));
  auto schedule = place_order(topology, problem, receive_configuration, order, validate_each,
                              {abandon, shorter_than ? &bound : nullptr, nullptr, recorded})
                      .result;
  if (!schedule) return schedule;
  if (auto checked = check_encoding(*schedule, check); !checked) return std::unexpected(checked.error());
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order_with_retry(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order,
    const EncodingCheck& deferred_check, const EncodingCheck& validated_check,
    std::optional<std::uint32_t> shorter_than, bool validated_after_failure, const RecordedSends* recorded) {
  const HorizonBound bound(shorter_than.value_or(0));
  return place_with_retry(topology, problem, receive_configuration, order, deferred_check, validated_check,
                          shorter_than ? &bound : nullptr, validated_after_failure, recorded)
      .result(shorter_than);
}

BoundedPlacement materialize_schedule_order_with_retry(const ipu_target::Topology& topology,
                                                       const SchedulingProblem& problem,
                                                       const ReceiveConfiguration& receive_configuration,
                                                       std::span<const std::size_t> order,
                                                       const EncodingCheck& deferred_check,
                                                       const EncodingCheck& validated_check,
                                                       const HorizonBound& bound) {
  // The unvalidated search keeps control pairs encodable: the validated run,
  // beside it, would only take a thread and memory until it is abandoned.
  return place_with_retry(topology, problem, receive_configuration, order, deferred_check, validated_check, &bound,
                          true);
}

}  // namespace zaz_ozazoda::exchange
