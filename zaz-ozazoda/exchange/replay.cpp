#include "zaz-ozazoda/exchange/replay.h"

#include <vector>

#include "zaz-ozazoda/exchange/order.h"

namespace zaz_ozazoda::exchange::replay {

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::uint32_t wave_words, bool balanced,
    const EncodingCheck& check) {
  const std::vector<std::size_t> order = order::stream_wave_order(problem, wave_words, balanced);
  auto schedule = materialize_schedule_order(topology, problem, receive_configuration, order, false, check);
  if (schedule) return schedule;
  const auto* exchange = schedule.error().get<ExchangeLoweringError::Exchange>();
  if (exchange == nullptr || !ipu_exchange::is_pair_alignment(exchange->error)) return schedule;
  return materialize_schedule_order(topology, problem, receive_configuration, order, true, check);
}

}  // namespace zaz_ozazoda::exchange::replay
