#include "zaz-ozazoda/exchange/select.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "ipu-exchange/row_builders.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/exchange/packet.h"

namespace zaz_ozazoda::exchange {

namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::exchange";

// A paired receive row sets its pointer two cycles after the paired format
// opens and closes the format `items` cycles after it opens. With one item
// the format is closed before the pointer is set, so the item never lands;
// with two both controls fall on one cycle and the row cannot be encoded.
constexpr std::uint32_t kMinimumPairedWords = 2 * 3;

// The largest row and the total row words of a finished candidate.
struct RowSizes {
  std::size_t largest = 0;
  std::size_t total = 0;
};

std::expected<RowSizes, ExchangeLoweringError> row_sizes(const ipu_exchange::PhaseProgramBuilder& builder) {
  auto finished = builder.finish();
  if (!finished) return std::unexpected(finished.error());
  RowSizes sizes;
  for (const auto& row : finished->rows) {
    if (!row) continue;
    sizes.largest = std::max(sizes.largest, row->words.size());
    sizes.total += row->words.size();
  }
  return sizes;
}

}  // namespace

std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const ipu_target::Topology& topology, std::uint16_t tile_count) {
  std::vector<std::optional<PendingTransfer>> alternatives;
  alternatives.reserve(transfers.size());
  for (const PendingTransfer& t : transfers) {
    alternatives.emplace_back();
    // The cheap checks first: they never consult the topology.
    const auto aligned = [](std::uint32_t a) { return a % 8 == 0; };
    if (t.width != ExchangeItemWidth::Word32 || t.words < kMinimumPairedWords || t.words % 2 != 0) continue;
    if (!std::all_of(t.source_addresses.begin(), t.source_addresses.end(), aligned)) continue;
    if (!std::all_of(t.destinations.begin(), t.destinations.end(),
                     [&](const TransferDestination& d) { return aligned(d.address); })) {
      continue;
    }
    const auto partner = topology.paired_logical(t.source);
    if (!partner) return std::unexpected(partner.error());
    if (*partner >= tile_count) continue;

    std::map<std::uint16_t, std::vector<TransferDestination>> pairs;
    for (const TransferDestination& d : t.destinations) {
      const auto physical = topology.physical(d.tile);
      if (!physical) return std::unexpected(physical.error());
      pairs[static_cast<std::uint16_t>(*physical & 0xFFFD)].push_back(d);
    }
    if (pairs.empty()) continue;
    std::vector<TransferDestination> destinations;
    bool complete = true;
    for (const auto& [key, members] : pairs) {
      if (members.size() != 2) {
        complete = false;
        break;
      }
      const auto second = topology.paired_logical(members[0].tile);
      if (!second || *second != members[1].tile) {
        complete = false;
        break;
      }
      destinations.insert(destinations.end(), members.begin(), members.end());
    }
    if (!complete) continue;
    std::vector<std::uint16_t> receivers;
    for (const TransferDestination& d : destinations) receivers.push_back(d.tile);
    if (!ipu_exchange::paired_multicast(topology, t.source, receivers, t.words / 2)) continue;

    PendingTransfer paired = t;
    paired.width = ExchangeItemWidth::Paired64;
    paired.partner = *partner;
    paired.destinations = std::move(destinations);
    alternatives.back() = std::move(paired);
  }
  return alternatives;
}

std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(
    low::ExchangePhaseId phase, std::vector<PendingTransfer> transfers, const ipu_target::Topology& topology,
    std::uint16_t tile_count, std::uint32_t stream_wave_words) {
  auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
  if (!alternatives) return std::unexpected(alternatives.error());
  const auto candidates = static_cast<std::uint64_t>(
      std::count_if(alternatives->begin(), alternatives->end(), [](const auto& a) { return a.has_value(); }));
  if (candidates == 0) return optimize_owned_pending(topology, std::move(transfers), tile_count, stream_wave_words);

  std::vector<PendingTransfer> paired_list;
  paired_list.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    paired_list.push_back((*alternatives)[i] ? std::move(*(*alternatives)[i]) : transfers[i]);
  }
  // The two candidates are independent: schedule them side by side.
  using Candidate = std::expected<ScheduledPending, ExchangeLoweringError>;
  std::optional<Candidate> ordinary_slot;
  std::optional<Candidate> paired_slot;
  const support::log::SpanContext caller = support::log::SpanContext::current();
  support::parallel::for_each(2, [&](std::size_t which) {
    support::log::EnteredSpans entered(caller);
    if (which == 0) {
      ordinary_slot.emplace(optimize_owned_pending(topology, std::move(transfers), tile_count, stream_wave_words));
    } else {
      paired_slot.emplace(optimize_owned_pending(topology, std::move(paired_list), tile_count, stream_wave_words));
    }
  });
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
                                                                    ExchangeScheduleCache& cache) {
  auto split = packet::split_self_receive_conflicts(topology, std::move(transfers));
  if (!split) return std::unexpected(split.error());
  transfers = std::move(*split);
  const std::uint64_t fingerprint = reuse::structure_fingerprint(transfers, tile_count);

  if (const ScheduleRecipe* recipe = cache.find(phase);
      recipe != nullptr && recipe->fingerprint == fingerprint && recipe->stream_words == stream_wave_words) {
    auto replayed = ScheduleRecipe::replay(*recipe, topology, transfers, tile_count);
    if (!replayed) {
      KORVEL_EVENT(Debug, kTarget, "exchange choices require reoptimization after placement", {"phase", phase.value},
                   {"error", replayed.error().message()});
    } else if (*replayed) {
      KORVEL_EVENT(Info, kTarget, "reused exchange optimization after validating relocated rows",
                   {"phase", phase.value});
      return std::move(**replayed);
    }
  }

  auto chosen = select_transfer_widths(phase, std::move(transfers), topology, tile_count, stream_wave_words);
  if (!chosen) return chosen;
  auto rows = reuse::normalized_rows(chosen->schedule.schedule.builder);
  if (!rows) return std::unexpected(rows.error());
  auto recipe = std::make_shared<ScheduleRecipe>();
  recipe->widths.reserve(chosen->transfers.size());
  for (const PendingTransfer& t : chosen->transfers) recipe->widths.push_back(t.width);
  recipe->order = chosen->schedule.schedule.order;
  recipe->rows = std::move(*rows);
  recipe->fingerprint = fingerprint;
  recipe->stream_words = stream_wave_words;
  cache.insert(phase, std::move(recipe));
  return chosen;
}

}  // namespace zaz_ozazoda::exchange
