#pragma once
// Schedules built outside the compiler's own selection: compact stream-wave
// schedules, and the replay of a recorded phase.
#include <cstdint>
#include <expected>

#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/schedule.h"
#include "zaz-ozazoda/exchange/snapshot.h"

namespace zaz_ozazoda::exchange::replay {

// The stream-wave order of the phase for waves of `wave_words` words
// (nonzero), balanced over the endpoint tiles or by stream size, materialized;
// an order failing only on instruction alignment is materialized once more
// with incremental validation. `check` replaces the encoding check.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::uint32_t wave_words, bool balanced,
    const EncodingCheck& check = {});

// The D600 layout's first `tile_count` logical tiles, as a replay runs them.
std::expected<ipu_target::Topology, ExchangeLoweringError> replay_topology(std::uint16_t tile_count);

// One snapshot phase rescheduled without compiler state: priorities 0 to 4
// run the greedy schedule of that priority and its improvement, 5 compact
// and 6 balanced stream waves of `stream_wave_words` words (nonzero); any
// higher priority acts as 5.
std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem_with_priority(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, std::uint32_t priority,
    std::uint32_t stream_wave_words);

}  // namespace zaz_ozazoda::exchange::replay
