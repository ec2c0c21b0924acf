#pragma once
// Where each transfer of a phase lands. A `SchedulingProblem` holds a
// phase's transfers with the order tile memory imposes on them and the load
// of every tile; a `MaterializedSchedule` places transfers one at a time at
// the earliest cycle their dependencies, the busy tiles, the encoder and the
// memory hazards allow, and `into_phase` yields the encoded phase. The
// schedulers differ only in the order in which they append.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu-exchange/phase_builder.h"
#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/exchange/hazards.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/exchange/transfer.h"

namespace zaz_ozazoda::exchange {

// Per transfer, a list of transfer indices; all lists share one block, so a
// phase of a million transfers does not hold a million small allocations.
class TransferIndexLists {
 public:
  TransferIndexLists() = default;
  // `lists` lists from (list, member) pairs; each list keeps the order of its
  // members in `pairs`. A list or member at or beyond `lists`, or more pairs
  // than 32 bits count, is a broken invariant.
  static TransferIndexLists group(std::size_t lists,
                                  std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs);

  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint32_t> operator[](std::size_t list) const {
    return std::span<const std::uint32_t>(members_).subspan(offsets_[list], offsets_[list + 1] - offsets_[list]);
  }
  bool operator==(const TransferIndexLists&) const = default;

 private:
  std::vector<std::uint32_t> offsets_;  // one past each list's end, after a leading 0
  std::vector<std::uint32_t> members_;
};

class SchedulingProblem {
 public:
  // Borrows `transfers`, which must outlive the problem. A transfer naming a
  // tile at or beyond `tile_count` is a broken invariant.
  static SchedulingProblem make(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count);
  static SchedulingProblem make(std::vector<PendingTransfer>&&, std::uint16_t) = delete;

  std::span<const PendingTransfer> transfers() const { return *transfers_; }
  std::uint16_t tile_count() const { return tile_count_; }
  // Per transfer, the transfers placed before it, ascending; each smaller.
  const TransferIndexLists& predecessors() const { return predecessors_; }
  // The exact mirror of `predecessors`.
  const TransferIndexLists& successors() const { return successors_; }
  // Per tile, the item counts of the transfers occupying it (once per occurrence).
  const std::vector<std::uint64_t>& tile_load() const { return tile_load_; }

 private:
  const std::vector<PendingTransfer>* transfers_ = nullptr;
  std::uint16_t tile_count_ = 0;
  TransferIndexLists predecessors_;
  TransferIndexLists successors_;
  std::vector<std::uint64_t> tile_load_;
};

struct TransferPlacement {
  // The transfer that last occupied the blocking side of the blocking tile.
  std::optional<std::size_t> predecessor;
  std::uint32_t start = 0;   // the sender's payload start
  std::uint32_t finish = 0;  // the latest payload end of sender and receivers
  std::uint16_t blocking_tile = 0;
  bool operator==(const TransferPlacement&) const = default;
};

// Per transfer, its placement once it has one, packed into 16 bytes: a large
// phase keeps one of these per schedule it tries. Read as
// `std::optional<TransferPlacement>` values.
class TransferPlacements {
 public:
  class const_iterator {
   public:
    using value_type = std::optional<TransferPlacement>;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const TransferPlacements* owner, std::size_t at) : owner_(owner), at_(at) {}
    value_type operator*() const { return (*owner_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const TransferPlacements* owner_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::optional<TransferPlacement>;

  TransferPlacements() = default;
  explicit TransferPlacements(std::size_t transfers) : packed_(transfers) {}
  // Deliberately implicit: a list of placements reads as what it holds.
  TransferPlacements(const std::vector<std::optional<TransferPlacement>>& placements);

  std::size_t size() const { return packed_.size(); }
  bool empty() const { return packed_.empty(); }
  std::optional<TransferPlacement> operator[](std::size_t transfer) const;
  // As `[]`; a transfer out of range is a broken invariant.
  std::optional<TransferPlacement> at(std::size_t transfer) const;
  // A predecessor beyond 32 bits is a broken invariant.
  void set(std::size_t transfer, const TransferPlacement& placement);
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, packed_.size()}; }
  bool operator==(const TransferPlacements&) const = default;

 private:
  struct Packed {
    std::uint32_t predecessor = 0;
    std::uint32_t start = 0;
    std::uint32_t finish = 0;
    std::uint16_t blocking_tile = 0;
    bool placed = false;
    bool has_predecessor = false;
    bool operator==(const Packed&) const = default;
  };
  static_assert(sizeof(Packed) == 16);
  std::vector<Packed> packed_;
};

// The transfers that most recently occupied a tile's send and receive sides.
struct TileChain {
  std::optional<std::size_t> send;
  std::optional<std::size_t> receive;
  bool operator==(const TileChain&) const = default;
};

struct TileReady {
  std::uint32_t send_ready = 0;
  std::uint32_t receive_ready = 0;
  bool operator==(const TileReady&) const = default;
};

// The windows in which exchange sends read, and receives write, a tile's
// memory elements.
struct TileMemorySchedule {
  hazards::MemoryHistory reads;
  hazards::MemoryHistory writes;
};

// The item count a transfer moves: half its words for an even Paired64.
inline std::uint32_t item_count(const PendingTransfer& t) { return t.items(); }

// When one receive of a placed transfer runs on its tile; the rest of its
// activity is the transfer's.
struct ReceiveTiming {
  std::uint32_t start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t end = 0;
  bool operator==(const ReceiveTiming&) const = default;
};

struct MaterializedSchedule {
  ipu_exchange::PhaseProgramBuilder builder;
  std::vector<TileReady> tile_ready;
  std::vector<TileMemorySchedule> memory;
  // Per tile, its sends and held partners in the order they were placed.
  std::vector<std::vector<ExchangeActivity>> activities;
  // The receives are most of a large multicast phase's activities and are
  // kept at half their size: per transfer its first receive in `receives`
  // (and one past the last), and how many of its destinations it has placed.
  // `tile_activities` gives them whole.
  std::vector<std::uint32_t> receive_first;
  std::vector<ReceiveTiming> receives;
  std::vector<std::uint32_t> received;
  std::vector<std::size_t> order;  // append order
  TransferPlacements placements;
  // Per tile, whether its outgoing base currently varies per iteration (a
  // byte each, so that appends on different tiles may write at once).
  std::vector<std::uint8_t> outgoing_base_varies;
  std::uint32_t horizon = 0;  // set by `finish_horizon`
  bool validated = false;     // placed with incremental validation

  // An empty schedule whose builder carries the validation budget for these
  // transfers: max(2^29, 4 x sum over tiles of (s + r)(s + 3r + 1)).
  static MaterializedSchedule make(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);
  static std::uint64_t validation_budget(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

  // Places transfer `index` at or after `lower_bound` and returns its finish
  // cycle. Every predecessor must have been appended before. With a `lane`,
  // appends of transfers that touch disjoint tiles may run at once (each with
  // its own lane); `order` is then the caller's to fill.
  std::expected<std::uint32_t, ExchangeLoweringError> append(const ipu_target::Topology& topology,
                                                            std::span<const PendingTransfer> transfers,
                                                            const ReceiveConfiguration& receive_configuration,
                                                            std::size_t index, std::uint32_t lower_bound,
                                                            bool validate_each, std::vector<TileChain>& chains,
                                                            ipu_exchange::PhaseProgramBuilder::Lane* lane = nullptr);

  // Sets the horizon. Ends the placing: the memory hazard windows are let
  // go, and appending more is a broken invariant.
  void finish_horizon();

  // Per tile, every activity (sends, held partners and receives) in the
  // order placed; `transfers` are those the schedule was made for.
  std::vector<std::vector<ExchangeActivity>> tile_activities(std::span<const PendingTransfer> transfers) const;

  // The encoded phase, with each tile's activities sorted by start (stably)
  // when `with_activities`; the schedule is used up, whether or not it
  // encodes. `transfers` are those the schedule was made for.
  std::expected<PhysicalExchangePhase, ExchangeLoweringError> into_phase(low::ExchangePhaseId id,
                                                                         std::vector<std::uint32_t> receive_addresses,
                                                                         std::span<const PendingTransfer> transfers,
                                                                         bool with_activities = true) &&;
};

// Writes a byte address into the receive-pointer field of a prepared
// receiver row of a multicast.
std::expected<void, ipu_exchange::ExchangeError> patch_receive_address(ipu_exchange::ReceiverRow& row,
                                                                       std::uint32_t address);

void debug_write(std::string& out, const TransferPlacement& placement);

}  // namespace zaz_ozazoda::exchange
