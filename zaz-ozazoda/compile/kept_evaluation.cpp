/*
 * Reduces a finished evaluation to the smaller record the search holds on to, and moves that
 * record's priced exchanges between memory and a file. The evaluation is consumed in stages
 * ordered by memory use: describe it, store the package, price the exchanges, then keep or drop
 * what is left. The two traffic functions work on the same pair of fields, `traffic` and
 * `held_traffic`, emptying one to fill the other. A pricing failure does not fail the keeping: it
 * stays inside `traffic`, while describing or file errors are returned.
 */
#include "zaz-ozazoda/compile/kept_evaluation.h"

#include <utility>

#include "support/log.h"
#include "zaz-ozazoda/compile/diagnostics.h"
#include "zaz-ozazoda/compile/freed_memory.h"

namespace zaz_ozazoda::compile {

using package::PackageBuildError;

std::expected<KeptEvaluation, PackageBuildError> keep_evaluation(EvaluatedCandidate evaluated,
                                                                 const KeepOptions& options) {
  // The cache is moved out even when the whole evaluation is kept, so read it from here and not
  // from `whole`.
  KeptEvaluation kept{.cycles = evaluated.cycles, .schedule_cache = std::move(evaluated.schedule_cache)};
  // Program and placement must stay intact after this call, because pricing reads both again
  // below.
  auto described = describe_package(evaluated.program, evaluated.placement, options.checkpoints);
  if (!described) return std::unexpected(std::move(described.error()));
  package::CompiledPackage compiled{options.whole ? evaluated.application : std::move(evaluated.application),
                                    std::move(described->inputs),
                                    std::move(described->outputs),
                                    std::move(described->checkpoints),
                                    std::move(described->value_precisions),
                                    std::move(described->multiply_precisions),
                                    options.whole ? evaluated.exchanges.phases : std::move(evaluated.exchanges.phases),
                                    options.whole ? evaluated.exchanges.snapshot
                                                  : std::move(evaluated.exchanges.snapshot),
                                    evaluated.exchange_table_address};
  // The package's bulk goes to its file before the traffic is made from the
  // tile graph and the placement, which go last.
  if (options.in_file) {
    // `evaluated` was taken by value and is already partly moved from, so a failure here loses the
    // evaluation for the caller too.
    auto held = HeldPackage::hold(std::move(compiled));
    if (!held) return std::unexpected(std::move(held.error()));
    kept.package.emplace(std::move(*held));
  } else {
    // Nothing is written on this path, so the event below reports 0 for both held sizes.
    kept.package.emplace(HeldPackage::in_memory(std::move(compiled)));
  }
  // The tile images just written go back before the traffic claims as much
  // again: otherwise both stay resident, the search's highest point.
  if (options.purge && options.in_file && options.traffic) release_freed_memory();
  if (options.traffic)
    kept.traffic.emplace(exchange::traffic::MappingTraffic::make(evaluated.program, evaluated.placement));
  // Application, phases and snapshot were copied rather than moved into the package in this case,
  // so the evaluation still has them.
  if (options.whole) {
    kept.whole.emplace(std::move(evaluated));
  } else {
    // Moving into a scoped local destroys the evaluation at the closing brace; left in the
    // parameter, it would still be alive during the release below.
    const EvaluatedCandidate dropped = std::move(evaluated);
  }
  if (options.purge) release_freed_memory();
  KORVEL_EVENT(Info, "zaz_ozazoda::compile", "kept winning evaluation", {"cycles", kept.cycles},
               {"held_file_bytes", kept.package->file_bytes()}, {"held_phase_bytes", kept.package->phase_bytes()},
               {"traffic_bytes", kept.traffic && kept.traffic->has_value() ? traffic_bytes(**kept.traffic) : 0});
  return kept;
}

std::expected<void, PackageBuildError> set_aside_traffic(KeptEvaluation& kept) {
  // Unpriced exchanges and a stored pricing error both count as nothing to move, and the error
  // stays where it is.
  if (!kept.traffic || !*kept.traffic) return {};
  auto held = HeldTraffic::hold(std::move(**kept.traffic));
  // Reset before the check, so a failed write leaves neither field set.
  kept.traffic.reset();
  if (!held) return std::unexpected(std::move(held.error()));
  kept.held_traffic.emplace(std::move(*held));
  return {};
}

std::expected<void, PackageBuildError> bring_back_traffic(KeptEvaluation& kept) {
  if (!kept.held_traffic) return {};
  auto taken = std::move(*kept.held_traffic).take();
  // The held file is used up by `take` whether or not it succeeded, so a second call finds nothing
  // and returns success.
  kept.held_traffic.reset();
  if (!taken) return std::unexpected(std::move(taken.error()));
  kept.traffic.emplace(std::move(*taken));
  return {};
}

// Counts capacities instead of sizes, since reserved room is allocated too: a transfer with room
// for 4 destinations and 2 in use adds 4.
std::uint64_t traffic_bytes(const exchange::traffic::MappingTraffic& traffic) {
  std::uint64_t bytes = sizeof(traffic) + traffic.phases.capacity() * sizeof(exchange::traffic::MappingPhase) +
                        traffic.multiplicities.capacity() * sizeof(std::uint64_t);
  for (const exchange::traffic::MappingPhase& phase : traffic.phases) {
    bytes += phase.transfers.capacity() * sizeof(exchange::traffic::MappingTransfer) +
             phase.loads.capacity() * sizeof(std::uint64_t);
    for (const exchange::traffic::MappingTransfer& transfer : phase.transfers)
      bytes += transfer.destinations.capacity() * sizeof(exchange::TransferDestination) +
               transfer.resources.capacity() * sizeof(std::size_t);
  }
  return bytes;
}

}  // namespace zaz_ozazoda::compile
