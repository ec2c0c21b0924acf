#include "zaz-ozazoda/exchange/lowering.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "support/arith.h"
#include "support/log.h"
#include "support/parallel.h"
#include "support/progress.h"
#include "zaz-ozazoda/exchange/diagnostic.h"
#include "zaz-ozazoda/exchange/optimize.h"
#include "zaz-ozazoda/exchange/prepare.h"
#include "zaz-ozazoda/exchange/relocation.h"
#include "zaz-ozazoda/exchange/select.h"

namespace zaz_ozazoda::exchange {
namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::exchange";
// Above this many transfers a phase reports its progress.
constexpr std::size_t kLargePhaseTransfers = 1000;
// What the progress display counts while phases are lowered.
constexpr std::string_view kProgressStep = "exchange phases";
// What scheduling one candidate of a phase holds per transfer: the
// transfers, their order and the schedules it tries.
constexpr std::uint64_t kScheduledTransferBytes = 1024;
// What the phases being scheduled side by side may hold together, their
// paired candidates included.
constexpr std::uint64_t kSideBySideBytes = std::uint64_t{512} << 20;

using PhaseResult = std::pair<PhysicalExchangePhase, ExchangeScheduleProblem>;

struct PhaseInputs {
  const low::LowProgram& program;
  const place::Placement& placement;
  const ipu_target::Topology& topology;
  const RepeatBases& bases;
  std::uint32_t stream_words;
  bool diagnostics;
  bool snapshot;    // whether each phase's snapshot problem is made
  bool activities;  // whether each phase keeps its tiles' activities
};

// Sorted, so that a phase of a million transfers costs no tree of them.
std::uint64_t maximum_identical_destinations(std::span<const PendingTransfer> transfers) {
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> seen;
  for (const PendingTransfer& t : transfers) {
    for (const TransferDestination& d : t.destinations) seen.emplace_back(d.tile, d.address, t.words);
  }
  support::parallel::sort(seen);
  std::uint64_t most = 0;
  for (std::size_t i = 0, run = 0; i < seen.size(); ++i) {
    run = i > 0 && seen[i] == seen[i - 1] ? run + 1 : 1;
    most = std::max<std::uint64_t>(most, run);
  }
  return most;
}

// How much repeat safety costs: the same phase scheduled as if only its
// first iteration ran.
std::expected<void, ExchangeLoweringError> compare_repeat_safety(const PhaseInputs& in, std::uint32_t phase,
                                                                 const ScheduledPending& chosen,
                                                                 std::uint16_t tile_count) {
  std::size_t iterations = 0;
  for (const PendingTransfer& t : chosen.transfers) iterations = std::max(iterations, t.source_addresses.size());
  if (iterations < 2) return {};
  std::vector<PendingTransfer> first_only = chosen.transfers;
  for (PendingTransfer& t : first_only) {
    t.source_addresses.resize(1);
    t.refresh_source_elements();
  }
  auto baseline =
      optimize_pending_schedule(in.topology, first_only, chosen.receive_configuration, tile_count, in.stream_words);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  const std::uint32_t unsafe = baseline->schedule.horizon;
  const std::uint32_t safe = chosen.schedule.schedule.horizon;
  KORVEL_EVENT(Info, kTarget, "compared repeat-safe exchange schedule with first-iteration-only baseline",
               {"phase", phase}, {"repeat_iterations", iterations}, {"unsafe_horizon", unsafe},
               {"repeat_safe_horizon", safe}, {"repeat_safety_cost", safe > unsafe ? safe - unsafe : 0u});
  return {};
}

void diagnose_schedule(const low::ExchangePhase& phase, const ScheduledPending& chosen, std::uint16_t tile_count) {
  const MaterializedSchedule& schedule = chosen.schedule.schedule;
  diagnostic::PhaseDiagnostics diagnostics(tile_count,
                                           diagnostic::maximum_endpoint_roles(chosen.transfers, tile_count));
  for (const std::size_t index : schedule.order) {
    const PendingTransfer& t = chosen.transfers.at(index);
    const auto& placed = schedule.placements.at(index);
    KORVEL_INVARIANT(placed.has_value(), "scheduled exchange transfer {} has no placement", index);
    diagnostics.record(t.source, t.source_addresses.front(), t.destinations, t.words, placed->start, placed->finish,
                       placed->blocking_tile);
  }
  std::move(diagnostics).emit(phase.id.value, phase.provenance, schedule.horizon, schedule);
}

std::expected<PhaseResult, ExchangeLoweringError> lower_phase(const PhaseInputs& in, const low::ExchangePhase& phase,
                                                              ExchangeScheduleCache& cache,
                                                              support::parallel::BudgetShare& share) {
  const std::uint16_t tile_count = in.program.graph->tile_count;
  const std::uint32_t p = phase.id.value;
  auto transfers = prepare_phase(in.program, in.placement, phase, in.bases);
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  // A paired candidate doubles what the phase holds while it is scheduled.
  const RoomBeside room_beside = [&](std::size_t paired) {
    return share.try_take(std::uint64_t{paired} * kScheduledTransferBytes);
  };
  auto chosen =
      select_phase(phase.id, in.topology, std::move(*transfers), tile_count, in.stream_words, cache, room_beside);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const std::vector<PendingTransfer>& scheduled = chosen->transfers;
  const std::size_t n = scheduled.size();
  if (in.diagnostics) {
    if (auto compared = compare_repeat_safety(in, p, *chosen, tile_count); !compared)
      return std::unexpected(std::move(compared.error()));
    diagnose_schedule(phase, *chosen, tile_count);
  }
  const OptimizedSchedule& optimized = chosen->schedule;
  const std::uint32_t horizon = optimized.schedule.horizon;
  const std::uint32_t initial_horizon = optimized.initial_horizon;
  const std::uint32_t lower_bound = optimized.endpoint_lower_bound;
  const std::string_view selected_kind = optimized.selected_kind;
  const std::uint64_t improvements = optimized.neighborhood_improvements;

  // Without activities wanted, none are made: they would go at once.
  auto encoded = std::move(chosen->schedule.schedule)
                     .into_phase(phase.id, chosen->receive_configuration.addresses, scheduled, in.activities);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  if (auto relocated = relocation::relocate_repeat_rows(*encoded, scheduled, in.bases, in.placement); !relocated)
    return std::unexpected(std::move(relocated.error()));

  // What is worked out from the transfers alone waits until the schedule has
  // gone: the schedule of a large phase is the most the lowering holds, and
  // the snapshot and the destination count copy every transfer.
  ExchangeScheduleProblem problem = in.snapshot ? schedule_problem(phase.id, scheduled) : ExchangeScheduleProblem{};
  const std::uint64_t identical = maximum_identical_destinations(scheduled);
  if (n > kLargePhaseTransfers || identical > 1) {
    // What the phase held while it was scheduled grows with its receives as
    // much as with its transfers.
    std::uint64_t receives = 0;
    for (const PendingTransfer& t : scheduled) receives += t.destinations.size();
    KORVEL_EVENT(Info, kTarget, "prepared large physical exchange phase", {"phase", p}, {"transfers", n},
                 {"receives", receives}, {"maximum_identical_destinations", identical});
  }
  if (n > kLargePhaseTransfers)
    KORVEL_EVENT(Info, kTarget, "optimized physical exchange schedule", {"phase", p},
                 {"initial_horizon", initial_horizon}, {"selected_horizon", horizon},
                 {"endpoint_lower_bound", lower_bound},
                 {"lower_bound_gap", horizon > lower_bound ? horizon - lower_bound : 0u},
                 {"selected_kind", selected_kind}, {"neighborhood_improvements", improvements});
  if (n > kLargePhaseTransfers) {
    std::size_t longest = 0;
    for (std::size_t tile = 0; tile < encoded->rows.size(); ++tile) {
      if (encoded->rows[tile].words.size() >= encoded->rows[longest].words.size()) longest = tile;
    }
    KORVEL_EVENT(Info, kTarget, "finished large physical exchange phase", {"phase", p}, {"tile", longest},
                 {"row_words", encoded->rows.empty() ? 0 : encoded->rows[longest].words.size()},
                 {"horizon", encoded->horizon});
  }
  return PhaseResult{std::move(*encoded), std::move(problem)};
}

// Whether every value the exchanges of `phase` name sits at the same address
// (or nowhere) in both placements and every source a repeat walks has the
// same bases: all that preparing and relocating the phase reads of them.
bool placed_alike(const low::ExchangePhase& phase, const place::Placement& a, const RepeatBases& a_bases,
                  const place::Placement& b, const RepeatBases& b_bases) {
  // The same entry, or none, for `id` in both maps.
  const auto same_entry = [](const auto& in_a, const auto& in_b, low::BlockValueId id) {
    const auto x = in_a.find(id);
    const auto y = in_b.find(id);
    if (x == in_a.end() || y == in_b.end()) return (x == in_a.end()) == (y == in_b.end());
    return x->second == y->second;
  };
  const auto same_address = [&](low::BlockValueId id) { return same_entry(a.addresses, b.addresses, id); };
  const auto same_bases = [&](low::BlockValueId id) { return same_entry(a_bases, b_bases, id); };
  return std::ranges::all_of(phase.exchanges, [&](const low::LogicalExchange& e) {
    return same_address(e.source.shard) && same_bases(e.source.shard) &&
           std::ranges::all_of(e.destinations, [&](const low::ShardView& d) { return same_address(d.shard); });
  });
}

// Per phase, whether it is taken from `earlier`; the phases that are not are
// let go at once, before any phase is scheduled.
std::expected<std::vector<bool>, ExchangeLoweringError> take_alike_phases(
    const low::LowProgram& program, const place::Placement& placement, const RepeatBases& bases,
    const std::optional<EarlierLowering>& earlier, bool diagnostics, bool snapshot) {
  const std::vector<low::ExchangePhase>& phases = program.graph->exchange_phases;
  std::vector<bool> taken(phases.size(), false);
  if (!earlier) return taken;
  LoweredExchanges& lowered = earlier->exchanges;
  const bool usable = !diagnostics && lowered.phases.size() == phases.size() &&
                      (!snapshot || lowered.snapshot.phases.size() == phases.size());
  if (usable) {
    auto earlier_bases = repeat_source_bases(program, earlier->placement);
    if (!earlier_bases) return std::unexpected(std::move(earlier_bases.error()));
    const auto alike = support::parallel::map(phases.size(), [&](std::size_t i) {
      return placed_alike(phases[i], placement, bases, earlier->placement, *earlier_bases);
    });
    for (std::size_t i = 0; i < phases.size(); ++i) taken[i] = alike[i];
  }
  for (std::size_t i = 0; i < lowered.phases.size(); ++i) {
    if (!taken[i]) lowered.phases[i] = {};
  }
  for (std::size_t i = 0; i < lowered.snapshot.phases.size(); ++i) {
    if (!taken[i] || !snapshot) lowered.snapshot.phases[i] = {};
  }
  return taken;
}

std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges(
    const low::LowProgram& program, const place::Placement& placement, const ipu_target::Topology& topology,
    std::uint32_t exchange_stream_words, bool exchange_diagnostics, bool snapshot, bool activities,
    ExchangeScheduleCache& cache, const std::optional<EarlierLowering>& earlier, const ActivitiesAside& aside) {
  const low::TileGraph& graph = *program.graph;
  auto bases = repeat_source_bases(program, placement);
  if (!bases) return std::unexpected(std::move(bases.error()));
  auto taken = take_alike_phases(program, placement, *bases, earlier, exchange_diagnostics, snapshot);
  if (!taken) return std::unexpected(std::move(taken.error()));

  const std::vector<low::ExchangePhase>& phases = graph.exchange_phases;
  std::vector<ExchangeScheduleCache> parts;
  parts.reserve(phases.size());
  for (const low::ExchangePhase& phase : phases) parts.push_back(cache.take(phase.id));

  const PhaseInputs inputs{program, placement, topology, *bases, exchange_stream_words, exchange_diagnostics,
                           snapshot, activities};
  const support::log::SpanContext caller = support::log::SpanContext::current();
  std::atomic<std::size_t> finished{0};

  // A few phases hold nearly all the work, so those with the most work
  // start first and the next starts as soon as one ends: a long phase
  // started last would run on alone. A phase's work grows with its receives
  // (a multicast phase of a few thousand exchanges outlasts one of a hundred
  // thousand single-destination ones). What a phase holds while it is
  // scheduled grows with its transfers, and doubles while a paired candidate
  // is scheduled beside its ordinary one, so phases run side by side only up
  // to a bound on those bytes together; a paired candidate without room
  // beside the others waits for its ordinary one. Threads that find no phase
  // to start help the running ones. A phase over half the bound counts as
  // half, so that smaller phases still run beside it. Results go to their
  // phase's slot: the order of work changes nothing in them.
  //
  // A logical exchange makes a transfer per contiguous run of its bytes,
  // seven on average in some phases: where the phase has a recorded
  // schedule, the transfers it was made for are counted instead (they stay
  // while the values keep their layouts), and its receives grow with them.
  const std::vector<std::uint64_t> transfers = support::parallel::map(phases.size(), [&](std::size_t i) {
    const ScheduleRecipe* recipe = parts[i].find(phases[i].id);
    return std::uint64_t{recipe != nullptr ? recipe->widths.size() : phases[i].exchanges.size()};
  });
  const std::vector<std::uint64_t> work = support::parallel::map(phases.size(), [&](std::size_t i) {
    const std::vector<low::LogicalExchange>& exchanges = phases[i].exchanges;
    std::uint64_t receives = 0;
    for (const low::LogicalExchange& e : exchanges) receives += e.destinations.size();
    return exchanges.empty() ? 0 : support::sat_mul(receives, transfers[i]) / exchanges.size();
  });
  std::vector<std::size_t> order(phases.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, std::ranges::greater{}, [&](std::size_t i) { return work[i]; });
  std::vector<std::optional<PhaseResult>> slots(phases.size());
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<ExchangeLoweringError> first_error;
  auto weight = [&](std::size_t k) -> std::uint64_t {
    if ((*taken)[order[k]]) return 0;
    return std::min<std::uint64_t>(transfers[order[k]] * kScheduledTransferBytes, kSideBySideBytes / 2);
  };
  auto lower_one = [&](std::size_t k, support::parallel::BudgetShare& share) {
    if (failed.load(std::memory_order_relaxed)) return;
    const std::size_t i = order[k];
    const support::log::EnteredSpans entered(caller);
    if ((*taken)[i]) {
      // Its recipe stays in its part, as a replay would keep it.
      LoweredExchanges& from = earlier->exchanges;
      slots[i].emplace(std::move(from.phases[i]),
                       snapshot ? std::move(from.snapshot.phases[i]) : ExchangeScheduleProblem{});
      KORVEL_EVENT(Info, kTarget, "kept exchange phase the placement leaves as it was", {"phase", phases[i].id.value});
      support::progress::report(kProgressStep, ++finished, phases.size());
      return;
    }
    auto lowered = lower_phase(inputs, phases[i], parts[i], share);
    support::progress::report(kProgressStep, ++finished, phases.size());
    if (!lowered) {
      std::lock_guard lock(mutex);
      if (!first_error) first_error.emplace(std::move(lowered.error()));
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    if (aside) aside(i, lowered->first.activities);
    slots[i].emplace(std::move(*lowered));
  };
  support::parallel::for_each_within_budget(order.size(), weight, kSideBySideBytes, lower_one);
  // Recipes of the phases that finished survive a failed lowering.
  for (ExchangeScheduleCache& part : parts) cache.merge(std::move(part));
  if (first_error) return std::unexpected(std::move(*first_error));

  LoweredExchanges lowered;
  lowered.snapshot.tile_count = graph.tile_count;
  lowered.phases.reserve(slots.size());
  if (snapshot) lowered.snapshot.phases.reserve(slots.size());
  for (std::optional<PhaseResult>& slot : slots) {
    lowered.phases.push_back(std::move(slot->first));
    if (snapshot) lowered.snapshot.phases.push_back(std::move(slot->second));
  }
  return lowered;
}

}  // namespace

std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchanges_cached(const low::LowProgram& program,
                                                                              const place::Placement& placement,
                                                                              const ipu_target::Topology& topology,
                                                                              std::uint32_t exchange_stream_words,
                                                                              bool exchange_diagnostics, bool snapshot,
                                                                              ExchangeScheduleCache& cache,
                                                                              std::optional<EarlierLowering> earlier,
                                                                              const ActivitiesAside& aside) {
  return lower_exchanges(program, placement, topology, exchange_stream_words, exchange_diagnostics, snapshot, true,
                         cache, earlier, aside);
}

std::expected<LoweredExchanges, ExchangeLoweringError> lower_exchange_phases_cached(
    const low::LowProgram& program, const place::Placement& placement, const ipu_target::Topology& topology,
    std::uint32_t exchange_stream_words, bool activities, ExchangeScheduleCache& cache) {
  return lower_exchanges(program, placement, topology, exchange_stream_words, false, false, activities, cache,
                         std::nullopt, {});
}

}  // namespace zaz_ozazoda::exchange
