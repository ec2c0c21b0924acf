#pragma once
// Transfer orders that challenge a phase's greedy schedule: matching waves
// for balanced point-to-point traffic, critical-neighbourhood repair, and the
// stream-wave orders of compact schedules. Each yields an order that the
// order materializer turns into a schedule.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/exchange/schedule.h"

namespace zaz_ozazoda::exchange::order {

// floor(sqrt(n)).
std::uint64_t integer_sqrt(std::uint64_t n);

// Whether the phase has the balanced point-to-point traffic matching waves
// are tried for: at least two transfers, each with one destination, and no
// tile sending or receiving more than twice the mean wave width.
bool matching_waves_eligible(const SchedulingProblem& problem);

// Waves in which every tile sends and receives at most one transfer, each a
// maximum matching of the ready transfers, taken in their rank in
// `rank_order`. Nothing for a zero-word or an odd Paired64 transfer, or when
// no transfer is ready.
std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(const SchedulingProblem& problem,
                                                                           std::span<const std::size_t> rank_order);

// Heap pops the broader repair may spend: max(65,536, 8n).
std::uint64_t repair_budget(std::size_t transfers);

// A new order for the incumbent's transfers that re-sequences them around
// its critical chain. Broader mode (`local` false) gives up with nothing
// when its queue-work budget runs out; local mode always yields an order,
// the incumbent's own when the simulation cannot finish.
std::optional<std::vector<std::size_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                    const MaterializedSchedule& incumbent,
                                                                    bool local);
// The same with the broader mode's budget given. Once `abandon` is set the
// ordering gives up with nothing.
std::optional<std::vector<std::size_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                    const MaterializedSchedule& incumbent, bool local,
                                                                    std::uint64_t budget,
                                                                    const std::atomic<bool>* abandon = nullptr);

// Per transfer, whether it lies on the incumbent's critical chain: back from
// the latest finish (the higher index on a tie) along the blocking links.
std::vector<bool> critical_chain(const MaterializedSchedule& incumbent, std::size_t transfers);

// Where a transfer stands in the stream-wave order.
struct StreamRecord {
  std::uint64_t wave = 0;
  std::uint64_t stream_words = 0;  // 0 after balancing
  std::uint64_t stream_slot = 0;   // the stream number, or the chunk's place in its wave after balancing
  std::uint64_t stream_position = 0;
  bool operator==(const StreamRecord&) const = default;
};

// Per transfer, its stream record for waves of `wave_words` (nonzero) words.
std::vector<StreamRecord> stream_records(const SchedulingProblem& problem, std::uint32_t wave_words, bool balanced);

// The transfers by dependency level, varying sources first, then wave by
// wave with the largest (or, balanced, the least busy) streams first.
std::vector<std::size_t> stream_wave_order(const SchedulingProblem& problem, std::uint32_t wave_words, bool balanced);

}  // namespace zaz_ozazoda::exchange::order
