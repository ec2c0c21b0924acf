#include "zaz-ozazoda/exchange/order.h"

#include <algorithm>
#include <bit>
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

constexpr std::uint16_t kNoTile = 0xFFFF;  // tile numbers are below a 16-bit tile count
constexpr RankedTransfer kNoTransfer{~std::uint64_t{0}, ~std::size_t{0}};
constexpr std::uint32_t kUnreached = ~std::uint32_t{0};

// Sets of tiles are a bit per tile, in words of this many.
constexpr std::size_t kSetWordBits = 64;
std::size_t set_words(std::size_t tiles) { return (tiles + kSetWordBits - 1) / kSetWordBits; }

// Per source, its ready offers: the best ready transfer of each of its
// destinations, in rank order. The matching scans a source's destinations
// many times per wave, so they are kept on their own, two bytes each, beside
// the ranked transfers; and as a set of tiles, which the layering of each
// augmenting-path search intersects with the tiles it has not reached yet.
struct SourceOffers {
  std::vector<std::uint16_t> destinations;  // by rank
  std::vector<RankedTransfer> ranked;       // the same offers' ranks and transfers
};

// The ready transfers of every source and destination pair, and per source
// the best of each of its pairs in rank order. Kept up to date as transfers
// are taken and released: building the offers afresh for every wave walked
// all ready pairs of the phase each time.
class ReadyOffers {
 public:
  ReadyOffers(std::span<const PendingTransfer> transfers, std::uint16_t tiles, const std::vector<std::uint64_t>& rank)
      : rank_(rank),
        words_(set_words(tiles)),
        endpoints_(transfers.size()),
        heaps_(transfers.size()),
        offers_(tiles),
        offered_(std::size_t{tiles} * words_, 0) {
    KORVEL_INVARIANT(transfers.size() <= std::numeric_limits<std::uint32_t>::max(), "{} transfers in one phase",
                     transfers.size());
    std::unordered_map<std::uint32_t, std::uint32_t> pairs;
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      Endpoints& e = endpoints_[t];
      e.source = transfers[t].source;
      e.destination = transfers[t].destinations.front().tile;
      const std::uint32_t key = std::uint32_t{e.source} * tiles + e.destination;
      const auto [at, inserted] = pairs.emplace(key, static_cast<std::uint32_t>(pending_.size()));
      if (inserted) pending_.emplace_back();
      e.pair = at->second;
      ++pending_[e.pair].size;
    }
    // Each pair's heap has room for all its transfers, in one block.
    std::size_t start = 0;
    for (PairHeap& heap : pending_) {
      heap.start = start;
      start += heap.size;
      heap.size = 0;
    }
  }

  const SourceOffers& of(std::uint16_t source) const { return offers_[source]; }
  // The destinations `source` offers a transfer to, as a set of tiles.
  std::span<const std::uint64_t> offered(std::uint16_t source) const {
    return std::span(offered_).subspan(std::size_t{source} * words_, words_);
  }

  void add(std::size_t t) {
    PairHeap& pending = pending_[endpoints_[t].pair];
    const RankedTransfer ranked{rank_[t], t};
    if (pending.size != 0) {
      const RankedTransfer best = front(pending);
      if (!(ranked < best)) {
        push(pending, ranked);
        return;
      }
      withdraw(best);
    }
    push(pending, ranked);
    offer(ranked);
  }

  // `t` must be the best ready transfer of its pair.
  void take(std::size_t t) {
    PairHeap& pending = pending_[endpoints_[t].pair];
    KORVEL_INVARIANT(pending.size != 0 && front(pending) == RankedTransfer(rank_[t], t), "wave transfer is ready");
    withdraw(front(pending));
    const auto begin = heaps_.begin() + static_cast<std::ptrdiff_t>(pending.start);
    std::pop_heap(begin, begin + pending.size, std::greater<>{});
    --pending.size;
    if (pending.size != 0) offer(front(pending));
  }

 private:
  // Where a transfer goes: read for every offer made or withdrawn, so kept
  // together, apart from the transfers, whose reading missed the cache.
  struct Endpoints {
    std::uint32_t pair = 0;
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
  };
  // A pair's ready transfers, a min-heap in `heaps_` from `start` on.
  struct PairHeap {
    std::size_t start = 0;
    std::size_t size = 0;
  };

  RankedTransfer front(const PairHeap& heap) const { return heaps_[heap.start]; }
  void push(PairHeap& heap, RankedTransfer ranked) {
    const auto begin = heaps_.begin() + static_cast<std::ptrdiff_t>(heap.start);
    begin[static_cast<std::ptrdiff_t>(heap.size)] = ranked;
    ++heap.size;
    std::push_heap(begin, begin + heap.size, std::greater<>{});
  }
  void flip(std::uint16_t source, std::uint16_t destination) {
    offered_[std::size_t{source} * words_ + destination / kSetWordBits] ^=
        std::uint64_t{1} << (destination % kSetWordBits);
  }
  void offer(RankedTransfer ranked) {
    const Endpoints& e = endpoints_[ranked.second];
    SourceOffers& offers = offers_[e.source];
    const auto at = std::lower_bound(offers.ranked.begin(), offers.ranked.end(), ranked);
    offers.destinations.insert(offers.destinations.begin() + (at - offers.ranked.begin()), e.destination);
    offers.ranked.insert(at, ranked);
    flip(e.source, e.destination);
  }
  void withdraw(RankedTransfer ranked) {
    const std::uint16_t source = endpoints_[ranked.second].source;
    SourceOffers& offers = offers_[source];
    const auto at = std::lower_bound(offers.ranked.begin(), offers.ranked.end(), ranked);
    KORVEL_INVARIANT(at != offers.ranked.end() && *at == ranked, "offered transfer is listed");
    const auto position = at - offers.ranked.begin();
    flip(source, offers.destinations[static_cast<std::size_t>(position)]);
    offers.destinations.erase(offers.destinations.begin() + position);
    offers.ranked.erase(at);
  }

  const std::vector<std::uint64_t>& rank_;
  std::size_t words_;  // per tile set
  std::vector<Endpoints> endpoints_;     // per transfer
  std::vector<PairHeap> pending_;        // per pair
  std::vector<RankedTransfer> heaps_;    // the pairs' heaps, one after another
  std::vector<SourceOffers> offers_;     // per source
  std::vector<std::uint64_t> offered_;   // per source, the tile set of its destinations
};

// One wave's maximum matching of sources to destinations over the ready
// offers, by augmenting paths along shortest alternating paths, the sources
// taken in the wave's order and each source's offers in rank order.
class WaveMatching {
 public:
  WaveMatching(const ReadyOffers& offers, std::uint16_t tiles)
      : offers_(offers),
        left_match_(tiles, kNoTransfer),
        right_match_(tiles, kNoTile),
        distance_(tiles, kUnreached),
        unreached_(set_words(tiles), 0) {}

  // Matches the sources in `left`, which must each offer a transfer.
  void match(std::span<const std::uint16_t> left) {
    std::fill(left_match_.begin(), left_match_.end(), kNoTransfer);
    std::fill(right_match_.begin(), right_match_.end(), kNoTile);
    while (layer(left)) {
      bool augmented = false;
      for (const std::uint16_t u : left) {
        if (left_match_[u] == kNoTransfer && augment(u)) augmented = true;
      }
      if (!augmented) break;
    }
  }

  // The transfer matched to source `u`, with its rank, if any.
  std::optional<RankedTransfer> matched(std::uint16_t u) const {
    if (left_match_[u] == kNoTransfer) return std::nullopt;
    return left_match_[u];
  }

 private:
  // Every source's distance from the unmatched sources along alternating
  // paths, breadth first; whether a free destination is reached. Each
  // destination is looked at once, the first time a source offering it is
  // taken from the queue: the sources' offers are intersected with the
  // destinations not reached yet, where going through every offer of every
  // source reached each destination again from each source offering it. A
  // distance is the length of a shortest path, whatever order each layer is
  // taken in.
  bool layer(std::span<const std::uint16_t> left) {
    queue_.clear();
    std::size_t unlabelled = 0;  // matched sources without a distance yet
    for (const std::uint16_t u : left) {
      if (left_match_[u] == kNoTransfer) {
        distance_[u] = 0;
        queue_.push_back(u);
      } else {
        distance_[u] = kUnreached;
        ++unlabelled;
      }
    }
    std::fill(unreached_.begin(), unreached_.end(), ~std::uint64_t{0});
    bool free_reached = false;
    for (std::size_t head = 0; head < queue_.size(); ++head) {
      // Nothing is left to find: every matched source has its distance.
      if (free_reached && unlabelled == 0) break;
      const std::uint16_t u = queue_[head];
      const std::span<const std::uint64_t> offered = offers_.offered(u);
      for (std::size_t w = 0; w < offered.size(); ++w) {
        std::uint64_t found = offered[w] & unreached_[w];
        unreached_[w] &= ~found;
        while (found != 0) {
          const auto v = static_cast<std::uint16_t>(w * kSetWordBits + std::countr_zero(found));
          found &= found - 1;
          const std::uint16_t other = right_match_[v];
          if (other == kNoTile) {
            free_reached = true;
          } else {
            distance_[other] = distance_[u] + 1;
            queue_.push_back(other);
            --unlabelled;
          }
        }
      }
    }
    return free_reached;
  }

  // The augmenting-path search from source `u`.
  bool augment(std::uint16_t u) {
    const SourceOffers& offers = offers_.of(u);
    for (std::size_t k = 0; k < offers.destinations.size(); ++k) {
      const std::uint16_t v = offers.destinations[k];
      const std::uint16_t other = right_match_[v];
      bool take = other == kNoTile;
      if (!take && distance_[other] != kUnreached && distance_[other] == distance_[u] + 1) take = augment(other);
      if (take) {
        left_match_[u] = offers.ranked[k];
        right_match_[v] = u;
        return true;
      }
    }
    distance_[u] = kUnreached;
    return false;
  }

  const ReadyOffers& offers_;
  std::vector<RankedTransfer> left_match_;  // per source, its matched transfer
  std::vector<std::uint16_t> right_match_;  // per destination, its matched source
  std::vector<std::uint32_t> distance_;     // per source
  std::vector<std::uint64_t> unreached_;    // the destinations the layering has not reached
  std::vector<std::uint16_t> queue_;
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

  std::vector<std::size_t> order;
  order.reserve(n);
  WaveMatching m(ready, tiles);
  std::vector<std::uint16_t> left;
  std::vector<RankedTransfer> wave;
  while (order.size() < n) {
    left.clear();
    for (std::uint16_t s = 0; s < tiles; ++s) {
      if (!ready.of(s).ranked.empty()) left.push_back(s);
    }
    // By the rank of the best offer, a tie by tile.
    std::sort(left.begin(), left.end(), [&](std::uint16_t a, std::uint16_t b) {
      return std::pair(ready.of(a).ranked.front().first, a) < std::pair(ready.of(b).ranked.front().first, b);
    });
    m.match(left);

    wave.clear();
    for (const std::uint16_t u : left) {
      if (const auto t = m.matched(u)) wave.push_back(*t);
    }
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end());
    // Each source sends one transfer of the wave, so all are taken before
    // any released one can displace the best of its pair.
    for (const auto& [r, t] : wave) ready.take(t);
    for (const auto& [r, t] : wave) {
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
