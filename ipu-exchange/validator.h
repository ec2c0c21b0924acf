#pragma once
// Checks a finished row against the tile schedule it was encoded from, so
// that an encoder fault never reaches a package.
#include <cstdint>
#include <expected>
#include <span>

#include "ipu-exchange/chunked.h"
#include "ipu-exchange/decoder.h"
#include "ipu-exchange/error.h"
#include "ipu-exchange/records.h"

namespace ipu_exchange {

// Decodes `words` and checks that the row ends at `horizon`, holds no
// unknown word, writes the outgoing bases and issues the receive controls of
// `events` at their cycles, and sends exactly during the `senders` intervals.
// Returns the row's decoding.
std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::uint16_t tile, std::uint32_t horizon, const Chunked<ReceiveEvent>& events,
    const Chunked<ScheduledSenderRow>& senders, std::span<const std::uint32_t> words);

// The same for a tile schedule, of which only `horizon`, `events` and `senders` are read.
template <class Schedule>
  requires requires(const Schedule& s) {
    { s.horizon } -> std::convertible_to<std::uint32_t>;
    { s.events } -> std::convertible_to<const Chunked<ReceiveEvent>&>;
    { s.senders } -> std::convertible_to<const Chunked<ScheduledSenderRow>&>;
  }
std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::uint16_t tile,
                                                                          const Schedule& schedule,
                                                                          std::span<const std::uint32_t> words) {
  return validate_tile_program(tile, schedule.horizon, schedule.events, schedule.senders, words);
}

}  // namespace ipu_exchange
