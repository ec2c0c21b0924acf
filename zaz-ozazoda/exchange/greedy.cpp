#include "zaz-ozazoda/exchange/greedy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "support/arith.h"
#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/exchange/side_by_side.h"

namespace zaz_ozazoda::exchange {

namespace {

using Error = ExchangeLoweringError;
constexpr std::string_view kTarget = "zaz_ozazoda::exchange";

// Fields ordered by size: the heap moves these entries, and smaller ones
// miss the cache less.
struct ReadyTransfer {
  std::uint64_t weight = 0;
  std::size_t transfer = 0;
  // The endpoints (inline for one destination) and the final lower bound,
  // kept here so that bringing the key up to date reads the per-tile state
  // and not the transfer.
  const TransferDestination* destinations = nullptr;  // all `fanout` of them
  std::uint32_t ready_cycle = 0;
  std::uint32_t items = 0;
  std::uint32_t lower_bound = 0;
  std::uint16_t fanout = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = 0;
  std::uint16_t destination = 0;
  bool varies = false;
  bool has_partner = false;
};

// Whether `a` is taken before `b`.
bool takes_precedence(const ReadyTransfer& a, const ReadyTransfer& b) {
  if (a.varies != b.varies) return a.varies;
  if (a.ready_cycle != b.ready_cycle) return a.ready_cycle < b.ready_cycle;
  if (a.weight != b.weight) return a.weight > b.weight;
  if (a.fanout != b.fanout) return a.fanout > b.fanout;
  if (a.items != b.items) return a.items > b.items;
  if (a.source != b.source) return a.source < b.source;
  return a.transfer < b.transfer;
}

// Max-heap order for the standard heap algorithms: the top is taken first.
struct HeapLess {
  bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const { return takes_precedence(b, a); }
};

class ReadyHeap {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const ReadyTransfer& top() const { return items_.front(); }
  void push(ReadyTransfer r) {
    items_.push_back(r);
    std::push_heap(items_.begin(), items_.end(), HeapLess{});
  }
  ReadyTransfer pop() {
    std::pop_heap(items_.begin(), items_.end(), HeapLess{});
    ReadyTransfer r = items_.back();
    items_.pop_back();
    return r;
  }
  // Replaces the top and restores the order by one pass down from the
  // root: popping and pushing again walked the heap twice for every stale
  // head brought up to date.
  void replace_top(ReadyTransfer r) {
    const std::size_t n = items_.size();
    std::size_t at = 0;
    while (true) {
      std::size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && takes_precedence(items_[child + 1], items_[child])) ++child;
      if (!takes_precedence(items_[child], r)) break;
      items_[at] = items_[child];
      at = child;
    }
    items_[at] = r;
  }

 private:
  std::vector<ReadyTransfer> items_;
};

struct Weights {
  bool split = false;
  bool dynamic = false;
  std::vector<std::uint64_t> loads;  // per tile, or send then receive per tile when split

  std::uint64_t& send(std::uint16_t tile) { return split ? loads[2 * std::size_t{tile}] : loads[tile]; }
  std::uint64_t& receive(std::uint16_t tile) { return split ? loads[2 * std::size_t{tile} + 1] : loads[tile]; }

  std::uint64_t weight(const PendingTransfer& t) {
    std::uint64_t w = support::sat_add(0, send(t.source));
    if (t.partner) w = support::sat_add(w, send(*t.partner));
    for (const TransferDestination& d : t.destinations) w = support::sat_add(w, receive(d.tile));
    return w;
  }
  // `weight` of a transfer from `source` (with `partner`) to `destination`.
  std::uint64_t weight(std::uint16_t source, const std::uint16_t* partner, std::uint16_t destination) {
    std::uint64_t w = support::sat_add(0, send(source));
    if (partner) w = support::sat_add(w, send(*partner));
    return support::sat_add(w, receive(destination));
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

bool addresses_vary(const PendingTransfer& t) {
  return std::any_of(t.source_addresses.begin(), t.source_addresses.end(),
                     [&](std::uint32_t a) { return a != t.source_addresses.front(); });
}

// The largest horizon among the tiles a just-placed transfer occupies.
std::uint32_t touched_horizon(const ipu_exchange::PhaseProgramBuilder& builder, const PendingTransfer& t) {
  std::uint32_t horizon = builder.schedule(t.source).horizon();
  if (t.partner) horizon = std::max(horizon, builder.schedule(*t.partner).horizon());
  for (const TransferDestination& d : t.destinations) horizon = std::max(horizon, builder.schedule(d.tile).horizon());
  return horizon;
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

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, bool validate_each, std::uint32_t priority,
    const std::atomic<bool>* abandon) {
  const auto transfers = problem.transfers();
  const std::uint16_t tile_count = problem.tile_count();
  MaterializedSchedule schedule = MaterializedSchedule::make(tile_count, transfers);
  Weights weights = weights_for(problem, priority);
  std::vector<std::size_t> remaining(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) remaining[i] = problem.predecessors()[i].size();
  std::vector<std::uint32_t> lower_bounds(transfers.size(), 0);
  std::vector<TileChain> chains(tile_count);

  auto ready = [&](std::size_t i, std::uint32_t cycle) {
    const PendingTransfer& t = transfers[i];
    KORVEL_INVARIANT(t.destinations.size() <= 0xFFFF, "receivers fit tile count");
    ReadyTransfer r;
    r.varies = addresses_vary(t);
    r.ready_cycle = cycle;
    r.weight = weights.weight(t);
    r.fanout = static_cast<std::uint16_t>(t.destinations.size());
    r.items = t.items();
    r.source = t.source;
    r.transfer = i;
    r.lower_bound = lower_bounds[i];
    r.has_partner = t.partner.has_value();
    r.partner = t.partner.value_or(0);
    if (t.destinations.size() == 1) r.destination = t.destinations[0].tile;
    r.destinations = t.destinations.data();
    return r;
  };
  // The head's key as it stands now: its ready cycle and weight.
  auto current = [&](const ReadyTransfer& r) -> std::pair<std::uint32_t, std::uint64_t> {
    std::uint32_t cycle = std::max(r.lower_bound, schedule.tile_ready[r.source].send_ready);
    if (r.has_partner) cycle = std::max(cycle, schedule.tile_ready[r.partner].send_ready);
    if (r.fanout == 1) {
      cycle = std::max(cycle, schedule.tile_ready[r.destination].receive_ready);
      const std::uint64_t weight =
          weights.dynamic ? weights.weight(r.source, r.has_partner ? &r.partner : nullptr, r.destination) : r.weight;
      return {cycle, weight};
    }
    const std::span<const TransferDestination> destinations(r.destinations, r.fanout);
    for (const TransferDestination& d : destinations) cycle = std::max(cycle, schedule.tile_ready[d.tile].receive_ready);
    if (!weights.dynamic) return {cycle, r.weight};
    std::uint64_t weight = support::sat_add(0, weights.send(r.source));
    if (r.has_partner) weight = support::sat_add(weight, weights.send(r.partner));
    for (const TransferDestination& d : destinations) weight = support::sat_add(weight, weights.receive(d.tile));
    return {cycle, weight};
  };

  // Initially ready transfers are grouped by their endpoints, and only each
  // group's best member stands in the main queue.
  using GroupKey = std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;
  std::map<GroupKey, std::size_t> groups;
  std::vector<ReadyHeap> group_queues;
  std::vector<std::optional<std::size_t>> group_of(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (remaining[i] != 0) continue;
    const PendingTransfer& t = transfers[i];
    std::vector<std::uint16_t> tiles;
    for (const TransferDestination& d : t.destinations) tiles.push_back(d.tile);
    const auto [at, inserted] = groups.emplace(GroupKey{t.source, t.partner, std::move(tiles)}, group_queues.size());
    if (inserted) group_queues.emplace_back();
    group_queues[at->second].push(ready(i, 0));
    group_of[i] = at->second;
  }
  ReadyHeap heads;
  for (ReadyHeap& queue : group_queues) heads.push(queue.top());

  while (!heads.empty()) {
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) {
      return std::unexpected(Error::Invariant{"exchange schedule abandoned"});
    }
    // Only the top is brought up to date: refreshing every head whenever
    // many were stale cost time in proportion to all ready groups at each
    // such selection, which grows with the tiles.
    while (true) {
      KORVEL_INVARIANT(!heads.empty(), "ready head");
      ReadyTransfer head = heads.top();
      const auto [cycle, weight] = current(head);
      if (cycle == head.ready_cycle && weight == head.weight) break;
      head.ready_cycle = cycle;
      head.weight = weight;
      heads.replace_top(head);
    }

    const ReadyTransfer head = heads.top();
    const std::size_t index = head.transfer;
    if (const auto group = group_of[index]) {
      ReadyHeap& queue = group_queues[*group];
      KORVEL_INVARIANT(!queue.empty(), "nonempty ready group");
      queue.pop();
      if (!queue.empty()) {
        ReadyTransfer next = queue.top();
        next.ready_cycle = head.ready_cycle;
        heads.replace_top(next);
      } else {
        heads.pop();
      }
    } else {
      heads.pop();
    }

    auto finish = schedule.append(topology, transfers, receive_configuration, index, lower_bounds[index],
                                  validate_each, chains);
    if (!finish) return std::unexpected(finish.error());
    if (weights.dynamic) weights.remove(transfers[index]);
    for (const std::size_t s : problem.successors()[index]) {
      lower_bounds[s] = std::max(lower_bounds[s], *finish);
      if (--remaining[s] == 0) heads.push(ready(s, lower_bounds[s]));
    }
  }
  schedule.finish_horizon();
  return schedule;
}

namespace {

using Materialized = std::expected<MaterializedSchedule, ExchangeLoweringError>;

// The error of a schedule's final encoding check, `check` when given.
std::expected<void, ExchangeLoweringError> check_encoding(const MaterializedSchedule& schedule,
                                                          const EncodingCheck& check) {
  if (check) {
    if (auto checked = check(schedule.builder); !checked) return std::unexpected(checked.error());
  } else if (auto finished = schedule.builder.finish(); !finished) {
    return std::unexpected(finished.error());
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

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_with_priority(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::uint32_t priority, const EncodingCheck& check) {
  const std::size_t count = problem.transfers().size();
  std::optional<Materialized> settled;
  std::optional<Materialized> retry;
  std::chrono::steady_clock::duration elapsed{};
  // The validated run starts alongside the deferred one, which goes first on
  // this thread, and is abandoned once the deferred one settles: a phase that
  // fails alignment costs the longer run and not both. Without an idle thread
  // the two simply run one after the other.
  std::atomic<bool> abandon{false};
  side_by_side(
      [&] {
        settled = settle_deferred(
            materialize_greedy_schedule_impl(topology, problem, receive_configuration, false, priority), check);
        if (settled) abandon.store(true, std::memory_order_relaxed);
      },
      [&] {
        const auto began = std::chrono::steady_clock::now();
        retry.emplace(
            materialize_greedy_schedule_impl(topology, problem, receive_configuration, true, priority, &abandon));
        elapsed = std::chrono::steady_clock::now() - began;
      });
  if (settled) return std::move(*settled);

  KORVEL_EVENT(Info, kTarget, "retrying exchange schedule with incremental instruction-alignment validation",
               {"transfers", count});
  KORVEL_EVENT(Info, kTarget, "finished incremental instruction-alignment validation", {"transfers", count},
               {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
               {"success", retry->has_value()});
  return std::move(*retry);
}

namespace {

// `materialize_schedule_order` without the final encoding check.
Materialized place_order(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                         const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order,
                         bool validate_each, const std::atomic<bool>* abandon,
                         std::optional<std::uint32_t> shorter_than) {
  const auto transfers = problem.transfers();
  if (order.size() != transfers.size()) return std::unexpected(Error::Overflow{});
  MaterializedSchedule schedule = MaterializedSchedule::make(problem.tile_count(), transfers);
  std::vector<TileChain> chains(problem.tile_count());
  std::vector<bool> placed(transfers.size(), false);
  std::vector<std::uint32_t> finish(transfers.size(), 0);
  const Error not_topological = Error::Invariant{"exchange order is not a topological permutation"};
  for (const std::size_t t : order) {
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) {
      return std::unexpected(Error::Invariant{"exchange schedule abandoned"});
    }
    if (t >= transfers.size() || placed[t]) return std::unexpected(not_topological);
    std::uint32_t lower_bound = 0;
    for (const std::size_t p : problem.predecessors()[t]) {
      if (!placed[p]) return std::unexpected(not_topological);
      lower_bound = std::max(lower_bound, finish[p]);
    }
    auto done = schedule.append(topology, transfers, receive_configuration, t, lower_bound, validate_each, chains);
    if (!done) return std::unexpected(done.error());
    placed[t] = true;
    finish[t] = *done;
    if (shorter_than && touched_horizon(schedule.builder, transfers[t]) >= *shorter_than) {
      // Tile horizons only grow, so the phase can no longer come out shorter.
      return std::unexpected(Error::Invariant{"exchange schedule is not shorter"});
    }
  }
  schedule.finish_horizon();
  return schedule;
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order, bool validate_each,
    const EncodingCheck& check, const std::atomic<bool>* abandon, std::optional<std::uint32_t> shorter_than) {
  auto schedule = place_order(topology, problem, receive_configuration, order, validate_each, abandon, shorter_than);
  if (!schedule) return schedule;
  if (auto checked = check_encoding(*schedule, check); !checked) return std::unexpected(checked.error());
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order_with_retry(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order,
    const EncodingCheck& deferred_check, const EncodingCheck& validated_check) {
  std::optional<Materialized> deferred;
  std::optional<Materialized> validated;
  std::atomic<bool> abandon{false};
  const auto settled = [&] { return deferred->has_value() || !is_pair_alignment(deferred->error()); };
  // As for the greedy schedule: the validated run costs several times the
  // deferred one, and waiting for the deferred one to fail first added its
  // whole time to every phase that needs the retry. The validated run's own
  // check waits until it is known to be needed, so that the checks run one
  // after the other as without the overlap.
  side_by_side(
      [&] {
        deferred = materialize_schedule_order(topology, problem, receive_configuration, order, false, deferred_check);
        if (settled()) abandon.store(true, std::memory_order_relaxed);
      },
      [&] {
        validated = place_order(topology, problem, receive_configuration, order, true, &abandon, std::nullopt);
      });
  if (settled()) return std::move(*deferred);
  if (!*validated) return std::move(*validated);
  if (auto checked = check_encoding(**validated, validated_check); !checked) return std::unexpected(checked.error());
  return std::move(*validated);
}

}  // namespace zaz_ozazoda::exchange
