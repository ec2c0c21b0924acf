#pragma once
// Schedules built outside the compiler's own selection: compact stream-wave
// schedules, and the replay of a recorded phase.
#include <cstdint>
#include <expected>

#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/schedule.h"

namespace zaz_ozazoda::exchange::replay {

// The stream-wave order of the phase for waves of `wave_words` words
// (nonzero), balanced over the endpoint tiles or by stream size, materialized;
// an order failing only on instruction alignment is materialized once more
// with incremental validation. `check` replaces the encoding check.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::uint32_t wave_words, bool balanced,
    const EncodingCheck& check = {});

}  // namespace zaz_ozazoda::exchange::replay
