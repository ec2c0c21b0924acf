#include "zaz-ozazoda/compile/evaluate.h"

#include <array>
#include <optional>
#include <utility>

#include "support/log.h"
#include "support/steps.h"
#include "zaz-ozazoda/compile/diagnostics.h"
#include "zaz-ozazoda/compile/exchange_offsets.h"
#include "zaz-ozazoda/compile/freed_memory.h"
#include "zaz-ozazoda/compile/held_package.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/compile/screen.h"
#include "zaz-ozazoda/estimate/program.h"
#include "zaz-ozazoda/exchange/lowering.h"
#include "zaz-ozazoda/kernel/build_plan.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/package/build_phase.h"
#include "zaz-ozazoda/package/emit_package.h"
#include "zaz-ozazoda/package/package_support.h"
#include "zaz-ozazoda/place/driver.h"

namespace zaz_ozazoda::compile {
namespace {

using package::PackageBuildError;
namespace phase = package::phase;

// Provisional placement has no support sizing yet: the host exchange
// aperture and the whole program-data range.
constexpr std::array<memory::AddressRange, 2> kProvisionalRanges{memory::kHostExchangeAperture,
                                                                 memory::kProgramData};

template <class T, class E>
std::expected<T, PackageBuildError> lift(std::expected<T, E> result) {
  if (!result) return std::unexpected(PackageBuildError(std::move(result.error())));
  return std::move(*result);
}

// Stores a step's result in its slot of the evaluation.
template <class T>
std::expected<void, PackageBuildError> keep(std::optional<T>& slot, std::expected<T, PackageBuildError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  slot = std::move(*result);
  return {};
}

// One candidate on its way to a package: what it starts from and what its
// steps have made so far.
struct Evaluation {
  const mid::MidProgram& mid_program;
  const config::PackageConfig& config;
  std::shared_ptr<low::expand::ExpansionCache> expansion;
  exchange::ExchangeScheduleCache cache;
  const std::vector<std::uint8_t>& runtime;
  const EvaluationShortcuts& shortcuts;
  std::uint32_t stream_words = 0;

  low::LowProgram program;
  std::optional<ipu_target::Topology> topology;
  std::optional<place::AllocationAnalysis> analysis;
  std::optional<place::Placement> provisional;
  std::optional<exchange::LoweredExchanges> provisional_exchanges;
  std::optional<kernel::build::KernelBuildPlan> plan;
  std::optional<std::vector<std::vector<std::uint8_t>>> objects;
  std::optional<package::PackageSupport> support;
  bool resized = false;
  std::optional<place::Placement> placement;
  std::optional<exchange::LoweredExchanges> exchanges;
  // The activities of `exchanges`, out of memory until the tile code reads
  // them; unset where they stayed in the phases.
  std::optional<HeldActivities> held_activities;
  std::uint64_t cycles = 0;
  std::optional<package::GeneratedTileCode> code;
  std::optional<EvaluatedCandidate> result;

  const config::PipelineConfig& pipeline() const { return config.pipeline; }

  void finish(ipu_package::Application application) {
    result = EvaluatedCandidate{std::move(program),          std::move(*placement),   std::move(*exchanges),
                                std::move(application),      std::move(support->memory_map), cycles,
                                std::move(cache),            support->exchange_table_address};
  }
};

using EvaluationStep = support::Step<Evaluation, PackageBuildError>;

std::expected<void, PackageBuildError> expand(Evaluation& e) {
  auto screened = screen::expand_and_screen(e.mid_program, e.pipeline(), e.expansion);
  if (!screened) return std::unexpected(std::move(screened.error()));
  e.program = std::move(*screened);
  // The rejected expansions go with the last handle.
  e.expansion.reset();
  return {};
}

// The analysis the provisional and the final placement start from, made
// once for both: it depends on neither the ranges nor the offset, and each
// whole-chip analysis took half a second on one thread.
std::expected<const place::AllocationAnalysis*, PackageBuildError> analysis_for(Evaluation& e,
                                                                              std::size_t auxiliary_tiles) {
  if (!e.analysis) {
    auto made = lift(place::analyze_for_placement(e.program, auxiliary_tiles));
    if (!made) return std::unexpected(std::move(made.error()));
    e.analysis = std::move(*made);
  }
  // Tiles beyond the program's have nothing to place but their requests.
  if (e.analysis->tiles.size() < auxiliary_tiles) e.analysis->tiles.resize(auxiliary_tiles);
  return &*e.analysis;
}

std::expected<void, PackageBuildError> place_provisional(Evaluation& e) {
  return keep(e.provisional, package::build_phase(phase::kPlaceProvisionalStorage,
                                                  [&]() -> std::expected<place::Placement, PackageBuildError> {
                                                    auto analysis = analysis_for(e, 0);
                                                    if (!analysis) return std::unexpected(std::move(analysis.error()));
                                                    return lift(place::place_with_auxiliary(
                                                        e.program, **analysis, kProvisionalRanges, 0, {}));
                                                  }));
}

// Only sizes the support code, so it never reports diagnostics and needs no
// snapshot, and no activities: the profile plan that sizing instruments the
// code with is not kept, and a large program's activities were as much as
// its rows while the largest phases were scheduled.
std::expected<void, PackageBuildError> schedule_provisional_exchanges(Evaluation& e) {
  if (auto topology = keep(e.topology, program_topology(e.program.graph->tile_count)); !topology) return topology;
  return keep(e.provisional_exchanges, package::build_phase(phase::kScheduleProvisionalExchanges, [&] {
                return lift(exchange::lower_exchange_phases_cached(e.program, *e.provisional, *e.topology,
                                                                   e.stream_words, false, e.cache));
              }));
}

// The final placement moves data, not transfers, and a candidate's final
// schedules have cost within about half a percent of its provisional ones on
// the whole chip. One whose provisional schedules cost more than the cycles
// to beat and this share of them again has lost: it ends before its support
// is sized and its final placement, lowering and offset trials.
constexpr std::uint64_t kProvisionalMarginDivisor = 32;

std::expected<support::StepFlow, PackageBuildError> cost_provisional(Evaluation& e) {
  if (!e.shortcuts.beat) return support::StepFlow::next();
  auto costed =
      lift(estimate::program::scheduled_program_cycles(*e.program.graph, e.provisional_exchanges->phases));
  if (!costed) return std::unexpected(std::move(costed.error()));
  const std::uint64_t beat = *e.shortcuts.beat;
  if (costed->cycles <= beat + beat / kProvisionalMarginDivisor) return support::StepFlow::next();
  KORVEL_EVENT(Info, "zaz_ozazoda::compile", "ended a candidate on its provisional schedules",
               {"provisional_cycles", costed->cycles}, {"provisional_exchange", costed->exchange_cycles},
               {"cycles", beat});
  e.result = EvaluatedCandidate{.program = std::move(e.program),
                                .cycles = costed->cycles,
                                .schedule_cache = std::move(e.cache)};
  return support::StepFlow::finish();
}

std::expected<void, PackageBuildError> plan_kernels(Evaluation& e) {
  return keep(e.plan, package::build_phase(phase::kPlanKernels, [&] {
                return lift(kernel::build::KernelBuildPlan::from_program(e.program));
              }));
}

std::expected<void, PackageBuildError> compile_kernels(Evaluation& e) {
  return keep(e.objects, package::build_phase(phase::kCompileKernels,
                                              [&] { return compile_kernel_objects(e.config, *e.plan, e.runtime); }));
}

std::expected<void, PackageBuildError> size_support(Evaluation& e) {
  auto sized = package::size_support(e.program, *e.provisional, e.provisional_exchanges->phases, e.pipeline(),
                                     std::move(*e.objects), std::move(*e.plan), e.config.inferences);
  if (auto kept = keep(e.support, std::move(sized)); !kept) return kept;
  e.objects.reset();
  e.plan.reset();
  e.provisional_exchanges.reset();
  e.provisional.reset();
  return {};
}

std::expected<void, PackageBuildError> place_storage(Evaluation& e) {
  return keep(e.placement, package::build_phase(phase::kPlaceStorage,
                                                [&]() -> std::expected<place::Placement, PackageBuildError> {
                                                  auto analysis = analysis_for(e, e.support->profile_requests.size());
                                                  if (!analysis) return std::unexpected(std::move(analysis.error()));
                                                  return lift(place::place_with_auxiliary(
                                                      e.program, **analysis, e.support->available_ranges, 0,
                                                      e.support->profile_requests));
                                                }));
}

// The analysis goes before the phases are lowered: on the whole chip it was
// some fifty megabytes beside the lowering, the evaluation's highest point,
// and only the exchange offsets' trial placements read it again, which make
// one of their own for as long as they run.
//
// Each phase's activities go to a file as soon as it is lowered, and come
// back when the tile code is generated; where no file can be made they stay.
std::expected<void, PackageBuildError> lower_exchanges(Evaluation& e) {
  e.analysis.reset();
  e.held_activities.reset();
  if (auto held = HeldActivities::make(); held) e.held_activities = std::move(*held);
  const exchange::ActivitiesAside aside = e.held_activities ? e.held_activities->aside() : exchange::ActivitiesAside{};
  return keep(e.exchanges, package::build_phase(phase::kLowerExchanges, [&] {
                return lift(exchange::lower_exchanges_cached(
                    e.program, *e.placement, *e.topology, e.stream_words, e.pipeline().exchange_diagnostics,
                    e.pipeline().exchange_schedule_snapshot, e.cache, std::nullopt, aside));
              }));
}

// Runs as its own build phase.
std::expected<void, PackageBuildError> optimize_exchange_offsets(Evaluation& e) {
  return exchange_offsets::optimize_exchange_placement(e.program, *e.support, *e.topology, e.pipeline(),
                                                       *e.placement, *e.exchanges, e.cache,
                                                       e.held_activities ? &*e.held_activities : nullptr);
}

// A candidate costed at or above the one to beat has lost: its package would
// never be used, so the evaluation ends here without one.
std::expected<support::StepFlow, PackageBuildError> cost(Evaluation& e) {
  auto costed = lift(estimate::program::scheduled_program_cycles(*e.program.graph, e.exchanges->phases));
  if (!costed) return std::unexpected(std::move(costed.error()));
  KORVEL_EVENT(Info, "zaz_ozazoda::compile", "costed final placed program", {"final_cycles", costed->cycles},
               {"final_exchange", costed->exchange_cycles});
  e.cycles = costed->cycles;
  if (e.shortcuts.beat && e.cycles >= *e.shortcuts.beat) {
    e.finish({});
    return support::StepFlow::finish();
  }
  return support::StepFlow::next();
}

// Each tile's exchange activities go once its code and profile plan are
// made, unless a replay of a compiled phase reads them: they were the most
// an evaluation held beside the plans and tile images. Should support be
// sized again, sizing needs none, and the phases are then lowered anew.
std::expected<void, PackageBuildError> generate_code(Evaluation& e) {
  if (e.held_activities) {
    auto back = std::move(*e.held_activities).bring_back(e.exchanges->phases);
    e.held_activities.reset();
    if (!back) return std::unexpected(std::move(back.error()));
  }
  if (e.pipeline().exchange_activities)
    return keep(e.code, package::generate_tile_code(e.program, *e.placement, e.exchanges->phases, *e.support,
                                                    e.pipeline(), e.config.inferences));
  return keep(e.code, package::generate_tile_code_releasing_activities(
                          e.program, *e.placement, e.exchanges->phases, *e.support, e.pipeline(), e.config.inferences));
}

// The final exchange schedules can differ from the provisional ones the code
// space was sized with and lengthen the tile code beyond it (their rows can
// need patches the provisional rows did not). Then support is sized once
// more, with the final schedules and at least the space they need, and the
// candidate placed and scheduled again.
std::expected<support::StepFlow, PackageBuildError> resize_support(Evaluation& e) {
  if (e.resized || e.code->largest_code_bytes <= e.support->generated_code_bytes) return support::StepFlow::next();
  KORVEL_EVENT(Info, "zaz_ozazoda::compile", "sizing support again for longer final tile code",
               {"generated_code_bytes", e.code->largest_code_bytes}, {"reserved", e.support->generated_code_bytes});
  const std::uint32_t required = e.code->largest_code_bytes;
  e.code.reset();
  auto resized = package::size_support(e.program, *e.placement, e.exchanges->phases, e.pipeline(),
                                       e.support->link_objects, e.support->kernel_plan, e.config.inferences, required);
  if (!resized) return std::unexpected(std::move(resized.error()));
  e.support = std::move(*resized);
  e.resized = true;
  e.held_activities.reset();
  e.exchanges.reset();
  e.placement.reset();
  return support::StepFlow::again("place");
}

std::expected<void, PackageBuildError> link(Evaluation& e) {
  auto application = package::link_tile_code(std::move(*e.code), *e.support);
  if (!application) return std::unexpected(std::move(application.error()));
  e.finish(std::move(*application));
  return {};
}

}  // namespace

std::expected<EvaluatedCandidate, PackageBuildError> evaluate_candidate(
    const mid::MidProgram& mid_program, const config::PackageConfig& config,
    std::shared_ptr<low::expand::ExpansionCache> expansion, exchange::ExchangeScheduleCache cache,
    const std::vector<std::uint8_t>& runtime, const EvaluationShortcuts& shortcuts) {
  Evaluation evaluation{mid_program, config, std::move(expansion), std::move(cache), runtime, shortcuts,
                        config.pipeline.exchange_stream_words.value_or(0)};
  const support::StepRunner<Evaluation, PackageBuildError> runner{
      // Once finished, the program has moved into the result.
      .describe = [](std::string& out, const Evaluation& e) {
        low::debug_write(out, e.result ? e.result->program : e.program);
      },
      .release = purges_between_stages(config.pipeline) ? release_freed_memory : nullptr,
      .abandoned = [&] { return shortcuts.abandoned && shortcuts.abandoned(); },
      .abandonment = [] { return PackageBuildError::invalid("evaluation abandoned after an earlier candidate won"); },
  };
  using support::kCheckAbandoned, support::kReleaseAfter, support::kReleaseBefore;
  auto evaluated = runner.run(evaluation, {
                                              {"expand", expand, kReleaseAfter | kCheckAbandoned},
                                              {"place-provisional", place_provisional, kCheckAbandoned},
                                              {"schedule-provisional-exchanges", schedule_provisional_exchanges,
                                               kCheckAbandoned},
                                              {"cost-provisional", cost_provisional},
                                              {"plan-kernels", plan_kernels},
                                              {"compile-kernels", compile_kernels},
                                              {"size-support", size_support, kReleaseAfter | kCheckAbandoned},
                                              {"place", place_storage, kCheckAbandoned},
                                              {"lower-exchanges", lower_exchanges, kCheckAbandoned},
                                              {"optimize-exchange-offsets", optimize_exchange_offsets},
                                              {"cost", cost, kCheckAbandoned},
                                              {"generate-code", generate_code, kReleaseBefore},
                                              {"resize-support", resize_support},
                                              {"link", link, kReleaseBefore},
                                          });
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  return std::move(*evaluation.result);
}

}  // namespace zaz_ozazoda::compile
