#include "zaz-ozazoda/exchange/select.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "ipu-exchange/row_builders.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/exchange/packet.h"
#include "zaz-ozazoda/exchange/side_by_side.h"

namespace zaz_ozazoda::exchange {

namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::exchange";

// A paired receive row sets its pointer two cycles after the paired format
// opens and closes the format `items` cycles after it opens. With one item
// the format is closed before the pointer is set, so the item never lands;
// with two both controls fall on one cycle and the row cannot be encoded.
constexpr std::uint32_t kMinimumPairedWords = 2 * 3;
// Transfers judged together for a paired form: enough to outweigh the pool's
// overhead, few enough that a large phase spreads over every thread.
constexpr std::size_t kPairedBlockTransfers = 2048;

// The largest row and the total row words of a finished candidate.
struct RowSizes {
  std::size_t largest = 0;
  std::size_t total = 0;
};

std::expected<RowSizes, ExchangeLoweringError> row_sizes(const ipu_exchange::PhaseProgramBuilder& builder) {
  // Each row's size taken as it is made: the rows are not kept.
  std::vector<std::size_t> words(builder.tile_count(), 0);
  auto visited = builder.visit_rows([&](std::uint16_t tile, const std::optional<ipu_exchange::EncodedRow>& row) {
    if (row) words[tile] = row->words.size();
  });
  if (!visited) return std::unexpected(visited.error());
  RowSizes sizes;
  for (const std::size_t w : words) {
    sizes.largest = std::max(sizes.largest, w);
    sizes.total += w;
  }
  return sizes;
}

}  // namespace

const PairedAlternatives::Candidate* PairedAlternatives::find(std::size_t transfer) const {
  const auto at = std::lower_bound(candidates_.begin(), candidates_.end(), transfer,
                                   [](const Candidate& c, std::size_t t) { return c.transfer < t; });
  return at != candidates_.end() && at->transfer == transfer ? &*at : nullptr;
}

PendingTransfer PairedAlternatives::paired(const Candidate& candidate) const {
  const PendingTransfer& t = transfers_[candidate.transfer];
  PendingTransfer paired = t;
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    paired.destinations[i] = t.destinations[order_[candidate.first + i]];
  }
  paired.width = ExchangeItemWidth::Paired64;
  paired.partner = candidate.partner;
  return paired;
}

std::optional<PendingTransfer> PairedAlternatives::operator[](std::size_t transfer) const {
  const Candidate* candidate = find(transfer);
  if (candidate == nullptr) return std::nullopt;
  return paired(*candidate);
}

std::vector<PendingTransfer> PairedAlternatives::paired_list() const {
  // Each transfer's copy on its own: a large phase copies near a million.
  std::vector<PendingTransfer> list(transfers_.size());
  support::parallel::for_each(list.size(), [&](std::size_t i) {
    const Candidate* candidate = find(i);
    list[i] = candidate != nullptr ? paired(*candidate) : transfers_[i];
  });
  return list;
}

std::expected<PairedAlternatives, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const ipu_target::Topology& topology, std::uint16_t tile_count,
    std::span<const ExchangeItemWidth> wanted) {
  KORVEL_INVARIANT(transfers.size() <= std::numeric_limits<std::uint32_t>::max(), "{} transfers in one phase",
                   transfers.size());
  KORVEL_INVARIANT(wanted.empty() || wanted.size() == transfers.size(), "{} widths wanted of {} transfers",
                   wanted.size(), transfers.size());
  // Each transfer is judged on its own, so blocks of them are judged side by
  // side and joined in order; the first error is that of the earliest
  // transfer, as judging them in order finds it.
  struct Block {
    std::vector<PairedAlternatives::Candidate> candidates;  // `first` counted within the block
    std::vector<std::uint32_t> order;
    std::optional<ExchangeLoweringError> error;
  };
  const std::size_t blocks = (transfers.size() + kPairedBlockTransfers - 1) / kPairedBlockTransfers;
  std::vector<Block> judged(blocks);
  support::parallel::for_each(blocks, [&](std::size_t b) {
    Block& block = judged[b];
    std::map<std::uint16_t, std::vector<std::uint32_t>> pairs;  // destination positions by physical pair
    std::vector<std::uint32_t> order;
    const std::size_t end = std::min(transfers.size(), (b + 1) * kPairedBlockTransfers);
    for (std::size_t index = b * kPairedBlockTransfers; index < end; ++index) {
      const PendingTransfer& t = transfers[index];
      // The cheap checks first: they never consult the topology.
      const auto aligned = [](std::uint32_t a) { return a % 8 == 0; };
      if (t.width != ExchangeItemWidth::Word32 || t.words < kMinimumPairedWords || t.words % 2 != 0) continue;
      if (!std::all_of(t.source_addresses.begin(), t.source_addresses.end(), aligned)) continue;
      if (!std::all_of(t.destinations.begin(), t.destinations.end(),
                       [&](const TransferDestination& d) { return aligned(d.address); })) {
        continue;
      }
      const auto partner = topology.paired_logical(t.source);
      if (!partner) {
        block.error.emplace(partner.error());
        return;
      }
      if (*partner >= tile_count) continue;

      // Every lookup that can fail the call is made; the pairing itself,
      // most of the work, only for a transfer whose paired form is wanted.
      const bool pairing = wanted.empty() || wanted[index] == ExchangeItemWidth::Paired64;
      pairs.clear();
      for (std::size_t i = 0; i < t.destinations.size(); ++i) {
        const auto physical = topology.physical(t.destinations[i].tile);
        if (!physical) {
          block.error.emplace(physical.error());
          return;
        }
        if (pairing) pairs[static_cast<std::uint16_t>(*physical & 0xFFFD)].push_back(static_cast<std::uint32_t>(i));
      }
      if (!pairing || pairs.empty()) continue;
      order.clear();
      bool complete = true;
      for (const auto& [key, members] : pairs) {
        if (members.size() != 2) {
          complete = false;
          break;
        }
        const auto second = topology.paired_logical(t.destinations[members[0]].tile);
        if (!second || *second != t.destinations[members[1]].tile) {
          complete = false;
          break;
        }
        order.insert(order.end(), members.begin(), members.end());
      }
      if (!complete) continue;
      std::vector<std::uint16_t> receivers;
      for (const std::uint32_t i : order) receivers.push_back(t.destinations[i].tile);
      if (!ipu_exchange::paired_multicast(topology, t.source, receivers, t.words / 2)) continue;

      block.candidates.push_back({static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(block.order.size()),
                                  *partner});
      block.order.insert(block.order.end(), order.begin(), order.end());
    }
  });

  PairedAlternatives alternatives;
  alternatives.transfers_ = transfers;
  std::size_t candidates = 0;
  std::size_t positions = 0;
  for (const Block& block : judged) {
    if (block.error) return std::unexpected(*block.error);
    candidates += block.candidates.size();
    positions += block.order.size();
  }
  KORVEL_INVARIANT(positions <= std::numeric_limits<std::uint32_t>::max(), "{} paired destinations", positions);
  alternatives.candidates_.reserve(candidates);
  alternatives.order_.reserve(positions);
  for (Block& block : judged) {
    const auto base = static_cast<std::uint32_t>(alternatives.order_.size());
    for (PairedAlternatives::Candidate& c : block.candidates) {
      c.first += base;
      alternatives.candidates_.push_back(c);
    }
    alternatives.order_.insert(alternatives.order_.end(), block.order.begin(), block.order.end());
    block = {};
  }
  return alternatives;
}

namespace {

// The paired candidate of an unrepaired phase against the horizon of the
// ordinary one, learnt while it is scheduled.
std::expected<ScheduledPending, ExchangeLoweringError> paired_against(const ipu_target::Topology& topology,
                                                                      std::vector<PendingTransfer> transfers,
                                                                      std::uint16_t tile_count,
                                                                      const HorizonBound& beat) {
  auto receives = receive_configuration(transfers, tile_count);
  if (!receives) return std::unexpected(receives.error());
  auto schedule = optimize_pending_schedule_against(topology, transfers, *receives, tile_count, beat);
  if (!schedule) return std::unexpected(schedule.error());
  return ScheduledPending{std::move(transfers), std::move(*receives), std::move(*schedule)};
}

// The ordinary candidate, and the paired one against its horizon:
// `select_transfer_widths` on a phase too large to hold both side by side,
// or one it does not repair. With `beside`, the paired candidate is
// scheduled alongside the ordinary one and learns its horizon once that is
// done, which leaves the choice as it is: on an unrepaired phase the two
// take about as long, and one after the other twice as long.
std::expected<ScheduledPending, ExchangeLoweringError> select_one_after_the_other(
    low::ExchangePhaseId phase, std::vector<PendingTransfer> transfers, const PairedAlternatives& alternatives,
    const ipu_target::Topology& topology, std::uint16_t tile_count, bool beside) {
  auto receives = receive_configuration(transfers, tile_count);
  if (!receives) return std::unexpected(receives.error());
  using Ordinary = std::expected<OptimizedSchedule, ExchangeLoweringError>;
  using Paired = std::expected<ScheduledPending, ExchangeLoweringError>;
  std::optional<Ordinary> ordinary;
  std::optional<Paired> paired;
  HorizonBound learnt;
  const auto schedule_ordinary = [&] {
    ordinary.emplace(optimize_pending_schedule(topology, transfers, *receives, tile_count, 0));
    if (*ordinary) learnt.set((*ordinary)->schedule.horizon);
  };
  if (beside) {
    side_by_side(schedule_ordinary,
                 [&] { paired.emplace(paired_against(topology, alternatives.paired_list(), tile_count, learnt)); });
  } else {
    schedule_ordinary();
  }
  const std::optional<std::uint32_t> beat = learnt.get();
  if (!*ordinary) {
    KORVEL_EVENT(Debug, kTarget, "ordinary exchange candidate is not encodable", {"phase", phase.value},
                 {"error", ordinary->error().message()});
  }
  if (!beside) paired.emplace(optimize_owned_pending(topology, alternatives.paired_list(), tile_count, 0, beat));
  if (beside && *paired && beat && beaten_by((*paired)->schedule, *beat)) {
    paired.emplace(std::unexpected(not_shorter_error()));
  }
  if (!*paired) {
    if (!*ordinary) return std::unexpected(std::move(ordinary->error()));
    if (paired->error() == not_shorter_error()) {
      KORVEL_EVENT(Info, kTarget, "paired exchange schedule cannot beat the ordinary one", {"phase", phase.value},
                   {"candidates", alternatives.count()}, {"ordinary_horizon", *beat});
    } else {
      KORVEL_EVENT(Debug, kTarget, "paired exchange candidate is not encodable", {"phase", phase.value},
                   {"error", paired->error().message()});
    }
    return ScheduledPending{std::move(transfers), std::move(*receives), std::move(**ordinary)};
  }
  if (*ordinary) {
    KORVEL_EVENT(Info, kTarget, "compared ordinary and paired exchange schedules", {"phase", phase.value},
                 {"candidates", alternatives.count()}, {"ordinary_horizon", *beat},
                 {"paired_horizon", (*paired)->schedule.schedule.horizon}, {"use_paired", true});
  }
  return std::move(*paired);
}

}  // namespace

std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(
    low::ExchangePhaseId phase, std::vector<PendingTransfer> transfers, const ipu_target::Topology& topology,
    std::uint16_t tile_count, std::uint32_t stream_wave_words, std::size_t one_after_the_other_from,
    const RoomBeside& room_beside, std::size_t paired_from) {
  if (transfers.size() >= paired_from)
    return optimize_owned_pending(topology, std::move(transfers), tile_count, stream_wave_words);
  std::vector<PendingTransfer> paired_list;
  std::uint64_t candidates = 0;
  {
    const auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
    if (!alternatives) return std::unexpected(alternatives.error());
    candidates = alternatives->count();
    const bool one_after_the_other = transfers.size() >= one_after_the_other_from || !repairs_phase(transfers);
    if (candidates != 0 && stream_wave_words == 0 && one_after_the_other) {
      // Too large a phase is never held twice; an unrepaired one is, where
      // there is room.
      const bool beside =
          transfers.size() < one_after_the_other_from && (!room_beside || room_beside(transfers.size()));
      // `alternatives` reads the transfers, which stay where they are when
      // their vector is moved.
      return select_one_after_the_other(phase, std::move(transfers), *alternatives, topology, tile_count, beside);
    }
    if (candidates != 0) paired_list = alternatives->paired_list();
  }
  if (candidates == 0) return optimize_owned_pending(topology, std::move(transfers), tile_count, stream_wave_words);

  // The two candidates are independent: scheduled side by side where there
  // is room for both, one after the other otherwise.
  using Candidate = std::expected<ScheduledPending, ExchangeLoweringError>;
  std::optional<Candidate> ordinary_slot;
  std::optional<Candidate> paired_slot;
  const auto schedule = [&](std::size_t which) {
    if (which == 0) {
      ordinary_slot.emplace(optimize_owned_pending(topology, std::move(transfers), tile_count, stream_wave_words));
    } else {
      paired_slot.emplace(optimize_owned_pending(topology, std::move(paired_list), tile_count, stream_wave_words));
    }
  };
  if (!room_beside || room_beside(paired_list.size())) {
    const support::log::SpanContext caller = support::log::SpanContext::current();
    support::parallel::for_each(2, [&](std::size_t which) {
      support::log::EnteredSpans entered(caller);
      schedule(which);
    });
  } else {
    schedule(0);
    schedule(1);
  }
  Candidate ordinary = std::move(*ordinary_slot);
  Candidate paired = std::move(*paired_slot);
  if (!paired) {
    KORVEL_EVENT(Debug, kTarget, "paired exchange candidate is not encodable", {"phase", phase.value},
                 {"error", paired.error().message()});
    return ordinary;
  }
  if (!ordinary) {
    KORVEL_EVENT(Debug, kTarget, "ordinary exchange candidate is not encodable", {"phase", phase.value},
                 {"error", ordinary.error().message()});
    return paired;
  }
  const std::uint32_t ordinary_horizon = ordinary->schedule.schedule.horizon;
  const std::uint32_t paired_horizon = paired->schedule.schedule.horizon;
  bool use_paired = paired_horizon < ordinary_horizon;
  if (stream_wave_words != 0) {
    const auto paired_rows = row_sizes(paired->schedule.schedule.builder);
    if (!paired_rows) return std::unexpected(paired_rows.error());
    const auto ordinary_rows = row_sizes(ordinary->schedule.schedule.builder);
    if (!ordinary_rows) return std::unexpected(ordinary_rows.error());
    use_paired = std::tuple(paired_rows->largest, paired_rows->total, paired_horizon) <
                 std::tuple(ordinary_rows->largest, ordinary_rows->total, ordinary_horizon);
  }
  KORVEL_EVENT(Info, kTarget, "compared ordinary and paired exchange schedules", {"phase", phase.value},
               {"candidates", candidates}, {"ordinary_horizon", ordinary_horizon},
               {"paired_horizon", paired_horizon}, {"use_paired", use_paired});
  return use_paired ? std::move(paired) : std::move(ordinary);
}

std::expected<ScheduledPending, ExchangeLoweringError> select_phase(low::ExchangePhaseId phase,
                                                                    const ipu_target::Topology& topology,
                                                                    std::vector<PendingTransfer> transfers,
                                                                    std::uint16_t tile_count,
                                                                    std::uint32_t stream_wave_words,
                                                                    ExchangeScheduleCache& cache,
                                                                    const RoomBeside& room_beside) {
  auto split = packet::split_self_receive_conflicts(topology, std::move(transfers));
  if (!split) return std::unexpected(split.error());
  transfers = std::move(*split);
  const std::uint64_t fingerprint = reuse::structure_fingerprint(transfers, tile_count);

  if (const ExchangeScheduleCache::Entry* found = cache.entry(phase, fingerprint, stream_wave_words)) {
    // Kept under this phase too when it came from another.
    ExchangeScheduleCache::Entry recipe = *found;
    auto replayed = ScheduleRecipe::replay(*recipe, topology, transfers, tile_count);
    if (!replayed) {
      KORVEL_EVENT(Debug, kTarget, "exchange choices require reoptimization after placement", {"phase", phase.value},
                   {"error", replayed.error().message()});
    } else if (*replayed) {
      KORVEL_EVENT(Info, kTarget, "reused exchange optimization after validating relocated rows",
                   {"phase", phase.value});
      cache.insert(phase, std::move(recipe));
      return std::move(**replayed);
    } else {
      KORVEL_EVENT(Debug, kTarget, "exchange choices no longer fit the phase", {"phase", phase.value});
    }
  }

  auto chosen = select_transfer_widths(phase, std::move(transfers), topology, tile_count, stream_wave_words,
                                       kOneAfterTheOtherTransfers, room_beside);
  if (!chosen) return chosen;
  auto rows = reuse::normalized_rows_digest(chosen->schedule.schedule.builder);
  if (!rows) return std::unexpected(rows.error());
  auto recipe = std::make_shared<ScheduleRecipe>();
  recipe->widths.reserve(chosen->transfers.size());
  for (const PendingTransfer& t : chosen->transfers) recipe->widths.push_back(t.width);
  recipe->order = chosen->schedule.schedule.order;
  recipe->rows = *rows;
  recipe->fingerprint = fingerprint;
  recipe->stream_words = stream_wave_words;
  recipe->horizon = chosen->schedule.schedule.horizon;
  recipe->validated = chosen->schedule.schedule.validated;
  recipe->sends = RecordedSends(chosen->schedule.schedule);
  cache.insert(phase, std::move(recipe));
  return chosen;
}

}  // namespace zaz_ozazoda::exchange
