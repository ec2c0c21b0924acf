#include "zaz-ozazoda/compile/evaluate.h"

#include <array>
#include <utility>

#include "support/log.h"
#include "zaz-ozazoda/compile/diagnostics.h"
#include "zaz-ozazoda/compile/exchange_offsets.h"
#include "zaz-ozazoda/compile/freed_memory.h"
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

}  // namespace

std::expected<EvaluatedCandidate, PackageBuildError> evaluate_candidate(
    const mid::MidProgram& mid_program, const config::PackageConfig& config,
    std::shared_ptr<low::expand::ExpansionCache> expansion, exchange::ExchangeScheduleCache cache,
    const std::vector<std::uint8_t>& runtime, const EvaluationShortcuts& shortcuts) {
  const config::PipelineConfig& pipeline = config.pipeline;
  const auto abandoned = [&] { return shortcuts.abandoned && shortcuts.abandoned(); };
  const auto abandonment = [] {
    return std::unexpected(PackageBuildError::invalid("evaluation abandoned after an earlier candidate won"));
  };
  const std::uint32_t stream_words = pipeline.exchange_stream_words.value_or(0);

  auto screened = screen::expand_and_screen(mid_program, pipeline, expansion);
  if (!screened) return std::unexpected(std::move(screened.error()));
  low::LowProgram program = std::move(*screened);
  expansion.reset();
  // The rejected expansions are gone.
  release_freed_memory();
  if (abandoned()) return abandonment();

  auto provisional = package::build_phase(phase::kPlaceProvisionalStorage, [&] {
    return lift(place::place_with_auxiliary(program, kProvisionalRanges, 0, {}));
  });
  if (!provisional) return std::unexpected(std::move(provisional.error()));
  if (abandoned()) return abandonment();

  auto topology = program_topology(program.graph->tile_count);
  if (!topology) return std::unexpected(std::move(topology.error()));

  // Only sizes the support code, so it never reports diagnostics and needs no snapshot.
  auto provisional_exchanges = package::build_phase(phase::kScheduleProvisionalExchanges, [&] {
    return lift(exchange::lower_exchange_phases_cached(program, *provisional, *topology, stream_words, cache));
  });
  if (!provisional_exchanges) return std::unexpected(std::move(provisional_exchanges.error()));
  if (abandoned()) return abandonment();

  auto plan = package::build_phase(phase::kPlanKernels,
                                   [&] { return lift(kernel::build::KernelBuildPlan::from_program(program)); });
  if (!plan) return std::unexpected(std::move(plan.error()));

  auto objects = package::build_phase(phase::kCompileKernels,
                                      [&] { return compile_kernel_objects(config, *plan, runtime); });
  if (!objects) return std::unexpected(std::move(objects.error()));

  auto support = package::size_support(program, *provisional, provisional_exchanges->phases, pipeline,
                                       std::move(*objects), std::move(*plan), config.inferences);
  if (!support) return std::unexpected(std::move(support.error()));
  provisional_exchanges = {};
  provisional = {};
  release_freed_memory();
  if (abandoned()) return abandonment();

  // The final exchange schedules can differ from the provisional ones the
  // code space was sized with and lengthen the tile code beyond it (their
  // rows can need patches the provisional rows did not). Then support is
  // sized once more, with the final schedules and at least the space they
  // need, and the candidate placed and scheduled again.
  for (int sizing = 0;; ++sizing) {
    auto placement = package::build_phase(phase::kPlaceStorage, [&] {
      return lift(place::place_with_auxiliary(program, support->available_ranges, 0, support->profile_requests));
    });
    if (!placement) return std::unexpected(std::move(placement.error()));
    if (abandoned()) return abandonment();

    auto exchanges = package::build_phase(phase::kLowerExchanges, [&] {
      return lift(exchange::lower_exchanges_cached(program, *placement, *topology, stream_words,
                                                   pipeline.exchange_diagnostics, cache));
    });
    if (!exchanges) return std::unexpected(std::move(exchanges.error()));
    if (abandoned()) return abandonment();

    // Runs as its own build phase.
    auto optimized =
        exchange_offsets::optimize_exchange_placement(program, *support, *topology, pipeline, *placement, *exchanges, cache);
    if (!optimized) return std::unexpected(std::move(optimized.error()));

    auto costed = lift(estimate::program::scheduled_program_cycles(*program.graph, exchanges->phases));
    if (!costed) return std::unexpected(std::move(costed.error()));
    KORVEL_EVENT(Info, "zaz_ozazoda::compile", "costed final placed program", {"final_cycles", costed->cycles},
                 {"final_exchange", costed->exchange_cycles});
    if (abandoned()) return abandonment();
    const auto evaluated = [&](ipu_package::Application application) {
      return EvaluatedCandidate{std::move(program),
                                std::move(*placement),
                                std::move(*exchanges),
                                std::move(application),
                                std::move(support->memory_map),
                                costed->cycles,
                                std::move(cache),
                                support->exchange_table_address};
    };
    // It has lost: its package would never be used.
    if (shortcuts.beat && costed->cycles >= *shortcuts.beat) return evaluated({});

    release_freed_memory();
    auto code =
        package::generate_tile_code(program, *placement, exchanges->phases, *support, pipeline, config.inferences);
    if (!code) return std::unexpected(std::move(code.error()));
    if (sizing == 0 && code->largest_code_bytes > support->generated_code_bytes) {
      KORVEL_EVENT(Info, "zaz_ozazoda::compile", "sizing support again for longer final tile code",
                   {"generated_code_bytes", code->largest_code_bytes}, {"reserved", support->generated_code_bytes});
      const std::uint32_t required = code->largest_code_bytes;
      code = {};
      auto resized = package::size_support(program, *placement, exchanges->phases, pipeline, support->link_objects,
                                           support->kernel_plan, config.inferences, required);
      if (!resized) return std::unexpected(std::move(resized.error()));
      support = std::move(resized);
      continue;
    }
    // The tile programs the code was emitted from are gone.
    release_freed_memory();
    auto application = package::link_tile_code(std::move(*code), *support);
    if (!application) return std::unexpected(std::move(application.error()));
    return evaluated(std::move(*application));
  }
}

}  // namespace zaz_ozazoda::compile
