/*
 * Builds the schedule of one exchange phase by placing transfers one after another on per-tile
 * timelines, and turns the result into encoded rows. The make functions derive the dependency
 * lists, tile loads, validation budget and exactly sized storage. Then append runs once per
 * transfer, reading the tile ready times, memory hazard windows and tile chains that earlier
 * appends left and updating them for later ones. finish_horizon closes the placing and fixes the
 * horizon, which into_phase compares with the horizon of the finished rows, so the calls must come
 * in that order. The per-tile activity lists are put together only at the end, from compact
 * receive timings and the append order.
 */
#include "zaz-ozazoda/exchange/schedule.h"

#include <algorithm>
#include <limits>

#include "ipu-exchange/prepared_transfer.h"
#include "ipu-exchange/row_builders.h"
#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/parallel.h"

namespace zaz_ozazoda::exchange {

namespace {

using Error = ExchangeLoweringError;
using ipu_exchange::ExchangeError;

// The floor that validation_budget applies, 536870912. It decides the budget of a phase until four
// times the sum over its tiles passes it.
constexpr std::uint64_t kMinimumBudget = std::uint64_t{1} << 29;
constexpr std::string_view kLoopback = "multicast loopback requires separate source and destination memory elements";

// Tile ids index per-tile vectors without further bounds checks, so a transfer's tiles go through
// here before the first such access.
void check_tile(std::uint16_t tile, std::uint16_t tile_count) {
  KORVEL_INVARIANT(tile < tile_count, "transfer names tile {} outside {} tiles", tile, tile_count);
}

// The encoder's rows for one transfer, with every address in place.
struct EncoderTransfer {
  ipu_exchange::MulticastPlan plan;
  // Set only for a paired transfer, from the topology. append hands it to the builder as a held
  // tile.
  std::optional<std::uint16_t> builder_partner;
};

// Picks one of three encodings: paired multicast, counted in items; point to point, when the only
// destination has exactly one configured receive address and it equals the transfer's; and plain
// multicast for the rest. `receivers` must name the destination tiles in the order of
// `t.destinations`, because receiver row i is later patched with the address of destination i.
std::expected<EncoderTransfer, Error> encoder_transfer(const ipu_target::Topology& topology, const PendingTransfer& t,
                                                       std::span<const std::uint16_t> receivers,
                                                       const ReceiveConfiguration& receive_configuration,
                                                       std::uint32_t items) {
  EncoderTransfer out;
  bool patch_receivers = true;
  if (t.width == ExchangeItemWidth::Paired64) {
    auto partner = topology.paired_logical(t.source);
    if (!partner) return std::unexpected(partner.error());
    out.builder_partner = *partner;
    auto plan = ipu_exchange::paired_multicast(topology, t.source, receivers, items);
    if (!plan) return std::unexpected(plan.error());
    out.plan = std::move(*plan);
  } else if (t.destinations.size() == 1 && t.destinations[0].tile < receive_configuration.counts.size() &&
             receive_configuration.counts[t.destinations[0].tile] == 1 &&
             receive_configuration.addresses[t.destinations[0].tile] == t.destinations[0].address) {
    // The receiver's address is configured for the phase; its row needs
    // only the sender's physical number.
    auto point = ipu_exchange::point_to_point(topology, t.source, t.destinations[0].tile, t.words);
    if (!point) return std::unexpected(point.error());
    auto physical = topology.physical(t.source);
    if (!physical) return std::unexpected(physical.error());
    auto row = ipu_exchange::finalize_point_receiver_row(point->receiver, *physical);
    if (!row) return std::unexpected(row.error());
    out.plan.sender = point->sender;
    out.plan.receivers = {*row};
    patch_receivers = false;
  } else {
    auto plan = ipu_exchange::multicast(topology, t.source, receivers, t.words, 0);
    if (!plan) return std::unexpected(plan.error());
    out.plan = std::move(*plan);
  }
  // Only the first source address goes into the sender row. The caller has to have checked that
  // the list is not empty, which append does through checked_items.
  if (auto patched = ipu_exchange::patch_sender_address(out.plan.sender, t.source_addresses.front()); !patched) {
    return std::unexpected(patched.error());
  }
  if (patch_receivers) {
    // The shorter of the two lengths bounds the loop, so neither a row without a destination nor a
    // destination without a row is indexed.
    const std::size_t n = std::min(out.plan.receivers.size(), t.destinations.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto patched = patch_receive_address(out.plan.receivers[i], t.destinations[i].address); !patched) {
        return std::unexpected(patched.error());
      }
    }
  }
  return out;
}

}  // namespace

// Groups pairs by their first number into one flat member array with start offsets, in two passes
// and without sorting. With 3 lists and the pairs (0,1), (0,2), (1,2), the offsets become 0, 2, 3,
// 3 and the members 1, 2, 2: list 0 holds 1 and 2, list 1 holds 2, and list 2 is empty.
TransferIndexLists TransferIndexLists::group(std::size_t lists,
                                             std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  // Offsets and members are 32-bit, so both counts must fit before anything is narrowed.
  KORVEL_INVARIANT(lists < std::numeric_limits<std::uint32_t>::max() &&
                       pairs.size() <= std::numeric_limits<std::uint32_t>::max(),
                   "{} lists of {} members in all", lists, pairs.size());
  TransferIndexLists out;
  out.offsets_.assign(lists + 1, 0);
  for (const auto& [list, member] : pairs) {
    // Members are bounded by the number of lists as well, since both numbers of a pair index the
    // same set of transfers.
    KORVEL_INVARIANT(list < lists && member < lists, "pair ({}, {}) outside {} lists", list, member, lists);
    // Counted one place to the right, so that the running sum below turns the count of list i into
    // the start of list i + 1 and leaves offset 0 at zero.
    ++out.offsets_[list + 1];
  }
  for (std::size_t i = 0; i < lists; ++i) out.offsets_[i + 1] += out.offsets_[i];
  // Filled through a running copy of the starts, in the pairs' order.
  std::vector<std::uint32_t> next(out.offsets_.begin(), out.offsets_.end() - 1);
  out.members_.resize(pairs.size());
  // Pairs are taken in input order, so a list keeps that order. Ascending lists therefore depend
  // on the caller passing pairs sorted by member within each list.
  for (const auto& [list, member] : pairs) out.members_[next[list]++] = member;
  return out;
}

// Transfers without a placement keep their default entry. The size is fixed here, and set does not
// grow it.
TransferPlacements::TransferPlacements(const std::vector<std::optional<TransferPlacement>>& placements)
    : packed_(placements.size()) {
  for (std::size_t i = 0; i < placements.size(); ++i) {
    if (placements[i]) set(i, *placements[i]);
  }
}

// Rebuilds the optional form from the packed entry. The index is not checked here; `at` is the
// variant that checks it.
std::optional<TransferPlacement> TransferPlacements::operator[](std::size_t transfer) const {
  const Packed& p = packed_[transfer];
  if (!p.placed) return std::nullopt;
  return TransferPlacement{p.has_predecessor ? std::optional<std::size_t>(p.predecessor) : std::nullopt, p.start,
                           p.finish, p.blocking_tile};
}

std::optional<TransferPlacement> TransferPlacements::at(std::size_t transfer) const {
  KORVEL_INVARIANT(transfer < packed_.size(), "placement of transfer {} of {}", transfer, packed_.size());
  return (*this)[transfer];
}

void TransferPlacements::set(std::size_t transfer, const TransferPlacement& placement) {
  KORVEL_INVARIANT(transfer < packed_.size(), "placement of transfer {} of {}", transfer, packed_.size());
  // A missing predecessor is stored as 0, which is also a real transfer index. The has_predecessor
  // flag tells the two apart, so both must be written together.
  const std::size_t predecessor = placement.predecessor.value_or(0);
  KORVEL_INVARIANT(predecessor <= std::numeric_limits<std::uint32_t>::max(), "predecessor {} beyond 32 bits",
                   predecessor);
  packed_[transfer] = Packed{static_cast<std::uint32_t>(predecessor), placement.start, placement.finish,
                             placement.blocking_tile, true, placement.predecessor.has_value()};
}

// The problem keeps a pointer to `transfers`, not a copy, so the vector must outlive it and stay
// in place. The dependency lists also refer to transfers by index and hold only while their order
// is unchanged.
SchedulingProblem SchedulingProblem::make(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count) {
  SchedulingProblem problem;
  problem.transfers_ = &transfers;
  problem.tile_count_ = tile_count;
  {
    // Sorted by the earlier transfer, then the later one: grouped by either,
    // each list comes out ascending.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = hazards::memory_dependencies(transfers, tile_count);
    problem.successors_ = TransferIndexLists::group(transfers.size(), pairs);
    // Swapping the pairs in place turns the successor input into the predecessor input. From (0,2)
    // and (1,2), transfers 0 and 1 each get successor 2, and after the swap transfer 2 gets the
    // predecessors 0 and 1, still ascending.
    for (auto& [earlier, later] : pairs) std::swap(earlier, later);
    problem.predecessors_ = TransferIndexLists::group(transfers.size(), pairs);
  }
  problem.tile_load_.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    for (const std::uint16_t tile : t.pressure_resources()) {
      check_tile(tile, tile_count);
      // The load of a tile is the number of items of the transfers that press on it. The sum
      // saturates, so a huge phase reads as fully loaded and does not wrap round to a small load.
      problem.tile_load_[tile] = support::sat_add(problem.tile_load_[tile], t.items());
    }
  }
  return problem;
}

// Sums (s + r) * (s + 3r + 1) over the tiles, for s sends and r receives, and takes four times
// that, but at least the floor. A tile with 2 sends and 3 receives adds 5 * 12 = 60, far below the
// floor; one with 6000 of each adds 288012000, and four times that exceeds it. The arithmetic
// saturates, so an enormous phase gets the largest budget and not a wrapped one.
std::uint64_t MaterializedSchedule::validation_budget(std::uint16_t tile_count,
                                                      std::span<const PendingTransfer> transfers) {
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    check_tile(t.source, tile_count);
    ++sends[t.source];
    for (const TransferDestination& d : t.destinations) {
      check_tile(d.tile, tile_count);
      ++receives[d.tile];
    }
  }
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < tile_count; ++i) {
    const std::uint64_t s = sends[i];
    const std::uint64_t r = receives[i];
    const std::uint64_t product =
        support::sat_mul(support::sat_add(s, r), support::sat_add(support::sat_add(s, support::sat_mul(3, r)), 1));
    sum = support::sat_add(sum, product);
  }
  return std::max(kMinimumBudget, support::sat_mul(4, sum));
}

// Makes an empty schedule sized for exactly these transfers. append later checks that it is given
// a list of the same length, because the receive slots laid out here are addressed by transfer
// index. The initializers below are positional and must follow the order of the members.
MaterializedSchedule MaterializedSchedule::make(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  MaterializedSchedule schedule{
      ipu_exchange::PhaseProgramBuilder(tile_count).with_validation_budget(validation_budget(tile_count, transfers)),
      std::vector<TileReady>(tile_count),
      std::vector<TileMemorySchedule>(tile_count),
      std::vector<std::vector<ExchangeActivity>>(tile_count),
      {},
      {},
      {},
      {},
      TransferPlacements(transfers.size()),
      std::vector<std::uint8_t>(tile_count, 0),
      0};
  schedule.order.reserve(transfers.size());
  // Each tile's sends and held partners are known up front, and so is every
  // receive. Reserved exactly, the lists do not carry the slack of growing,
  // which on a large phase was as much as they hold.
  std::vector<std::size_t> activity_counts(tile_count, 0);
  // Sources were checked while the budget was computed, but held partners were not. A partner
  // outside the phase is passed over here and caught by append's own check.
  auto count = [&](std::uint16_t tile) {
    if (tile < tile_count) ++activity_counts[tile];
  };
  schedule.receive_first.reserve(transfers.size() + 1);
  std::uint64_t receives = 0;
  for (const PendingTransfer& t : transfers) {
    // One transfer with varying source addresses is enough to start its source tile in the varying
    // mode. append then puts in a switch when it meets the tile's first transfer of the other
    // kind.
    if (addresses_vary(t)) schedule.outgoing_base_varies[t.source] = true;
    count(t.source);
    if (t.partner) count(*t.partner);
    // A running sum gives each transfer a fixed stretch of `receives`. Transfers with 2, 0 and 3
    // destinations start at 0, 2 and 2, and the closing entry after the loop is 5. Slots thus
    // depend on the transfer's index and not on when it is placed.
    schedule.receive_first.push_back(static_cast<std::uint32_t>(receives));
    receives += t.destinations.size();
    KORVEL_INVARIANT(receives <= std::numeric_limits<std::uint32_t>::max(), "{} receives in one phase", receives);
  }
  schedule.receive_first.push_back(static_cast<std::uint32_t>(receives));
  schedule.receives.resize(receives);
  // Counts the receives actually timed per transfer. It stays 0 until the transfer is appended, so
  // unused slots are not read as timings.
  schedule.received.assign(transfers.size(), 0);
  for (std::size_t tile = 0; tile < tile_count; ++tile) schedule.activities[tile].reserve(activity_counts[tile]);
  return schedule;
}

namespace {

// The transfer's own checks (an index and a word count that fit, a payload,
// no loopback onto the source's own memory elements, whole paired items);
// its items on the wire.
std::expected<std::uint32_t, ExchangeLoweringError> checked_items(const PendingTransfer& t, std::size_t index) {
  using Error = ExchangeLoweringError;
  if (index > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::Overflow{});
  if (t.source_elements.empty() || t.words == 0) return std::unexpected(Error::UnalignedPayload{});
  // An activity records the words in 13 bits; the encoder takes far fewer.
  if (t.words > kMaxActivityWords) return std::unexpected(Error::Overflow{});
  KORVEL_INVARIANT(!t.source_addresses.empty(), "a transfer has a source address");
  // A single destination on the source tile is refused whatever memory it uses. With several
  // destinations the source tile may be among them, as long as the elements written there are not
  // ones the transfer reads.
  if (t.destinations.size() == 1) {
    if (t.destinations[0].tile == t.source) return std::unexpected(Error::Invariant{std::string(kLoopback)});
  } else {
    for (const TransferDestination& d : t.destinations) {
      if (d.tile != t.source) continue;
      for (const ExchangeMemoryElement& e : effective_memory_elements(d.address, t.words)) {
        // The binary search relies on source_elements being sorted; on an unsorted list an overlap
        // could be missed.
        if (std::binary_search(t.source_elements.begin(), t.source_elements.end(), e)) {
          return std::unexpected(Error::Invariant{std::string(kLoopback)});
        }
      }
    }
  }
  const bool paired = t.width == ExchangeItemWidth::Paired64;
  // A paired item carries two words: 10 words make 5 items, while 7 words cannot be split and are
  // refused.
  if (paired && t.words % 2 != 0) return std::unexpected(Error::UnalignedPayload{});
  return paired ? t.words / 2 : t.words;
}

}  // namespace

// Places one transfer no earlier than `lower_bound` and returns the cycle at which its last
// payload ends. The result depends on the transfers appended before it, through the builder, the
// hazard windows and the ready times. An error can come after the base switch of step 1 has gone
// in, and nothing is rolled back.
std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const ipu_target::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive_configuration, std::size_t index, std::uint32_t lower_bound,
    bool validate_each, std::vector<TileChain>& chains, ipu_exchange::PhaseProgramBuilder::Lane* lane) {
  KORVEL_INVARIANT(index < transfers.size(), "transfer {} of {}", index, transfers.size());
  const PendingTransfer& t = transfers[index];
  const std::uint16_t tile_count = builder.tile_count();
  const std::uint16_t source = t.source;
  check_tile(source, tile_count);
  if (t.partner) check_tile(*t.partner, tile_count);
  for (const TransferDestination& d : t.destinations) check_tile(d.tile, tile_count);
  KORVEL_INVARIANT(chains.size() >= tile_count, "one tile chain per tile");
  // finish_horizon empties `memory`, so the size comparison also tells a finished schedule from
  // one still being filled.
  KORVEL_INVARIANT(memory.size() == tile_count, "a finished schedule takes no more transfers");
  KORVEL_INVARIANT(receive_first.size() == transfers.size() + 1, "a schedule made for {} transfers given {}",
                   receive_first.size() - 1, transfers.size());

  // The tiles' schedules and hazard windows are read one tile after the
  // other below, each a chain of cache misses on a large phase: asked for
  // here, the chains of all the tiles overlap.
  builder.prefetch(source);
  memory[source].writes.prefetch(t.source_elements);
  memory[source].reads.prefetch(t.source_elements);
  std::vector<std::vector<ExchangeMemoryElement>> destination_elements;
  destination_elements.reserve(t.destinations.size());
  for (const TransferDestination& d : t.destinations) {
    destination_elements.push_back(effective_memory_elements(d.address, t.words));
    builder.prefetch(d.tile);
    memory[d.tile].reads.prefetch(destination_elements.back());
    memory[d.tile].writes.prefetch(destination_elements.back());
  }

  // 1. Outgoing base: switch only when the tile's mode changes.
  const bool varies = addresses_vary(t);
  // The switch goes in before the offset search, so the search works on a tile schedule that
  // already contains it. The mode is recorded only once the builder has accepted the switch.
  if ((outgoing_base_varies[source] != 0) != varies) {
    const std::uint8_t base_register = varies ? 6 : 15;
    auto r = lane ? builder.switch_outgoing_base(*lane, source, base_register)
                  : builder.switch_outgoing_base(source, base_register);
    if (!r) return std::unexpected(r.error());
    outgoing_base_varies[source] = varies;
  }

  // 2. Blocking tile and the transfer it waits for.
  std::uint16_t selected = source;
  std::uint32_t latest = tile_ready[source].send_ready;
  bool selected_sends = true;
  // The latest ready cycle wins, and on a tie the lowest tile number. With source 5 ready at 100,
  // a receiver on tile 3 also ready at 100 takes over, while one on tile 9 does not. If the source
  // tile is also a receiver and both roles tie, the send role stays.
  auto consider = [&](std::uint16_t tile, std::uint32_t cycle, bool sends) {
    if (cycle > latest || (cycle == latest && tile < selected)) {
      selected = tile;
      latest = cycle;
      selected_sends = sends;
    }
  };
  if (t.partner) consider(*t.partner, tile_ready[*t.partner].send_ready, true);
  for (const TransferDestination& d : t.destinations) consider(d.tile, tile_ready[d.tile].receive_ready, false);
  // When the lower bound lies past every ready time, no tile is what holds the transfer back. The
  // source is then named, and the predecessor is the last transfer in its send chain.
  const std::uint16_t blocking_tile = lower_bound > latest ? source : selected;
  const bool blocking_sends = lower_bound > latest ? true : selected_sends;
  // Read before the chains are updated in step 9; afterwards they would name this very transfer as
  // its own predecessor.
  const std::optional<std::size_t> predecessor =
      blocking_sends ? chains[blocking_tile].send : chains[blocking_tile].receive;

  // 3-5. Checks.
  const auto items = checked_items(t, index);
  if (!items) return std::unexpected(items.error());

  // 6. Encoder preparation.
  std::vector<std::uint16_t> receivers;
  receivers.reserve(t.destinations.size());
  for (const TransferDestination& d : t.destinations) receivers.push_back(d.tile);
  auto encoded = encoder_transfer(topology, t, receivers, receive_configuration, *items);
  if (!encoded) return std::unexpected(encoded.error());
  auto prepared = encoded->plan.prepare(static_cast<std::uint32_t>(index));
  if (!prepared) return std::unexpected(prepared.error());
  std::vector<std::uint16_t> held;
  if (encoded->builder_partner) held.push_back(*encoded->builder_partner);

  // 7. The earliest offset the encoder accepts that no memory hazard delays.
  // The receive windows of the last timing, which the placement takes over.
  ipu_exchange::ReceiveWindows windows;
  std::uint32_t at = lower_bound;
  // Alternates between the builder's search and the memory hazards until both accept the same
  // offset. From a bound of 100 the builder may give 104; if the send would start at 110 and a
  // conflicting window ends at 118, the delay is 8 and the next search starts at 112. The bound
  // only moves forward.
  while (true) {
    auto offset =
        lane ? (validate_each
                    ? builder.earliest_transfer_offset(*lane, source, held, receivers, *prepared, *items, at)
                    : builder.earliest_transfer_offset_deferred(*lane, source, held, receivers, *prepared, *items, at))
             : (validate_each
                    ? builder.earliest_transfer_offset(source, held, receivers, *prepared, *items, at)
                    : builder.earliest_transfer_offset_deferred(source, held, receivers, *prepared, *items, at));
    if (!offset) return std::unexpected(offset.error());
    auto timing = lane ? builder.transfer_timing_at(*lane, source, receivers, *prepared, *offset, *items, &windows)
                       : builder.transfer_timing_at(source, receivers, *prepared, *offset, *items, &windows);
    if (!timing) return std::unexpected(timing.error());
    std::uint32_t delay = 0;
    // A send reads memory, so it is held against the writes recorded on the source tile. Receives
    // write, so below they are held against the reads recorded on their tiles.
    if (const auto end = memory[source].writes.conflict_end(t.source_elements, timing->send_start,
                                                            timing->sender_horizon)) {
      delay = *end > timing->send_start ? *end - timing->send_start : 0;
    }
    const std::size_t rows = std::min(timing->payloads.size(), t.destinations.size());
    for (std::size_t i = 0; i < rows; ++i) {
      const auto& row = timing->payloads[i];
      if (const auto end = memory[t.destinations[i].tile].reads.conflict_end(destination_elements[i], row.start,
                                                                              row.horizon)) {
        // The transfer moves as a whole, so the largest delay of the send and its receives applies
        // to all of them.
        delay = std::max(delay, *end > row.start ? *end - row.start : 0);
      }
    }
    // Added in 64 bits, so that an offset near the 32-bit limit is reported as overflow and does
    // not wrap to an early cycle.
    const std::uint64_t candidate = std::uint64_t{*offset} + delay;
    if (candidate > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::Overflow{});
    // Leaving the loop here or at the zero-delay test means that `at` is the offset last timed.
    // `windows` therefore belongs to the offset handed to the placement; another way out of the
    // loop would have to keep that true.
    if (candidate == at) break;
    at = static_cast<std::uint32_t>(candidate);
    // The search gives the earliest offset from its bound at which the
    // transfer fits, so searching again from an offset it gave, as no hazard
    // delays it, gives that offset: on a large phase that second search was
    // half of all placing.
    if (delay == 0) break;
  }

  // 8. Placement.
  auto timing = lane ? builder.append_transfer_at(*lane, source, held, receivers, *prepared, at, *items, &windows)
                     : builder.append_transfer_at(source, held, receivers, *prepared, at, *items, &windows);
  if (!timing) return std::unexpected(timing.error());
  // The source may send again from b, the end of its payload, but its memory reads count as active
  // until c, the sender horizon. A held partner is occupied until c as well.
  const std::uint32_t a = timing->send_start;
  const std::uint32_t b = timing->send_end;
  const std::uint32_t c = timing->sender_horizon;
  const std::uint32_t first_address = t.source_addresses.front();
  const auto transfer = static_cast<std::uint32_t>(index);
  const auto fanout = static_cast<std::uint16_t>(std::min<std::size_t>(t.destinations.size(), 0xFFFF));
  auto activity = [&](ExchangeActivityKind kind, std::uint32_t start, std::uint32_t payload_end, std::uint32_t end,
                      std::uint32_t address) {
    return ExchangeActivity{.transfer = transfer,
                            .start = start,
                            .payload_end = payload_end,
                            .end = end,
                            .address = address,
                            .fanout = fanout,
                            .words = static_cast<std::uint16_t>(t.words),
                            .kind = kind,
                            .width = t.width};
  };

  // 9. Recording.
  memory[source].reads.record(t.source_elements, a, c);
  activities[source].push_back(activity(ExchangeActivityKind::Send, a, b, c, first_address));
  if (t.partner) activities[*t.partner].push_back(activity(ExchangeActivityKind::PartnerBusy, a, c, c, first_address));
  // Ends of payloads count here, not horizons: a send ending at 140 with receives ending at 152
  // and 149 finishes at 152.
  std::uint32_t finish = b;
  const std::size_t rows = std::min(timing->payloads.size(), t.destinations.size());
  received[index] = static_cast<std::uint32_t>(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& r = timing->payloads[i];
    const std::uint16_t tile = t.destinations[i].tile;
    memory[tile].writes.record(destination_elements[i], r.start, r.horizon);
    // Written to the slots reserved by `make`, in destination order, so tile_activities can work
    // back from a slot to its destination.
    receives[receive_first[index] + i] = ReceiveTiming{r.start, r.end, r.horizon};
    tile_ready[tile].receive_ready = r.end;
    chains[tile].receive = index;
    finish = std::max(finish, r.end);
  }
  tile_ready[source].send_ready = b;
  if (t.partner) {
    tile_ready[*t.partner].send_ready = c;
    chains[*t.partner].send = index;
  }
  chains[source].send = index;
  // Everything else recorded in this step is indexed by tile or by transfer, while `order` is one
  // list for the whole phase. A caller that passes a lane has to supply the append order itself,
  // or tile_activities finds too few transfers.
  if (lane == nullptr) order.push_back(index);
  placements.set(index, TransferPlacement{predecessor, a, finish, blocking_tile});
  return finish;
}

// Called once after the last append and before into_phase, which refuses rows whose horizon
// differs from the one stored here.
void MaterializedSchedule::finish_horizon() {
  // Placing is over. A large phase keeps several finished schedules while
  // it compares them and repairs the best; their hazard windows served only
  // the placing.
  memory = {};
  horizon = builder.event_cycles();
}

namespace {

// Placed transfers whose receives are grouped by tile together.
constexpr std::size_t kActivityBlockTransfers = std::size_t{1} << 14;

// One receive of a placed transfer on a tile: the transfer's place in the
// append order and the receive's slot in `receives`.
struct PlacedReceive {
  std::uint32_t rank;
  std::uint32_t receive;
};

}  // namespace

// Merges, per tile, the sends and held partners kept since placing with the receives rebuilt from
// their timings, in append order. `order` must list each placed transfer exactly once; the
// invariants below check this against the stored activities.
std::vector<std::vector<ExchangeActivity>> MaterializedSchedule::tile_activities(
    std::span<const PendingTransfer> transfers) const {
  KORVEL_INVARIANT(receive_first.size() == transfers.size() + 1, "a schedule made for {} transfers given {}",
                   receive_first.size() - 1, transfers.size());
  KORVEL_INVARIANT(order.size() < std::numeric_limits<std::uint32_t>::max(), "{} transfers placed", order.size());
  const std::size_t tiles = activities.size();
  // A large phase's million receives, walked in append order by one thread,
  // scattered over every tile's list and held the finished phase back: each
  // tile's list is made on its own, from its receives grouped by tile in
  // append order (blocks of the order count theirs per tile, then write them
  // side by side) and its sends and held partners, which went in in append
  // order too. A transfer's send and held partner go before its receives.
  constexpr std::uint32_t kUnplaced = std::numeric_limits<std::uint32_t>::max();
  // The inverse of `order`: transfer index to append position. The size check above keeps real
  // positions below the value that marks an unplaced transfer, and an entry already filled reveals
  // a duplicate.
  std::vector<std::uint32_t> rank(transfers.size(), kUnplaced);
  for (std::size_t k = 0; k < order.size(); ++k) {
    KORVEL_INVARIANT(order[k] < transfers.size() && rank[order[k]] == kUnplaced,
                     "transfer {} placed twice or outside {} transfers", order[k], transfers.size());
    rank[order[k]] = static_cast<std::uint32_t>(k);
  }
  // Rounded up, so a partial last block counts: 40000 transfers make 3 blocks, the last covering
  // positions 32768 to 39999. An empty order makes none.
  const std::size_t blocks = (order.size() + kActivityBlockTransfers - 1) / kActivityBlockTransfers;
  const auto each_receive = [&](std::size_t block, auto&& visit) {
    const std::size_t end = std::min(order.size(), (block + 1) * kActivityBlockTransfers);
    for (std::size_t k = block * kActivityBlockTransfers; k < end; ++k) {
      const std::size_t index = order[k];
      const PendingTransfer& t = transfers[index];
      for (std::size_t i = 0; i < received[index]; ++i) {
        visit(t.destinations[i].tile, PlacedReceive{static_cast<std::uint32_t>(k), receive_first[index] +
                                                                                      static_cast<std::uint32_t>(i)});
      }
    }
  };
  std::vector<std::uint32_t> at(blocks * tiles, 0);  // per block, per tile: its first slot
  std::vector<std::size_t> own_roles(blocks, 0);       // per block, its sends and held partners
  support::parallel::for_each(blocks, [&](std::size_t b) {
    // A block writes only its own stretch of `at` and its own entry of `own_roles`, so the
    // parallel blocks need no locking.
    std::uint32_t* counts = &at[b * tiles];
    each_receive(b, [&](std::uint16_t tile, const PlacedReceive&) {
      KORVEL_INVARIANT(tile < tiles, "receive on tile {} outside {} tiles", tile, tiles);
      ++counts[tile];
    });
    const std::size_t end = std::min(order.size(), (b + 1) * kActivityBlockTransfers);
    for (std::size_t k = b * kActivityBlockTransfers; k < end; ++k) own_roles[b] += transfers[order[k]].partner ? 2 : 1;
  });
  std::vector<std::size_t> tile_first(tiles + 1, 0);
  std::uint32_t slots = 0;
  // Turns the counts into first slots, tile by tile and, within a tile, block by block. If tile 0
  // has 2 and 1 receives in two blocks and tile 1 has 0 and 3, the slots are 0 and 2 for tile 0
  // and 3 and 3 for tile 1, with tile_first 0, 3, 6. Earlier blocks come first, which keeps a
  // tile's receives in append order.
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    tile_first[tile] = slots;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint32_t count = at[b * tiles + tile];
      at[b * tiles + tile] = slots;
      slots += count;
    }
  }
  tile_first[tiles] = slots;
  std::vector<PlacedReceive> placed(slots);
  support::parallel::for_each(blocks, [&](std::size_t b) {
    std::uint32_t* next = &at[b * tiles];
    // The slot ranges of the blocks do not overlap, so they fill one array at the same time. This
    // advances the entries of `at`, which is why the tile starts are kept apart in `tile_first`.
    each_receive(b, [&](std::uint16_t tile, const PlacedReceive& r) { placed[next[tile]++] = r; });
  });
  // Catches a transfer that was appended but is absent from `order`, whose receives would
  // otherwise silently drop out of the lists.
  std::size_t roles = 0;
  for (std::size_t tile = 0; tile < tiles; ++tile) roles += activities[tile].size();
  std::size_t placed_roles = 0;
  for (const std::size_t r : own_roles) placed_roles += r;
  KORVEL_INVARIANT(roles == placed_roles, "{} sends and held partners placed, {} in the append order", roles,
                   placed_roles);

  std::vector<std::vector<ExchangeActivity>> out(tiles);
  support::parallel::for_each(tiles, [&](std::size_t tile) {
    const std::vector<ExchangeActivity>& own = activities[tile];
    const std::span<const PlacedReceive> in(placed.data() + tile_first[tile], tile_first[tile + 1] - tile_first[tile]);
    std::vector<ExchangeActivity>& list = out[tile];
    list.reserve(own.size() + in.size());
    std::size_t taken = 0;
    std::optional<std::uint32_t> last;
    // Takes the tile's own activities placed up to `upto` in append order.
    const auto take_own = [&](std::uint32_t upto) {
      for (; taken < own.size(); ++taken) {
        const ExchangeActivity& a = own[taken];
        KORVEL_INVARIANT(a.transfer < transfers.size() && rank[a.transfer] != kUnplaced,
                         "tile {} holds transfer {} outside the append order", tile, a.transfer);
        const std::uint32_t k = rank[a.transfer];
        if (k > upto) return;
        const PendingTransfer& t = transfers[a.transfer];
        const bool role = a.kind == ExchangeActivityKind::Send
                              ? t.source == tile
                              : a.kind == ExchangeActivityKind::PartnerBusy && t.partner && *t.partner == tile;
        KORVEL_INVARIANT(role && (!last || *last < k), "tile {} did not place transfer {} in append order", tile,
                         a.transfer);
        last = k;
        list.push_back(a);
      }
    };
    for (const PlacedReceive& r : in) {
      take_own(r.rank);
      const std::size_t index = order[r.rank];
      const PendingTransfer& t = transfers[index];
      const std::size_t i = r.receive - receive_first[index];
      const ReceiveTiming& timing = receives[r.receive];
      list.push_back(ExchangeActivity{.transfer = static_cast<std::uint32_t>(index),
                                      .start = timing.start,
                                      .payload_end = timing.payload_end,
                                      .end = timing.end,
                                      .address = t.destinations[i].address,
                                      .fanout = static_cast<std::uint16_t>(std::min<std::size_t>(t.destinations.size(),
                                                                                                  0xFFFF)),
                                      .words = static_cast<std::uint16_t>(t.words),
                                      .kind = ExchangeActivityKind::Receive,
                                      .width = t.width});
    }
    // The bound lies above every real position, so this takes whatever was placed after the tile's
    // last receive.
    take_own(kUnplaced - 1);
    KORVEL_INVARIANT(taken == own.size(), "tile {} placed a transfer outside the append order", tile);
  });
  return out;
}

// Consumes the schedule and returns the finished phase. finish_horizon must have run before, since
// the stored horizon is compared with that of the rows. `transfers` must be the list the schedule
// was made for, because the activities are rebuilt from its tiles, addresses and word counts.
std::expected<PhysicalExchangePhase, ExchangeLoweringError> MaterializedSchedule::into_phase(
    low::ExchangePhaseId id, std::vector<std::uint32_t> receive_addresses, std::span<const PendingTransfer> transfers,
    bool with_activities) && {
  // The placement state is of no further use: let it go before the rows are
  // made, and each tile's schedule as soon as its row is. The activities are
  // made whole once the schedules have gone.
  memory = {};
  placements = {};
  tile_ready = {};
  auto programs = std::move(builder).into_programs();
  if (!programs) return std::unexpected(programs.error());
  if (programs->horizon != horizon) {
    return std::unexpected(Error::Invariant{fmt::format("phase {} row horizon {} differs from scheduled horizon {}",
                                                        id.value, programs->horizon, horizon)});
  }
  PhysicalExchangePhase phase;
  phase.id = id;
  phase.horizon = horizon;
  const std::size_t tiles = programs->rows.size();
  phase.active.reserve(tiles);
  phase.rows.reserve(tiles);
  for (auto& row : programs->rows) {
    phase.active.push_back(row.has_value());
    // A tile without a program gets the inactive row, so `rows` stays indexed by tile and `active`
    // tells the two cases apart.
    phase.rows.push_back(row ? std::move(*row) : ipu_exchange::EncodedRow::inactive());
  }
  phase.receive_addresses = std::move(receive_addresses);
  phase.tile_horizons = std::move(programs->tile_horizons);
  if (with_activities) {
    phase.activities = tile_activities(transfers);
    support::parallel::for_each(phase.activities.size(), [&](std::size_t tile) {
      // The lists arrive in append order, which need not be order of time. A stable sort keeps
      // append order among equal starts, and with it a send before the receives of the same
      // transfer.
      std::stable_sort(phase.activities[tile].begin(), phase.activities[tile].end(),
                       [](const ExchangeActivity& x, const ExchangeActivity& y) { return x.start < y.start; });
    });
  }
  // These are the inputs of tile_activities, so they can be released only after it has run.
  activities = {};
  receive_first = {};
  receives = {};
  received = {};
  order = {};
  // One empty entry per tile, so both lists can be indexed by tile like the rows.
  phase.row_patches.assign(tiles, {});
  phase.outgoing_bases.assign(tiles, std::nullopt);
  return phase;
}

// Writes a receive address into the first pointer field found in the row and leaves the rest
// alone. The address must be a multiple of 4 and at most 0xffffc, because the field holds the
// address divided by 4 in 18 bits: 0x40000 becomes 0x10000, and the largest address becomes
// 0x3ffff. A row without a pointer field gives the address error too.
std::expected<void, ExchangeError> patch_receive_address(ipu_exchange::ReceiverRow& row, std::uint32_t address) {
  if (address % 4 != 0 || address > 0xffffc) return std::unexpected(ExchangeError{ExchangeError::Address{address}});
  const std::uint32_t field = address / 4;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::uint32_t word = row[i];
    if (word < 0xf0000000) {
      if ((word & 0xfc040000) == 0x60000000) {
        // The test has already fixed bits 26 to 31 and found bit 18 clear, so this mask loses
        // nothing but the old low 18 bits.
        row[i] = (word & 0x63f80000) | field;
        return {};
      }
      continue;
    }
    // A two-word instruction; with bit 27 clear its second word holds the pointer.
    if ((word & (1u << 27)) == 0) {
      if (i + 1 >= row.size()) return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
      // The upper 14 bits of the second word are kept and only the 18-bit pointer below them is
      // replaced.
      row[i + 1] = (row[i + 1] & 0xfffc0000) | field;
      return {};
    }
    // Steps over the second word as well, so that its data is not taken for an instruction: after
    // a two-word instruction at index 4, the next word examined is 6.
    ++i;
  }
  return std::unexpected(ExchangeError{ExchangeError::Address{address}});
}

void debug_write(std::string& out, const TransferPlacement& placement) {
  support::DebugStruct(out, "TransferPlacement")
      .field("predecessor", placement.predecessor)
      .field("start", placement.start)
      .field("finish", placement.finish)
      .field("blocking_tile", placement.blocking_tile)
      .finish();
}

}  // namespace zaz_ozazoda::exchange
