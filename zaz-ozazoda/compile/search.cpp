#include "zaz-ozazoda/compile/search.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/debug.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/parallel.h"
#include "support/siphash.h"
#include "zaz-ozazoda/compile/freed_memory.h"
#include "zaz-ozazoda/compile/moves.h"

namespace zaz_ozazoda::compile::search {
namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::compile";

using package::PackageBuildError;

bool contains(const std::vector<Recipe>& recipes, const Recipe& recipe) {
  return std::find(recipes.begin(), recipes.end(), recipe) != recipes.end();
}

void remember(std::vector<Recipe>& visited, const Recipe& recipe) {
  if (!contains(visited, recipe)) visited.push_back(recipe);
}

// What ranks a kept proposal; its program is built again only if it is
// evaluated.
struct Kept {
  Recipe resolved;
  std::uint64_t estimate = 0;
  std::uint64_t program_estimate = 0;
  std::uint64_t fingerprint = 0;
};

// A proposal whose candidate failed its evaluation, and the incumbent it was
// made against.
struct FailedMove {
  Recipe incumbent;
  Recipe proposal;
};

// Whether `proposal` makes against `incumbent` the move of a failed one:
// that move made on `incumbent` gives `proposal`.
bool repeats_failure(const Recipe& proposal, const Recipe& incumbent, const std::vector<FailedMove>& failed) {
  return std::any_of(failed.begin(), failed.end(), [&](const FailedMove& move) {
    const auto made = moves::join(move.incumbent, incumbent, move.proposal);
    return made && *made == proposal;
  });
}

// One screened proposal: why it was skipped, or the candidate it built.
struct Screened {
  std::size_t proposal = 0;
  std::variant<Skipped, Kept> outcome;
};

// The working configuration builds every candidate with the incumbent's
// input formats, so that candidates stay comparable and loadable. A host
// input whose layout the planner chooses stays open: the host writes it
// where its first reader wants it, whatever the plan, so a plan that wants it
// elsewhere costs no conversion, and the recipe alone rebuilds it.
void pin_inputs(const graph::ComputeGraph& graph, const mid::MidProgram& program,
                config::PipelineConfig& working) {
  const auto& inputs = graph.inputs();
  const std::size_t count = std::min(inputs.size(), program.inputs.size());
  for (std::size_t i = 0; i < count; ++i) {
    const graph::GraphInput& input = inputs[i];
    if (input.kind == graph::GraphInputKind::Host && working.automatic_inputs.contains(input.value)) {
      working.inputs.erase(input.value);
      continue;
    }
    const auto value = program.inputs[i].value;
    KORVEL_INVARIANT(value.value < program.values.size(), "program input {} names no value", i);
    working.inputs[input.value] = program.values[value.value].tensor_type.format;
  }
}

std::vector<Screened> screen(const std::vector<RecipeProposal>& proposals, const State& state,
                             const std::vector<FailedMove>& failed, const Candidate& incumbent,
                             std::uint64_t incumbent_fingerprint, std::uint64_t round,
                             const config::PipelineConfig& working, const SearchSteps& steps) {
  const std::uint64_t incumbent_estimate = incumbent.program.estimated_cycles;
  std::vector<std::size_t> screened;
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    // Recipes already tried are dropped before any work is spent on them.
    if (!contains(state.visited, proposals[i].recipe)) screened.push_back(i);
  }
  const auto context = support::log::SpanContext::current();
  return support::parallel::map(screened.size(), [&](std::size_t k) -> Screened {
    const support::log::EnteredSpans entered(context);
    const std::size_t index = screened[k];
    const RecipeProposal& proposal = proposals[index];
    support::log::Span span(support::log::Level::Debug, kTarget, "local_screen",
                            {{"round", round}, {"proposal", index}});
    if (repeats_failure(proposal.recipe, incumbent.recipe, failed)) {
      KORVEL_EVENT(Debug, kTarget, "skipped a move that failed before");
      return {index, Skipped::Failed};
    }
    auto built = steps.build(working, proposal.recipe);
    if (!built) {
      KORVEL_EVENT(Debug, kTarget, "discarded invalid local recipe", {"error", built.error().message()});
      return {index, Skipped::Invalid};
    }
    const std::uint64_t fingerprint = program_fingerprint(built->program);
    // The incumbent's own program, under another recipe, has its evaluation already.
    const bool visited = contains(state.visited, built->recipe) || fingerprint == incumbent_fingerprint;
    const std::uint64_t estimate = proposal.estimate.value_or(built->program.estimated_cycles);
    const bool keep = !visited && estimate < incumbent_estimate;
    KORVEL_EVENT(Debug, kTarget, "screened local recipe", {"incumbent_estimate", incumbent_estimate},
                 {"candidate_estimate", estimate}, {"visited", visited}, {"keep", keep},
                 {"delta", support::debug(built->recipe.changes(incumbent.recipe))});
    if (keep) return {index, Kept{std::move(built->recipe), estimate, built->program.estimated_cycles, fingerprint}};
    return {index, visited ? Skipped::Visited : Skipped::NotCheaper};
  });
}

// Sequential, in proposal order: counts, remembers visited recipes and merges
// candidates whose programs are equal.
std::vector<ShortlistedCandidate> collect(std::vector<Screened> results, const std::vector<RecipeProposal>& proposals,
                                          State& state, RoundCounters& counters) {
  std::vector<ShortlistedCandidate> shortlist;
  counters.visited = counters.proposed - results.size();
  for (Screened& result : results) {
    const Recipe& recipe = proposals[result.proposal].recipe;
    if (const Skipped* skipped = std::get_if<Skipped>(&result.outcome)) {
      switch (*skipped) {
        case Skipped::Invalid: ++counters.invalid; break;
        case Skipped::Visited:
          ++counters.visited;
          remember(state.visited, recipe);
          break;
        case Skipped::NotCheaper: ++counters.not_cheaper; break;
        case Skipped::Failed: ++counters.failed; break;
      }
      continue;
    }
    Kept& kept = std::get<Kept>(result.outcome);
    auto same = std::find_if(shortlist.begin(), shortlist.end(), [&](const ShortlistedCandidate& entry) {
      return entry.fingerprint == kept.fingerprint;
    });
    if (same != shortlist.end()) {
      same->estimate = std::min(same->estimate, kept.estimate);
      same->recipes.push_back(recipe);
      same->recipes.push_back(std::move(kept.resolved));
      ++counters.deduplicated;
      continue;
    }
    shortlist.push_back(ShortlistedCandidate{std::nullopt,
                                             {recipe, std::move(kept.resolved)},
                                             result.proposal,
                                             kept.estimate,
                                             kept.program_estimate,
                                             kept.fingerprint});
  }
  return shortlist;
}

// The shortlist's first move joined, in shortlist order, with the moves of
// later entries that change other choices, each kept only when it lowers
// the joined program's estimate further; at most `kJoinBuilds` joined
// recipes are built. Nothing unless at least one move joined the first. A
// round often holds several moves that each beat the incumbent alone, and
// taking them one per round costs a round, an evaluation at least, each.
std::optional<ShortlistedCandidate> join_moves(const std::vector<ShortlistedCandidate>& shortlist,
                                               const Candidate& incumbent, const State& state,
                                               const config::PipelineConfig& working, const SearchSteps& steps,
                                               std::size_t& joined_moves) {
  joined_moves = 0;
  if (shortlist.size() < 2) return std::nullopt;
  Recipe joined = shortlist.front().recipes.front();
  std::uint64_t estimate = std::min(shortlist.front().program_estimate, incumbent.program.estimated_cycles);
  std::optional<Candidate> best;
  std::uint64_t best_fingerprint = 0;
  std::size_t builds = 0;
  for (std::size_t i = 1; i < shortlist.size() && builds < kJoinBuilds; ++i) {
    auto recipe = moves::join(incumbent.recipe, joined, shortlist[i].recipes.front());
    if (!recipe || contains(state.visited, *recipe)) continue;
    ++builds;
    auto built = steps.build(working, *recipe);
    if (!built || contains(state.visited, built->recipe) || built->program.estimated_cycles >= estimate) continue;
    const std::uint64_t fingerprint = program_fingerprint(built->program);
    const bool listed = std::any_of(shortlist.begin(), shortlist.end(),
                                    [&](const ShortlistedCandidate& entry) { return entry.fingerprint == fingerprint; });
    if (listed) continue;
    joined = std::move(*recipe);
    estimate = built->program.estimated_cycles;
    best = std::move(*built);
    best_fingerprint = fingerprint;
    joined_moves = joined_moves == 0 ? 2 : joined_moves + 1;
  }
  if (!best) return std::nullopt;
  KORVEL_EVENT(Info, kTarget, "joined local moves", {"moves", joined_moves}, {"builds", builds},
               {"estimate", estimate}, {"delta", support::debug(best->recipe.changes(incumbent.recipe))});
  Recipe resolved = best->recipe;
  return ShortlistedCandidate{std::move(best),           {std::move(joined), std::move(resolved)},
                              shortlist.front().proposal, estimate,
                              estimate,                  best_fingerprint};
}

// Builds the programs of the entries to be evaluated again from their first
// recipes, side by side. The planner builds a recipe the same way every
// time, so each comes out as screened.
void build_shortlisted(std::vector<ShortlistedCandidate>& shortlist, const config::PipelineConfig& working,
                       const SearchSteps& steps) {
  const auto context = support::log::SpanContext::current();
  support::parallel::for_each(shortlist.size(), [&](std::size_t i) {
    ShortlistedCandidate& entry = shortlist[i];
    if (entry.candidate) return;
    const support::log::EnteredSpans entered(context);
    auto built = steps.build(working, entry.recipes.front());
    KORVEL_INVARIANT(built.has_value(), "shortlisted recipe of proposal {} no longer builds: {}", entry.proposal,
                     built ? std::string() : built.error().message());
    entry.candidate = std::move(*built);
  });
}

// What is kept of an evaluation that becomes the incumbent's.
std::expected<KeptEvaluation, PackageBuildError> keep(EvaluatedCandidate evaluated, const SearchSteps& steps) {
  if (steps.keep) return steps.keep(std::move(evaluated));
  return KeptEvaluation{.cycles = evaluated.cycles, .schedule_cache = std::move(evaluated.schedule_cache)};
}

// The lowest shortlist position whose evaluation beats the incumbent's
// cycles, with what is kept of its evaluation. Positions are started in order, at most
// `width` at a time, each as soon as an earlier one has finished; those
// before the winner always finish, later ones that have not started are
// skipped and those still running stop at their next stage. A candidate
// costed at or above the incumbent is not emitted: it loses either way.
//
// With `joined`, position 0 joins position 1's move with others, and the
// cost model that chose them can misjudge how they add up: when the join
// wins, position 1 is judged as well (beside it, or after it against the
// join's cycles) and the faster of the two is taken, the single move on a
// tie. The result is the same whatever the width.
struct ShortlistOutcome {
  std::size_t position = 0;  // the winner's
  std::size_t judged = 0;    // the positions the outcome spends: up to the winner, or both of a join and its move
  KeptEvaluation kept;
};

// `failed` gets, per position, whether its evaluation failed. Once a
// candidate has won, `incumbent` keeps only its cycles (and, while a join's
// move is judged, its schedules). A winning join is kept at once, so that its
// move is not evaluated beside the join's whole evaluation, and set aside
// until it is taken. Fails where what is kept of the winner cannot be made,
// set aside or brought back.
std::expected<std::optional<ShortlistOutcome>, PackageBuildError> evaluate_shortlist(
    std::vector<ShortlistedCandidate>& shortlist, KeptEvaluation& incumbent, std::uint64_t round, std::size_t width,
    bool joined, const SearchSteps& steps, std::vector<std::uint8_t>& failed) {
  failed.assign(shortlist.size(), 0);
  std::vector<std::optional<EvaluatedCandidate>> winners(shortlist.size());
  std::vector<std::uint8_t> finished(shortlist.size(), 0);  // evaluated to its end, won or lost
  // A winning join: its cycles, and what is kept of it or why that failed.
  std::uint64_t join_cycles = 0;
  std::optional<std::expected<KeptEvaluation, PackageBuildError>> join;
  // The lowest position known to win so far.
  std::atomic<std::size_t> won{shortlist.size()};
  const bool paired = joined && shortlist.size() > 1;
  // The join's move runs on whatever the join does.
  const auto spared = [paired](std::size_t i) { return paired && i == 1; };
  const auto context = support::log::SpanContext::current();
  auto judge = [&](std::size_t i, std::uint64_t beat) {
    const support::log::EnteredSpans entered(context);
    support::log::Span span(support::log::Level::Info, kTarget, "local_candidate",
                            {{"attempt", round + i}, {"proposal", shortlist[i].proposal}});
    const auto abandoned = [&won, &spared, i] { return won.load() < i && !spared(i); };
    const EvaluationShortcuts shortcuts{beat, abandoned};
    auto evaluated = steps.evaluate(shortlist[i].candidate->program, incumbent.schedule_cache, shortcuts);
    // Only this position's judge touches its entry; a loser's program goes
    // back at once rather than beside the evaluations still running.
    const auto lost = [&] {
      shortlist[i].candidate.reset();
      return false;
    };
    if (abandoned()) {
      KORVEL_EVENT(Debug, kTarget, "abandoned local candidate after an earlier winner");
      return lost();
    }
    finished[i] = 1;
    if (!evaluated) {
      KORVEL_EVENT(Info, kTarget, "retained feasible incumbent", {"error", evaluated.error().message()});
      failed[i] = 1;
      return lost();
    }
    if (evaluated->cycles >= beat) {
      KORVEL_EVENT(Info, kTarget, "retained faster incumbent", {"candidate_cycles", evaluated->cycles},
                   {"cycles", beat});
      return lost();
    }
    std::size_t current = won.load();
    while (i < current && !won.compare_exchange_weak(current, i)) {
    }
    if (paired && i == 0) {
      join_cycles = evaluated->cycles;
      join.emplace(keep(std::move(*evaluated), steps));
      // Only the next round's proposals read it, if the join is taken.
      if (*join && steps.set_aside) {
        if (auto aside = steps.set_aside(**join); !aside) join.emplace(std::unexpected(std::move(aside.error())));
      }
    } else {
      winners[i].emplace(std::move(*evaluated));
    }
    return true;
  };
  const auto found = support::parallel::find_first_in_order(
      shortlist.size(), width, [&](std::size_t i) { return judge(i, incumbent.cycles); });
  if (!found) return std::nullopt;
  // The winner's evaluation is kept as the incumbent's once the rest of
  // the old incumbent and every other winner have gone.
  const auto take = [&](std::size_t position) -> std::expected<KeptEvaluation, PackageBuildError> {
    EvaluatedCandidate evaluation = std::move(*winners[position]);
    for (auto& other : winners) other.reset();
    return keep(std::move(evaluation), steps);
  };
  if (!paired || *found != 0) {
    incumbent = KeptEvaluation{.cycles = incumbent.cycles};
    auto kept = take(*found);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return ShortlistOutcome{*found, *found + 1, std::move(*kept)};
  }
  if (!*join) return std::unexpected(std::move(join->error()));
  // The join or its move replaces the incumbent now: of what is kept of it
  // only the schedules, the move's seed, are still needed.
  incumbent = KeptEvaluation{.cycles = incumbent.cycles, .schedule_cache = std::move(incumbent.schedule_cache)};
  // A tie counts for the single move.
  if (!finished[1]) judge(1, join_cycles + 1);
  const bool single = winners[1] && winners[1]->cycles <= join_cycles;
  KORVEL_EVENT(Info, kTarget, "judged the first move beside its join", {"join_cycles", join_cycles},
               {"move_cycles", winners[1] ? winners[1]->cycles : 0}, {"taken", single ? "move" : "join"});
  incumbent = KeptEvaluation{.cycles = incumbent.cycles};
  if (!single) {
    if (steps.bring_back) {
      if (auto back = steps.bring_back(**join); !back) return std::unexpected(std::move(back.error()));
    }
    return ShortlistOutcome{0, 2, std::move(**join)};
  }
  join.reset();
  auto kept = take(1);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return ShortlistOutcome{1, 2, std::move(*kept)};
}

MemoryFigures memory_now(const SearchSteps& steps) {
  if (steps.memory) return steps.memory();
  return {support::memory::resident_bytes(), support::memory::peak_resident_bytes()};
}

// Bytes an evaluation took: the resident peak after it above the resident
// size before it (more when an earlier step peaked higher, which errs safe).
std::optional<std::uint64_t> footprint_since(std::optional<std::uint64_t> resident_before, const MemoryFigures& after) {
  const auto peak = after.peak_resident;
  if (!resident_before || !peak || *peak <= *resident_before) return std::nullopt;
  return *peak - *resident_before;
}

// What each of `width` evaluations run at once from `held` resident bytes
// took at least, when they raised the process's peak above `peak_before`;
// nothing when the peak was reached earlier (it says nothing of them then).
std::optional<std::uint64_t> round_footprint(std::optional<std::uint64_t> held,
                                             std::optional<std::uint64_t> peak_before, const MemoryFigures& after,
                                             std::size_t width) {
  const auto peak = after.peak_resident;
  if (!held || !peak_before || !peak || *peak <= *peak_before || *peak <= *held || width == 0) return std::nullopt;
  return (*peak - *held) / width;
}

// Bytes as a reader takes them in at a glance: 1500000000 as "1.50e9".
std::string scientific(std::uint64_t bytes) {
  int exponent = 0;
  double mantissa = static_cast<double>(bytes);
  while (mantissa >= 10) {
    mantissa /= 10;
    ++exponent;
  }
  return fmt::format("{:.2f}e{}", mantissa, exponent);
}

// The part of the search's memory budget the process does not hold now
// (the graph, the caches, the incumbent and what is kept of its evaluation
// stay beside every evaluation); none when that is unknown.
std::uint64_t unheld_budget(std::optional<std::uint64_t> held) {
  if (!held) return 0;
  return *held < kSearchMemoryBudget ? kSearchMemoryBudget - *held : 0;
}

}  // namespace

std::uint64_t program_fingerprint(const mid::MidProgram& program) {
  // Each piece's text is digested on its own and only the digests are kept,
  // so a whole-chip program's text is never held at once.
  std::vector<std::uint8_t> digests;
  const auto digest = [&](const auto& piece) {
    const std::string text = support::debug(piece);
    support::put_le(digests, support::siphash13(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  };
  digest(program.inputs);
  support::put_le(digests, static_cast<std::uint64_t>(program.values.size()));
  for (const mid::MidValue& value : program.values) digest(value);
  support::put_le(digests, static_cast<std::uint64_t>(program.operations.size()));
  for (const mid::MidOperation& operation : program.operations) digest(operation);
  digest(program.yields);
  digest(program.peak_memory);
  support::put_le(digests, program.estimated_cycles);
  support::put_le(digests, program.estimated_exchange_cycles);
  support::put_le(digests, program.tile_count);
  return support::siphash13(digests);
}

std::size_t evaluation_width(std::size_t threads, std::uint64_t budget, std::optional<std::uint64_t> evaluation_bytes) {
  if (!evaluation_bytes || *evaluation_bytes == 0) return 1;
  const std::uint64_t fits = budget / *evaluation_bytes;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fits, 1, std::max<std::size_t>(threads, 1)));
}

bool over_exchange_limit(const PackageBuildError& error) {
  return error.is<PackageBuildError::ExchangeBudgetExceeded>() ||
         error.is<PackageBuildError::ExchangeTransferLimitExceeded>();
}

std::optional<std::pair<Candidate, EvaluatedCandidate>> repair_incumbent(const config::PipelineConfig& working,
                                                                          const Candidate& incumbent,
                                                                          const SearchSteps& steps) {
  if (!steps.repairs) return std::nullopt;
  const std::vector<Recipe> recipes = steps.repairs(incumbent);
  // Only the figures are kept: a whole-chip program is large, and only the
  // few that are tried are built again.
  struct Figures {
    std::size_t recipe = 0;
    std::uint64_t rows = 0;
    std::uint64_t cycles = 0;
  };
  const auto context = support::log::SpanContext::current();
  const std::vector<std::optional<Figures>> figures = support::parallel::map(recipes.size(), [&](std::size_t i) {
    const support::log::EnteredSpans entered(context);
    auto candidate = steps.build(working, recipes[i]);
    if (!candidate || candidate->program == incumbent.program) return std::optional<Figures>();
    return std::optional<Figures>(
        Figures{i, candidate->program.peak_memory.exchange_rows, candidate->program.estimated_cycles});
  });
  std::vector<Figures> order;
  for (const auto& f : figures)
    if (f) order.push_back(*f);
  // The planner's row estimate is coarse, but it ranks plans that move data
  // in fewer pieces ahead of those that move it in more.
  std::stable_sort(order.begin(), order.end(), [](const Figures& a, const Figures& b) {
    return std::pair(a.rows, a.cycles) < std::pair(b.rows, b.cycles);
  });
  KORVEL_EVENT(Info, kTarget, "repairing incumbent over an exchange limit", {"recipes", recipes.size()},
               {"candidates", order.size()}, {"incumbent_heuristic_row_bytes", incumbent.program.peak_memory.exchange_rows});
  std::vector<mid::MidProgram> tried;
  for (const Figures& f : order) {
    if (tried.size() == kRepairAttempts) break;
    auto candidate = steps.build(working, recipes[f.recipe]);
    if (!candidate) continue;
    if (std::find(tried.begin(), tried.end(), candidate->program) != tried.end()) continue;
    tried.push_back(candidate->program);
    auto evaluated = steps.evaluate(candidate->program, exchange::ExchangeScheduleCache{}, {});
    if (!evaluated) {
      KORVEL_EVENT(Info, kTarget, "rejected exchange repair", {"attempt", tried.size()},
                   {"heuristic_row_bytes", f.rows}, {"error", evaluated.error().message()});
      continue;
    }
    KORVEL_EVENT(Info, kTarget, "accepted exchange repair", {"attempt", tried.size()},
                 {"heuristic_row_bytes", f.rows}, {"cycles", evaluated->cycles},
                 {"delta", support::debug(candidate->recipe.changes(incumbent.recipe))});
    // Operations the repair was not searched over keep the incumbent's plans.
    for (const auto& [operation, plans] : incumbent.alternatives) candidate->alternatives.try_emplace(operation, plans);
    return std::pair{std::move(*candidate), std::move(*evaluated)};
  }
  return std::nullopt;
}

std::expected<KeptEvaluation, PackageBuildError> run_search(const graph::ComputeGraph& graph,
                                                            const config::PipelineConfig& config, State state,
                                                            bool resuming, const SearchSteps& steps) {
  config::PipelineConfig working = config;
  if (resuming) working.inputs = state.inputs;

  auto built = steps.build(working, state.recipe);
  if (!built) return std::unexpected(PackageBuildError(std::move(built.error())));
  Candidate incumbent = std::move(*built);
  if (resuming) incumbent.alternatives = state.alternatives;

  if (auto written = steps.profile(config, incumbent, "baseline"); !written)
    return std::unexpected(PackageBuildError(std::move(written.error())));

  // The builds' caches go first, so that they do not count as held before
  // the evaluation and make its footprint look smaller than it is.
  if (steps.release) steps.release();
  const auto resident_before = memory_now(steps).resident;
  auto evaluated = steps.evaluate(incumbent.program, exchange::ExchangeScheduleCache{}, {});
  // Raised when a later round shows that its evaluations took more, so that
  // the rounds after it keep within the budget.
  auto footprint = footprint_since(resident_before, memory_now(steps));
  if (!evaluated && over_exchange_limit(evaluated.error())) {
    // No search step can start from an incumbent that does not fit; one
    // built around a different plan may.
    KORVEL_EVENT(Info, kTarget, "incumbent breaks an exchange limit", {"error", evaluated.error().message()});
    if (auto repaired = repair_incumbent(working, incumbent, steps)) {
      incumbent = std::move(repaired->first);
      evaluated = std::move(repaired->second);
    }
  }
  if (!evaluated) return std::unexpected(std::move(evaluated.error()));
  // Kept until a candidate beats it: it is the result when none does.
  auto kept = keep(std::move(*evaluated), steps);
  if (!kept) return std::unexpected(std::move(kept.error()));
  KeptEvaluation best = std::move(*kept);
  KORVEL_EVENT(Info, kTarget, "validated search incumbent", {"cycles", best.cycles}, {"resuming", resuming});
  const std::size_t threads = support::parallel::concurrency();
  // Only evaluations to come need the room; without any, the package is
  // written next and the allocator gives the pages back on its own.
  if (steps.release && purges_between_stages(config)) steps.release();
  const auto held = memory_now(steps).resident;
  KORVEL_EVENT(Info, kTarget,
               fmt::format("search memory budget {} bytes: {} evaluations at once", scientific(kSearchMemoryBudget),
                           evaluation_width(threads, unheld_budget(held), footprint)),
               {"budget", kSearchMemoryBudget}, {"held", held.value_or(0)},
               {"evaluation_bytes", footprint.value_or(0)}, {"threads", threads});

  const std::uint64_t steps_allowed = config.optimization_steps;
  if (state.attempts > std::numeric_limits<std::uint64_t>::max() - steps_allowed)
    return std::unexpected(PackageBuildError::invalid("search step budget overflow"));
  const std::uint64_t budget_end = state.attempts + steps_allowed;

  pin_inputs(graph, incumbent.program, working);
  if (auto saved = steps.save(state, incumbent, working); !saved) return std::unexpected(std::move(saved.error()));

  // Moves whose candidates failed their evaluation, for this compilation.
  std::vector<FailedMove> failed_moves;
  bool joining = true;
  while (state.attempts < budget_end) {
    const std::uint64_t round = state.attempts;
    const std::vector<RecipeProposal> proposals = steps.propose(incumbent, best);
    // Each incumbent's proposals are made once (a round replaces it or ends
    // the search), so what only they need goes before the evaluations.
    best.traffic.reset();
    if (steps.release) steps.release();
    RoundCounters counters;
    counters.proposed = proposals.size();
    std::vector<ShortlistedCandidate> shortlist =
        collect(screen(proposals, state, failed_moves, incumbent, program_fingerprint(incumbent.program), round,
                       working, steps),
                proposals, state, counters);

    std::stable_sort(shortlist.begin(), shortlist.end(),
                     [](const ShortlistedCandidate& a, const ShortlistedCandidate& b) { return a.estimate < b.estimate; });
    const std::uint64_t remaining = budget_end - round;
    // The joined moves go first: they include the first entry's. A join is
    // only tried with room left to weigh it against that entry, and only
    // until one is not taken: where the cost model misjudges how moves add
    // up once, each later join would mostly cost an evaluation more.
    if (joining && remaining >= 2) {
      if (auto joined = join_moves(shortlist, incumbent, state, working, steps, counters.joined))
        shortlist.insert(shortlist.begin(), std::move(*joined));
    }
    if (shortlist.size() >= remaining) {
      counters.truncated = shortlist.size() - static_cast<std::size_t>(remaining);
      shortlist.resize(static_cast<std::size_t>(remaining));
    }
    counters.shortlisted = shortlist.size();
    build_shortlisted(shortlist, working, steps);
    KORVEL_EVENT(Info, kTarget, "screened local search round", {"round", round}, {"proposed", counters.proposed},
                 {"invalid", counters.invalid}, {"visited", counters.visited}, {"not_cheaper", counters.not_cheaper},
                 {"failed", counters.failed}, {"deduplicated", counters.deduplicated}, {"joined", counters.joined},
                 {"truncated", counters.truncated}, {"shortlisted", counters.shortlisted});

    std::optional<ShortlistOutcome> winner;
    if (!shortlist.empty()) {
      for (std::size_t i = 0; i < shortlist.size(); ++i) {
        const std::string scope = fmt::format("local-{}-candidate-{}", round, i);
        if (auto written = steps.profile(working, *shortlist[i].candidate, scope); !written)
          KORVEL_EVENT(Warn, kTarget, "skipped candidate memory profile", {"error", written.error().message()},
                       {"scope", scope});
      }
      // What the screening's builds held goes before the rest of the budget
      // is shared out.
      if (steps.release) steps.release();
      const auto held = memory_now(steps).resident;
      const std::size_t width = std::min(evaluation_width(threads, unheld_budget(held), footprint), shortlist.size());
      KORVEL_EVENT(Info, kTarget, "evaluating ordered local candidates concurrently", {"candidates", shortlist.size()},
                   {"threads", threads}, {"at_once", width}, {"held", held.value_or(0)},
                   {"evaluation_bytes", footprint.value_or(0)});

      std::vector<std::uint8_t> failed;
      const auto peak_before = memory_now(steps).peak_resident;
      auto outcome = evaluate_shortlist(shortlist, best, round, width, counters.joined > 0, steps, failed);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (const auto seen = round_footprint(held, peak_before, memory_now(steps), width);
          seen && *seen > footprint.value_or(0)) {
        KORVEL_EVENT(Info, kTarget, "raised the evaluation footprint to what a round's evaluations took",
                     {"round", round}, {"at_once", width}, {"before", footprint.value_or(0)},
                     {"evaluation_bytes", *seen});
        footprint = seen;
      }
      winner = std::move(*outcome);
      // Only positions every width evaluates in full, so that what is
      // learnt does not depend on the width.
      const std::size_t remembered = winner ? winner->judged : shortlist.size();
      for (std::size_t i = 0; i < remembered; ++i) {
        for (const Recipe& recipe : shortlist[i].recipes) remember(state.visited, recipe);
        if (failed[i]) failed_moves.push_back(FailedMove{incumbent.recipe, shortlist[i].recipes.front()});
      }
      if (counters.joined > 0 && (!winner || winner->position != 0)) {
        joining = false;
        KORVEL_EVENT(Info, kTarget, "stopped joining local moves after a join was not taken");
      }
    }
    if (!winner) {
      // The incumbent stays (no candidate, or none faster), and with it what
      // is kept of its evaluation.
      state.attempts += shortlist.size();
      if (auto saved = steps.save(state, incumbent, working); !saved)
        return std::unexpected(std::move(saved.error()));
      break;
    }

    auto& [position, judged, kept_winner] = *winner;
    Candidate challenger = std::move(*shortlist[position].candidate);
    KORVEL_EVENT(Info, kTarget, "accepted local layout improvement", {"attempt", round + position},
                 {"before", best.cycles}, {"after", kept_winner.cycles},
                 {"delta", support::debug(challenger.recipe.changes(incumbent.recipe))});
    state.attempts += judged;
    // Operations the winner was not searched over keep the plans the old
    // incumbent offered, so later rounds can still propose them.
    for (auto& [operation, plans] : incumbent.alternatives) challenger.alternatives.try_emplace(operation, std::move(plans));
    incumbent = std::move(challenger);
    best = std::move(kept_winner);
    if (auto saved = steps.save(state, incumbent, working); !saved) return std::unexpected(std::move(saved.error()));
  }
  return best;
}

}  // namespace zaz_ozazoda::compile::search
