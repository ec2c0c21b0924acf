/*
 * Replays one exchange phase on the tiles and compares memory afterwards with a host-side
 * simulation. Planning gives each touched word a value computed from its tile and address, then
 * runs the phase's sends and receives in cycle order over that memory to get the expected result.
 * The package built from the plan loads the starting values and runs the phase's own rows, then a
 * short delay and a checkpoint. The phase comes either from a compiled package or from a snapshot
 * whose transfers are scheduled again, and both routes meet in build_physical_phase_replay. The
 * readback is polled: it does nothing until all package tiles have stopped, then samples words,
 * turns mismatches into records that name the activities involved, and resumes the tiles only when
 * the samples match.
 */
#include "korvel/exchange_stress/replay.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "ipu-driver/tile_state.h"
#include "ipu-elf/toolchain.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/diagnostic/checkpoint_run.h"
#include "support/arith.h"
#include "support/debug.h"
#include "zaz-ozazoda/exchange/replay.h"
#include "zaz-ozazoda/exchange/snapshot.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/package/compiled_package.h"

namespace korvel::exchange_stress {

namespace tile = zaz_ozazoda::tile;
namespace tp = zaz_ozazoda::package::tile_program;
using zaz_ozazoda::storage::TileAddress;

namespace {

constexpr std::uint32_t kDelayAddress = 0x60000;
constexpr std::uint32_t kSupervisor = 0;
constexpr std::uint32_t kReadContext = 1;
constexpr std::uint32_t kStoppedState = 2;
// Caps the records gathered for one tile, so a badly corrupted tile still gives a readable error.
constexpr std::size_t kMismatchRecords = 16;

std::expected<std::uint16_t, StressError> narrow_tile(std::uint64_t value) {
  if (auto tile = support::checked_cast<std::uint16_t>(value)) return *tile;
  return std::unexpected(StressError::IntegerConversion{});
}

// True when the rows still depend on patches or outgoing base addresses. replay_program copies row
// words as they stand and applies neither, so plan_phase_replay refuses such a phase.
bool relocated(const PhysicalExchangePhase& phase) {
  return std::ranges::any_of(phase.row_patches, [](const auto& patches) { return !patches.empty(); }) ||
         std::ranges::any_of(phase.outgoing_bases, [](const auto& base) { return base.has_value(); });
}

// The steps run in order: the exchange, one delay worker, then the checkpoint at which the
// readback finds the tile. A tile number beyond the phase's rows gets the inactive exchange
// program and a zero receive address, but still goes through the delay and the checkpoint like the
// others.
tile::TileProgram replay_program(const PhysicalExchangePhase& phase, std::uint16_t t, std::uint32_t index) {
  const bool in_phase = t < phase.rows.size();
  tile::TileStep::Exchange exchange;
  exchange.words = in_phase ? phase.rows[t].words : zaz_ozazoda::exchange::inactive_exchange_program();
  exchange.address = kReplayRowAddress;
  exchange.receive_address = in_phase ? phase.receive_addresses[t] : 0;
  exchange.active = in_phase && phase.active[t];
  tile::TileStep::Compute delay;
  delay.symbol = "static_worker_delay";
  delay.inputs = {TileAddress::absolute(kDelayAddress)};
  delay.immediates = {1};
  delay.output = TileAddress::absolute(kDelayAddress);
  tile::TileProgram program;
  program.tile = t;
  program.steps = {tile::TileStep{exchange}, tile::TileStep{delay}, tile::TileStep{tile::TileStep::Checkpoint{index, 0}}};
  return program;
}

// The two ends of one transfer id, gathered across tiles. The pointers refer into the phase's
// activity lists, so the phase must stay alive and unchanged while they are used. The sender is
// optional so that both a second sender and a missing one can be detected.
struct ReplayTransfer {
  std::optional<std::pair<std::uint16_t, const ExchangeActivity*>> sender;
  std::vector<std::pair<std::uint16_t, const ExchangeActivity*>> receivers;
};

struct ReplayEvent {
  std::uint32_t cycle = 0;
  // With receives first, a tile that starts sending in the very cycle its incoming words land
  // forwards the new words, not the old ones.
  std::uint8_t order = 0;  // receives before sends at one cycle
  bool send = false;
  std::uint16_t tile = 0;
  std::uint32_t transfer = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
};

// Start and end form half-open ranges, so touching activities do not count: a send over cycles 10
// to 20 overlaps a receive over 19 to 30 but not one over 20 to 30.
bool sends_while_receiving(const std::vector<ExchangeActivity>& list) {
  for (const auto& s : list) {
    if (s.kind != ExchangeActivityKind::Send) continue;
    for (const auto& r : list) {
      if (r.kind == ExchangeActivityKind::Receive && s.start < r.end && r.start < s.end) return true;
    }
  }
  return false;
}

// Shifts rather than copies memory, so the result does not depend on the host's byte order:
// 0x11223344 becomes 44 33 22 11.
std::vector<std::uint8_t> little_endian(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return bytes;
}

// Debug-form tuples of the mismatch records.
struct Covering {
  // Points into the package's activity lists, as do the pointers in the other record types below,
  // so a record must be written out while the package is alive.
  const ExchangeActivity* a;
};
void debug_write(std::string& out, const Covering& c) {
  support::DebugTuple(out, "").field(c.a->transfer).field(c.a->kind).field(c.a->start).field(c.a->end).field(
      c.a->payload_end).finish();
}
struct Window {
  const ExchangeActivity* a;
};
void debug_write(std::string& out, const Window& w) {
  support::DebugTuple(out, "").field(w.a->transfer).field(w.a->kind).field(w.a->start).field(w.a->end).field(
      w.a->address).field(w.a->words).finish();
}
struct OnTile {
  std::uint16_t tile;
  const ExchangeActivity* a;
};
void debug_write(std::string& out, const OnTile& x) {
  support::DebugTuple(out, "").field(x.tile).field(x.a->transfer).field(x.a->kind).field(x.a->start).field(
      x.a->end).field(x.a->address).field(x.a->words).finish();
}
struct Concurrent {
  std::uint16_t tile;
  const ExchangeActivity* x;
  const ExchangeActivity* r;
};
void debug_write(std::string& out, const Concurrent& c) {
  support::DebugTuple(out, "")
      .field(c.tile)
      .field(c.x->kind)
      .field(c.x->transfer)
      .field(c.r->transfer)
      .field(c.r->kind)
      .field(c.r->start)
      .field(c.r->end)
      .field(c.r->address)
      .field(c.r->words)
      .finish();
}

// Finds where a word started out. In a mismatch record, a result for the actual value suggests
// that a word came from the wrong place or was never overwritten, while an empty one means the
// value matches no starting word.
std::optional<std::vector<WordPlace>> origins_of(const PhaseReplayPackage& package, std::uint32_t word) {
  auto found = package.value_origins.find(word);
  if (found == package.value_origins.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Rotation and xor lose no bits, so two different word addresses on one tile never share a value.
// On tile 0, address 0 gives 0xA5A55A5A and address 4 gives 0xA5A57A5A, because the word index 1
// rotated right by 19 becomes 0x2000. Words on different tiles may still collide, which is why
// value_origins keeps a list of places for each value. The value must depend on nothing but tile
// and address, since the planner may compute it repeatedly for one word.
std::uint32_t replay_fill_word(std::uint16_t tile, std::uint32_t address) {
  return std::rotr(address >> 2, 19) ^ (std::uint32_t{tile} * 0x9E3779B9u) ^ 0xA5A55A5Au;
}

// Joins words at consecutive addresses into spans, tile by tile, relying on each tile's memory
// being walked in ascending address order. Words at 0x100, 0x104 and 0x10c give one span of two
// words at 0x100 and one of a single word at 0x10c. A tile without touched words gives no span.
std::vector<ExpectedSpan> memory_spans(const ReplayMemory& memory) {
  std::vector<ExpectedSpan> spans;
  for (std::size_t t = 0; t < memory.size(); ++t) {
    std::optional<ExpectedSpan> open;
    for (const auto& [address, word] : memory[t]) {
      // The end of the open span is computed in 64 bits, so a span that reaches the top of the
      // address space does not wrap round to 0.
      if (open && std::uint64_t{open->address} + 4 * std::uint64_t{open->words.size()} == address) {
        open->words.push_back(word);
        continue;
      }
      if (open) spans.push_back(std::move(*open));
      open = ExpectedSpan{static_cast<std::uint16_t>(t), address, {word}};
    }
    // The last span of a tile has no following gap to close it, and it must not run on into the
    // next tile.
    if (open) spans.push_back(std::move(*open));
  }
  return spans;
}

// Checks the phase, simulates it word by word and returns what is needed to run and judge it. The
// first inconsistency ends planning with an error, so a returned plan has exactly one sender and
// at least one receiver for each transfer, with equal word counts.
std::expected<PhaseReplayPlan, StressError> plan_phase_replay(const PhysicalExchangePhase& phase, std::uint64_t index) {
  const ipu_target::Topology topology = ipu_target::Topology::d600();
  auto topology_tiles = narrow_tile(topology.tile_count());
  if (!topology_tiles) return std::unexpected(topology_tiles.error());
  auto tiles = narrow_tile(phase.rows.size());
  if (!tiles) return std::unexpected(tiles.error());
  const std::uint16_t n = *tiles;
  // The lists are indexed by the same tile number below, so they must be equally long before any
  // of them is read.
  if (phase.active.size() != n || phase.receive_addresses.size() != n || phase.activities.size() != n)
    return std::unexpected(StressError::InconsistentMetadata{index});
  if (relocated(phase)) return std::unexpected(StressError::Relocated{index});
  // The phase index is narrowed to 32 bits for the checkpoint step.
  if (index > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(StressError::IntegerConversion{});

  PhaseReplayPlan plan;
  plan.programs.reserve(*topology_tiles);
  // Covers the whole topology, not just the phase's tiles, so the tiles outside the phase also get
  // a program that ends at the checkpoint.
  for (std::uint16_t t = 0; t < *topology_tiles; ++t) {
    plan.programs.push_back(replay_program(phase, t, static_cast<std::uint32_t>(index)));
  }

  // The transfers and the touched words, each starting as its fill word.
  std::map<std::uint32_t, ReplayTransfer> transfers;
  ReplayMemory initial(n);
  for (std::uint16_t t = 0; t < n; ++t) {
    for (const ExchangeActivity& a : phase.activities[t]) {
      // Memory is keyed by word address in steps of 4. An unaligned activity would create keys
      // that partly overlap those of its neighbours.
      if (a.address % 4 != 0) return std::unexpected(StressError::UnalignedAddress{index, a.transfer, a.address});
      // The entry is created whatever the activity's kind, so a transfer that lacks a send or a
      // receive is still found by the checks after this loop.
      ReplayTransfer& entry = transfers[a.transfer];
      if (a.kind == ExchangeActivityKind::Send) {
        if (entry.sender) return std::unexpected(StressError::MultipleSenders{index, a.transfer});
        entry.sender = std::pair{t, &a};
      } else if (a.kind == ExchangeActivityKind::Receive) {
        entry.receivers.emplace_back(t, &a);
      }
      for (std::uint64_t j = 0; j < a.words; ++j) {
        // At this count the offset 4 * j reaches 2^32 and no longer fits a 32-bit address. The
        // check below covers the sum with the base address.
        if (j >= 0x40000000u) return std::unexpected(StressError::ActivityOffsetOverflow{});
        const std::uint64_t address = std::uint64_t{a.address} + 4 * j;
        if (address > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(StressError::ActivityAddressOverflow{});
        const auto word_address = static_cast<std::uint32_t>(address);
        // A word touched by several activities is entered once. Sent words are entered as well as
        // received ones, so the result can also show whether a sender's own memory was disturbed.
        initial[t].try_emplace(word_address, replay_fill_word(t, word_address));
      }
    }
  }

  std::vector<ReplayEvent> events;
  for (const auto& [id, transfer] : transfers) {
    if (!transfer.sender) return std::unexpected(StressError::NoSender{index, id});
    if (transfer.receivers.empty()) return std::unexpected(StressError::NoReceivers{index, id});
    const auto [sender_tile, send] = *transfer.sender;
    for (const auto& [receiver_tile, receive] : transfer.receivers) {
      // The simulated receive writes as many words as the payload holds, so a differing count
      // would write more or fewer words than the receiver declares.
      if (receive->words != send->words) return std::unexpected(StressError::InconsistentWordCounts{index, id});
    }
    events.push_back({send->start, 1, true, sender_tile, id, send->address, send->words});
    for (const auto& [receiver_tile, receive] : transfer.receivers) {
      // The cycle by which the received words have landed.
      events.push_back({receive->payload_end, 0, false, receiver_tile, id, receive->address, receive->words});
    }
  }
  // Events that tie on cycle and order keep their insertion order, which follows the transfer id,
  // so the simulation gives the same result on each run.
  std::ranges::stable_sort(events, [](const ReplayEvent& a, const ReplayEvent& b) {
    return std::pair{a.cycle, a.order} < std::pair{b.cycle, b.order};
  });

  // A send takes its tile's memory as it is at its start, received words included.
  ReplayMemory final_memory = initial;
  std::map<std::uint32_t, std::vector<std::uint32_t>> payloads;
  for (const ReplayEvent& e : events) {
    // The payload is copied out when the send starts, so later writes to the source do not change
    // it. If tile 1 receives words by cycle 20 and sends from the same address at cycle 20, it
    // passes them on; a send at cycle 19 carries what was there before.
    if (e.send) {
      std::vector<std::uint32_t> payload;
      payload.reserve(e.words);
      for (std::uint32_t i = 0; i < e.words; ++i) {
        const auto address = static_cast<std::uint32_t>(e.address + 4ull * i);
        auto found = final_memory[e.tile].find(address);
        if (found == final_memory[e.tile].end())
          return std::unexpected(StressError::UntrackedRead{index, e.transfer, e.tile, address});
        payload.push_back(found->second);
      }
      payloads[e.transfer] = std::move(payload);
      continue;
    }
    auto payload = payloads.find(e.transfer);
    // The payload must already have been taken. A receive whose payload ends in the cycle its own
    // send starts is rejected too, because it sorts first.
    if (payload == payloads.end()) return std::unexpected(StressError::ReceiveBeforeSend{index, e.transfer});
    for (std::size_t i = 0; i < payload->second.size(); ++i) {
      final_memory[e.tile][static_cast<std::uint32_t>(e.address + 4ull * i)] = payload->second[i];
    }
  }

  // The package loads the memory as it was before the simulation, while the expected spans come
  // from the memory after it. Both cover the same addresses, because receives write only to words
  // already entered above.
  for (ExpectedSpan& span : memory_spans(initial)) {
    plan.data.push_back({little_endian(span.words), span.address, span.tile});
  }
  plan.expected = memory_spans(final_memory);
  // Inverts the starting memory, from value to places, so that a wrong word read back can be
  // traced to where it began.
  for (std::uint16_t t = 0; t < n; ++t) {
    for (const auto& [address, word] : initial[t]) plan.value_origins[word].emplace_back(t, address);
  }
  // Copied, because the package outlives this call and its mismatch records need the activities
  // later.
  plan.activities = phase.activities;
  plan.transfers = transfers.size();
  plan.active_tiles = static_cast<std::uint64_t>(std::ranges::count(phase.active, true));
  plan.overlapping_tiles =
      static_cast<std::uint64_t>(std::ranges::count_if(phase.activities, sends_while_receiving));
  plan.event_cycles = phase.horizon;
  return plan;
}

std::string replay_summary(const PhaseReplayPlan& plan, std::uint64_t index) {
  return fmt::format("exchangeReplay phase={} transfers={} activeTiles={} overlappingTiles={} eventCycles={} touchedSpans={}",
                     index, plan.transfers, plan.active_tiles, plan.overlapping_tiles, plan.event_cycles,
                     plan.expected.size());
}

// Plans first and links second, so an unsuitable phase is refused before the toolchain is used.
std::expected<PhaseReplayPackage, StressError> build_physical_phase_replay(const PhysicalExchangePhase& phase,
                                                                          std::uint64_t index,
                                                                          const ipu_elf::Toolchain& toolchain,
                                                                          const std::filesystem::path& runtime_source) {
  auto plan = plan_phase_replay(phase, index);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto application = tp::build_tile_program_package(plan->programs, plan->data, {}, toolchain, runtime_source);
  if (!application) return std::unexpected(StressError::Package{std::move(application.error())});
  // Must come before the return below, which moves out the expected spans that the summary counts.
  std::fputs((replay_summary(*plan, index) + "\n").c_str(), stderr);
  return PhaseReplayPackage{std::move(*application), std::move(plan->expected), std::move(plan->activities), index,
                            std::move(plan->value_origins)};
}

std::expected<PhaseReplayPackage, StressError> build_phase_replay(const zaz_ozazoda::package::CompiledPackage& compiled,
                                                                 std::uint64_t index,
                                                                 const ipu_elf::Toolchain& toolchain,
                                                                 const std::filesystem::path& runtime_source) {
  if (index >= compiled.exchange_phases.size()) return std::unexpected(StressError::PhaseOutOfRange{index});
  return build_physical_phase_replay(compiled.exchange_phases[index], index, toolchain, runtime_source);
}

// Cuts a copy of the phase's problem down to a contiguous run of transfers and leaves the snapshot
// alone. The start is applied before the limit: with 10 transfers, a first transfer of 4 and a
// limit of 3, transfers 4, 5 and 6 remain. A start equal to the transfer count is accepted and
// leaves none, while a limit of zero is an error.
std::expected<zaz_ozazoda::exchange::ExchangeScheduleProblem, StressError> select_replay_transfers(
    const zaz_ozazoda::exchange::ExchangeScheduleSnapshot& snapshot, std::uint64_t index,
    const ScheduleReplayOptions& options) {
  if (index >= snapshot.phases.size()) return std::unexpected(StressError::PhaseOutOfRange{index});
  zaz_ozazoda::exchange::ExchangeScheduleProblem problem = snapshot.phases[index];
  if (options.first_transfer > problem.transfers.size())
    return std::unexpected(StressError::FirstTransferBeyondPhase{});
  problem.transfers.erase(problem.transfers.begin(),
                          problem.transfers.begin() + static_cast<std::ptrdiff_t>(options.first_transfer));
  if (options.transfer_limit) {
    if (*options.transfer_limit == 0) return std::unexpected(StressError::TransferLimitZero{});
    // Only ever shrinks: resizing to a larger limit would add default-made transfers.
    if (problem.transfers.size() > *options.transfer_limit)
      problem.transfers.resize(static_cast<std::size_t>(*options.transfer_limit));
  }
  return problem;
}

// The selected transfers are scheduled afresh, so the rows and cycles replayed here come from the
// given options. The index then only labels the checkpoint, the errors and the output.
std::expected<PhaseReplayPackage, StressError> build_schedule_phase_replay(
    const zaz_ozazoda::exchange::ExchangeScheduleSnapshot& snapshot, std::uint64_t index,
    const ScheduleReplayOptions& options, const ipu_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source) {
  auto problem = select_replay_transfers(snapshot, index, options);
  if (!problem) return std::unexpected(std::move(problem.error()));
  auto run = zaz_ozazoda::exchange::replay::schedule_exchange_problem_with_priority(snapshot.tile_count, *problem,
                                                                                   options.mode, options.stream_words);
  if (!run) return std::unexpected(StressError::Lowering{std::move(run.error())});
  return build_physical_phase_replay(run->phase, index, toolchain, runtime_source);
}

// Picks at most budget words in three passes: first words of spans, then last words, then
// positions spread over all words. Span edges come first, since a shifted or cut-off transfer
// shows there. The set drops duplicates, so fewer words than the target may come back.
std::map<std::uint16_t, std::vector<ReplaySample>> replay_samples(std::span<const ExpectedSpan* const> spans,
                                                                  std::uint64_t budget) {
  const std::size_t m = spans.size();
  // Inclusive running word totals.
  std::vector<std::uint64_t> totals(m);
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < m; ++s) totals[s] = total += spans[s]->words.size();
  const std::uint64_t target = std::min(budget, total);

  std::set<std::pair<std::size_t, std::uint64_t>> chosen;
  // The bounds check lets an empty span pass through the first step without adding a sample.
  const auto choose = [&](std::size_t s, std::uint64_t position) {
    if (position < spans[s]->words.size()) chosen.emplace(s, position);
  };
  if (target > 0) {
    // With fewer samples than spans, only some spans get their first word checked, spread over the
    // list rather than taken from its front.
    const std::uint64_t k = std::min<std::uint64_t>(target, m);
    for (std::uint64_t i = 0; i < k; ++i) {
      choose(static_cast<std::size_t>(korvel::diagnostic::spread_index(i, m, k)), 0);
    }
    // Last words are tried only when the target allows at least one word per span. In a one-word
    // span the last word is the first, and the set ignores it.
    if (m <= target) {
      for (std::size_t s = 0; s < m && chosen.size() < target; ++s) {
        if (!spans[s]->words.empty()) choose(s, spans[s]->words.size() - 1);
      }
    }
    // Trying four positions per wanted word leaves room for those that hit words already chosen,
    // while keeping the loop bounded.
    const std::uint64_t positions = 4 * target;
    for (std::uint64_t j = 0; j < positions && chosen.size() < target; ++j) {
      const std::uint64_t p = korvel::diagnostic::spread_index(j, total, positions);
      // Finds the first span whose running total exceeds p, then subtracts the total before it.
      // With spans of 3 and 5 words the totals are 3 and 8, so p = 2 is word 2 of the first span
      // and p = 3 is word 0 of the second. An empty span repeats the previous total and is never
      // selected.
      const auto s = static_cast<std::size_t>(std::ranges::upper_bound(totals, p) - totals.begin());
      choose(s, s == 0 ? p : p - totals[s - 1]);
    }
  }

  std::map<std::uint16_t, std::vector<ReplaySample>> samples;
  for (const auto& [s, position] : chosen) {
    const ExpectedSpan& span = *spans[s];
    samples[span.tile].push_back(
        {static_cast<std::uint32_t>(span.address + 4 * position), span.words[static_cast<std::size_t>(position)]});
  }
  // Chosen words follow the order of the spans passed in, which need not be by address, so each
  // tile's list is sorted here.
  for (auto& [t, list] : samples) {
    std::ranges::sort(list, {}, &ReplaySample::address);
  }
  return samples;
}

std::map<std::uint16_t, std::vector<ReplaySample>> replay_samples(std::span<const ExpectedSpan> spans,
                                                                  std::uint64_t budget) {
  std::vector<const ExpectedSpan*> pointers;
  pointers.reserve(spans.size());
  for (const ExpectedSpan& span : spans) pointers.push_back(&span);
  return replay_samples(std::span<const ExpectedSpan* const>(pointers), budget);
}

// Describes one wrong word as a positional tuple: address, expected and actual value, the origins
// of both, then four activity lists. These widen step by step, from activities on this tile that
// cover the address, to those running in the same cycles, to the same transfers on all tiles, and
// to other transfers overlapping those. When no activity covers the address, all four are empty.
std::string mismatch_record(const PhaseReplayPackage& package, std::uint16_t tile, std::uint32_t address,
                            std::uint32_t expected, std::uint32_t actual) {
  static const std::vector<ExchangeActivity> kNone;
  const auto& own = tile < package.activities.size() ? package.activities[tile] : kNone;
  std::vector<Covering> covering;
  std::set<std::uint32_t> covered_transfers;
  for (const ExchangeActivity& a : own) {
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t{a.address} + 4 * std::uint64_t{a.words}, 0xFFFFFFFFu);
    if (a.address <= address && address < end) {
      covering.push_back({&a});
      covered_transfers.insert(a.transfer);
    }
  }
  std::vector<Window> window;
  if (!covering.empty()) {
    // The window runs from the earliest start to the latest end among the covering activities, so
    // it also takes in what happened on the tile between two of them.
    std::uint32_t first = std::numeric_limits<std::uint32_t>::max(), last = 0;
    for (const Covering& c : covering) {
      first = std::min(first, c.a->start);
      last = std::max(last, c.a->end);
    }
    for (const ExchangeActivity& a : own) {
      if (a.start < last && first < a.end) window.push_back({&a});
    }
  }
  std::vector<OnTile> related;
  for (std::size_t t = 0; t < package.activities.size(); ++t) {
    for (const ExchangeActivity& a : package.activities[t]) {
      if (covered_transfers.contains(a.transfer)) related.push_back({static_cast<std::uint16_t>(t), &a});
    }
  }
  std::vector<Concurrent> concurrent;
  for (const OnTile& x : related) {
    for (const ExchangeActivity& r : package.activities[x.tile]) {
      // Skips the transfer's own activities, which are already listed as related, and keeps those
      // whose cycles overlap on the same tile.
      if (r.transfer != x.a->transfer && r.start < x.a->end && x.a->start < r.end)
        concurrent.push_back({x.tile, x.a, &r});
    }
  }
  std::string out;
  support::DebugTuple(out, "")
      .field(address)
      .field(expected)
      .field(actual)
      .field(origins_of(package, expected))
      .field(origins_of(package, actual))
      .field(covering)
      .field(window)
      .field(related)
      .field(concurrent)
      .finish();
  return out;
}

// Meant to be called repeatedly while the device runs. Success with done still false means that
// some tile has not stopped yet; done becomes true only after the comparison passed and the tiles
// were resumed, and later calls then return at once. An error leaves done false, and any error
// before the final step also leaves the tiles stopped.
std::expected<void, StressError> service_readback(const PhaseReplayPackage& package, ipu_driver::Device& device,
                                                  std::uint64_t budget, std::span<const std::uint16_t> tile_filter,
                                                  bool& done) {
  if (done) return {};
  const auto driver = [](ipu_driver::DriverError e) { return std::unexpected(StressError::Driver{std::move(e)}); };
  std::vector<std::uint16_t> images;
  images.reserve(package.application.tiles.size());
  for (const auto& image : package.application.tiles) {
    auto t = narrow_tile(image.physical_tile);
    if (!t) return std::unexpected(t.error());
    auto state = device.tile_context_state(*t, kSupervisor);
    if (!state) return driver(std::move(state.error()));
    // Not every tile has reached the trap yet: look again at the next poll.
    if (*state != kStoppedState) return {};
    images.push_back(*t);
  }
  // Being stopped is not enough, since a tile can stop on another exception. The cause is checked
  // on all tiles before any memory is compared, so a faulting tile is reported as such and not as
  // corrupted data.
  for (std::uint16_t t : images) {
    auto status = device.read_tile_context_status(t, kSupervisor);
    if (!status) return driver(std::move(status.error()));
    const ipu_driver::TileException exception = ipu_driver::tile_exception_from_status(*status);
    if (static_cast<std::uint32_t>(exception) != kReadbackTrapException) {
      return std::unexpected(StressError::WrongStop{package.phase, t,
                                                    std::string(ipu_driver::display_name(exception)), *status});
    }
  }

  std::vector<const ExpectedSpan*> selected;
  // The filter holds logical tile numbers. A tile without expected words is an error, because
  // otherwise the check would pass without having looked at it.
  for (std::uint16_t t : tile_filter) {
    if (std::ranges::none_of(package.expected, [&](const ExpectedSpan& s) { return s.tile == t; }))
      return std::unexpected(StressError::UntouchedTile{package.phase, t});
  }
  for (const ExpectedSpan& span : package.expected) {
    if (tile_filter.empty() || std::ranges::find(tile_filter, span.tile) != tile_filter.end())
      selected.push_back(&span);
  }
  const auto samples = replay_samples(std::span<const ExpectedSpan* const>(selected), budget);

  const ipu_target::Topology topology = ipu_target::Topology::d600();
  std::uint64_t sampled = 0;
  for (const auto& [logical, list] : samples) {
    // Spans and samples use logical tile numbers, while the device is addressed by physical ones.
    auto physical = topology.physical(logical);
    if (!physical) return std::unexpected(StressError::Topology{physical.error()});
    std::vector<std::uint32_t> addresses;
    addresses.reserve(list.size());
    for (const ReplaySample& s : list) addresses.push_back(s.address);
    auto words = device.read_tile_words_at_addresses_from_inactive_context(*physical, kReadContext, addresses);
    if (!words) {
      return std::unexpected(StressError::context(
          fmt::format("read replay phase {} logical tile {} physical tile {} at {} sampled addresses", package.phase,
                      logical, *physical, addresses.size()),
          StressError::Driver{std::move(words.error())}));
    }
    std::vector<std::string> records;
    const std::size_t compared = std::min(words->size(), list.size());
    for (std::size_t i = 0; i < compared && records.size() < kMismatchRecords; ++i) {
      if ((*words)[i] != list[i].expected)
        records.push_back(mismatch_record(package, logical, list[i].address, list[i].expected, (*words)[i]));
    }
    // The first tile with mismatches ends the readback, so the error covers one tile and the
    // remaining ones are not compared.
    if (!records.empty()) {
      std::string text = "[";
      for (std::size_t i = 0; i < records.size(); ++i) text += (i == 0 ? "" : ", ") + records[i];
      text += "]";
      return std::unexpected(StressError::ReplayCorrupted{package.phase, logical, std::move(text)});
    }
    sampled += addresses.size();
  }
  std::fputs(fmt::format("exchangeReplay phase={} sampledWords={}\n", package.phase, sampled).c_str(), stderr);

  // Resuming comes last, because running tiles could change the memory being compared.
  if (auto resumed = korvel::diagnostic::resume_supervisors(device, images); !resumed)
    return driver(std::move(resumed.error()));
  done = true;
  return {};
}

}  // namespace korvel::exchange_stress
