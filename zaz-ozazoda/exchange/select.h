#pragma once
// How each phase is scheduled: a recorded schedule replayed when the phase
// kept its structure, otherwise the better of an ordinary and a paired
// 64-bit candidate, whose choices are then recorded.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/exchange/optimize.h"
#include "zaz-ozazoda/exchange/reuse.h"

namespace zaz_ozazoda::exchange {

// Per transfer, its paired 64-bit form when it admits one: the source with
// its pair partner sending to complete physical receiver pairs, at least
// three 64-bit items (fewer cannot be received in a paired format).
std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const ipu_target::Topology& topology, std::uint16_t tile_count);

// The better of the ordinary and the paired candidate of a phase.
std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(
    low::ExchangePhaseId phase, std::vector<PendingTransfer> transfers, const ipu_target::Topology& topology,
    std::uint16_t tile_count, std::uint32_t stream_wave_words);

// Schedules one phase, replaying the recipe in `cache` when it still fits
// and recording a new one otherwise. A failure leaves `cache` as it was.
std::expected<ScheduledPending, ExchangeLoweringError> select_phase(low::ExchangePhaseId phase,
                                                                    const ipu_target::Topology& topology,
                                                                    std::vector<PendingTransfer> transfers,
                                                                    std::uint16_t tile_count,
                                                                    std::uint32_t stream_wave_words,
                                                                    ExchangeScheduleCache& cache);

}  // namespace zaz_ozazoda::exchange
