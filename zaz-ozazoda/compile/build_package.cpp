/*
 * Turns a graph and its configuration into a compiled package: two checks, the runtime object, the
 * search, then an optional memory profile, with each step returning its error before the next
 * begins. Both public builds pass through build_package_with_checkpoints, which settles the
 * checkpoint option on a copy of the configuration and hands that copy to compile_graph. The
 * exchange baseline takes a separate path that repeats the two checks, plans, remaps and places
 * the baseline, and reads the schedule from the result without making a runtime object or
 * searching.
 */
#include "zaz-ozazoda/compile/build_package.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ipu-target/ipu21/topology.h"
#include "support/log.h"
#include "zaz-ozazoda/compile/diagnostics.h"
#include "zaz-ozazoda/compile/evaluate.h"
#include "zaz-ozazoda/compile/freed_memory.h"
#include "zaz-ozazoda/compile/parameter_fit.h"
#include "zaz-ozazoda/compile/screen.h"
#include "zaz-ozazoda/compile/search.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/package/build_phase.h"
#include "zaz-ozazoda/place/profile.h"
#include "zaz-ozazoda/planner/candidate_builder.h"

namespace zaz_ozazoda::compile {

using package::PackageBuildError;

namespace {
constexpr std::string_view kTarget = "zaz_ozazoda::compile";
constexpr std::uint16_t kTileGranule = 64;
}  // namespace

std::expected<void, PackageBuildError> check_tile_count(std::uint16_t tile_count) {
  const std::size_t limit = ipu_target::Topology::d600().tile_count();
  // Zero needs its own test because 0 % 64 is 0. With a limit of 1472, both 128 and 1472 (23 × 64)
  // pass, 100 fails on the remainder and 1536 on the limit.
  if (tile_count == 0 || tile_count % kTileGranule != 0 || tile_count > limit)
    return std::unexpected(PackageBuildError::invalid(
        fmt::format("tile count must be a nonzero multiple of {} and at most {}", kTileGranule, limit)));
  return {};
}

std::expected<package::CompiledPackage, PackageBuildError> compile_graph(const graph::ComputeGraph& graph,
                                                                        const config::PackageConfig& config) {
  if (auto checked = check_tile_count(config.pipeline.tile_count); !checked)
    return std::unexpected(std::move(checked.error()));
  // Both checks run ahead of the runtime compilation and the search, so a configuration they
  // reject costs neither.
  if (auto fits = check_parameter_fit(graph, config.pipeline); !fits) return std::unexpected(std::move(fits.error()));
  auto runtime = package::build_phase(package::phase::kCompileRuntime, [&] { return compile_runtime_object(config); });
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // The runtime object has to be finished first, because the search takes it as an argument.
  auto kept = package::build_phase(package::phase::kPlanPackage,
                                   [&] { return search::plan_package(graph, config, *runtime); });
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (const auto& directory = config.pipeline.memory_profile_directory) {
    // The search's caches are gone before the profile is made beside the
    // whole evaluation. Otherwise the little they held stays for the
    // allocator to reuse: purging it cost a tenth of a second or more.
    release_freed_memory();
    // With a profile directory set, the search must hand back its whole evaluation, since the
    // profile is written from that evaluation's program, placement, memory map and application.
    KORVEL_INVARIANT(kept->whole.has_value(), "the final evaluation was not kept for its memory profile");
    const EvaluatedCandidate& whole = *kept->whole;
    if (auto written = place::profile::write(*directory, whole.program, whole.placement, whole.memory_map,
                                             whole.application);
        !written)
      return std::unexpected(std::move(written.error()));
    // `whole` refers into this optional and dangles from here on. The reset comes before the
    // second release so that the evaluation's own memory is among what has been freed. The package
    // is held separately and survives it.
    kept->whole.reset();
    release_freed_memory();
  }
  KORVEL_INVARIANT(kept->package.has_value(), "the search kept no package");
  // Moves the package out of `kept`, which must not be read afterwards.
  return std::move(*kept->package).take();
}

std::expected<package::CompiledPackage, PackageBuildError> build_package_with_checkpoints(
    const graph::ComputeGraph& graph, const config::PackageConfig& config, bool checkpoints) {
  config::PackageConfig adjusted = config;
  // Overrides whatever the caller's configuration says: a plain build drops checkpoints even if
  // `config` asks for them. Profiling, in contrast, keeps the caller's setting unless checkpoints
  // are on.
  adjusted.pipeline.diagnostic_checkpoints = checkpoints;
  // A diagnostic build stops the tiles at every checkpoint; cycle samples
  // taken around those stops would mean nothing.
  if (checkpoints) adjusted.pipeline.profiling = false;

  return compile_graph(graph, adjusted);
}

std::expected<package::CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                         const config::PackageConfig& config) {
  // The optional lets the span last until the function returns, yet be built, with its field list,
  // only when Info logging is enabled for this target.
  std::optional<support::log::Span> span;
  if (support::log::enabled(support::log::Level::Info, kTarget))
    span.emplace(support::log::Level::Info, kTarget, "zaz_ozazoda.package.build",
                 std::vector<support::log::Field>{{"tile_count", config.pipeline.tile_count},
                                                  {"operations", graph.operations().size()}});
  return build_package_with_checkpoints(graph, config, false);
}

std::expected<package::CompiledPackage, PackageBuildError> build_diagnostic_package(
    const graph::ComputeGraph& graph, const config::PackageConfig& config) {
  return build_package_with_checkpoints(graph, config, true);
}

std::expected<exchange::ExchangeScheduleSnapshot, PackageBuildError> capture_exchange_baseline(
    const graph::ComputeGraph& graph, const config::PackageConfig& config) {
  if (auto checked = check_tile_count(config.pipeline.tile_count); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto fits = check_parameter_fit(graph, config.pipeline); !fits) return std::unexpected(std::move(fits.error()));
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Ipu21CostModel> model;
  auto baseline = planner::build_baseline(graph, config.pipeline, model);
  if (!baseline) return std::unexpected(PackageBuildError(std::move(baseline.error())));
  mid::MidProgram program = std::move(*baseline);
  if (config.tile_mapping) {
    // These pointers lead into program.values, so that vector must not grow or reallocate until
    // the remapping is done.
    std::vector<tensor::OwnerMap*> owners;
    owners.reserve(program.values.size());
    for (mid::MidValue& value : program.values) owners.push_back(&value.owners);
    // The owners change in place and before placement, so the expanded graph and the captured
    // schedule both follow the configured mapping.
    if (auto remapped = tensor::remap_owners(std::span<tensor::OwnerMap* const>(owners), *config.tile_mapping,
                                             program.tile_count);
        !remapped)
      return std::unexpected(PackageBuildError(mid::ProgramError::layout(std::move(remapped.error()))));
  }
  auto placed = screen::expand_and_place(program, config.pipeline);
  if (!placed) return std::unexpected(std::move(placed.error()));
  // Both halves of the pair are needed, and they must come from the same expansion.
  auto snapshot = exchange::capture_exchange_schedule(placed->first, placed->second);
  if (!snapshot) return std::unexpected(PackageBuildError(std::move(snapshot.error())));
  return std::move(*snapshot);
}

}  // namespace zaz_ozazoda::compile
