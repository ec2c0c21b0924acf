/*
 * Reschedules a recorded exchange phase from its snapshot alone, and materializes stream-wave
 * orders. A replay builds a topology for the tile count, converts the problem to transfers, splits
 * self-receive conflicts, and derives the receive configuration and scheduling problem from the
 * split list. The priority then selects greedy scheduling with improvement or stream waves, and
 * either result is finished into a run.
 */
#include "zaz-ozazoda/exchange/replay.h"

#include <vector>

#include "zaz-ozazoda/exchange/optimize.h"
#include "zaz-ozazoda/exchange/order.h"
#include "zaz-ozazoda/exchange/packet.h"

namespace zaz_ozazoda::exchange::replay {

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::uint32_t wave_words, bool balanced,
    const EncodingCheck& check) {
  const std::vector<std::size_t> order = order::stream_wave_order(problem, wave_words, balanced);
  // The same check serves both the first attempt and the retry with incremental validation.
  return materialize_schedule_order_with_retry(topology, problem, receive_configuration, order, check, check);
}

std::expected<ipu_target::Topology, ExchangeLoweringError> replay_topology(std::uint16_t tile_count) {
  if (auto valid = validate_snapshot_tile_count(tile_count); !valid) return std::unexpected(valid.error());
  std::vector<std::uint16_t> physical(tile_count);
  // The index is the logical tile and the entry its physical tile; the count was validated before
  // this list is built.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) physical[tile] = ipu_target::ipu21::fabric::d600_physical(tile);
  auto topology = ipu_target::Topology::make(std::move(physical));
  if (!topology) return std::unexpected(topology.error());
  return std::move(*topology);
}

std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem_with_priority(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, std::uint32_t priority,
    std::uint32_t stream_wave_words) {
  auto topology = replay_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  const ipu_target::Topology d600 = ipu_target::Topology::d600();
  auto converted = pending_from_problem(tile_count, problem, d600);
  if (!converted) return std::unexpected(converted.error());
  auto split = packet::split_self_receive_conflicts(*topology, std::move(*converted));
  if (!split) return std::unexpected(split.error());
  // Fixed from here on: the receives, the scheduling problem, the lower bound and the finished run
  // must all describe this same split list.
  const std::vector<PendingTransfer> transfers = std::move(*split);
  auto receives = receive_configuration(transfers, tile_count);
  if (!receives) return std::unexpected(receives.error());
  const SchedulingProblem scheduling = SchedulingProblem::make(transfers, tile_count);

  std::optional<OptimizedSchedule> optimized;
  if (priority < 5) {
    auto greedy = materialize_greedy_schedule_with_priority(*topology, scheduling, *receives, priority);
    if (!greedy) return std::unexpected(greedy.error());
    optimized = improve_pending_schedule(*topology, scheduling, *receives, std::move(*greedy));
  } else {
    // Zero is refused only on this path, because the greedy path does not use the wave size.
    if (stream_wave_words == 0) {
      return std::unexpected(ExchangeLoweringError::InvalidSnapshot{"stream wave size must be nonzero"});
    }
    auto schedule =
        materialize_stream_schedule(*topology, scheduling, *receives, stream_wave_words, priority == 6);
    if (!schedule) return std::unexpected(schedule.error());
    // Read before the schedule is moved into the result below.
    const std::uint32_t initial = schedule->horizon;
    optimized = OptimizedSchedule{std::move(*schedule), schedule_kind::kCompactStreams, 0, initial,
                                  endpoint_work_lower_bound(transfers, tile_count)};
  }
  return finish_exchange_run(problem.phase, receives->addresses, transfers, std::move(*optimized));
}

}  // namespace zaz_ozazoda::exchange::replay
