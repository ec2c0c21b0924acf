#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <thread>

#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/compile/search.h"

namespace zaz_ozazoda::compile::search {
namespace {

using package::PackageBuildError;

// Recipe n: the one open boundary n. The fake planner builds it into program
// `programs[n]` (the program's tile count names it) and may resolve it to
// another recipe.
Recipe recipe(std::uint32_t n) {
  Recipe r;
  r.open_boundaries.insert(graph::ValueId(n));
  return r;
}

std::uint32_t number(const Recipe& r) { return r.open_boundaries.empty() ? 0 : r.open_boundaries.begin()->value; }

struct Program {
  std::uint16_t id = 0;
  std::uint64_t estimate = 0;
  std::uint64_t cycles = 0;
  std::uint64_t rows = 0;  // the planner's exchange-row estimate
};

struct Saved {
  std::uint64_t attempts = 0;
  std::uint32_t recipe = 0;
  std::size_t visited = 0;
};

// A planner, evaluator and state store of fixed answers that records every
// call.
class FakeCompiler {
 public:
  std::map<std::uint32_t, Program> programs;        // by recipe number; missing: invalid
  std::map<std::uint32_t, std::uint32_t> resolved;  // recipe number to resolved number, default itself
  std::vector<std::vector<std::uint32_t>> rounds;   // proposals per round; later rounds propose nothing
  std::map<std::uint16_t, std::chrono::milliseconds> delays;  // per program id
  std::map<std::uint32_t, std::uint64_t> proposal_estimates;  // estimates the proposer gives
  std::set<std::uint16_t> over_budget;                        // program ids whose tables do not fit
  std::vector<std::uint32_t> repairs;                         // recipe numbers offered as repairs

  mutable std::mutex mutex;
  mutable std::vector<std::uint32_t> built;      // recipe numbers
  mutable std::vector<std::uint16_t> evaluated;  // program ids
  mutable std::vector<std::size_t> caches;       // schedule cache size each evaluation started with
  // Per program id, the cycles to beat at its first evaluation.
  mutable std::map<std::uint16_t, std::optional<std::uint64_t>> beats;
  mutable std::set<std::uint16_t> abandoned;                            // program ids that saw an earlier winner
  mutable std::size_t proposals_asked = 0;
  mutable std::vector<Saved> saves;
  mutable std::vector<std::map<graph::ValueId, tensor::TensorFormat>> build_inputs;

  SearchSteps steps() const {
    SearchSteps s;
    s.build = [this](const config::PipelineConfig& working,
                     const Recipe& r) -> std::expected<Candidate, planner::error::LoweringError> {
      const std::uint32_t n = number(r);
      {
        std::lock_guard lock(mutex);
        built.push_back(n);
        build_inputs.push_back(working.inputs);
      }
      const auto found = programs.find(n);
      if (found == programs.end())
        return std::unexpected(planner::error::LoweringError(planner::error::LoweringError::InvalidImplementation{}));
      Candidate c;
      c.program.tile_count = found->second.id;
      c.program.estimated_cycles = found->second.estimate;
      c.program.peak_memory.exchange_rows = found->second.rows;
      const auto to = resolved.find(n);
      c.recipe = recipe(to == resolved.end() ? n : to->second);
      c.alternatives[graph::OperationId(n)] = {};
      return c;
    };
    s.propose = [this](const Candidate&, const EvaluatedCandidate&) {
      std::lock_guard lock(mutex);
      std::vector<RecipeProposal> out;
      if (proposals_asked < rounds.size())
        for (std::uint32_t n : rounds[proposals_asked]) {
          const auto estimate = proposal_estimates.find(n);
          out.push_back(RecipeProposal{recipe(n), estimate == proposal_estimates.end()
                                                      ? std::nullopt
                                                      : std::optional<std::uint64_t>(estimate->second)});
        }
      ++proposals_asked;
      return out;
    };
    s.evaluate = [this](const mid::MidProgram& program, exchange::ExchangeScheduleCache cache,
                        const EvaluationShortcuts& shortcuts) -> std::expected<EvaluatedCandidate, PackageBuildError> {
      // A delay passes in stages of 5 ms, polling for abandonment between
      // them as the real evaluation does.
      if (auto delay = delays.find(program.tile_count); delay != delays.end()) {
        for (auto left = delay->second; left.count() > 0; left -= std::chrono::milliseconds(5)) {
          if (shortcuts.abandoned && shortcuts.abandoned()) {
            std::lock_guard lock(mutex);
            abandoned.insert(program.tile_count);
            return std::unexpected(PackageBuildError::invalid("abandoned"));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      std::uint64_t cycles = 0;
      for (const auto& [n, p] : programs)
        if (p.id == program.tile_count) cycles = p.cycles;
      {
        std::lock_guard lock(mutex);
        evaluated.push_back(program.tile_count);
        caches.push_back(cache.size());
        beats.try_emplace(program.tile_count, shortcuts.beat);
      }
      if (over_budget.contains(program.tile_count))
        return std::unexpected(PackageBuildError::ExchangeBudgetExceeded{90'000, 81'920});
      if (cycles == 0) return std::unexpected(PackageBuildError::invalid("fake evaluation failed"));
      EvaluatedCandidate e;
      e.cycles = cycles;
      e.schedule_cache = std::move(cache);
      e.schedule_cache.insert(low::ExchangePhaseId(program.tile_count),
                              std::make_shared<exchange::reuse::ScheduleRecipe>());
      return e;
    };
    s.save = [this](State& state, const Candidate& incumbent,
                    const config::PipelineConfig&) -> std::expected<void, PackageBuildError> {
      std::lock_guard lock(mutex);
      saves.push_back(Saved{state.attempts, number(incumbent.recipe), state.visited.size()});
      return {};
    };
    s.repairs = [this](const Candidate&) {
      std::vector<Recipe> out;
      for (std::uint32_t n : repairs) out.push_back(recipe(n));
      return out;
    };
    s.profile = [](const config::PipelineConfig&, const Candidate&,
                   std::string_view) -> std::expected<void, planner::error::LoweringError> { return {}; };
    return s;
  }
};

struct SearchRun {
  std::expected<EvaluatedCandidate, PackageBuildError> result;
  std::vector<support::log::Event> rounds;    // "screened local search round"
  std::vector<support::log::Event> accepted;  // "accepted local layout improvement"
  std::vector<Recipe> visited;
};

SearchRun run(const FakeCompiler& fake, std::size_t steps, State state = {}, bool resuming = false,
              const graph::ComputeGraph& graph = {}) {
  support::log::Capture capture;
  config::PipelineConfig config = config::PipelineConfig::make(64);
  config.optimization_steps = steps;
  // The state is moved in; keep what the saves saw through a wrapping save.
  SearchSteps s = fake.steps();
  std::vector<Recipe> visited;
  auto inner = s.save;
  s.save = [&](State& st, const Candidate& c, const config::PipelineConfig& w) {
    visited = st.visited;
    return inner(st, c, w);
  };
  SearchRun out{run_search(graph, config, std::move(state), resuming, s), {}, {}, {}};
  out.rounds = capture.find("screened local search round");
  out.accepted = capture.find("accepted local layout improvement");
  out.visited = std::move(visited);
  return out;
}

std::string field(const support::log::Event& e, std::string_view name) { return e.field(name).value_or("<none>"); }

TEST(LocalSearch, NoStepsEvaluatesAndSavesOnlyTheIncumbent) {
  FakeCompiler fake;
  fake.programs[0] = {1, 100, 1000};
  fake.rounds = {{1}};
  fake.programs[1] = {2, 50, 500};
  const SearchRun r = run(fake, 0);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->cycles, 1000u);
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(fake.proposals_asked, 0u);
  ASSERT_EQ(fake.saves.size(), 1u);
  EXPECT_EQ(fake.saves[0].attempts, 0u);
  EXPECT_EQ(fake.caches, (std::vector<std::size_t>{0}));  // a fresh incumbent starts without schedules
}

TEST(LocalSearch, ResumingSpendsExactlyTheNewBudget) {
  FakeCompiler fake;
  // Every round proposes one cheaper, faster recipe: each is accepted.
  fake.programs[7] = {1, 100, 1000};
  for (std::uint32_t n = 1; n <= 5; ++n) {
    fake.programs[n] = {static_cast<std::uint16_t>(n + 1), 100 - n, 1000 - n};
    fake.rounds.push_back({n});
  }
  State state;
  state.attempts = 5;  // an earlier run's budget end
  state.recipe = recipe(7);
  state.alternatives[graph::OperationId(42)] = {};
  tensor::TensorFormat format;
  format.precision = tensor::Precision::f32();
  state.inputs[graph::ValueId(3)] = format;
  const SearchRun r = run(fake, 3, state, true);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->cycles, 997u);
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(fake.proposals_asked, 3u);
  // After the incumbent and after each improvement; not when the budget ends.
  ASSERT_EQ(fake.saves.size(), 4u);
  EXPECT_EQ(fake.saves.back().attempts, 8u);
  EXPECT_EQ(fake.saves.back().recipe, 3u);
  // The resumed input formats build every candidate.
  ASSERT_FALSE(fake.build_inputs.empty());
  EXPECT_EQ(fake.build_inputs.front().at(graph::ValueId(3)), format);
  // Each evaluation starts from the incumbent's schedules.
  EXPECT_EQ(fake.caches, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(LocalSearch, ShortlistIsCutToTheRemainingBudget) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  std::vector<std::uint32_t> round;
  for (std::uint32_t n = 1; n <= 10; ++n) {
    // Proposal order has falling estimates; none evaluates faster.
    fake.programs[n] = {static_cast<std::uint16_t>(n + 1), 500 - n, 2000};
    round.push_back(n);
  }
  fake.rounds = {round};
  const SearchRun r = run(fake, 4);
  ASSERT_TRUE(r.result.has_value());
  ASSERT_EQ(r.rounds.size(), 1u);
  EXPECT_EQ(field(r.rounds[0], "proposed"), "10");
  EXPECT_EQ(field(r.rounds[0], "truncated"), "6");
  EXPECT_EQ(field(r.rounds[0], "shortlisted"), "4");
  // The four in any order, then the incumbent once more.
  ASSERT_EQ(fake.evaluated.size(), 6u);
  std::vector<std::uint16_t> evaluated(fake.evaluated.begin() + 1, fake.evaluated.end() - 1);
  std::sort(evaluated.begin(), evaluated.end());
  EXPECT_EQ(evaluated, (std::vector<std::uint16_t>{8, 9, 10, 11}));
  EXPECT_EQ(fake.evaluated.back(), 1u);
  // No winner: the search stops, saves, and remembers every shortlisted recipe.
  EXPECT_EQ(fake.proposals_asked, 1u);
  ASSERT_EQ(fake.saves.size(), 2u);
  EXPECT_EQ(fake.saves[1].attempts, 4u);
  EXPECT_EQ(r.visited, (std::vector<Recipe>{recipe(10), recipe(9), recipe(8), recipe(7)}));
}

TEST(LocalSearch, EqualProgramsMergeIntoOneEntry) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.programs[1] = {2, 600, 2000};
  fake.programs[2] = {2, 600, 2000};  // the same program
  fake.proposal_estimates[2] = 400;
  fake.resolved = {{1, 11}, {2, 12}};
  fake.rounds = {{1, 2}};
  const SearchRun r = run(fake, 8);
  ASSERT_TRUE(r.result.has_value());
  ASSERT_EQ(r.rounds.size(), 1u);
  EXPECT_EQ(field(r.rounds[0], "deduplicated"), "1");
  EXPECT_EQ(field(r.rounds[0], "shortlisted"), "1");
  // The merged entry once; it loses, so the incumbent is evaluated again.
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1, 2, 1}));
  EXPECT_EQ(r.visited, (std::vector<Recipe>{recipe(1), recipe(11), recipe(2), recipe(12)}));
  EXPECT_EQ(fake.saves.back().attempts, 1u);
}

TEST(LocalSearch, FirstWinnerInShortlistOrderIsAccepted) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.programs[1] = {2, 500, 900};
  fake.programs[2] = {3, 500, 100};  // equal estimate, later proposal, much faster
  fake.programs[3] = {4, 600, 50};
  fake.delays[2] = std::chrono::milliseconds(30);  // the first entry finishes last
  fake.rounds = {{1, 2, 3}};
  const SearchRun r = run(fake, 8);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->cycles, 900u);
  ASSERT_EQ(r.accepted.size(), 1u);
  EXPECT_EQ(field(r.accepted[0], "attempt"), "0");
  EXPECT_EQ(field(r.accepted[0], "before"), "1000");
  EXPECT_EQ(field(r.accepted[0], "after"), "900");
  // Only the winner is remembered; the second round proposes nothing and
  // saves on its empty shortlist.
  EXPECT_EQ(fake.saves.size(), 3u);
  EXPECT_EQ(fake.saves[1].attempts, 1u);
  EXPECT_EQ(fake.saves[1].recipe, 1u);
  EXPECT_EQ(r.visited, (std::vector<Recipe>{recipe(1)}));
  // The returned evaluation keeps the incumbent's schedules beside its own.
  EXPECT_EQ(r.result->schedule_cache.size(), 2u);
}

TEST(LocalSearch, EntriesBeforeTheWinnerFinishAndLaterOnesAreSkipped) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.rounds = {{1, 2, 3, 4, 5}};
  fake.programs[1] = {2, 100, 1500};
  fake.programs[2] = {3, 200, 800};
  for (std::uint32_t n = 3; n <= 5; ++n) fake.programs[n] = {static_cast<std::uint16_t>(n + 1), 100 + n * 100, 700};
  fake.delays[2] = std::chrono::milliseconds(20);
  SearchRun r;
  auto one_thread = [&] { r = run(fake, 8); };
  support::parallel::with_concurrency(1, one_thread);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->cycles, 800u);
  // The second round has nothing to evaluate: the winner is evaluated again.
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1, 2, 3, 3}));
  // The winner at position 1 costs two evaluations.
  EXPECT_EQ(fake.saves[1].attempts, 2u);
  EXPECT_EQ(r.visited, (std::vector<Recipe>{recipe(1), recipe(2)}));
}

TEST(LocalSearch, CandidatesMustBeatTheIncumbentAndStopOnceAnEarlierOneWins) {
  // Two at once: position 0 wins after a while, position 1 runs long and
  // is still running when it is known to be of no use.
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.programs[1] = {2, 100, 900};
  fake.programs[2] = {3, 200, 800};
  fake.delays[2] = std::chrono::milliseconds(50);
  fake.delays[3] = std::chrono::seconds(20);
  fake.rounds = {{1, 2}};
  SearchRun r;
  auto two_threads = [&] { r = run(fake, 8); };
  support::parallel::with_concurrency(2, two_threads);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->cycles, 900u);
  EXPECT_EQ(fake.abandoned, (std::set<std::uint16_t>{3}));
  // The incumbent is evaluated in full; a candidate need only know whether
  // it beats the incumbent's cycles.
  EXPECT_EQ(fake.beats[1], std::nullopt);
  EXPECT_EQ(fake.beats[2], std::optional<std::uint64_t>(1000));
  EXPECT_EQ(fake.saves[1].attempts, 1u);
}

// While a round's proposals are built and its candidates evaluated only the
// incumbent's figures stay; when none wins, the incumbent is evaluated again
// from the schedules its own evaluation started from, which gives the same
// evaluation.
TEST(LocalSearch, IncumbentEvaluationIsLetGoDuringARoundAndMadeAgainWhenNoneWins) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.programs[1] = {2, 500, 900};  // wins the first round
  fake.programs[2] = {3, 400, 950};  // loses the second
  fake.rounds = {{1}, {2}};
  SearchSteps s = fake.steps();
  // Each evaluation holds a tile graph of its own; the test watches them.
  std::vector<std::pair<std::uint16_t, std::weak_ptr<const low::TileGraph>>> graphs;
  std::vector<bool> earlier_graphs_alive;  // at each evaluation's start
  std::size_t releases = 0;
  auto evaluate = s.evaluate;
  s.evaluate = [&](const mid::MidProgram& program, exchange::ExchangeScheduleCache cache,
                   const EvaluationShortcuts& shortcuts) {
    earlier_graphs_alive.push_back(std::ranges::any_of(graphs, [](const auto& g) { return !g.second.expired(); }));
    auto e = evaluate(program, std::move(cache), shortcuts);
    if (e) {
      auto graph = std::make_shared<const low::TileGraph>();
      graphs.emplace_back(program.tile_count, graph);
      e->program.graph = std::move(graph);
      e->application.tiles.resize(1);
    }
    return e;
  };
  s.release = [&] { ++releases; };
  // The proposals see the incumbent's program, but no longer its package.
  std::vector<std::pair<bool, bool>> proposals_saw;  // program graph, package
  auto propose = s.propose;
  s.propose = [&](const Candidate& incumbent, const EvaluatedCandidate& evaluated) {
    proposals_saw.emplace_back(evaluated.program.graph != nullptr, !evaluated.application.tiles.empty());
    return propose(incumbent, evaluated);
  };
  std::vector<bool> graphs_alive_at_builds;
  auto build = s.build;
  s.build = [&](const config::PipelineConfig& working, const Recipe& r) {
    graphs_alive_at_builds.push_back(std::ranges::any_of(graphs, [](const auto& g) { return !g.second.expired(); }));
    return build(working, r);
  };
  const auto result = run_search({}, config::PipelineConfig::make(64), State{}, false, s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->cycles, 900u);
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1, 2, 3, 2}));
  // The winner was first evaluated from its predecessor's schedules, and so again.
  EXPECT_EQ(fake.caches, (std::vector<std::size_t>{0, 1, 2, 1}));
  EXPECT_EQ(result->schedule_cache.size(), 2u);
  // No earlier evaluation's tile graph is alive when a candidate or the
  // incumbent's second evaluation starts; the result holds the last one.
  EXPECT_EQ(earlier_graphs_alive, (std::vector<bool>{false, false, false, false}));
  ASSERT_EQ(graphs.size(), 4u);
  EXPECT_EQ(result->program.graph, graphs.back().second.lock());
  EXPECT_EQ(result->application.tiles.size(), 1u);
  EXPECT_EQ(proposals_saw, (std::vector<std::pair<bool, bool>>{{true, false}, {true, false}}));
  EXPECT_EQ(releases, 2u);
  // The incumbent and one proposal in each of the two rounds.
  EXPECT_EQ(graphs_alive_at_builds, (std::vector<bool>{false, false, false}));
}

TEST(LocalSearch, RoundCountersAndVisitedRecipes) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.programs[1] = {2, 2000, 500};  // not cheaper
  fake.programs[2] = {3, 100, 5000};  // resolves to an already visited recipe
  fake.resolved = {{2, 9}};
  fake.programs[4] = {4, 100, 5000};  // shortlisted, loses
  // 3 does not build; 8 is visited and must not even be built.
  fake.rounds = {{1, 2, 3, 8, 4}};
  State state;
  state.visited = {recipe(9), recipe(8)};
  const SearchRun r = run(fake, 8, state);
  ASSERT_TRUE(r.result.has_value());
  ASSERT_EQ(r.rounds.size(), 1u);
  EXPECT_EQ(field(r.rounds[0], "proposed"), "5");
  EXPECT_EQ(field(r.rounds[0], "invalid"), "1");
  EXPECT_EQ(field(r.rounds[0], "visited"), "2");
  EXPECT_EQ(field(r.rounds[0], "not_cheaper"), "1");
  EXPECT_EQ(field(r.rounds[0], "shortlisted"), "1");
  EXPECT_EQ(std::count(fake.built.begin(), fake.built.end(), 8u), 0);
  EXPECT_EQ(r.visited, (std::vector<Recipe>{recipe(9), recipe(8), recipe(2), recipe(4)}));
}

TEST(LocalSearch, WinnerKeepsTheOldIncumbentsOtherAlternatives) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.programs[1] = {2, 500, 900};
  fake.rounds = {{1}};
  SearchSteps s = fake.steps();
  std::vector<std::set<graph::OperationId>> saved;
  auto inner = s.save;
  s.save = [&](State& st, const Candidate& c, const config::PipelineConfig& w) {
    std::set<graph::OperationId> ops;
    for (const auto& [op, plans] : c.alternatives) ops.insert(op);
    saved.push_back(ops);
    return inner(st, c, w);
  };
  config::PipelineConfig config = config::PipelineConfig::make(64);
  ASSERT_TRUE(run_search({}, config, State{}, false, s).has_value());
  ASSERT_GE(saved.size(), 2u);
  EXPECT_EQ(saved[1], (std::set<graph::OperationId>{graph::OperationId(0), graph::OperationId(1)}));
}

TEST(LocalSearch, FailuresOfTheIncumbentAndTheBudget) {
  {
    FakeCompiler fake;  // the incumbent's recipe does not build
    const SearchRun r = run(fake, 8);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_TRUE(std::holds_alternative<PackageBuildError::Planning>(r.result.error().variant));
    EXPECT_TRUE(fake.saves.empty());
  }
  {
    FakeCompiler fake;
    fake.programs[0] = {1, 1000, 0};  // its evaluation fails
    const SearchRun r = run(fake, 8);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), PackageBuildError::invalid("fake evaluation failed"));
    EXPECT_TRUE(fake.saves.empty());
  }
  {
    FakeCompiler fake;
    fake.programs[0] = {1, 1000, 1000};
    State state;
    state.attempts = std::numeric_limits<std::uint64_t>::max();
    const SearchRun r = run(fake, 1, state, true);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), PackageBuildError::invalid("search step budget overflow"));
  }
}

TEST(LocalSearch, CandidatesAreBuiltWithTheIncumbentsInputFormats) {
  graph::ComputeGraph graph;
  const auto x = graph.host_input("x", {4, 4});
  ASSERT_TRUE(x.has_value());
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.programs[1] = {2, 2000, 1000};
  fake.rounds = {{1}};
  SearchSteps s = fake.steps();
  tensor::TensorFormat format;
  format.precision = tensor::Precision::f32();
  auto build = s.build;
  s.build = [&](const config::PipelineConfig& w, const Recipe& r) {
    auto c = build(w, r);
    if (c) {
      mid::MidValue value;
      value.tensor_type.format = format;
      c->program.values = {value};
      c->program.inputs = {mid::MidInput{"x", mid::MidValueId(0), false}};
    }
    return c;
  };
  ASSERT_TRUE(run_search(graph, config::PipelineConfig::make(64), State{}, false, s).has_value());
  ASSERT_EQ(fake.build_inputs.size(), 2u);
  EXPECT_TRUE(fake.build_inputs[0].empty());
  EXPECT_EQ(fake.build_inputs[1].at(*x), format);
}

TEST(LocalSearch, EvaluationWidthFitsTheAvailableMemory) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    std::size_t candidates;
    std::optional<std::uint64_t> available;
    std::optional<std::uint64_t> footprint;
    std::size_t width;
  };
  const Case cases[] = {
      {8, 16 * kGiB, 4 * kGiB, 3},   // three quarters of 16 GiB hold three
      {8, 64 * kGiB, 1 * kGiB, 8},   // never more than the shortlist
      {8, 2 * kGiB, 5 * kGiB, 1},    // always at least one
      {8, std::nullopt, kGiB, 8},    // figures unknown: all at once
      {8, 16 * kGiB, std::nullopt, 8},
      {8, 16 * kGiB, 0, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evaluation_width(c.candidates, c.available, c.footprint), c.width)
        << c.available.value_or(0) << " / " << c.footprint.value_or(0);
}

TEST(LocalSearch, BusyWidthKeepsThePoolBusyAndNoMore) {
  struct Case {
    std::size_t candidates, threads;
    std::optional<double> parallelism;
    std::size_t width;
  };
  const Case cases[] = {
      {8, 8, 4.6, 1},           // a second at 4.6 threads would slow the first
      {8, 8, 3.6, 2},           // two fit in eight
      {8, 8, 2.9, 2},           // down, not to the nearest
      {8, 8, 2.0, 4},           // exactly
      {8, 8, 8.0, 1},           // one fills the pool
      {8, 8, 12.0, 1},          // never below one
      {3, 8, 1.0, 3},           // never more than the shortlist
      {8, 8, std::nullopt, 8},  // unknown: all at once
      {8, 8, 0.0, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(busy_width(c.candidates, c.threads, c.parallelism), c.width) << c.parallelism.value_or(-1);
}

TEST(LocalSearch, OrderedEvaluationRefillsASlotAsSoonAsOneIsFree) {
  // Width 2: while position 0 runs long, position 1 loses and position 2
  // takes its slot and wins. Position 3 never starts, where evaluating in
  // waves of two would have started it beside 2.
  std::mutex mutex;
  std::vector<std::size_t> started;
  std::size_t running = 0;
  std::size_t most = 0;
  const auto found = support::parallel::find_first_in_order(6, 2, [&](std::size_t i) {
    {
      std::lock_guard lock(mutex);
      started.push_back(i);
      most = std::max(most, ++running);
    }
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mutex);
    --running;
    return i == 2 || i == 4;
  });
  EXPECT_EQ(found, std::optional<std::size_t>(2));
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_LE(most, 2u);

  // Positions before a winner always run to their end, even when a later
  // one wins first.
  const auto earlier = support::parallel::find_first_in_order(4, 4, [&](std::size_t i) {
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return i == 0 || i == 1;
  });
  EXPECT_EQ(earlier, std::optional<std::size_t>(0));
  EXPECT_EQ(support::parallel::find_first_in_order(3, 1, [](std::size_t) { return false; }), std::nullopt);
}

TEST(IncumbentRepair, FewestEstimatedRowsFirstUntilOneFits) {
  FakeCompiler fake;
  fake.programs[0] = {1, 100, 1000, 900};
  fake.over_budget = {1, 2};
  // Ranked by rows: 2 (over the budget too), then 3, which fits; 4 and 5 are never tried.
  fake.programs[2] = {2, 100, 700, 300};
  fake.programs[3] = {3, 100, 800, 400};
  fake.programs[4] = {4, 10, 100, 500};
  fake.programs[5] = {1, 100, 1000, 900};  // the incumbent's own program again
  fake.repairs = {4, 3, 6, 2, 5};           // 6 does not build
  support::log::Capture capture;
  const SearchRun r = run(fake, 0);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
  EXPECT_EQ(r.result->cycles, 800u);
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1, 2, 3}));
  ASSERT_EQ(fake.saves.size(), 1u);
  EXPECT_EQ(fake.saves[0].recipe, 3u);  // the repair is the incumbent the search goes on from
  ASSERT_EQ(capture.find("rejected exchange repair").size(), 1u);
  ASSERT_EQ(capture.find("accepted exchange repair").size(), 1u);
}

TEST(IncumbentRepair, NothingFitsReturnsTheIncumbentsErrorAfterTheAttemptBudget) {
  FakeCompiler fake;
  fake.programs[0] = {1, 100, 1000, 900};
  fake.over_budget = {1};
  for (std::uint32_t n = 1; n <= kRepairAttempts + 3; ++n) {
    const auto id = static_cast<std::uint16_t>(n + 1);
    fake.programs[n] = {id, 100, 1000, n};
    fake.over_budget.insert(id);
    fake.repairs.push_back(n);
  }
  const SearchRun r = run(fake, 4);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{90'000, 81'920}));
  EXPECT_EQ(fake.evaluated.size(), 1 + kRepairAttempts);
  EXPECT_TRUE(fake.saves.empty());
}

TEST(IncumbentRepair, OtherFailuresAreNotRepaired) {
  FakeCompiler fake;
  fake.programs[0] = {1, 100, 0};  // fails, but not on an exchange limit
  fake.programs[2] = {2, 100, 800};
  fake.repairs = {2};
  const SearchRun r = run(fake, 0);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1}));
  EXPECT_TRUE(over_exchange_limit(PackageBuildError::ExchangeTransferLimitExceeded{2, 1}));
  EXPECT_FALSE(over_exchange_limit(r.result.error()));
}

}  // namespace
}  // namespace zaz_ozazoda::compile::search
