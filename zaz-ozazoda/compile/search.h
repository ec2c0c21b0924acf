#pragma once
// The planning phase: an incumbent from a fresh or saved search state,
// evaluated in full (and repaired when it breaks a per-tile exchange limit),
// then rounds of proposals screened by their estimates and
// a shortlist evaluated concurrently, the first strictly faster candidate in
// shortlist order replacing the incumbent. Ahead of the shortlist goes the
// join of its first move with the later moves that change other choices and
// lower the estimate further; a join that wins is weighed against its first
// move alone, what is kept of it set aside meanwhile. Of the incumbent's
// evaluation, what the next evaluations, proposals and the final package need
// is kept (see `KeptEvaluation`) until a candidate replaces it, so no program
// is evaluated twice and the rest of it does not stay beside the candidates'
// evaluations.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/compile/evaluated_candidate.h"
#include "zaz-ozazoda/compile/kept_evaluation.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/planner/candidate.h"
#include "zaz-ozazoda/planner/checkpoint.h"
#include "zaz-ozazoda/planner/error.h"
#include "zaz-ozazoda/planner/proposals.h"
#include "zaz-ozazoda/planner/recipe.h"

namespace zaz_ozazoda::compile::config {
struct PackageConfig;
}

namespace zaz_ozazoda::compile::search {

using planner::candidate::Candidate;
using planner::checkpoint::State;
using planner::proposals::RecipeProposal;
using planner::recipe::Recipe;

// This process's memory now, in bytes; each figure empty where unknown.
struct MemoryFigures {
  std::optional<std::uint64_t> resident;
  std::optional<std::uint64_t> peak_resident;  // the most resident so far
};

// What the search asks of the rest of the compiler. `build` and `evaluate`
// are called from several pool threads at once.
struct SearchSteps {
  // Builds a recipe under the working configuration.
  std::function<std::expected<Candidate, planner::error::LoweringError>(const config::PipelineConfig& working,
                                                                         const Recipe& recipe)>
      build;
  // The proposals of one round around the incumbent and what is kept of its
  // evaluation.
  std::function<std::vector<RecipeProposal>(const Candidate& incumbent, const KeptEvaluation& kept)> propose;
  // A full evaluation of one program, starting from the given schedule
  // cache, leaving out what `shortcuts` allows.
  std::function<std::expected<EvaluatedCandidate, package::PackageBuildError>(
      const mid::MidProgram& program, exchange::ExchangeScheduleCache cache, const EvaluationShortcuts& shortcuts)>
      evaluate;
  // What is kept of an evaluation once it is the incumbent's; its cycles and
  // schedules alone when unset.
  std::function<std::expected<KeptEvaluation, package::PackageBuildError>(EvaluatedCandidate evaluated)> keep;
  // Records the incumbent in the state and writes it when a path is set.
  std::function<std::expected<void, package::PackageBuildError>(State& state, const Candidate& incumbent,
                                                                const config::PipelineConfig& working)>
      save;
  // Moves what is kept of a winning join out of memory while its move is
  // evaluated, and brings it back once the join replaces the incumbent;
  // nothing when unset.
  std::function<std::expected<void, package::PackageBuildError>(KeptEvaluation& kept)> set_aside;
  std::function<std::expected<void, package::PackageBuildError>(KeptEvaluation& kept)> bring_back;
  // Recipes to try in place of an incumbent that breaks a per-tile exchange
  // limit (see `repair_incumbent`); none when unset.
  std::function<std::vector<Recipe>(const Candidate& incumbent)> repairs;
  // Lets go of what the search no longer needs: after a round's proposals,
  // before its screening, and after its screening, before its evaluations;
  // nothing when unset.
  std::function<void()> release;
  // A planner memory profile of a candidate under a scope; a no-op without a
  // profile directory.
  std::function<std::expected<void, planner::error::LoweringError>(const config::PipelineConfig& config,
                                                                   const Candidate& candidate,
                                                                   std::string_view scope)>
      profile;
  // The process's memory figures, which size the concurrent evaluations;
  // those of the running process when unset.
  std::function<MemoryFigures()> memory;
};

// Why a screened proposal is not shortlisted. `Visited` also takes a
// proposal that builds the incumbent's own program: it is evaluated already.
// `Failed`: it makes, against the incumbent, the move of a candidate whose
// evaluation failed against an earlier incumbent (one over an exchange-row or
// memory limit stays over it), and is not built.
enum class Skipped : std::uint8_t { Invalid, Visited, NotCheaper, Failed };

// A digest of everything a program holds: equal programs have equal
// fingerprints, so screening keeps the fingerprint in place of the program.
std::uint64_t program_fingerprint(const mid::MidProgram& program);

struct ShortlistedCandidate {
  // Built again from the first recipe once the entry is among those to be
  // evaluated: a screened round keeps only what ranks its entries, since on
  // the whole chip a hundred held programs would take gigabytes. Dropped
  // again once its evaluation has lost.
  std::optional<Candidate> candidate;
  // The proposal's recipe and the candidate's resolved recipe, then the same
  // pair for every later proposal that built an equal program.
  std::vector<Recipe> recipes;
  std::size_t proposal = 0;  // the first proposal that produced it
  std::uint64_t estimate = 0;
  std::uint64_t program_estimate = 0;  // the built program's own estimate
  std::uint64_t fingerprint = 0;       // `program_fingerprint` of the built program
};

// The counters of one round, as "screened local search round" logs them.
struct RoundCounters {
  std::size_t proposed = 0;
  std::size_t invalid = 0;
  std::size_t visited = 0;
  std::size_t not_cheaper = 0;
  std::size_t failed = 0;
  std::size_t deduplicated = 0;
  std::size_t joined = 0;  // moves joined into one entry ahead of the others, 0 for none
  std::size_t truncated = 0;
  std::size_t shortlisted = 0;

  bool operator==(const RoundCounters&) const = default;
};

// How many recipes joining a round's moves are built at most.
inline constexpr std::size_t kJoinBuilds = 8;

// How many repair candidates an incumbent over an exchange limit may spend.
inline constexpr std::size_t kRepairAttempts = 8;

// Whether `error` is a per-tile exchange limit (table bytes or transfer
// fragments) that another plan may meet.
bool over_exchange_limit(const package::PackageBuildError& error);

// The incumbent failed its evaluation on a per-tile exchange limit: builds
// the `repairs` recipes, orders them by the planner's exchange-row estimate
// (then estimated cycles, then their order) and evaluates at most
// `kRepairAttempts` distinct programs in that order. The first that passes
// replaces the incumbent; a repair over a limit fails in its screening, so
// each failed try costs an expansion only. Nothing passing returns nothing.
std::optional<std::pair<Candidate, EvaluatedCandidate>> repair_incumbent(const config::PipelineConfig& working,
                                                                          const Candidate& incumbent,
                                                                          const SearchSteps& steps);

// The memory one compilation's search may hold at once, in bytes: what the
// process holds besides the evaluations (the graph, the caches, the
// incumbent and what is kept of its evaluation) and the evaluations running
// side by side.
inline constexpr std::uint64_t kSearchMemoryBudget = 1'500'000'000;

// How many shortlisted candidates are evaluated at once: as many as
// `budget` bytes hold at `evaluation_bytes` each, at most one per thread of
// the pool and at least one; one when the figure is unknown. It depends on
// nothing the machine's other work changes, so a busy machine neither
// crowds the search into more memory nor changes what it finds.
std::size_t evaluation_width(std::size_t threads, std::uint64_t budget, std::optional<std::uint64_t> evaluation_bytes);

// Runs the incumbent and the local search on `state` (fresh, or loaded when
// `resuming`) and returns what is kept of the final incumbent's evaluation
// (see `SearchSteps::keep`). `config` is the
// given pipeline configuration; the search works on a copy of it whose input
// formats it pins to the incumbent's.
std::expected<KeptEvaluation, package::PackageBuildError> run_search(const graph::ComputeGraph& graph,
                                                                     const config::PipelineConfig& config, State state,
                                                                     bool resuming, const SearchSteps& steps);

// The body of "plan_package": the shared caches, the state from
// `load_search_state` (or a fresh one), and the search over the compiler's
// own candidate building, proposals and evaluation; the final incumbent's
// package described (with checkpoints as the configuration asks), and its
// whole evaluation only under a memory profile directory. `runtime` is the
// static runtime object, first in every evaluation's link objects.
std::expected<KeptEvaluation, package::PackageBuildError> plan_package(const graph::ComputeGraph& graph,
                                                                       const config::PackageConfig& config,
                                                                       const std::vector<std::uint8_t>& runtime);

}  // namespace zaz_ozazoda::compile::search
