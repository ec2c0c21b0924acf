#include "zaz-ozazoda/exchange/order.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "support/arith.h"
#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/exchange/four_ary_heap.h"

namespace zaz_ozazoda::exchange::order {

namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::exchange";
constexpr std::uint64_t kInfinite = std::numeric_limits<std::uint64_t>::max();

bool fixed_source(const PendingTransfer& t) {
  return std::all_of(t.source_addresses.begin(), t.source_addresses.end(),
                     [&](std::uint32_t a) { return a == t.source_addresses.front(); });
}

// Source, partner, then every destination tile.
std::vector<std::uint16_t> endpoint_tiles(const PendingTransfer& t) { return t.pressure_resources(); }

std::vector<std::uint64_t> ranks_of(std::size_t count, std::span<const std::size_t> order) {
  std::vector<std::uint64_t> rank(count, kInfinite);
  for (std::size_t i = 0; i < order.size(); ++i) {
    KORVEL_INVARIANT(order[i] < count, "ordered transfer in range");
    rank[order[i]] = i;
  }
  return rank;
}

}  // namespace

std::uint64_t integer_sqrt(std::uint64_t n) {
  std::uint64_t r = 0;
  std::uint64_t bit = std::uint64_t{1} << 62;
  while (bit > n) bit >>= 2;
  while (bit != 0) {
    if (n >= r + bit) {
      n -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Matching waves

bool matching_waves_eligible(const SchedulingProblem& problem) {
  const auto transfers = problem.transfers();
  const std::size_t n = transfers.size();
  if (n < 2) return false;
  std::vector<std::uint64_t> sends(problem.tile_count(), 0);
  std::vector<std::uint64_t> receives(problem.tile_count(), 0);
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() != 1) return false;
    ++sends[t.source];
    ++receives[t.destinations.front().tile];
  }
  const auto nonzero = [](const std::vector<std::uint64_t>& v) {
    return static_cast<std::uint64_t>(std::count_if(v.begin(), v.end(), [](std::uint64_t c) { return c != 0; }));
  };
  const std::uint64_t s = nonzero(sends);
  const std::uint64_t r = nonzero(receives);
  const std::uint64_t l = std::max(*std::max_element(sends.begin(), sends.end()),
                                   *std::max_element(receives.begin(), receives.end()));
  const std::uint64_t lanes = std::max<std::uint64_t>(1, std::min(s, r));
  const std::uint64_t w = (n + lanes - 1) / lanes;
  return l <= 2 * w;
}

namespace {

using RankedTransfer = std::pair<std::uint64_t, std::size_t>;

// A ready transfer offered by its source: the best of those it has ready for
// one destination. The matching reads only the destination and the
// transfer, kept here together so that it scans its edges without reaching
// into the transfers.
struct WaveEdge {
  std::uint64_t rank = 0;
  std::size_t transfer = 0;
  std::uint16_t destination = 0;

  RankedTransfer ranked() const { return {rank, transfer}; }
};

struct WaveMatching {
  const std::vector<std::vector<WaveEdge>>* adjacency = nullptr;
  std::vector<std::optional<std::size_t>> left_match;
  std::vector<std::optional<std::uint16_t>> right_match;
  std::vector<std::uint64_t> distance;
};

// The augmenting-path search of the wave matching from left tile `u`.
bool augment_ready_matching(std::uint16_t u, WaveMatching& m) {
  for (const WaveEdge& e : (*m.adjacency)[u]) {
    const auto other = m.right_match[e.destination];
    bool take = !other;
    if (other && m.distance[*other] != kInfinite && m.distance[*other] == m.distance[u] + 1) {
      take = augment_ready_matching(*other, m);
    }
    if (take) {
      m.left_match[u] = e.transfer;
      m.right_match[e.destination] = u;
      return true;
    }
  }
  m.distance[u] = kInfinite;
  return false;
}

// The ready transfers of every source and destination pair, and per source
// the best of each of its pairs in rank order. Kept up to date as transfers
// are taken and released: building the offers afresh for every wave walked
// all ready pairs of the phase each time.
class ReadyOffers {
 public:
  ReadyOffers(std::span<const PendingTransfer> transfers, std::uint16_t tiles, const std::vector<std::uint64_t>& rank)
      : transfers_(transfers), rank_(rank), pair_of_(transfers.size()), offers_(tiles) {
    std::unordered_map<std::uint32_t, std::size_t> pairs;
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      const std::uint32_t key = std::uint32_t{transfers[t].source} * tiles + destination(t);
      const auto [at, inserted] = pairs.emplace(key, pending_.size());
      if (inserted) pending_.emplace_back();
      pair_of_[t] = at->second;
    }
  }

  const std::vector<std::vector<WaveEdge>>& offers() const { return offers_; }

  void add(std::size_t t) {
    auto& pending = pending_[pair_of_[t]];
    const RankedTransfer ranked{rank_[t], t};
    if (!pending.empty()) {
      if (!(ranked < pending.front())) {
        push(pending, ranked);
        return;
      }
      withdraw(pending.front());
    }
    push(pending, ranked);
    offer(ranked);
  }

  // `t` must be the best ready transfer of its pair.
  void take(std::size_t t) {
    auto& pending = pending_[pair_of_[t]];
    KORVEL_INVARIANT(!pending.empty() && pending.front() == RankedTransfer(rank_[t], t), "wave transfer is ready");
    withdraw(pending.front());
    std::pop_heap(pending.begin(), pending.end(), std::greater<>{});
    pending.pop_back();
    if (!pending.empty()) offer(pending.front());
  }

 private:
  std::uint16_t destination(std::size_t t) const { return transfers_[t].destinations.front().tile; }

  static void push(std::vector<RankedTransfer>& heap, RankedTransfer ranked) {
    heap.push_back(ranked);
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
  }
  void offer(RankedTransfer ranked) {
    auto& offers = offers_[transfers_[ranked.second].source];
    const WaveEdge edge{ranked.first, ranked.second, destination(ranked.second)};
    const auto at = std::lower_bound(offers.begin(), offers.end(), ranked,
                                     [](const WaveEdge& e, const RankedTransfer& r) { return e.ranked() < r; });
    offers.insert(at, edge);
  }
  void withdraw(RankedTransfer ranked) {
    auto& offers = offers_[transfers_[ranked.second].source];
    const auto at = std::lower_bound(offers.begin(), offers.end(), ranked,
                                     [](const WaveEdge& e, const RankedTransfer& r) { return e.ranked() < r; });
    KORVEL_INVARIANT(at != offers.end() && at->transfer == ranked.second, "offered transfer is listed");
    offers.erase(at);
  }

  std::span<const PendingTransfer> transfers_;
  const std::vector<std::uint64_t>& rank_;
  std::vector<std::size_t> pair_of_;
  std::vector<std::vector<RankedTransfer>> pending_;  // per pair, a min-heap
  std::vector<std::vector<WaveEdge>> offers_;          // per source, by rank
};

}  // namespace

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(const SchedulingProblem& problem,
                                                                           std::span<const std::size_t> rank_order) {
  const auto transfers = problem.transfers();
  const std::size_t n = transfers.size();
  const std::uint16_t tiles = problem.tile_count();
  for (const PendingTransfer& t : transfers) {
    KORVEL_INVARIANT(t.destinations.size() == 1, "matching waves see point-to-point transfers only");
    if (t.words == 0 || (t.width == ExchangeItemWidth::Paired64 && t.words % 2 != 0)) return std::nullopt;
  }
  const std::vector<std::uint64_t> rank = ranks_of(n, rank_order);
  std::vector<std::size_t> remaining(n);
  for (std::size_t t = 0; t < n; ++t) remaining[t] = problem.predecessors()[t].size();

  ReadyOffers ready(transfers, tiles, rank);
  for (std::size_t t = 0; t < n; ++t) {
    if (remaining[t] == 0) ready.add(t);
  }
  const std::vector<std::vector<WaveEdge>>& adjacency = ready.offers();

  std::vector<std::size_t> order;
  order.reserve(n);
  WaveMatching m{&adjacency, {}, {}, {}};
  std::vector<std::uint16_t> left;
  std::vector<std::uint16_t> queue;
  std::vector<std::size_t> wave;
  while (order.size() < n) {
    left.clear();
    for (std::uint16_t s = 0; s < tiles; ++s) {
      if (!adjacency[s].empty()) left.push_back(s);
    }
    // By the rank of the best offer, a tie by tile.
    std::sort(left.begin(), left.end(), [&](std::uint16_t a, std::uint16_t b) {
      return std::pair(adjacency[a].front().rank, a) < std::pair(adjacency[b].front().rank, b);
    });

    m.left_match.assign(tiles, std::nullopt);
    m.right_match.assign(tiles, std::nullopt);
    m.distance.assign(tiles, kInfinite);
    while (!left.empty()) {
      queue.clear();
      for (const std::uint16_t u : left) {
        if (!m.left_match[u]) {
          m.distance[u] = 0;
          queue.push_back(u);
        } else {
          m.distance[u] = kInfinite;
        }
      }
      bool free_reached = false;
      for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint16_t u = queue[head];
        for (const WaveEdge& e : adjacency[u]) {
          const auto other = m.right_match[e.destination];
          if (!other) {
            free_reached = true;
          } else if (m.distance[*other] == kInfinite) {
            m.distance[*other] = m.distance[u] + 1;
            queue.push_back(*other);
          }
        }
      }
      if (!free_reached) break;
      bool augmented = false;
      for (const std::uint16_t u : left) {
        if (!m.left_match[u] && augment_ready_matching(u, m)) augmented = true;
      }
      if (!augmented) break;
    }

    wave.clear();
    for (const std::uint16_t u : left) {
      if (m.left_match[u]) wave.push_back(*m.left_match[u]);
    }
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(),
              [&](std::size_t a, std::size_t b) { return RankedTransfer{rank[a], a} < RankedTransfer{rank[b], b}; });
    // Each source sends one transfer of the wave, so all are taken before
    // any released one can displace the best of its pair.
    for (const std::size_t t : wave) ready.take(t);
    for (const std::size_t t : wave) {
      order.push_back(t);
      for (const std::size_t u : problem.successors()[t]) {
        if (--remaining[u] == 0) ready.add(u);
      }
    }
  }
  return order;
}

// ---------------------------------------------------------------------------
// Critical-neighbourhood repair

std::uint64_t repair_budget(std::size_t transfers) {
  return std::max<std::uint64_t>(65536, support::sat_mul(std::uint64_t{8}, static_cast<std::uint64_t>(transfers)));
}

namespace {

struct RepairState {
  static constexpr std::uint64_t kNoAddress = ~std::uint64_t{0};

  std::vector<std::uint32_t> send_free;
  std::vector<std::uint32_t> receive_free;
  std::vector<std::uint64_t> expected_receive;  // kNoAddress when nothing is expected
  std::vector<std::uint64_t> remaining_work;
};

// What the keys read of a transfer, kept together: reading the transfer
// itself cost a cache miss or two for every key.
struct RepairTransfer {
  std::uint32_t bucket = 0;  // position / window size
  std::uint32_t position = 0;
  std::uint32_t address = 0;  // of the one destination
  std::uint16_t source = 0;
  std::uint16_t partner = 0;
  std::uint16_t destination = 0;  // the one destination
  bool has_partner = false;
  bool single = false;  // one destination
  bool in_neighborhood = false;
};

// The priority of a ready transfer in the repair simulation, the greater taken
// first: the smaller local window (broader mode: none), earliest start and
// window, then the more continued receives, the neighbourhood, the more
// endpoint work, the smaller position and transfer. Packed into four words
// compared in turn, each field complemented where the smaller is better; every
// position, bucket and transfer index fits in 32 bits.
struct RepairKey {
  std::uint64_t windows = 0;  // ~local window, ~earliest start
  std::uint64_t window = 0;   // ~window, continued receives, in neighbourhood
  std::uint64_t work = 0;
  std::uint64_t place = 0;  // ~position, ~transfer

  std::size_t transfer() const { return ~static_cast<std::uint32_t>(place); }
  std::uint32_t earliest_start() const { return ~static_cast<std::uint32_t>(windows); }
  friend auto operator<=>(const RepairKey&, const RepairKey&) = default;
};

std::uint64_t complement(std::uint32_t v) { return ~v; }

// Taken before its group's other ready transfers when nothing better is known:
// the smallest window, the neighbourhood, then the earliest position.
struct StaticKey {
  std::uint64_t window = 0;  // ~window, in neighbourhood
  std::uint64_t place = 0;   // ~position, ~transfer
  std::size_t transfer() const { return ~static_cast<std::uint32_t>(place); }
  friend auto operator<=>(const StaticKey&, const StaticKey&) = default;
};

// The fixed tables the keys read.
struct RepairTables {
  std::span<const PendingTransfer> transfers;
  std::vector<RepairTransfer> compact;

  StaticKey static_key(std::size_t t) const {
    const RepairTransfer& r = compact[t];
    return {complement(r.bucket) << 1 | std::uint64_t{r.in_neighborhood},
            complement(r.position) << 32 | complement(static_cast<std::uint32_t>(t))};
  }
};

RepairKey repair_ready(std::size_t t, const RepairTables& tables, const RepairState& state, bool local) {
  const RepairTransfer& r = tables.compact[t];
  std::uint32_t start = state.send_free[r.source];
  std::uint64_t work = state.remaining_work[r.source];
  std::uint64_t continued = 0;
  if (r.has_partner) {
    start = std::max(start, state.send_free[r.partner]);
    work = support::sat_add(work, state.remaining_work[r.partner]);
  }
  const auto receive = [&](std::uint16_t tile, std::uint32_t address) {
    start = std::max(start, state.receive_free[tile]);
    work = support::sat_add(work, state.remaining_work[tile]);
    if (state.expected_receive[tile] == address) ++continued;
  };
  if (r.single) {
    receive(r.destination, r.address);
  } else {
    for (const TransferDestination& d : tables.transfers[t].destinations) receive(d.tile, d.address);
  }
  const std::uint64_t local_window = local ? complement(r.bucket) : complement(0);
  return {local_window << 32 | complement(start),
          complement(r.bucket) << 32 | continued << 1 | std::uint64_t{r.in_neighborhood}, work,
          complement(r.position) << 32 | complement(static_cast<std::uint32_t>(t))};
}

// Per group, its transfers by the receive they write: tile and address.
struct ReceiveIndex {
  struct Entry {
    std::uint32_t group = 0;
    std::uint32_t address = 0;
    std::uint16_t tile = 0;
    std::uint32_t transfer = 0;
    auto key() const { return std::tuple(group, tile, address, transfer); }
  };
  std::vector<Entry> entries;          // by group, tile, address, transfer
  std::vector<std::uint32_t> starts;   // per group, where its entries start; then the end

  void sort(std::size_t groups) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
    starts.assign(groups + 1, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = entries.size(); i-- > 0;) starts[entries[i].group] = static_cast<std::uint32_t>(i);
    for (std::size_t g = groups; g-- > 0;) starts[g] = std::min(starts[g], starts[g + 1]);
  }

  std::span<const Entry> find(std::uint32_t group, std::uint16_t tile, std::uint32_t address) const {
    const auto key = std::pair(tile, address);
    const auto first = entries.begin() + starts[group];
    const auto last = entries.begin() + starts[group + 1];
    const auto from = std::lower_bound(first, last, key,
                                       [](const Entry& e, const auto& k) { return std::pair(e.tile, e.address) < k; });
    const auto to = std::upper_bound(from, last, key,
                                     [](const auto& k, const Entry& e) { return k < std::pair(e.tile, e.address); });
    return {from, to};
  }
};

struct RepairGroup {
  // The ready transfers by static key, a max-heap; a transfer no longer
  // ready is dropped when it comes to the top.
  std::vector<StaticKey> ready;
  std::uint64_t version = 0;

  void insert(StaticKey key) {
    ready.push_back(key);
    std::push_heap(ready.begin(), ready.end());
  }

  // `is_ready` tells, per transfer, whether it is still ready.
  std::optional<RepairKey> best(std::uint32_t self, const RepairTables& tables, const ReceiveIndex& receives,
                                const RepairState& state, bool local, const std::vector<char>& is_ready) {
    while (!ready.empty() && !is_ready[ready.front().transfer()]) {
      std::pop_heap(ready.begin(), ready.end());
      ready.pop_back();
    }
    if (ready.empty()) return std::nullopt;
    const std::size_t top = ready.front().transfer();
    RepairKey best = repair_ready(top, tables, state, local);
    const std::uint32_t window = tables.compact[top].bucket;
    const auto candidates = [&](std::uint16_t tile) {
      const std::uint64_t expected = state.expected_receive[tile];
      if (expected == RepairState::kNoAddress) return;
      for (const ReceiveIndex::Entry& e : receives.find(self, tile, static_cast<std::uint32_t>(expected))) {
        if (tables.compact[e.transfer].bucket != window || !is_ready[e.transfer]) continue;
        const RepairKey candidate = repair_ready(e.transfer, tables, state, local);
        if (!(candidate < best)) best = candidate;
      }
    };
    const RepairTransfer& r = tables.compact[top];
    if (r.single) {
      candidates(r.destination);
    } else {
      for (const TransferDestination& d : tables.transfers[top].destinations) candidates(d.tile);
    }
    return best;
  }
};

struct HeapEntry {
  RepairKey key;
  std::uint64_t version = 0;
  std::uint32_t group = 0;
  friend bool operator<(const HeapEntry& a, const HeapEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.group != b.group) return a.group < b.group;
    return a.version < b.version;
  }
};

// Taken largest first. No two entries are equal, so any heap takes them in
// the same order.
struct RepairLargerFirst {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const { return b < a; }
};
using RepairHeap = FourAryHeap<HeapEntry, RepairLargerFirst>;

}  // namespace

std::vector<bool> critical_chain(const MaterializedSchedule& incumbent, std::size_t n) {
  std::vector<bool> critical(n, false);
  std::optional<std::size_t> last;
  for (std::size_t t = 0; t < n && t < incumbent.placements.size(); ++t) {
    if (!incumbent.placements[t]) continue;
    if (!last || incumbent.placements[t]->finish >= incumbent.placements[*last]->finish) last = t;
  }
  for (std::optional<std::size_t> at = last; at && !critical[*at];) {
    critical[*at] = true;
    KORVEL_INVARIANT(*at < incumbent.placements.size(), "critical transfer in range");
    const auto& placement = incumbent.placements[*at];
    at = placement ? placement->predecessor : std::nullopt;
    if (at) KORVEL_INVARIANT(*at < n, "critical predecessor in range");
  }
  return critical;
}

namespace {

// The critical chain widened on every tile it touches: on each tile's list
// of transfers in incumbent order, the square root of its length on either
// side of a critical transfer. On a large phase these lists, like the indices
// of the helpers below, are as large as the tables the ordering keeps: each
// goes as soon as it has served.
std::vector<bool> widened_neighborhood(const SchedulingProblem& problem, const std::vector<std::size_t>& incumbent_order,
                                       const std::vector<bool>& critical) {
  const auto transfers = problem.transfers();
  std::vector<bool> in_neighborhood = critical;
  std::vector<std::vector<std::uint32_t>> per_tile(problem.tile_count());
  for (const std::size_t t : incumbent_order) {
    const PendingTransfer& transfer = transfers[t];
    const auto index = static_cast<std::uint32_t>(t);
    per_tile[transfer.source].push_back(index);
    if (transfer.partner) per_tile[*transfer.partner].push_back(index);
    for (const TransferDestination& d : transfer.destinations) per_tile[d.tile].push_back(index);
  }
  for (const auto& list : per_tile) {
    const std::size_t k = list.size();
    const std::size_t r = static_cast<std::size_t>(integer_sqrt(k));
    std::size_t marked_to = 0;  // positions below this are already marked
    for (std::size_t i = 0; i < k; ++i) {
      if (!critical[list[i]]) continue;
      const std::size_t from = std::max(i >= r ? i - r : 0, marked_to);
      const std::size_t to = std::min(k - 1, i + r);
      for (std::size_t j = from; j <= to; ++j) in_neighborhood[list[j]] = true;
      marked_to = to + 1;
    }
  }
  return in_neighborhood;
}

// Every transfer's compact record: its incumbent position and window bucket,
// its endpoints, and whether it lies in the neighbourhood.
RepairTables repair_tables(std::span<const PendingTransfer> transfers, const std::vector<std::size_t>& incumbent_order,
                           std::uint64_t window_size, const std::vector<bool>& in_neighborhood) {
  const std::size_t n = transfers.size();
  RepairTables tables{transfers, std::vector<RepairTransfer>(n)};
  const std::vector<std::uint64_t> position = ranks_of(n, incumbent_order);
  for (std::size_t t = 0; t < n; ++t) {
    const PendingTransfer& transfer = transfers[t];
    KORVEL_INVARIANT(position[t] < n, "the incumbent's order holds every transfer");
    RepairTransfer& r = tables.compact[t];
    r.position = static_cast<std::uint32_t>(position[t]);
    r.bucket = static_cast<std::uint32_t>(position[t] / window_size);
    r.source = transfer.source;
    r.has_partner = transfer.partner.has_value();
    r.partner = transfer.partner.value_or(0);
    r.single = transfer.destinations.size() == 1;
    if (r.single) {
      r.destination = transfer.destinations.front().tile;
      r.address = transfer.destinations.front().address;
    }
    r.in_neighborhood = in_neighborhood[t];
  }
  return tables;
}

// Groups of transfers sharing their endpoint tiles, numbered by first use;
// the transfers without predecessors are in them and ready from the start.
struct RepairGroups {
  std::vector<RepairGroup> groups;
  std::vector<std::uint32_t> group_of;   // by transfer
  std::vector<std::uint32_t> unordered;  // predecessors not yet in the output, by transfer
  std::vector<char> is_ready;            // by transfer
  ReceiveIndex receives;
};

RepairGroups repair_groups(const SchedulingProblem& problem, const RepairTables& tables) {
  using GroupKey = std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;
  const auto transfers = problem.transfers();
  const std::size_t n = transfers.size();
  RepairGroups out{{}, std::vector<std::uint32_t>(n), std::vector<std::uint32_t>(n), std::vector<char>(n, 0), {}};
  std::vector<RepairGroup>& groups = out.groups;
  out.receives.entries.reserve(n);
  std::map<GroupKey, std::uint32_t> group_index;  // for several destinations
  std::unordered_map<std::uint64_t, std::uint32_t> single_index;
  for (std::size_t t = 0; t < n; ++t) {
    const PendingTransfer& transfer = transfers[t];
    const auto next = static_cast<std::uint32_t>(groups.size());
    std::uint32_t group = next;
    bool inserted = false;
    if (transfer.destinations.size() == 1) {
      const std::uint64_t key = std::uint64_t{transfer.source} << 33 |
                                std::uint64_t{transfer.partner.has_value()} << 32 |
                                std::uint64_t{transfer.partner.value_or(0)} << 16 | transfer.destinations.front().tile;
      const auto [at, added] = single_index.emplace(key, next);
      group = at->second;
      inserted = added;
    } else {
      std::vector<std::uint16_t> destinations;
      for (const TransferDestination& d : transfer.destinations) destinations.push_back(d.tile);
      std::sort(destinations.begin(), destinations.end());
      const auto [at, added] =
          group_index.emplace(GroupKey{transfer.source, transfer.partner, std::move(destinations)}, next);
      group = at->second;
      inserted = added;
    }
    if (inserted) groups.emplace_back();
    out.group_of[t] = group;
    for (const TransferDestination& d : transfer.destinations) {
      out.receives.entries.push_back({group, d.address, d.tile, static_cast<std::uint32_t>(t)});
    }
    out.unordered[t] = static_cast<std::uint32_t>(problem.predecessors()[t].size());
    if (out.unordered[t] == 0) {
      groups[group].insert(tables.static_key(t));
      out.is_ready[t] = 1;
    }
  }
  out.receives.sort(groups.size());
  return out;
}

}  // namespace

std::optional<std::vector<std::size_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                    const MaterializedSchedule& incumbent,
                                                                    bool local) {
  return critical_neighborhood_order(problem, incumbent, local, repair_budget(problem.transfers().size()));
}

std::optional<std::vector<std::size_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                    const MaterializedSchedule& incumbent, bool local,
                                                                    std::uint64_t budget,
                                                                    const std::atomic<bool>* abandon) {
  const auto transfers = problem.transfers();
  const std::size_t n = transfers.size();
  const std::vector<std::size_t>& incumbent_order = incumbent.order;
  if (n < 2) return incumbent_order;
  const std::vector<bool> critical = critical_chain(incumbent, n);

  KORVEL_INVARIANT(n < std::numeric_limits<std::uint32_t>::max(), "repair keys pack transfer indices in 32 bits");
  const std::uint64_t window_size = std::max<std::uint64_t>(1, integer_sqrt(n));
  const std::vector<bool> in_neighborhood = widened_neighborhood(problem, incumbent_order, critical);
  if (std::count(in_neighborhood.begin(), in_neighborhood.end(), true) <= 1) return incumbent_order;

  RepairTables tables = repair_tables(transfers, incumbent_order, window_size, in_neighborhood);
  RepairGroups grouped = repair_groups(problem, tables);
  std::vector<RepairGroup>& groups = grouped.groups;
  const std::vector<std::uint32_t>& group_of = grouped.group_of;
  std::vector<std::uint32_t>& unordered = grouped.unordered;
  std::vector<char>& is_ready = grouped.is_ready;
  ReceiveIndex& receives = grouped.receives;

  RepairState state;
  state.send_free.assign(problem.tile_count(), 0);
  state.receive_free.assign(problem.tile_count(), 0);
  state.expected_receive.assign(problem.tile_count(), RepairState::kNoAddress);
  state.remaining_work = problem.tile_load();

  RepairHeap heap;
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    if (const auto best = groups[g].best(g, tables, receives, state, local, is_ready)) {
      heap.push({*best, groups[g].version, g});
    }
  }

  std::uint64_t visits = 0;
  std::vector<std::size_t> output;
  output.reserve(n);
  std::vector<std::uint32_t> touched;
  while (!heap.empty()) {
    const HeapEntry entry = heap.top();
    ++visits;
    if (abandon != nullptr && visits % 4096 == 0 && abandon->load(std::memory_order_relaxed)) return std::nullopt;
    if (!local && visits > budget) {
      KORVEL_EVENT(Debug, kTarget, "broader exchange repair reached its queue-work budget", {"transfers", n},
                   {"visits", visits});
      return std::nullopt;
    }
    RepairGroup& group = groups[entry.group];
    if (entry.version != group.version) {
      heap.pop();
      continue;
    }
    const auto best = group.best(entry.group, tables, receives, state, local, is_ready);
    if (!best) {
      heap.pop();
      continue;
    }
    if (*best != entry.key) {
      heap.replace_top({*best, group.version, entry.group});
      continue;
    }
    heap.pop();

    const std::size_t t = best->transfer();
    const PendingTransfer& transfer = transfers[t];
    is_ready[t] = 0;
    const auto finish = support::checked_add(best->earliest_start(), transfer.items());
    if (!finish) return incumbent_order;
    state.send_free[transfer.source] = *finish;
    if (transfer.partner) state.send_free[*transfer.partner] = *finish;
    for (const TransferDestination& d : transfer.destinations) state.receive_free[d.tile] = *finish;
    if (transfer.words > 0x3FFFFFFF) return incumbent_order;
    for (const TransferDestination& d : transfer.destinations) {
      const auto expected = support::checked_add(d.address, 4 * transfer.words);
      state.expected_receive[d.tile] = expected ? *expected : RepairState::kNoAddress;
    }
    const auto unload = [&](std::uint16_t tile) {
      state.remaining_work[tile] = support::sat_sub(state.remaining_work[tile], std::uint64_t{transfer.items()});
    };
    unload(transfer.source);
    if (transfer.partner) unload(*transfer.partner);
    for (const TransferDestination& d : transfer.destinations) unload(d.tile);
    output.push_back(t);

    touched.assign(1, entry.group);
    for (const std::size_t s : problem.successors()[t]) {
      if (--unordered[s] == 0) {
        groups[group_of[s]].insert(tables.static_key(s));
        is_ready[s] = 1;
        touched.push_back(group_of[s]);
      }
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const std::uint32_t g : touched) {
      ++groups[g].version;
      if (const auto next = groups[g].best(g, tables, receives, state, local, is_ready)) {
        heap.push({*next, groups[g].version, g});
      }
    }
  }
  KORVEL_EVENT(Debug, kTarget, "finished exchange repair ordering", {"transfers", n}, {"visits", visits},
               {"local", local});
  if (output.size() == n) return output;
  return incumbent_order;
}

// ---------------------------------------------------------------------------
// Stream waves

std::vector<StreamRecord> stream_records(const SchedulingProblem& problem, std::uint32_t wave_words, bool balanced) {
  KORVEL_INVARIANT(wave_words != 0, "stream wave size is nonzero");
  const auto transfers = problem.transfers();
  const std::size_t n = transfers.size();

  using StreamKey = std::tuple<bool, std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;
  std::map<StreamKey, std::vector<std::size_t>> streams;
  for (std::size_t t = 0; t < n; ++t) {
    const PendingTransfer& transfer = transfers[t];
    KORVEL_INVARIANT(!transfer.destinations.empty() && !transfer.source_addresses.empty(),
                     "a transfer has a destination and a source address");
    std::vector<std::uint16_t> destinations;
    for (const TransferDestination& d : transfer.destinations) destinations.push_back(d.tile);
    streams[StreamKey{fixed_source(transfer), transfer.source, transfer.partner, std::move(destinations)}].push_back(t);
  }

  std::vector<StreamRecord> records(n);
  std::vector<std::vector<std::size_t>> stream_members;
  stream_members.reserve(streams.size());
  std::uint64_t number = 0;
  for (auto& [key, members] : streams) {
    std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return std::tuple(transfers[a].destinations.front().address, transfers[a].source_addresses.front(), a) <
             std::tuple(transfers[b].destinations.front().address, transfers[b].source_addresses.front(), b);
    });
    std::uint64_t total = 0;
    for (const std::size_t t : members) total += transfers[t].words;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      records[members[i]] = {before / wave_words, total, number, i};
      before += transfers[members[i]].words;
    }
    stream_members.push_back(members);
    ++number;
  }
  if (!balanced) return records;

  // Chunks: the transfers of one stream inside one wave.
  struct Chunk {
    std::uint64_t stream = 0;
    std::vector<std::size_t> members;
    std::vector<std::uint16_t> tiles;
    std::uint64_t work = 0;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> by_wave_stream;
  for (std::uint64_t s = 0; s < stream_members.size(); ++s) {
    for (const std::size_t t : stream_members[s]) by_wave_stream[{records[t].wave, s}].push_back(t);
  }
  std::map<std::uint64_t, std::vector<Chunk>> waves;
  std::vector<std::uint64_t> busy_until(problem.tile_count(), 0);
  std::vector<std::uint64_t> remaining(problem.tile_count(), 0);
  for (auto& [wave_stream, members] : by_wave_stream) {
    std::sort(members.begin(), members.end(),
              [&](std::size_t a, std::size_t b) { return records[a].stream_position < records[b].stream_position; });
    Chunk chunk{wave_stream.second, members, endpoint_tiles(transfers[members.front()]), 0};
    for (const std::size_t t : members) chunk.work = support::sat_add(chunk.work, std::uint64_t{transfers[t].items()});
    for (const std::uint16_t tile : chunk.tiles) remaining[tile] = support::sat_add(remaining[tile], chunk.work);
    waves[wave_stream.first].push_back(std::move(chunk));
  }

  struct ChunkKey {
    std::uint64_t busy = 0;
    std::uint64_t remaining = 0;
    std::uint64_t stream = 0;
    std::size_t index = 0;
    // Inverted for the max-heap: the least busy, most loaded, lowest stream first.
    bool operator<(const ChunkKey& b) const {
      return std::tuple(busy, ~remaining, stream, index) > std::tuple(b.busy, ~b.remaining, b.stream, b.index);
    }
  };
  const auto key_of = [&](const Chunk& chunk, std::size_t index) {
    ChunkKey key{0, 0, chunk.stream, index};
    for (const std::uint16_t tile : chunk.tiles) {
      key.busy = std::max(key.busy, busy_until[tile]);
      key.remaining = std::max(key.remaining, remaining[tile]);
    }
    return key;
  };
  for (auto& [wave, chunks] : waves) {
    std::priority_queue<ChunkKey> queue;
    for (std::size_t i = 0; i < chunks.size(); ++i) queue.push(key_of(chunks[i], i));
    std::uint64_t sequence = 0;
    while (!queue.empty()) {
      const ChunkKey popped = queue.top();
      queue.pop();
      const Chunk& chunk = chunks[popped.index];
      const ChunkKey current = key_of(chunk, popped.index);
      if (current.busy != popped.busy || current.remaining != popped.remaining || current.stream != popped.stream) {
        queue.push(current);
        continue;
      }
      for (const std::size_t t : chunk.members) {
        records[t].stream_words = 0;
        records[t].stream_slot = sequence;
      }
      for (const std::uint16_t tile : chunk.tiles) {
        busy_until[tile] = support::sat_add(popped.busy, chunk.work);
        remaining[tile] = support::sat_sub(remaining[tile], chunk.work);
      }
      ++sequence;
    }
  }
  return records;
}

std::vector<std::size_t> stream_wave_order(const SchedulingProblem& problem, std::uint32_t wave_words, bool balanced) {
  const auto transfers = problem.transfers();
  const std::size_t n = transfers.size();
  const std::vector<StreamRecord> records = stream_records(problem, wave_words, balanced);
  std::vector<std::uint64_t> level(n, 0);
  for (std::size_t t = 0; t < n; ++t) {
    for (const std::size_t p : problem.predecessors()[t]) {
      KORVEL_INVARIANT(p < t, "predecessors precede their transfer");
      level[t] = std::max(level[t], level[p] + 1);
    }
  }
  std::vector<bool> fixed(n);
  for (std::size_t t = 0; t < n; ++t) fixed[t] = fixed_source(transfers[t]);
  std::vector<std::size_t> order(n);
  for (std::size_t t = 0; t < n; ++t) order[t] = t;
  const auto key = [&](std::size_t t) {
    const StreamRecord& r = records[t];
    return std::tuple(level[t], bool(fixed[t]), r.wave, ~r.stream_words, r.stream_slot, r.stream_position, t);
  };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  return order;
}

}  // namespace zaz_ozazoda::exchange::order
