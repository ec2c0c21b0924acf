#pragma once
// Greedy list scheduling of one phase, and the materialization of an order
// that another scheduler chose.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/exchange/schedule.h"

namespace zaz_ozazoda::exchange {

// How a priority weighs transfers: per-tile loads split into send and
// receive sides, and loads lowered as transfers are placed.
struct GreedyWeighting {
  bool split_loads = false;
  bool dynamic_weights = false;
  bool operator==(const GreedyWeighting&) const = default;
};
GreedyWeighting greedy_weighting(const SchedulingProblem& problem, std::uint32_t priority);

// Appends ready transfers in priority order: a send address that varies per
// iteration first, then the earliest ready cycle, the heaviest tiles, the
// largest fanout, the most items, the smallest source and index. `priority`
// 0 stands for 4 when every transfer has one destination and for 1
// otherwise; 1 to 4 choose split loads and weights updated while scheduling.
// Once `abandon` is set the run stops with an error.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, bool validate_each, std::uint32_t priority,
    const std::atomic<bool>* abandon = nullptr);

// How a finished schedule's rows are checked; the default encodes them.
using EncodingCheck = std::function<std::expected<void, ipu_exchange::ExchangeError>(
    const ipu_exchange::PhaseProgramBuilder&)>;

// The greedy schedule, encoded once to confirm it; a schedule that fails only
// on instruction alignment, there or at an outgoing-base switch on the way, is
// rebuilt once with incremental validation. That rebuild starts only once
// the deferred run has failed so.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_with_priority(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::uint32_t priority, const EncodingCheck& check = {});

// The cycles on which a finished schedule's tiles start their sends. Rows
// that come out the same start every send of every tile on the same cycle, so
// a placement that starts one where the schedule has none can no longer give
// that schedule's rows.
class RecordedSends {
 public:
  RecordedSends() = default;
  explicit RecordedSends(const MaterializedSchedule& schedule);

  bool holds(std::uint16_t tile, std::uint32_t start) const;
  bool operator==(const RecordedSends&) const = default;

 private:
  // Per tile, its send starts ascending, one tile's after another: a large
  // phase's replay asks for each send it places, and a search through every
  // tile's at once missed the cache at each step.
  std::vector<std::uint32_t> first_;   // per tile, where its starts begin, and one past the last
  std::vector<std::uint32_t> starts_;
};

// The error of a placement given up because it started a send on a cycle
// where its record has none.
ExchangeLoweringError departs_from_record_error();

// Appends the transfers in `order`, which must be a permutation that places
// every transfer after its predecessors, and checks that the result encodes
// (with `check` when given). Once `abandon` is set, as soon as the horizon
// reaches `shorter_than` (for a caller that only takes a shorter schedule),
// or as soon as a send starts on a cycle `recorded` does not hold (for a
// caller that only takes the recorded rows), the run stops with an error.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order, bool validate_each,
    const EncodingCheck& check = {}, const std::atomic<bool>* abandon = nullptr,
    std::optional<std::uint32_t> shorter_than = std::nullopt, const RecordedSends* recorded = nullptr);

// `order` materialized without validation and, when that fails only on
// instruction alignment, with incremental validation. The validated run
// starts alongside and is abandoned when it is not needed. Each run checks
// its own result with its own check, so that the checks need not share state.
// Both runs stop as `materialize_schedule_order` does with `shorter_than`
// and `recorded`. With `validated_after_failure`, for an order expected to
// encode unvalidated, the validated run starts only once the deferred one has
// failed; the result is the same.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order_with_retry(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order,
    const EncodingCheck& deferred_check = {}, const EncodingCheck& validated_check = {},
    std::optional<std::uint32_t> shorter_than = std::nullopt, bool validated_after_failure = false,
    const RecordedSends* recorded = nullptr);

// The horizon a challenger must stay below, for a placement that starts
// before it is known: unknown at first, then set once.
class HorizonBound {
 public:
  HorizonBound() = default;
  explicit HorizonBound(std::uint32_t bound) : bound_(bound) {}
  HorizonBound(const HorizonBound&) = delete;
  HorizonBound& operator=(const HorizonBound&) = delete;

  void set(std::uint32_t bound) { bound_.store(bound); }
  std::optional<std::uint32_t> get() const {
    const std::uint64_t bound = bound_.load();
    if (bound == kUnknown) return std::nullopt;
    return static_cast<std::uint32_t>(bound);
  }
  // Whether a placement that got as far as `reached` can no longer come out
  // shorter, as far as is known yet.
  bool reached_by(std::optional<std::uint32_t> reached) const {
    return reached && *reached >= bound_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::atomic<std::uint64_t> bound_{kUnknown};
};

// The error of a placement given up because it cannot come out shorter than
// a bound.
ExchangeLoweringError not_shorter_error();

// What `materialize_schedule_order_with_retry` gives against a bound that may
// be learnt only while it runs: the schedule or error it settled on without
// the bound, and the largest horizon the runs it rests on reached.
struct BoundedPlacement {
  std::expected<MaterializedSchedule, ExchangeLoweringError> settled;
  std::optional<std::uint32_t> reached;  // nothing when no transfer was placed

  // Whether the placement with `bound` known from the start comes out
  // shorter than it; `settled` is then its result.
  bool shorter_than(std::uint32_t bound) const {
    return settled && !(reached && *reached >= bound) && settled->horizon < bound;
  }
  // The placement's result with `bound` known from the start.
  std::expected<MaterializedSchedule, ExchangeLoweringError> result(std::optional<std::uint32_t> bound) &&;
};

// `materialize_schedule_order_with_retry` stopping once `bound` is known and
// reached, the validated run starting only once the deferred one has failed. The runs go on while it is unknown, and what they find then is
// only settled once it is: `BoundedPlacement::result` of the known bound is
// exactly what the placement with it from the start gives.
BoundedPlacement materialize_schedule_order_with_retry(const ipu_target::Topology& topology,
                                                       const SchedulingProblem& problem,
                                                       const ReceiveConfiguration& receive_configuration,
                                                       std::span<const std::size_t> order,
                                                       const EncodingCheck& deferred_check,
                                                       const EncodingCheck& validated_check,
                                                       const HorizonBound& bound);

// `materialize_greedy_schedule_with_priority` for a caller that only takes a
// schedule shorter than `bound`, which may be learnt while it runs. The runs
// track the horizon from below (the tiles' horizons and, per receiving tile,
// its last receive's end plus the items it has yet to receive) and stop once
// it reaches the known bound; `reached` is then the first value of it at or
// above the bound, and otherwise its last value. `settled` is what the
// placement without the bound gives, or, once stopped, an error: the
// schedule it could have given is not shorter than `reached`, but for a
// validated one that the deferred run's stop at the bound spared. With the
// validated run's schedule, `reached` is the larger of what the two runs
// reached, so that a caller comparing it with the bound decides as if the
// bound had been known from the start, whenever it was learnt.
BoundedPlacement materialize_greedy_schedule_with_priority(const ipu_target::Topology& topology,
                                                           const SchedulingProblem& problem,
                                                           const ReceiveConfiguration& receive_configuration,
                                                           std::uint32_t priority, const EncodingCheck& check,
                                                           const HorizonBound& bound);

}  // namespace zaz_ozazoda::exchange
