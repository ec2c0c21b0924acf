#pragma once
// How each phase is scheduled: a recorded schedule replayed when the phase
// kept its structure, otherwise the better of an ordinary and a paired
// 64-bit candidate, whose choices are then recorded.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/exchange/optimize.h"
#include "zaz-ozazoda/exchange/reuse.h"

namespace zaz_ozazoda::exchange {

// Per transfer, its paired 64-bit form when it admits one: the source with
// its pair partner sending to complete physical receiver pairs, at least
// three 64-bit items (fewer cannot be received in a paired format). Only
// what differs from the transfer is kept, and the paired form is built when
// asked for: most transfers of a large phase admit none, and a copy of each
// that does doubled the phase's transfers. Reads the transfers it was found
// for, which must outlive it.
class PairedAlternatives {
 public:
  std::size_t size() const { return transfers_.size(); }
  // The transfers that admit a paired form.
  std::size_t count() const { return candidates_.size(); }
  bool admits(std::size_t transfer) const { return find(transfer) != nullptr; }
  // The paired form of `transfer`, nothing when it admits none.
  std::optional<PendingTransfer> operator[](std::size_t transfer) const;
  // Every transfer in the form it has in the paired candidate of the phase.
  std::vector<PendingTransfer> paired_list() const;

 private:
  friend std::expected<PairedAlternatives, ExchangeLoweringError> paired_transfer_alternatives(
      std::span<const PendingTransfer>, const ipu_target::Topology&, std::uint16_t,
      std::span<const ExchangeItemWidth>);
  struct Candidate {
    std::uint32_t transfer = 0;
    std::uint32_t first = 0;  // its destination order starts here in `order_`
    std::uint16_t partner = 0;
  };
  const Candidate* find(std::size_t transfer) const;
  PendingTransfer paired(const Candidate& candidate) const;

  std::span<const PendingTransfer> transfers_;
  std::vector<Candidate> candidates_;  // ascending by transfer
  // Per candidate, the positions of its destinations in the paired order.
  std::vector<std::uint32_t> order_;
};

// With `wanted` (one width per transfer), only the transfers it marks
// `Paired64` are given their paired form; the others are looked at only as
// far as the call fails on them, which is all a replay needs of them.
std::expected<PairedAlternatives, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const ipu_target::Topology& topology, std::uint16_t tile_count,
    std::span<const ExchangeItemWidth> wanted = {});

// From this many transfers each candidate schedule of a phase holds hundreds
// of megabytes while it is made.
inline constexpr std::size_t kOneAfterTheOtherTransfers = std::size_t{1} << 18;

// From this many transfers on a phase gets no paired candidate. Only a phase
// too large to hold two candidates at once gets this large, so its paired
// candidate would be scheduled after the ordinary one: on such phases it has
// not been seen to come out shorter, while it took a quarter of a whole-chip
// program's exchange scheduling.
inline constexpr std::size_t kLargestPairedPhase = kOneAfterTheOtherTransfers;

// Whether the paired candidate of a phase of this many transfers may be
// scheduled beside its ordinary one, which doubles what the phase holds;
// always when unset.
using RoomBeside = std::function<bool(std::size_t transfers)>;

// The better of the ordinary and the paired candidate of a phase: the
// paired one when strictly shorter. They are scheduled side by side (one
// after the other, with the same result, when `room_beside` says no), or,
// without stream waves, from `one_after_the_other_from` transfers on or for a
// phase that is not repaired (`repairs_phase`), the paired one against the
// horizon of the ordinary one, given up as soon as its greedy and wave
// schedules are known not to be shorter (a paired candidate that only its
// repair would have made shorter is lost, which an unrepaired phase never
// has: it then chooses exactly as side by side, for a fraction of the work
// when the paired candidate is the longer). Below `one_after_the_other_from`
// transfers, where `room_beside` allows, the paired one runs beside the
// ordinary one and learns that horizon once it is known; otherwise it
// starts after the ordinary one. From `paired_from` transfers on, the
// ordinary candidate alone.
std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(
    low::ExchangePhaseId phase, std::vector<PendingTransfer> transfers, const ipu_target::Topology& topology,
    std::uint16_t tile_count, std::uint32_t stream_wave_words,
    std::size_t one_after_the_other_from = kOneAfterTheOtherTransfers, const RoomBeside& room_beside = {},
    std::size_t paired_from = kLargestPairedPhase);

// Schedules one phase, replaying the recipe in `cache` when it still fits
// and recording a new one otherwise. A failure leaves `cache` as it was.
std::expected<ScheduledPending, ExchangeLoweringError> select_phase(low::ExchangePhaseId phase,
                                                                    const ipu_target::Topology& topology,
                                                                    std::vector<PendingTransfer> transfers,
                                                                    std::uint16_t tile_count,
                                                                    std::uint32_t stream_wave_words,
                                                                    ExchangeScheduleCache& cache,
                                                                    const RoomBeside& room_beside = {});

}  // namespace zaz_ozazoda::exchange
