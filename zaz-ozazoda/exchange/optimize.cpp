#include "zaz-ozazoda/exchange/optimize.h"

#include <atomic>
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
    all.store(true, std::memory_order_relaxed);
    local.store(true, std::memory_order_relaxed);
  }
  bool stopped() const { return all.load(std::memory_order_relaxed); }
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

std::optional<MaterializedSchedule> matching_wave_challenger(const ipu_target::Topology& topology,
                                                             const SchedulingProblem& problem,
                                                             const ReceiveConfiguration& receive_configuration,
                                                             const MaterializedSchedule& incumbent,
                                                             const std::optional<std::vector<std::size_t>>& waves,
                                                             const EncodingCheck& check) {
  if (!waves) return std::nullopt;
  // Stopped once it is no longer shorter, so only a shorter schedule is
  // encoded. The validated placement starts alongside, as the greedy one
  // does: waiting for the first to fail on alignment added its whole time to
  // the phase.
  auto challenger = materialize_schedule_order_with_retry(topology, problem, receive_configuration, *waves, check,
                                                          {}, incumbent.horizon);
  if (!challenger || challenger->horizon >= incumbent.horizon) return std::nullopt;
  return std::move(*challenger);
}

}  // namespace

std::optional<MaterializedSchedule> matching_wave_challenger(const ipu_target::Topology& topology,
                                                             const SchedulingProblem& problem,
                                                             const ReceiveConfiguration& receive_configuration,
                                                             const MaterializedSchedule& incumbent,
                                                             const EncodingCheck& check) {
  return matching_wave_challenger(topology, problem, receive_configuration, incumbent,
                                  phase_matching_wave_order(problem), check);
}

OptimizedSchedule improve_pending_schedule(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                                           const ReceiveConfiguration& receive_configuration,
                                           MaterializedSchedule greedy,
                                           std::optional<std::vector<std::size_t>> wave_order) {
  const std::uint32_t initial = greedy.horizon;
  OptimizedSchedule result{std::move(greedy), schedule_kind::kFullDuplex, 0, initial,
                           endpoint_work_lower_bound(problem.transfers(), problem.tile_count())};

  // The first repair works on the greedy schedule unless the waves beat it:
  // it starts alongside the waves and is stopped as soon as they win.
  std::optional<MaterializedSchedule> waves;
  std::optional<std::optional<MaterializedSchedule>> first_repair;
  if (order::matching_waves_eligible(problem)) {
    RepairStop stop;
    side_by_side(
        [&] {
          if (!wave_order) wave_order = phase_matching_wave_order(problem);
          waves = matching_wave_challenger(topology, problem, receive_configuration, result.schedule, wave_order, {});
          if (waves) stop.stop_all();
        },
        [&] {
          first_repair.emplace(repaired_challenger(topology, problem, receive_configuration, result.schedule, stop));
        });
  }
  if (waves) {
    result.schedule = std::move(*waves);
    result.selected_kind = schedule_kind::kMatchingWaves;
    first_repair.reset();
  }

  while (true) {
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

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const ipu_target::Topology& topology, const std::vector<PendingTransfer>& transfers,
    const ReceiveConfiguration& receive_configuration, std::uint16_t tile_count, std::uint32_t stream_wave_words) {
  const SchedulingProblem problem = SchedulingProblem::make(transfers, tile_count);
  if (stream_wave_words != 0) {
    auto schedule =
        replay::materialize_stream_schedule(topology, problem, receive_configuration, stream_wave_words, true);
    if (!schedule) return std::unexpected(schedule.error());
    const std::uint32_t initial = schedule->horizon;
    return OptimizedSchedule{std::move(*schedule), schedule_kind::kBalancedCompactStreams, 0, initial,
                             endpoint_work_lower_bound(transfers, tile_count)};
  }
  // The wave order needs nothing of the greedy schedule: it is found alongside.
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> greedy;
  std::optional<std::vector<std::size_t>> wave_order;
  const auto schedule_greedy = [&] {
    greedy = materialize_greedy_schedule_with_priority(topology, problem, receive_configuration, 0);
  };
  if (order::matching_waves_eligible(problem)) {
    side_by_side(schedule_greedy, [&] { wave_order = phase_matching_wave_order(problem); });
  } else {
    schedule_greedy();
  }
  if (!*greedy) return std::unexpected(greedy->error());
  return improve_pending_schedule(topology, problem, receive_configuration, std::move(**greedy),
                                  std::move(wave_order));
}

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const ipu_target::Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count,
                                                                              std::uint32_t stream_wave_words) {
  auto receives = receive_configuration(transfers, tile_count);
  if (!receives) return std::unexpected(receives.error());
  auto schedule = optimize_pending_schedule(topology, transfers, *receives, tile_count, stream_wave_words);
  if (!schedule) return std::unexpected(schedule.error());
  return ScheduledPending{std::move(transfers), std::move(*receives), std::move(*schedule)};
}

}  // namespace zaz_ozazoda::exchange
