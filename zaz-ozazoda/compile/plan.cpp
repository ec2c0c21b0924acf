// Implements zaz-ozazoda/compile/search.h.
// "plan_package" over the compiler's own stages: the caches one compilation
// shares, the search state, and the search's steps.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/log.h"
#include "zaz-ozazoda/compile/evaluate.h"
#include "zaz-ozazoda/compile/freed_memory.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/compile/search.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/estimate/memory_profile.h"
#include "zaz-ozazoda/estimate/mid.h"
#include "zaz-ozazoda/exchange/traffic.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/planner/cache.h"

namespace zaz_ozazoda::compile::search {
namespace {

// The fragment cache of the candidate builds, made on the first build after
// it was created or released. It only saves building a fragment twice, so a
// build after a release gives the same candidate, only slower.
class BuildFragments {
 public:
  std::shared_ptr<planner::cache::FragmentCache> get() {
    std::lock_guard lock(mutex_);
    if (!cache_) cache_ = std::make_shared<planner::cache::FragmentCache>();
    return cache_;
  }

  // Builds still running keep the cache they took until they end.
  void release() {
    std::shared_ptr<planner::cache::FragmentCache> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped = std::move(cache_);
    }
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<planner::cache::FragmentCache> cache_;
};

}  // namespace

std::expected<KeptEvaluation, package::PackageBuildError> plan_package(const graph::ComputeGraph& graph,
                                                                       const config::PackageConfig& config,
                                                                       const std::vector<std::uint8_t>& runtime) {
  BuildFragments fragments;
  // Kept for the whole search: small beside the fragments, and each round
  // asks again for most of what the rounds before it asked.
  planner::cache::GeneratedPlans generated;
  // The whole chip's fragments, a gigabyte, the per-tile bytes the
  // planner's walks shared, and then their pages, before something claims as
  // much again: otherwise both stay resident at once. Only builds need the
  // first two (the next builds make them again, a few seconds on the whole
  // chip).
  const auto let_go = [&] {
    fragments.release();
    estimate::mid::release_kept_value_tiles();
    release_freed_memory();
  };
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Ipu21CostModel> model;

  auto state = State::load(graph, config.pipeline, config.tile_mapping);
  if (!state) return std::unexpected(std::move(state.error()));
  const bool resuming = config.pipeline.load_search_state.has_value();

  SearchSteps steps;
  steps.build = [&](const config::PipelineConfig& working, const Recipe& recipe) {
    const auto cache = fragments.get();
    return planner::build::build_candidate(graph, working, model, *cache, recipe, &generated);
  };
  steps.propose = [&](const Candidate& incumbent, const KeptEvaluation& kept) {
    // What the round before let go (its candidates' evaluations) gives its
    // pages back before the proposals are made.
    release_freed_memory();
    const exchange::traffic::MappingTraffic* traffic = nullptr;
    if (kept.traffic) {
      if (*kept.traffic)
        traffic = &**kept.traffic;
      else
        KORVEL_EVENT(Info, "zaz_ozazoda::compile", "could not estimate ownership proposals",
                     {"error", kept.traffic->error().message()});
    }
    return planner::proposals::proposals(graph, config.pipeline, incumbent, traffic);
  };
  steps.evaluate = [&](const mid::MidProgram& program, exchange::ExchangeScheduleCache cache,
                       const EvaluationShortcuts& shortcuts) {
    // No candidate is built while one is evaluated.
    let_go();
    // Every evaluation expands with a cache of its own, gone once its
    // program is expanded: shared across the search, its geometry stayed
    // beside every later evaluation's peak and saved little.
    return evaluate_candidate(program, config, low::expand::ExpansionCache::make(true), std::move(cache), runtime,
                              shortcuts);
  };
  // A tile mapping fixes where the tiles run, so the owner mapping is not
  // searched; without search steps nothing is proposed or evaluated beside
  // the incumbent at all.
  const bool searching = config.pipeline.optimization_steps > 0;
  const KeepOptions keeping{.checkpoints = config.pipeline.diagnostic_checkpoints,
                            .traffic = !config.tile_mapping && searching,
                            .whole = config.pipeline.memory_profile_directory.has_value(),
                            .in_file = searching,
                            .purge = purges_between_stages(config.pipeline)};
  steps.keep = [&](EvaluatedCandidate evaluated) { return keep_evaluation(std::move(evaluated), keeping); };
  steps.save = [&](State& saved, const Candidate& incumbent, const config::PipelineConfig& working) {
    return saved.save(config.pipeline, incumbent, working);
  };
  // Between a round's proposals, builds and evaluations, what the one before
  // held goes back before the next claims as much again.
  steps.release = let_go;
  // A winning join's priced exchanges wait in a file while its move is
  // evaluated: on the whole chip they are hundreds of megabytes.
  steps.set_aside = set_aside_traffic;
  steps.bring_back = bring_back_traffic;
  steps.repairs = [](const Candidate& incumbent) { return planner::proposals::plan_swaps(incumbent); };
  steps.profile = [&](const config::PipelineConfig& pipeline, const Candidate& candidate, std::string_view scope) {
    return estimate::memory_profile::write(graph, pipeline, candidate, scope);
  };
  return run_search(graph, config.pipeline, std::move(*state), resuming, steps);
}

}  // namespace zaz_ozazoda::compile::search
