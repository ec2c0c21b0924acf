#pragma once
// The schedule every phase gets: the balanced stream-wave schedule when a
// wave size is given, otherwise the greedy schedule challenged by matching
// waves and then (up to a size) by critical-neighbourhood repair, each
// challenger kept only when strictly shorter.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/schedule.h"

namespace zaz_ozazoda::exchange {

// The kind of schedule that won, as stored in `OptimizedSchedule::selected_kind`.
namespace schedule_kind {
inline constexpr std::string_view kFullDuplex = "full-duplex";
inline constexpr std::string_view kMatchingWaves = "matching-waves";
inline constexpr std::string_view kCriticalNeighborhood = "critical-neighborhood";
inline constexpr std::string_view kBalancedCompactStreams = "balanced-compact-streams";
inline constexpr std::string_view kCompactStreams = "compact-streams";
inline constexpr std::string_view kReused = "reused";
}  // namespace schedule_kind

struct OptimizedSchedule {
  MaterializedSchedule schedule;
  std::string_view selected_kind = schedule_kind::kFullDuplex;  // one of `schedule_kind`
  std::uint64_t neighborhood_improvements = 0;                  // accepted repair iterations
  // The first schedule's horizon; when the matching waves won before the
  // greedy schedule was done, what it was by then known to reach at least.
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
};

// A phase's transfers with their receive configuration and schedule.
struct ScheduledPending {
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive_configuration;
  OptimizedSchedule schedule;
};

// The matching-wave schedule of an eligible phase when it is strictly
// shorter than `incumbent`. The waves take the transfers in the phase's own
// order, the order of their addresses, so that a tile's receives from one
// sender follow on from each other (the greedy schedule's order scatters
// them). Large phases rarely encode without instruction-alignment delays: a
// wave schedule that is shorter but fails alignment is placed once more with
// incremental validation, as the greedy one is. `check` stands in for the
// encoding of the first placement.
std::optional<MaterializedSchedule> matching_wave_challenger(const ipu_target::Topology& topology,
                                                             const SchedulingProblem& problem,
                                                             const ReceiveConfiguration& receive_configuration,
                                                             const MaterializedSchedule& incumbent,
                                                             const EncodingCheck& check = {});

// Challenges `greedy` with matching waves (eligible phases only) and repair
// (`repairs_phase`); never fails, a challenger that
// fails is dropped. `wave_order`, when given,
// is the phase's matching-wave order found beforehand.
OptimizedSchedule improve_pending_schedule(const ipu_target::Topology& topology, const SchedulingProblem& problem,
                                           const ReceiveConfiguration& receive_configuration,
                                           MaterializedSchedule greedy,
                                           std::optional<std::vector<std::size_t>> wave_order = std::nullopt);

// Phases of more transfers than this are not repaired. On phases this large
// the repair has not been seen to shorten a schedule, while it took most of
// their time: the broader ordering runs out of its budget, and the local
// ordering and its placement take about as long as the greedy schedule.
inline constexpr std::size_t kLargestRepairedPhase = std::size_t{1} << 16;

// Phases of more receives than this, every destination of a transfer
// counted, are not repaired either. Each receive is placed on its own, so a
// phase of wide multicasts costs the repair in receives what a
// point-to-point phase costs in transfers; on phases of a quarter of a
// million receives and more it has not been seen to shorten a schedule.
inline constexpr std::size_t kLargestRepairedReceives = std::size_t{1} << 18;

// Whether a phase of `transfers` is repaired: at most `repaired_up_to`
// transfers and at most `kLargestRepairedReceives` receives.
bool repairs_phase(std::span<const PendingTransfer> transfers, std::size_t repaired_up_to = kLargestRepairedPhase);

// `stream_wave_words` 0 means no stream waves. Without them, `beat` is a
// horizon the schedule must come out shorter than to be of use: once its
// greedy and its wave schedule are both known not to be, it is given up
// with `not_shorter_error()` and nothing is repaired. A phase that
// `repairs_phase` with `repaired_up_to` leaves out keeps its greedy or wave
// schedule unrepaired.
std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const ipu_target::Topology& topology, const std::vector<PendingTransfer>& transfers,
    const ReceiveConfiguration& receive_configuration, std::uint16_t tile_count, std::uint32_t stream_wave_words,
    std::optional<std::uint32_t> beat = std::nullopt, std::size_t repaired_up_to = kLargestRepairedPhase);

// Whether `schedule`, made against a beat it did not know in time, is given up
// by it as `optimize_pending_schedule` with that beat would have given it up.
bool beaten_by(const OptimizedSchedule& schedule, std::uint32_t beat);

// `optimize_pending_schedule` without stream waves against a beat that may be
// learnt only while the schedule is made, on a phase that `repairs_phase`
// leaves out: it stops early once the beat is known and reached. What it
// gives is judged once the beat is known: given up exactly where it would
// have been with the beat known from the start, `beaten_by` it otherwise. A
// beat never learnt is none.
std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule_against(
    const ipu_target::Topology& topology, const std::vector<PendingTransfer>& transfers,
    const ReceiveConfiguration& receive_configuration, std::uint16_t tile_count, const HorizonBound& beat,
    std::size_t repaired_up_to = kLargestRepairedPhase);

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(
    const ipu_target::Topology& topology, std::vector<PendingTransfer> transfers, std::uint16_t tile_count,
    std::uint32_t stream_wave_words, std::optional<std::uint32_t> beat = std::nullopt);

}  // namespace zaz_ozazoda::exchange
