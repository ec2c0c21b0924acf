#include "zaz-ozazoda/exchange/optimize.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "support/error.h"
#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/order.h"
#include "zaz-ozazoda/exchange/replay.h"
#include "zaz-ozazoda/exchange/side_by_side.h"

namespace zaz_ozazoda::exchange {

namespace {

// What stops a repair early: `all` every step of it, `local` only the local
// ordering (set with `all`, or once the broader ordering has succeeded).
struct RepairStop {
  std::atomic<bool> all{false};
  std::atomic<bool> local{false};

  void stop_all() {
    local.store(true, std::memory_order_relaxed);
    all.store(true, std::memory_order_release);
  }
  // What the stopping side did before it is visible once this is seen.
  bool stopped() const { return all.load(std::memory_order_acquire); }
};

// The critical-neighbourhood repair of `incumbent` when it is strictly
// shorter; nothing once `stop` ends it.
std::optional<MaterializedSchedule> repaired_challenger(const ipu_target::Topology& topology,
                                                        const SchedulingProblem& problem,
                                                        const ReceiveConfiguration& receive_configuration,
                                                        const MaterializedSchedule& incumbent, RepairStop& stop) {
  // The broader ordering gives up when its budget runs out, and the local one
  // is taken instead; the local one starts alongside, is placed as soon as it
  // is ready, and is abandoned once the broader one succeeds. On a large
  // phase the broader one mostly runs out of budget, and the local schedule
  // is then ready or nearly so.
  using Materialized = std::expected<MaterializedSchedule, ExchangeLoweringError>;
  std::optional<std::vector<std::size_t>> broader;
  std::optional<std::vector<std::size_t>> local;
  std::optional<Materialized> local_placed;
  const std::uint64_t budget = order::repair_budget(problem.transfers().size());
  const auto place = [&](const std::vector<std::size_t>& order, const std::atomic<bool>& abandon) {
    return materialize_schedule_order(topology, problem, receive_configuration, order, false, {}, &abandon,
                                      incumbent.horizon);
  };
  side_by_side(
      [&] {
        broader = order::critical_neighborhood_order(problem, incumbent, false, budget, &stop.all);
        if (broader) stop.local.store(true, std::memory_order_relaxed);
      },
      [&] {
        if (stop.local.load(std::memory_order_relaxed)) return;
        local = order::critical_neighborhood_order(problem, incumbent, true, budget, &stop.local);
        if (local && *local != incumbent.order) local_placed = place(*local, stop.local);
      });
  if (stop.stopped()) return std::nullopt;
  std::optional<std::vector<std::size_t>>& repaired = broader ? broader : local;
  KORVEL_INVARIANT(repaired.has_value(), "local repair has no work limit");
  if (*repaired == incumbent.order) return std::nullopt;
  Materialized challenger = broader ? place(*broader, stop.all) : std::move(*local_placed);
  if (!challenger || challenger->horizon >= incumbent.horizon) return std::nullopt;
  return std::move(*challenger);
}

std::optional<MaterializedSchedule> repaired_challenger(const ipu_target::Topology& topology,
                                                        const SchedulingProblem& problem,
                                                        const ReceiveConfiguration& receive_configuration,
                                                        const MaterializedSchedule& incumbent) {
  RepairStop stop;
  return repaired_challenger(topology, problem, receive_configuration, incumbent, stop);
}

// The matching-wave order of the transfers taken in the phase's own order.
std::optional<std::vector<std::size_t>> phase_matching_wave_order(const SchedulingProblem& problem) {
  std::vector<std::size_t> phase_order(problem.transfers().size());
  std::iota(phase_order.begin(), phase_order.end(), std::size_t{0});
  return order::point_to_point_matching_wave_order(problem, phase_order);
}

// The greedy schedule challenged by matching waves (eligible phases only)
// and then by repair. `make_greedy` gives the greedy schedule, stopped at the
// bound it is given (when given one) as `materialize_greedy_schedule_with_priority`
// stops; an error of it is returned as is unless the waves win.
//
// Nothing of the wave order and its placement waits for the greedy schedule
// but the horizon the waves must beat, so they start alongside it, and the
// placement learns that horizon once the greedy schedule is done; what it
// settles on is what placing it afterwards gives. Once the waves are placed,
// the greedy schedule learns the horizon it must stay below, and stops as
// soon as its horizon from below shows it cannot: its whole run was most of
// the phase's time, while on a large phase that shows within the first few
// per cent of it. The waves win exactly when they are shorter than how far
// the greedy schedule is known to reach: its horizon, or where it stopped or
// failed. The first repair works on whichever of the two wins: the greedy
// schedule's starts as soon as that is done, the waves' as soon as they are
// placed, and each is stopped once the other schedule wins.
//
// With `beat`, the schedule is given up as not shorter once the greedy and
// the wave schedule are both known not to be shorter than it, before any
// repair: without waves the greedy placement stops as soon as its horizon
// from below reaches it. A beat still unknown when the schedule is done is
// judged by the caller (`beaten_by`), and only on a phase it does not repair.
template <class MakeGreedy>
std::expected<OptimizedSchedule, ExchangeLoweringError> challenge(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, MakeGreedy&& make_greedy,
    std::optional<std::vector<std::size_t>> wave_order, const HorizonBound* beat = nullptr,
    std::size_t repaired_up_to = kLargestRepairedPhase) {
  const bool repairs = repairs_phase(problem.transfers(), repaired_up_to);
  std::optional<MaterializedSchedule> greedy;
  std::optional<ExchangeLoweringError> greedy_error;
  // The greedy horizon, or without a greedy schedule how far it is known to reach.
  std::uint32_t initial = 0;
  const auto take_greedy = [&](BoundedPlacement made) {
    if (made.settled) {
      // A validated schedule counts as far as the unvalidated run reached:
      // that run stops both once it reaches a bound known early enough.
      initial = std::max(made.settled->horizon, made.reached.value_or(0));
      greedy = std::move(*made.settled);
    } else {
      initial = made.reached.value_or(0);
      greedy_error = std::move(made.settled.error());
    }
  };
  std::optional<MaterializedSchedule> waves;
  std::optional<std::optional<MaterializedSchedule>> first_repair;
  if (!order::matching_waves_eligible(problem)) {
    take_greedy(make_greedy(beat));
  } else {
    HorizonBound bound;  // `initial`
    HorizonBound beyond_waves;  // one past what the placed waves reach
    std::optional<BoundedPlacement> placed;
    std::atomic<bool> placed_known{false};
    RepairStop greedy_repair_stop;
    RepairStop wave_repair_stop;
    std::optional<std::optional<MaterializedSchedule>> greedy_repair;
    std::optional<std::optional<MaterializedSchedule>> wave_repair;
    // Once both the bound and the placement are known, the repair of the
    // schedule that lost is stopped. Each side publishes its own before it
    // looks for the other's, so that at least one of them settles it.
    const auto settle = [&] {
      const bool waves_win = placed && placed->shorter_than(*bound.get());
      (waves_win ? greedy_repair_stop : wave_repair_stop).stop_all();
    };
    side_by_side(
        [&] {
          take_greedy(make_greedy(&beyond_waves));
          bound.set(initial);
          if (placed_known.load()) settle();
          if (!greedy) return;
          if (repairs && !greedy_repair_stop.stopped()) {
            greedy_repair.emplace(
                repaired_challenger(topology, problem, receive_configuration, *greedy, greedy_repair_stop));
          }
          // The waves won: only the greedy horizon is needed from here on.
          if (greedy_repair_stop.stopped()) greedy.reset();
        },
        [&] {
          if (!wave_order) wave_order = phase_matching_wave_order(problem);
          if (wave_order) {
            placed = materialize_schedule_order_with_retry(topology, problem, receive_configuration, *wave_order, {},
                                                           {}, bound);
            if (placed->settled) {
              const std::uint32_t reach = std::max(placed->settled->horizon, placed->reached.value_or(0));
              if (reach < std::numeric_limits<std::uint32_t>::max()) beyond_waves.set(reach + 1);
            }
          }
          placed_known.store(true);
          if (bound.get()) settle();
          if (!repairs || !placed || !placed->settled || wave_repair_stop.stopped()) return;
          wave_repair.emplace(
              repaired_challenger(topology, problem, receive_configuration, *placed->settled, wave_repair_stop));
          // The greedy schedule won: let the waves go while the other side runs on.
          if (wave_repair_stop.stopped()) placed.reset();
        });
    if (placed && placed->shorter_than(initial)) {
      waves = std::move(*placed->settled);
      first_repair = std::move(wave_repair);
    } else {
      first_repair = std::move(greedy_repair);
    }
  }
  if (!waves && greedy_error) return std::unexpected(std::move(*greedy_error));

  const bool waves_won = waves.has_value();
  KORVEL_INVARIANT(waves_won || greedy.has_value(), "the greedy schedule is kept unless the waves win");
  OptimizedSchedule result{waves_won ? std::move(*waves) : std::move(*greedy),
                           waves_won ? schedule_kind::kMatchingWaves : schedule_kind::kFullDuplex, 0, initial,
                           endpoint_work_lower_bound(problem.transfers(), problem.tile_count())};
  greedy.reset();
  const std::optional<std::uint32_t> known_beat = beat != nullptr ? beat->get() : std::nullopt;
  if (known_beat && beaten_by(result, *known_beat)) return std::unexpected(not_shorter_error());
  KORVEL_INVARIANT(beat == nullptr || known_beat || !repairs, "a repaired schedule knows its beat before repair");
  while (repairs) {
    std::optional<MaterializedSchedule> challenger =
        first_repair ? std::move(*first_repair)
                     : repaired_challenger(topology, problem, receive_configuration, result.schedule);
    first_repair.reset();
    if (!challenger) break;
    result.schedule = std::move(*challenger);
    result.selected_kind = schedule_kind::kCriticalNeighborhood;
    ++result.neighborhood_improvements;
  }
  return result;
}

}  // namespace

bool beaten_by(const OptimizedSchedule& schedule, std::uint32_t beat) {
  // A greedy schedule counts as far as its run reached: had the beat been
  // known while it ran, reaching it there would have given it up.
  const std::uint32_t judged = schedule.selected_kind == schedule_kind::kMatchingWaves
                                   ? schedule.schedule.horizon
                                   : std::max(schedule.schedule.horizon, schedule.initial_horizon);
  return judged >= beat;
}

std::optional<MaterializedSchedule> matching_wave_challenger(const ipu_target::Topology& topology,
                                                             const SchedulingProblem& problem,
                                                             const ReceiveConfiguration& receive_configuration,
                                                             const MaterializedSchedule& incumbent,
                                                             const EncodingCheck& check) {
  const auto waves = phase_matching_wave_order(problem);
  if (!waves) return std::nullopt;
  // Stopped once it is no longer shorter, so only a shorter schedule is
  // encoded. As for the greedy schedule, the validated placement follows
  // only an unvalidated one that fails on alignment.
  const HorizonBound bound(incumbent.horizon);
  BoundedPlacement placed =
      materialize_schedule_order_with_retry(topology, problem, receive_configuration, *waves, check, {}, bound);
  if (!placed.shorter_than(incumbent.horizon)) return std::nullopt;
  return std::move(*placed.settled);
}

bool repairs_phase(std::span<const PendingTransfer> transfers, std::size_t repaired_up_to) {
  if (transfers.size() > repaired_up_to) return false;
  std::size_t receives = 0;
  for (const PendingTransfer& t : transfers) {
    receives += t.destinations.size();
    if (receives > kLargestRepairedReceives) return false;
  }
  return true;
}

OptimizedSchedule improve_pending_schedule(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                                           const ReceiveConfiguration& receive_configuration,
                                           MaterializedSchedule greedy,
                                           std::optional<std::vector<std::size_t>> wave_order) {
  auto improved = challenge(
      topology, problem, receive_configuration,
      [&](const HorizonBound*) { return BoundedPlacement{std::move(greedy), std::nullopt}; }, std::move(wave_order));
  KORVEL_INVARIANT(improved.has_value(), "improving a schedule never fails");
  return std::move(*improved);
}

namespace {

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_against(
    const ipu_target::Topology& topology, const std::vector<PendingTransfer>& transfers,
    const ReceiveConfiguration& receive_configuration, std::uint16_t tile_count, std::uint32_t stream_wave_words,
    const HorizonBound* beat, std::size_t repaired_up_to) {
  KORVEL_INVARIANT(stream_wave_words == 0 || beat == nullptr, "stream-wave schedules are compared by their rows first");
  const SchedulingProblem problem = SchedulingProblem::make(transfers, tile_count);
  if (stream_wave_words != 0) {
    auto schedule =
        replay::materialize_stream_schedule(topology, problem, receive_configuration, stream_wave_words, true);
    if (!schedule) return std::unexpected(schedule.error());
    const std::uint32_t initial = schedule->horizon;
    return OptimizedSchedule{std::move(*schedule), schedule_kind::kBalancedCompactStreams, 0, initial,
                             endpoint_work_lower_bound(transfers, tile_count)};
  }
  return challenge(
      topology, problem, receive_configuration,
      [&](const HorizonBound* bound) {
        if (bound == nullptr) {
          return BoundedPlacement{materialize_greedy_schedule_with_priority(topology, problem, receive_configuration, 0),
                                  std::nullopt};
        }
        return materialize_greedy_schedule_with_priority(topology, problem, receive_configuration, 0, {}, *bound);
      },
      std::nullopt, beat, repaired_up_to);
}

}  // namespace

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const ipu_target::Topology& topology, const std::vector<PendingTransfer>& transfers,
    const ReceiveConfiguration& receive_configuration, std::uint16_t tile_count, std::uint32_t stream_wave_words,
    std::optional<std::uint32_t> beat, std::size_t repaired_up_to) {
  std::optional<HorizonBound> bound;
  if (beat) bound.emplace(*beat);
  return optimize_against(topology, transfers, receive_configuration, tile_count, stream_wave_words,
                          bound ? &*bound : nullptr, repaired_up_to);
}

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule_against(
    const ipu_target::Topology& topology, const std::vector<PendingTransfer>& transfers,
    const ReceiveConfiguration& receive_configuration, std::uint16_t tile_count, const HorizonBound& beat,
    std::size_t repaired_up_to) {
  KORVEL_INVARIANT(!repairs_phase(transfers, repaired_up_to), "a beat learnt late is only for unrepaired phases");
  return optimize_against(topology, transfers, receive_configuration, tile_count, 0, &beat, repaired_up_to);
}

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const ipu_target::Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count,
                                                                              std::uint32_t stream_wave_words,
                                                                              std::optional<std::uint32_t> beat) {
  auto receives = receive_configuration(transfers, tile_count);
  if (!receives) return std::unexpected(receives.error());
  auto schedule = optimize_pending_schedule(topology, transfers, *receives, tile_count, stream_wave_words, beat);
  if (!schedule) return std::unexpected(schedule.error());
  return ScheduledPending{std::move(transfers), std::move(*receives), std::move(*schedule)};
}

}  // namespace zaz_ozazoda::exchange
