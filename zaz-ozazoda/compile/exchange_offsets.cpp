#include "zaz-ozazoda/compile/exchange_offsets.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "support/arith.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/compile/freed_memory.h"
#include "zaz-ozazoda/compile/held_package.h"
#include "zaz-ozazoda/exchange/side_by_side.h"
#include "zaz-ozazoda/package/build_phase.h"
#include "zaz-ozazoda/package/package_support.h"
#include "zaz-ozazoda/place/driver.h"
#include "zaz-ozazoda/tile/row_layout.h"

namespace zaz_ozazoda::compile::exchange_offsets {
namespace {

constexpr const char* kCompileTarget = "zaz_ozazoda::compile";
constexpr const char* kExchangeOffsetsTarget = "zaz_ozazoda::compile::exchange_offsets";

// Conflict scores are 128-bit; the log shows them as decimal text.
std::string decimal(place::ConflictScore score) {
  if (score == 0) return "0";
  std::string digits;
  while (score != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(score % 10)));
    score /= 10;
  }
  return digits;
}

}  // namespace

std::expected<std::optional<ExchangeProposal>, package::PackageBuildError> best_exchange_offset(
    place::ConflictScore baseline, const TrialPlacer& place, const ConflictScorer& score) {
  if (baseline == 0) return std::nullopt;
  // Each trial places the whole program (half a second on the whole chip),
  // so they run side by side; one that does not beat the best so far goes
  // back at once. Ties keep the smaller offset, and failures are judged in
  // offset order, so the outcome is that of trying the offsets in turn.
  struct Outcome {
    std::optional<place::PlacementError> error;
    place::ConflictScore score = 0;
  };
  std::array<Outcome, kExchangeOffsets.size()> outcomes;
  std::optional<ExchangeProposal> best;
  std::size_t best_index = 0;
  std::mutex mutex;
  const auto context = support::log::SpanContext::current();
  support::parallel::for_each(kExchangeOffsets.size(), [&](std::size_t k) {
    const support::log::EnteredSpans entered(context);
    auto trial = place(kExchangeOffsets[k]);
    if (!trial) {
      outcomes[k].error = std::move(trial.error());
      return;
    }
    const place::ConflictScore trial_score = score(*trial);
    outcomes[k].score = trial_score;
    if (trial_score >= baseline) return;
    const std::lock_guard lock(mutex);
    if (!best || trial_score < best->score || (trial_score == best->score && k < best_index)) {
      best = ExchangeProposal{std::move(*trial), baseline, trial_score, kExchangeOffsets[k]};
      best_index = k;
    }
  });
  for (std::size_t k = 0; k < kExchangeOffsets.size(); ++k) {
    Outcome& outcome = outcomes[k];
    if (outcome.error) {
      // A tile that cannot hold its data at this offset rules out only this offset.
      if (outcome.error->is<place::PlacementError::OutOfMemory>()) continue;
      return std::unexpected(package::PackageBuildError(std::move(*outcome.error)));
    }
    KORVEL_EVENT(Debug, kExchangeOffsetsTarget, "scored exchange placement", {"offset", kExchangeOffsets[k]},
                 {"score", decimal(outcome.score)});
  }
  return best;
}

std::expected<std::optional<ExchangeProposal>, package::PackageBuildError> propose_exchange_placement(
    const low::LowProgram& program, std::span<const memory::AddressRange> ranges,
    std::span<const std::vector<place::AuxiliaryRequest>> requests, const place::Placement& current,
    const std::function<void()>& before_trials, const place::AllocationAnalysis* analysis) {
  if (program.graph->exchange_phases.empty()) return std::nullopt;
  // The trials differ only in their offset: they share one analysis. It
  // depends on neither the conflicts nor their score, so unless something is
  // to happen before the trials it is made beside them (on the whole chip
  // each took some tenths of a second, largely on one thread), and dropped
  // unused when the current placement has no conflicts.
  std::optional<std::expected<place::ExchangeConflicts, storage::StorageError>> conflicts;
  std::optional<std::expected<place::AllocationAnalysis, place::PlacementError>> made;
  const auto make_conflicts = [&] { conflicts.emplace(place::ExchangeConflicts::make(*program.graph)); };
  const auto make_analysis = [&] { made.emplace(place::analyze_for_placement(program, requests.size())); };
  if (analysis == nullptr && !before_trials) {
    exchange::side_by_side(make_conflicts, make_analysis);
  } else {
    make_conflicts();
  }
  if (!*conflicts) return std::unexpected(package::PackageBuildError(std::move(conflicts->error())));
  const place::ConflictScore baseline = (*conflicts)->score(current);
  if (baseline == 0) return std::nullopt;
  if (before_trials) before_trials();
  std::optional<place::AllocationAnalysis> own;
  if (analysis == nullptr) {
    if (!made) make_analysis();
    if (!*made) return std::unexpected(package::PackageBuildError(std::move(made->error())));
    analysis = &own.emplace(std::move(**made));
    made.reset();
  }
  return best_exchange_offset(
      baseline,
      [&](std::uint32_t offset) { return place::place_with_auxiliary(program, *analysis, ranges, offset, requests); },
      [&](const place::Placement& trial) { return (*conflicts)->score(trial); });
}

std::uint64_t exchange_cycles(const low::LowProgram& program, std::span<const exchange::PhysicalExchangePhase> phases) {
  if (phases.empty()) return 0;
  const std::vector<std::uint64_t> counts = program.graph->exchange_multiplicities();
  std::uint64_t total = 0;
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    const std::uint64_t count = low::element_at(counts, phase.id.value, "exchange phase");
    total = support::sat_add(total, support::sat_mul(count, phase.horizon));
  }
  return total;
}

std::uint32_t row_capacity(const std::optional<memory::TileMemoryRegion>& exchange_table_allocation) {
  if (!exchange_table_allocation) return 0;
  const memory::TileMemoryRegion& region = *exchange_table_allocation;
  // A region smaller than its guard leaves no room rather than wrapping to a huge capacity.
  const std::uint32_t span = region.reserved.end > region.start ? region.reserved.end - region.start : 0;
  return span > package::kExchangeTableGuardBytes ? span - package::kExchangeTableGuardBytes : 0;
}

std::expected<std::uint32_t, package::PackageBuildError> row_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t program_tiles) {
  const std::size_t tiles = ipu_target::Topology::d600().tile_count();
  // Tiles are laid out on the pool; the first failing tile in tile order names the error.
  auto ends = support::parallel::map(tiles, [&](std::size_t tile) -> std::expected<std::uint32_t, package::PackageBuildError> {
    auto layout = tile::layout_exchange_rows(phases, static_cast<std::uint16_t>(tile), program_tiles, 0, false);
    if (!layout) return std::unexpected(package::PackageBuildError(std::move(layout.error())));
    return layout->end;
  });
  std::uint32_t largest = 0;
  for (auto& end : ends) {
    if (!end) return std::unexpected(std::move(end.error()));
    largest = std::max(largest, *end);
  }
  return largest;
}

bool accept_exchange_placement(std::uint64_t baseline_cycles, std::uint64_t candidate_cycles, std::uint32_t row_bytes,
                               std::uint32_t row_capacity, std::uint64_t budget_bytes) {
  return candidate_cycles < baseline_cycles && row_bytes <= row_capacity && row_bytes <= budget_bytes;
}

std::expected<void, package::PackageBuildError> optimize_exchange_placement(
    const low::LowProgram& program, std::span<const memory::AddressRange> ranges,
    std::span<const std::vector<place::AuxiliaryRequest>> requests,
    const std::optional<memory::TileMemoryRegion>& exchange_table_allocation, const ipu_target::Topology& topology,
    const config::PipelineConfig& config, place::Placement& placement, exchange::LoweredExchanges& exchanges,
    exchange::ExchangeScheduleCache& cache, HeldActivities* held) {
  return package::build_phase(
      package::phase::kOptimizeExchangePlacement, [&]() -> std::expected<void, package::PackageBuildError> {
        const std::uint32_t stream_words = config.exchange_stream_words.value_or(0);
        // Only the current schedules' cycles are compared. The schedules stay
        // while the trials are placed, so that without a proposal nothing is
        // lowered again. A proposal is lowered from them: the phases whose
        // values it leaves in place are taken over, and the others go back
        // first, as do the losing trial placements: a whole lowering beside
        // them is a large program's peak. Unless the proposal is taken the
        // current placement is then lowered again in the same way from the
        // trial's schedules, replaying the schedules its cache recorded.
        const std::uint64_t baseline_cycles = exchange_cycles(program, exchanges.phases);
        // What the lowering let go of goes back before the conflicts are
        // resolved beside its schedules.
        if (purges_between_stages(config)) release_freed_memory();
        auto proposal = propose_exchange_placement(program, ranges, requests, placement);
        if (!proposal) return std::unexpected(std::move(proposal.error()));
        if (!*proposal) return {};
        ExchangeProposal& proposed = **proposal;
        // Each lowering sets its phases' activities aside in a store of its
        // own, which takes over from the earlier one the phases it kept.
        using Aside = std::expected<exchange::ActivitiesAside, package::PackageBuildError>;
        const auto held_for = [&](std::optional<HeldActivities>& store) -> Aside {
          if (held == nullptr) return exchange::ActivitiesAside{};
          auto made = HeldActivities::make();
          if (!made) return std::unexpected(std::move(made.error()));
          store = std::move(*made);
          return store->aside();
        };
        const auto restore = [&](std::optional<exchange::EarlierLowering> earlier, HeldActivities* earlier_held)
            -> std::expected<void, package::PackageBuildError> {
          std::optional<HeldActivities> restored_held;
          auto aside = held_for(restored_held);
          if (!aside) return std::unexpected(std::move(aside.error()));
          auto current = exchange::lower_exchanges_cached(program, placement, topology, stream_words,
                                                          config.exchange_diagnostics,
                                                          config.exchange_schedule_snapshot, cache, earlier, *aside);
          if (!current) return std::unexpected(package::PackageBuildError(std::move(current.error())));
          exchanges = std::move(*current);
          if (restored_held) {
            if (earlier_held != nullptr) restored_held->take_missing_from(*earlier_held);
            *held = std::move(*restored_held);
          }
          return {};
        };

        // The lowering records every phase it touches, failed or not, so it
        // works on a copy that is kept only with the proposal.
        exchange::ExchangeScheduleCache trial_cache = cache;
        std::optional<HeldActivities> trial_held;
        auto trial_aside = held_for(trial_held);
        if (!trial_aside) return std::unexpected(std::move(trial_aside.error()));
        auto lowered = exchange::lower_exchanges_cached(program, proposed.placement, topology, stream_words, false,
                                                        config.exchange_schedule_snapshot, trial_cache,
                                                        exchange::EarlierLowering{placement, exchanges}, *trial_aside);
        exchanges = {};
        if (purges_between_stages(config)) release_freed_memory();
        if (!lowered) {
          KORVEL_EVENT(Info, kCompileTarget, "rejected unschedulable exchange placement", {"offset", proposed.offset},
                       {"error", lowered.error().message()});
          return restore(std::nullopt, nullptr);
        }
        if (trial_held) trial_held->take_missing_from(*held);

        const std::uint64_t candidate_cycles = exchange_cycles(program, lowered->phases);
        const auto rows = row_bytes(lowered->phases, program.graph->tile_count);
        if (!rows) return std::unexpected(std::move(rows.error()));
        const std::uint32_t capacity = row_capacity(exchange_table_allocation);
        const bool accepted = accept_exchange_placement(baseline_cycles, candidate_cycles, *rows, capacity,
                                                        config.exchange_table_budget_bytes);
        KORVEL_EVENT(Info, kCompileTarget, "evaluated exchange placement candidate", {"offset", proposed.offset},
                     {"baseline_score", decimal(proposed.baseline_score)}, {"score", decimal(proposed.score)},
                     {"baseline_cycles", baseline_cycles}, {"candidate_cycles", candidate_cycles},
                     {"row_bytes", *rows}, {"row_capacity", capacity}, {"accepted", accepted});
        if (!accepted) {
          // The trial goes back as the current schedules are made again.
          trial_cache = exchange::ExchangeScheduleCache{};
          auto restored = restore(exchange::EarlierLowering{proposed.placement, *lowered},
                                  trial_held ? &*trial_held : nullptr);
          *lowered = exchange::LoweredExchanges{};
          proposed.placement = place::Placement{};
          return restored;
        }
        placement = std::move(proposed.placement);
        exchanges = std::move(*lowered);
        cache = std::move(trial_cache);
        if (trial_held) *held = std::move(*trial_held);
        return {};
      });
}

std::expected<void, package::PackageBuildError> optimize_exchange_placement(
    const low::LowProgram& program, const package::PackageSupport& support, const ipu_target::Topology& topology,
    const config::PipelineConfig& config, place::Placement& placement, exchange::LoweredExchanges& exchanges,
    exchange::ExchangeScheduleCache& cache, HeldActivities* held) {
  return optimize_exchange_placement(program, support.available_ranges, support.profile_requests,
                                     support.exchange_table_allocation, topology, config, placement, exchanges, cache,
                                     held);
}

}  // namespace zaz_ozazoda::compile::exchange_offsets
