#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "ipu-package/tests/fixtures.h"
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
  std::set<std::uint16_t> unkept;                             // program ids whose evaluation cannot be kept
  std::vector<std::uint32_t> repairs;                         // recipe numbers offered as repairs
  // The process holds `held_bytes`, and an evaluation takes `evaluation_bytes` more at its peak
  // (its program's entry in `footprints` where there is one); the peak is the largest so far.
  std::uint64_t held_bytes = 100'000'000;
  std::uint64_t evaluation_bytes = 100'000'000;
  std::map<std::uint16_t, std::uint64_t> footprints;  // per program id

  mutable std::mutex mutex;
  mutable std::vector<std::uint32_t> built;      // recipe numbers
  mutable std::vector<std::uint16_t> evaluated;  // program ids
  mutable std::vector<std::uint16_t> kept;       // program ids, as each became the incumbent
  mutable std::vector<std::size_t> caches;       // schedule cache size each evaluation started with
  // Per program id, the cycles to beat at its first evaluation.
  mutable std::map<std::uint16_t, std::optional<std::uint64_t>> beats;
  mutable std::set<std::uint16_t> abandoned;                            // program ids that saw an earlier winner
  mutable std::size_t proposals_asked = 0;
  mutable std::size_t running = 0;       // evaluations running now
  mutable std::size_t most_running = 0;  // the most at once
  mutable std::vector<Saved> saves;
  mutable std::vector<std::map<graph::ValueId, tensor::TensorFormat>> build_inputs;
  // Every built program holds this, so its use count less one tells how
  // many programs are alive.
  const tensor::OwnerMap::Embedding alive = std::make_shared<const std::vector<std::uint16_t>>();
  mutable long most_alive_at_build = 0;           // the most programs alive when a build starts
  mutable std::vector<long> alive_at_evaluation;  // programs alive as each evaluation starts
  // Each successful evaluation holds a tile graph of its own, watched here
  // by program id; per evaluation, the ids whose evaluations were alive as it started.
  mutable std::vector<std::pair<std::uint16_t, std::weak_ptr<const low::TileGraph>>> evaluations;
  mutable std::vector<std::set<std::uint16_t>> evaluations_alive;

  SearchSteps steps() const {
    SearchSteps s;
    s.build = [this](const config::PipelineConfig& working,
                     const Recipe& r) -> std::expected<Candidate, planner::error::LoweringError> {
      const std::uint32_t n = number(r);
      {
        std::lock_guard lock(mutex);
        built.push_back(n);
        build_inputs.push_back(working.inputs);
        most_alive_at_build = std::max(most_alive_at_build, alive.use_count() - 1);
      }
      const auto found = programs.find(n);
      if (found == programs.end())
        return std::unexpected(planner::error::LoweringError(planner::error::LoweringError::InvalidImplementation{}));
      Candidate c;
      c.program.tile_count = found->second.id;
      c.program.estimated_cycles = found->second.estimate;
      c.program.peak_memory.exchange_rows = found->second.rows;
      c.program.values.push_back(mid::MidValue{{}, tensor::OwnerMap(0, alive), {}, {}, {}});
      const auto to = resolved.find(n);
      c.recipe = recipe(to == resolved.end() ? n : to->second);
      c.alternatives[graph::OperationId(n)] = {};
      return c;
    };
    s.propose = [this](const Candidate&, const KeptEvaluation&) {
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
      {
        std::lock_guard lock(mutex);
        most_running = std::max(most_running, ++running);
        alive_at_evaluation.push_back(alive.use_count() - 1);
        std::set<std::uint16_t> ids;
        for (const auto& [id, graph] : evaluations)
          if (!graph.expired()) ids.insert(id);
        evaluations_alive.push_back(std::move(ids));
      }
      struct Ended {
        const FakeCompiler& fake;
        ~Ended() {
          std::lock_guard lock(fake.mutex);
          --fake.running;
        }
      } ended{*this};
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
      e.exchange_table_address = program.tile_count;
      auto graph = std::make_shared<const low::TileGraph>();
      e.program.graph = graph;
      {
        std::lock_guard lock(mutex);
        evaluations.emplace_back(program.tile_count, graph);
      }
      e.schedule_cache = std::move(cache);
      e.schedule_cache.insert(low::ExchangePhaseId(program.tile_count),
                              std::make_shared<exchange::reuse::ScheduleRecipe>());
      return e;
    };
    // The package names its program, and is held as the compiler holds it.
    s.keep = [this](EvaluatedCandidate e) -> std::expected<KeptEvaluation, PackageBuildError> {
      {
        std::lock_guard lock(mutex);
        kept.push_back(static_cast<std::uint16_t>(e.exchange_table_address));
      }
      if (unkept.contains(static_cast<std::uint16_t>(e.exchange_table_address)))
        return std::unexpected(PackageBuildError::invalid("fake keep failed"));
      package::CompiledPackage compiled;
      compiled.application = ipu_package::testing::small_application();
      compiled.application.compiler_version = fmt::format("program {}", e.exchange_table_address);
      compiled.exchange_table_address = e.exchange_table_address;
      auto held = HeldPackage::hold(std::move(compiled));
      if (!held) return std::unexpected(std::move(held.error()));
      return KeptEvaluation{e.cycles, std::move(e.schedule_cache), std::nullopt, std::move(*held), std::nullopt, std::nullopt};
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
    s.memory = [this] {
      std::lock_guard lock(mutex);
      std::uint64_t most = 0;
      for (const std::uint16_t id : evaluated) {
        const auto own = footprints.find(id);
        most = std::max(most, own == footprints.end() ? evaluation_bytes : own->second);
      }
      return MemoryFigures{held_bytes, held_bytes + most};
    };
    return s;
  }
};

// The program whose package the search ended with; 0 for none, and the
// package is gone from `kept`.
std::uint16_t package_program(KeptEvaluation& kept) {
  if (!kept.package) return 0;
  auto taken = std::move(*kept.package).take();
  kept.package.reset();
  EXPECT_TRUE(taken.has_value()) << taken.error().message();
  if (!taken) return 0;
  EXPECT_EQ(taken->application.compiler_version, fmt::format("program {}", taken->exchange_table_address));
  return static_cast<std::uint16_t>(taken->exchange_table_address);
}

struct SearchRun {
  std::expected<KeptEvaluation, PackageBuildError> result;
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
  // The incumbent, then the four in any order; the incumbent's first
  // evaluation is the result.
  ASSERT_EQ(fake.evaluated.size(), 5u);
  EXPECT_EQ(fake.evaluated.front(), 1u);
  std::vector<std::uint16_t> evaluated(fake.evaluated.begin() + 1, fake.evaluated.end());
  std::sort(evaluated.begin(), evaluated.end());
  EXPECT_EQ(evaluated, (std::vector<std::uint16_t>{8, 9, 10, 11}));
  EXPECT_EQ(r.result->cycles, 1000u);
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
  // The merged entry once; it loses, and the incumbent stays as evaluated.
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(r.visited, (std::vector<Recipe>{recipe(1), recipe(11), recipe(2), recipe(12)}));
  EXPECT_EQ(fake.saves.back().attempts, 1u);
}

// A round keeps of its screened proposals only what ranks them: beside the
// incumbent, only the programs of the entries it evaluates are alive, and a
// loser's goes as soon as it has lost.
TEST(LocalSearch, ScreeningKeepsNoProgramItDoesNotEvaluate) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  std::vector<std::uint32_t> round;
  for (std::uint32_t n = 1; n <= 12; ++n) {
    fake.programs[n] = {static_cast<std::uint16_t>(n + 1), 100 + n, 2000};  // all lose
    round.push_back(n);
  }
  fake.rounds = {round};
  auto search = [&] { ASSERT_TRUE(run(fake, 3).result.has_value()); };
  support::parallel::with_concurrency(1, search);
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1, 2, 3, 4}));
  // At most the incumbent's and the two entries built again before the third.
  EXPECT_EQ(fake.most_alive_at_build, 3);
  // The incumbent's, then beside it the one evaluated and those waiting their turn.
  EXPECT_EQ(fake.alive_at_evaluation, (std::vector<long>{1, 4, 3, 2}));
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
  // The second round has nothing to evaluate: the winner's evaluation is the result.
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1, 2, 3}));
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

// Of the incumbent's evaluation only what `keep` makes of it stays, made once
// as it becomes the incumbent; the proposals see it, and it is the result
// when nothing replaces it. No evaluation outlives its round, the
// incumbent's included: none is alive as another starts.
TEST(LocalSearch, OnlyWhatIsKeptOfTheIncumbentsEvaluationStaysBetweenRounds) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.programs[1] = {2, 500, 900};  // wins the first round
  fake.programs[2] = {3, 400, 950};  // loses the second
  fake.rounds = {{1}, {2}};
  SearchSteps s = fake.steps();
  // Each evaluation holds a tile graph of its own; the test watches them.
  std::vector<std::pair<std::uint16_t, std::weak_ptr<const low::TileGraph>>> graphs;
  auto alive = [&] {
    std::set<std::uint16_t> ids;
    for (const auto& [id, graph] : graphs)
      if (!graph.expired()) ids.insert(id);
    return ids;
  };
  std::vector<std::set<std::uint16_t>> alive_at_evaluations;  // at each evaluation's start
  auto evaluate = s.evaluate;
  s.evaluate = [&](const mid::MidProgram& program, exchange::ExchangeScheduleCache cache,
                   const EvaluationShortcuts& shortcuts) {
    alive_at_evaluations.push_back(alive());
    auto e = evaluate(program, std::move(cache), shortcuts);
    if (e) {
      auto graph = std::make_shared<const low::TileGraph>();
      graphs.emplace_back(program.tile_count, graph);
      e->program.graph = std::move(graph);
    }
    return e;
  };
  // The proposals see what is kept of the incumbent's evaluation, its
  // priced exchanges included.
  auto keep = s.keep;
  s.keep = [&](EvaluatedCandidate e) {
    auto kept = keep(std::move(e));
    if (kept) kept->traffic.emplace(exchange::traffic::MappingTraffic{});
    return kept;
  };
  std::vector<std::tuple<std::uint64_t, bool, bool>> proposals_saw;  // its cycles, whether it holds a package, traffic
  auto propose = s.propose;
  s.propose = [&](const Candidate& incumbent, const KeptEvaluation& kept) {
    proposals_saw.emplace_back(kept.cycles, kept.package.has_value(), kept.traffic.has_value());
    return propose(incumbent, kept);
  };
  std::vector<std::set<std::uint16_t>> alive_at_builds;
  auto build = s.build;
  s.build = [&](const config::PipelineConfig& working, const Recipe& r) {
    alive_at_builds.push_back(alive());
    return build(working, r);
  };
  auto result = run_search({}, config::PipelineConfig::make(64), State{}, false, s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->cycles, 900u);
  EXPECT_EQ(fake.evaluated, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(fake.kept, (std::vector<std::uint16_t>{1, 2}));
  // Each candidate starts from its incumbent's schedules.
  EXPECT_EQ(fake.caches, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(result->schedule_cache.size(), 2u);
  using Ids = std::vector<std::set<std::uint16_t>>;
  EXPECT_EQ(alive_at_evaluations, (Ids{{}, {}, {}}));
  EXPECT_EQ(alive_at_builds, (Ids{{}, {}, {}, {}, {}}));
  EXPECT_EQ(alive(), (std::set<std::uint16_t>{}));
  EXPECT_EQ(proposals_saw, (std::vector<std::tuple<std::uint64_t, bool, bool>>{{1000, true, true}, {900, true, true}}));
  // The winner's package is the result; its priced exchanges went once its
  // proposals were made.
  EXPECT_FALSE(result->traffic.has_value());
  EXPECT_EQ(package_program(*result), 2u);
}

// Whatever way the search ends, no program (in the fake, no recipe) is
// evaluated twice: what the search needs of the incumbent's evaluation is
// kept, once per incumbent, not made again; the result holds the last
// incumbent's package.
TEST(LocalSearch, NoRecipeIsEvaluatedTwice) {
  struct Case {
    const char* name;
    std::map<std::uint32_t, Program> programs;
    std::vector<std::vector<std::uint32_t>> rounds;
    std::set<std::uint16_t> over_budget;
    std::vector<std::uint32_t> repairs;
    std::uint64_t cycles;               // of the result
    std::vector<std::uint16_t> kept;    // the incumbents' programs in order; the last one's package is the result
    std::map<std::uint32_t, std::uint64_t> proposal_estimates = {};
  };
  const Case cases[] = {
      {"nothing shortlisted", {{0, {1, 100, 1000}}, {1, {2, 200, 500}}}, {{1}}, {}, {}, 1000, {1}},
      {"none of the shortlist wins", {{0, {1, 100, 1000}}, {1, {2, 50, 1500}}, {2, {3, 60, 1000}}}, {{1, 2}}, {}, {},
       1000, {1}},
      {"a winner, then none",
       {{0, {1, 100, 1000}}, {1, {2, 50, 900}}, {2, {3, 40, 950}}},
       {{1}, {2}},
       {},
       {},
       900,
       {1, 2}},
      {"a winner, then nothing shortlisted", {{0, {1, 100, 1000}}, {1, {2, 50, 900}}}, {{1}, {}}, {}, {}, 900, {1, 2}},
      {"a winner behind a loser, then the loser again",
       {{0, {1, 100, 1000}}, {1, {2, 50, 1100}}, {2, {3, 60, 900}}},
       {{1, 2}, {1}},
       {},
       {},
       900,
       {1, 3}},
      {"two winners",
       {{0, {1, 100, 1000}}, {1, {2, 50, 900}}, {2, {3, 40, 800}}},
       {{1}, {2}},
       {},
       {},
       800,
       {1, 2, 3}},
      {"a repaired incumbent, then none",
       {{0, {1, 100, 1000, 9}}, {1, {2, 100, 1200, 1}}, {2, {3, 50, 1300}}},
       {{2}},
       {1},
       {1},
       1200,
       {2}},
      // The proposer prices it below the incumbent, but it builds the incumbent's program.
      {"another recipe of the incumbent's program",
       {{0, {1, 100, 1000}}, {1, {1, 100, 1000}}},
       {{1}},
       {},
       {},
       1000,
       {1},
       {{1, 50}}},
  };
  for (const Case& c : cases) {
    FakeCompiler fake;
    fake.programs = c.programs;
    fake.rounds = c.rounds;
    fake.over_budget = c.over_budget;
    fake.repairs = c.repairs;
    fake.proposal_estimates = c.proposal_estimates;
    for (const std::size_t threads : {1, 4}) {
      fake.evaluated.clear();
      fake.kept.clear();
      fake.proposals_asked = 0;
      SearchRun r;
      auto search = [&] { r = run(fake, 8); };
      support::parallel::with_concurrency(threads, search);
      ASSERT_TRUE(r.result.has_value()) << c.name;
      EXPECT_EQ(r.result->cycles, c.cycles) << c.name;
      EXPECT_EQ(fake.kept, c.kept) << c.name << ", " << threads << " threads";
      EXPECT_EQ(package_program(*r.result), c.kept.back()) << c.name << ", " << threads << " threads";
      std::map<std::uint16_t, std::size_t> evaluations;
      for (const std::uint16_t id : fake.evaluated) ++evaluations[id];
      for (const auto& [id, count] : evaluations)
        EXPECT_EQ(count, 1u) << c.name << ", " << threads << " threads: program " << id;
    }
  }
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
  // What is kept of an incumbent cannot be made, the first's or a winner's.
  for (const std::uint16_t unkept : {1, 2}) {
    FakeCompiler fake;
    fake.programs[0] = {1, 1000, 1000};
    fake.programs[1] = {2, 500, 900};
    fake.rounds = {{1}};
    fake.unkept = {unkept};
    const SearchRun r = run(fake, 8);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), PackageBuildError::invalid("fake keep failed"));
    EXPECT_EQ(fake.kept.back(), unkept);
  }
}

// Except a host input whose layout the planner chooses: the host writes it
// where each candidate's first reader wants it, so it is never pinned; a
// parameter whose layout the planner chose is.
TEST(LocalSearch, CandidatesAreBuiltWithTheIncumbentsInputFormats) {
  graph::ComputeGraph graph;
  const auto x = graph.host_input("x", {4, 4});
  const auto y = graph.host_input("y", {4, 4});
  const auto w = graph.parameter("w", {4, 4});
  ASSERT_TRUE(x.has_value() && y.has_value() && w.has_value());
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
      c->program.values = {value, value, value};
      c->program.inputs = {mid::MidInput{"x", mid::MidValueId(0), false},
                           mid::MidInput{"y", mid::MidValueId(1), false},
                           mid::MidInput{"w", mid::MidValueId(2), true}};
    }
    return c;
  };
  const auto config = config::PipelineConfig::make(64)
                          .with_automatic_input(*y, tensor::Precision::f16())
                          .with_automatic_input(*w, tensor::Precision::f16());
  ASSERT_TRUE(run_search(graph, config, State{}, false, s).has_value());
  ASSERT_EQ(fake.build_inputs.size(), 2u);
  EXPECT_TRUE(fake.build_inputs[0].empty());
  EXPECT_EQ(fake.build_inputs[1], (std::map<graph::ValueId, tensor::TensorFormat>{{*x, format}, {*w, format}}));
}

TEST(LocalSearch, EvaluationWidthFitsTheMemoryBudget) {
  constexpr std::uint64_t kMB = 1'000'000;
  struct Case {
    std::size_t threads;
    std::uint64_t budget;
    std::optional<std::uint64_t> evaluation_bytes;
    std::size_t width;
  };
  const Case cases[] = {
      {8, 1500 * kMB, 400 * kMB, 3},     // rounded down
      {8, 1500 * kMB, 500 * kMB, 3},     // exactly
      {8, 1500 * kMB, 100 * kMB, 8},     // never more than the threads
      {2, 1500 * kMB, 100 * kMB, 2},
      {8, 1500 * kMB, 2000 * kMB, 1},    // always at least one
      {8, 0, 100 * kMB, 1},              // nothing of the budget left
      {1, 1500 * kMB, 1 * kMB, 1},
      {0, 1500 * kMB, 1 * kMB, 1},       // a pool that names no threads still runs one
      {8, 1500 * kMB, std::nullopt, 1},  // a footprint not known: one at a time
      {8, 1500 * kMB, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evaluation_width(c.threads, c.budget, c.evaluation_bytes), c.width)
        << c.threads << " threads, " << c.budget << " / " << c.evaluation_bytes.value_or(0);
}

// Beside what the process holds, as many evaluations run at once as the rest
// of the budget holds at the incumbent's footprint, whatever the threads.
TEST(LocalSearch, EvaluationsAtOnceFitTheRestOfTheBudget) {
  constexpr std::uint64_t kMB = 1'000'000;
  struct Case {
    std::uint64_t held, evaluation;
    std::size_t at_once;
  };
  for (const Case c : {Case{600 * kMB, 300 * kMB, 3}, Case{1400 * kMB, 300 * kMB, 1}, Case{100 * kMB, 10 * kMB, 6}}) {
    FakeCompiler fake;
    fake.held_bytes = c.held;
    fake.evaluation_bytes = c.evaluation;
    fake.programs[0] = {1, 1000, 1000};
    for (std::uint32_t n = 1; n <= 6; ++n) {
      fake.programs[n] = {static_cast<std::uint16_t>(n + 1), 100 + n, 2000};  // all lose
      fake.delays[static_cast<std::uint16_t>(n + 1)] = std::chrono::milliseconds(20);
    }
    fake.rounds = {{1, 2, 3, 4, 5, 6}};
    support::log::Capture capture;
    auto search = [&] { ASSERT_TRUE(run(fake, 8).result.has_value()); };
    support::parallel::with_concurrency(8, search);
    const auto evaluating = capture.find("evaluating ordered local candidates concurrently");
    ASSERT_EQ(evaluating.size(), 1u);
    EXPECT_EQ(field(evaluating[0], "at_once"), std::to_string(c.at_once)) << c.held;
    EXPECT_LE(fake.most_running, c.at_once) << c.held;
  }
}

// A round whose evaluation took more than the incumbent's raises the
// footprint the later rounds are sized by; one that took less leaves it.
TEST(LocalSearch, ALargerEvaluationNarrowsTheLaterRounds) {
  constexpr std::uint64_t kMB = 1'000'000;
  FakeCompiler fake;
  fake.held_bytes = 100 * kMB;
  fake.programs[0] = {1, 1000, 1000};
  fake.footprints[1] = 200 * kMB;
  fake.programs[1] = {2, 900, 900};  // wins the first round
  fake.footprints[2] = 700 * kMB;
  for (std::uint32_t n = 2; n <= 5; ++n) {
    fake.programs[n] = {static_cast<std::uint16_t>(n + 1), 800 + n, 2000};  // all lose
    fake.footprints[static_cast<std::uint16_t>(n + 1)] = 100 * kMB;
  }
  fake.rounds = {{1}, {2, 3, 4, 5}};
  support::log::Capture capture;
  ASSERT_TRUE(run(fake, 8).result.has_value());
  const auto evaluating = capture.find("evaluating ordered local candidates concurrently");
  ASSERT_EQ(evaluating.size(), 2u);
  EXPECT_EQ(field(evaluating[0], "evaluation_bytes"), std::to_string(200 * kMB));
  EXPECT_EQ(field(evaluating[1], "evaluation_bytes"), std::to_string(700 * kMB));
  EXPECT_EQ(field(evaluating[1], "at_once"), "2");  // 1400 MB of the budget left
  const auto raised = capture.find("raised the evaluation footprint to what a round's evaluations took");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(field(raised[0], "before"), std::to_string(200 * kMB));
  EXPECT_EQ(field(raised[0], "evaluation_bytes"), std::to_string(700 * kMB));
}

TEST(LocalSearch, TheMemoryBudgetIsLoggedAtTheStart) {
  FakeCompiler fake;
  fake.programs[0] = {1, 1000, 1000};
  support::log::Capture capture;
  ASSERT_TRUE(run(fake, 0).result.has_value());
  std::vector<std::string> named;
  for (const support::log::Event& e : capture.events())
    if (e.message.starts_with("search memory budget 1.50e9 bytes: ")) named.push_back(e.message);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_TRUE(named[0].ends_with(" evaluations at once")) << named[0];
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

// Proposals that keep the incumbent's boundaries and open one more each;
// a recipe builds the program numbered by its opened boundaries other than
// 0, in ascending digits ({1, 2} builds 12). In round 0, 1 and 2 beat the
// incumbent and 3 does not; the join of 1 and 2 is cheaper than 1, that of
// all three is not (built, never evaluated). With `second_round`, round 1
// proposes opening 4 and 5 as well, which beat either incumbent round 0
// leaves, alone and joined.
struct JoinedRun {
  FakeCompiler fake;
  std::expected<KeptEvaluation, PackageBuildError> result;
  std::vector<support::log::Event> rounds;
  std::vector<support::log::Event> judged;   // "judged the first move beside its join"
  std::vector<support::log::Event> stopped;  // "stopped joining local moves after a join was not taken"
};

std::unique_ptr<JoinedRun> run_joined(std::uint64_t join_cycles, std::size_t threads, std::size_t steps,
                                      bool second_round = false,
                                      const std::function<void(SearchSteps&)>& adjust = {}) {
  auto run = std::make_unique<JoinedRun>();
  FakeCompiler& fake = run->fake;
  fake.programs[0] = {1, 1000, 1000};
  fake.programs[1] = {2, 500, 900};
  fake.programs[2] = {3, 600, 950};
  fake.programs[3] = {4, 700, 2000};
  fake.programs[12] = {5, 400, join_cycles};
  fake.programs[123] = {6, 450, 700};
  fake.rounds = {{1, 2, 3}};
  if (second_round) {
    fake.rounds.push_back({4, 5});
    fake.programs[124] = {7, 300, 700};  // after the join of 1 and 2
    fake.programs[125] = {8, 350, 750};
    fake.programs[1245] = {9, 250, 650};
    fake.programs[14] = {10, 450, 850};  // after 1 alone
    fake.programs[15] = {11, 480, 870};
    fake.programs[145] = {12, 420, 820};
  }
  SearchSteps s = fake.steps();
  auto propose = s.propose;
  s.propose = [propose](const Candidate& incumbent, const KeptEvaluation& evaluated) {
    auto proposals = propose(incumbent, evaluated);
    for (RecipeProposal& p : proposals) {
      const graph::ValueId opened = *p.recipe.open_boundaries.begin();
      p.recipe = incumbent.recipe;
      p.recipe.open_boundaries.insert(opened);
    }
    return proposals;
  };
  auto build = s.build;
  s.build = [build](const config::PipelineConfig& working, const Recipe& r) {
    std::uint32_t n = 0;
    for (const graph::ValueId b : r.open_boundaries)
      if (b.value != 0) n = n * 10 + b.value;
    auto built = build(working, recipe(n));
    if (built && n != 0) built->recipe = r;
    return built;
  };
  if (adjust) adjust(s);
  support::log::Capture capture;
  config::PipelineConfig config = config::PipelineConfig::make(64);
  config.optimization_steps = steps;
  auto search = [&] { run->result = run_search({}, config, State{}, false, s); };
  support::parallel::with_concurrency(threads, search);
  run->rounds = capture.find("screened local search round");
  run->judged = capture.find("judged the first move beside its join");
  run->stopped = capture.find("stopped joining local moves after a join was not taken");
  return run;
}

// The join goes first; when it wins, the first move alone is judged too and
// the faster taken, whatever the number of threads.
TEST(LocalSearch, MovesOfDifferentChoicesAreJoinedAndJudgedBesideTheFirstMove) {
  struct Case {
    const char* name;
    std::uint64_t join_cycles;
    std::uint64_t cycles;  // of the result
    const char* taken;
  };
  const Case cases[] = {{"the join is faster", 800, 800, "join"},
                        {"the first move alone is faster", 950, 900, "move"},
                        {"a tie keeps the single move", 900, 900, "move"}};
  for (const Case& c : cases) {
    for (const std::size_t threads : {1, 4}) {
      const auto r = run_joined(c.join_cycles, threads, 8);
      ASSERT_TRUE(r->result.has_value()) << c.name;
      EXPECT_EQ(r->result->cycles, c.cycles) << c.name << ", " << threads << " threads";
      // The join and the first move, each once (on one thread nothing else;
      // on more, later entries may start beside them).
      std::vector<std::uint16_t> evaluated = r->fake.evaluated;
      std::sort(evaluated.begin(), evaluated.end());
      if (threads == 1) {
        EXPECT_EQ(evaluated, (std::vector<std::uint16_t>{1, 2, 5})) << c.name;
        // Once the join has won, one of the two replaces the incumbent: the
        // move is evaluated beside what is kept of the join, no evaluation.
        ASSERT_EQ(r->fake.evaluations_alive.size(), 3u);
        EXPECT_EQ(r->fake.evaluations_alive[2], (std::set<std::uint16_t>{})) << c.name;
      }
      for (const std::uint16_t id : {1, 2, 5})
        EXPECT_EQ(std::count(evaluated.begin(), evaluated.end(), id), 1) << c.name << ", " << threads << " threads";
      ASSERT_FALSE(r->rounds.empty());
      EXPECT_EQ(field(r->rounds[0], "joined"), "2");
      EXPECT_EQ(field(r->rounds[0], "shortlisted"), "4");
      ASSERT_EQ(r->judged.size(), 1u) << c.name;
      EXPECT_EQ(field(r->judged[0], "taken"), c.taken) << c.name;
      // What is taken is kept last, and its package is the result; on one
      // thread the join is kept before its move is judged.
      const std::uint16_t taken = std::string_view(c.taken) == "join" ? 5 : 2;
      ASSERT_FALSE(r->fake.kept.empty());
      EXPECT_EQ(r->fake.kept.front(), 1u);
      EXPECT_EQ(r->fake.kept.back(), taken) << c.name << ", " << threads << " threads";
      if (threads == 1) {
        EXPECT_EQ(r->fake.kept, taken == 5 ? (std::vector<std::uint16_t>{1, 5}) : (std::vector<std::uint16_t>{1, 5, 2}))
            << c.name;
      }
      EXPECT_EQ(package_program(*r->result), taken) << c.name << ", " << threads << " threads";
      // Both evaluations are spent, whichever is taken.
      ASSERT_GE(r->fake.saves.size(), 2u);
      EXPECT_EQ(r->fake.saves[1].attempts, 2u) << c.name;
      EXPECT_EQ(std::count(r->fake.built.begin(), r->fake.built.end(), 123u), 1);
    }
  }
  // A join not taken ends joining for the search; one taken lets the next
  // round join again.
  for (const Case& c : cases) {
    const auto r = run_joined(c.join_cycles, 1, 8, true);
    ASSERT_TRUE(r->result.has_value()) << c.name;
    ASSERT_EQ(r->rounds.size(), 3u) << c.name;
    const bool taken = std::string_view(c.taken) == "join";
    EXPECT_EQ(field(r->rounds[1], "joined"), taken ? "2" : "0") << c.name;
    EXPECT_EQ(r->stopped.size(), taken ? 0u : 1u) << c.name;
    EXPECT_EQ(r->result->cycles, taken ? 650u : 850u) << c.name;
  }
  // With one evaluation left a join could not be weighed against its move:
  // none is built, and the first move is evaluated alone.
  const auto r = run_joined(800, 1, 1);
  ASSERT_TRUE(r->result.has_value());
  EXPECT_EQ(r->result->cycles, 900u);
  EXPECT_EQ(r->fake.evaluated, (std::vector<std::uint16_t>{1, 2}));
  ASSERT_EQ(r->rounds.size(), 1u);
  EXPECT_EQ(field(r->rounds[0], "joined"), "0");
  EXPECT_EQ(std::count(r->fake.built.begin(), r->fake.built.end(), 12u), 0);
}

// What is kept of a winning join waits out of memory while its move is
// evaluated, and the proposals after a join that is taken see its priced
// exchanges as they were kept; a move that is taken brings nothing back. A
// join that cannot be set aside or brought back fails the search.
TEST(LocalSearch, AWinningJoinIsSetAsideWhileItsMoveIsEvaluated) {
  struct Case {
    const char* name;
    std::uint64_t join_cycles;
    std::vector<std::string> events;
    std::vector<std::uint64_t> proposals_saw;  // per round, the traffic's mark; 0 for none
  };
  const Case cases[] = {
      {"the join is taken", 800, {"keep 800", "aside 800", "evaluate 2", "back 800"}, {1000, 800, 650}},
      {"the move is taken", 950, {"keep 950", "aside 950", "evaluate 2", "keep 900"}, {1000, 900, 850}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> events;
    std::vector<std::uint64_t> proposals_saw;
    const auto r = run_joined(c.join_cycles, 1, 8, true, [&](SearchSteps& s) {
      // Each kept evaluation's traffic is marked with its cycles.
      s.keep = [&events, keep = s.keep](EvaluatedCandidate e) {
        events.push_back(fmt::format("keep {}", e.cycles));
        auto kept = keep(std::move(e));
        if (kept) kept->traffic.emplace(exchange::traffic::MappingTraffic{.multiplicities = {kept->cycles}});
        return kept;
      };
      s.evaluate = [&events, evaluate = s.evaluate](const mid::MidProgram& program,
                                                     exchange::ExchangeScheduleCache cache,
                                                     const EvaluationShortcuts& shortcuts) {
        events.push_back(fmt::format("evaluate {}", program.tile_count));
        return evaluate(program, std::move(cache), shortcuts);
      };
      s.set_aside = [&events](KeptEvaluation& kept) {
        events.push_back(fmt::format("aside {}", kept.cycles));
        auto aside = set_aside_traffic(kept);
        EXPECT_FALSE(kept.traffic.has_value());
        return aside;
      };
      s.bring_back = [&events](KeptEvaluation& kept) {
        events.push_back(fmt::format("back {}", kept.cycles));
        return bring_back_traffic(kept);
      };
      s.propose = [&proposals_saw, propose = s.propose](const Candidate& incumbent, const KeptEvaluation& kept) {
        const bool marked = kept.traffic && *kept.traffic && (*kept.traffic)->multiplicities.size() == 1;
        proposals_saw.push_back(marked ? (*kept.traffic)->multiplicities[0] : 0);
        return propose(incumbent, kept);
      };
    });
    ASSERT_TRUE(r->result.has_value()) << c.name;
    // Round 0's join, from its keep until the next round starts evaluating.
    const auto from = std::find(events.begin(), events.end(), c.events.front());
    ASSERT_NE(from, events.end()) << c.name;
    const std::vector<std::string> round0(from, std::min(events.end(), from + c.events.size()));
    EXPECT_EQ(round0, c.events) << c.name;
    EXPECT_EQ(proposals_saw, c.proposals_saw) << c.name;
  }
  for (const bool aside_fails : {true, false}) {
    const auto r = run_joined(800, 1, 8, false, [&](SearchSteps& s) {
      const auto failing = [](KeptEvaluation&) -> std::expected<void, PackageBuildError> {
        return std::unexpected(PackageBuildError::invalid("fake file failed"));
      };
      (aside_fails ? s.set_aside : s.bring_back) = failing;
    });
    ASSERT_FALSE(r->result.has_value());
    EXPECT_EQ(r->result.error(), PackageBuildError::invalid("fake file failed"));
  }
}

// A move whose candidate failed its evaluation is not made again against a
// later incumbent: round 1 proposes adding boundary 1 to the new incumbent,
// the move that failed against the first one, and it is neither built nor
// evaluated although it would be cheaper and faster.
TEST(LocalSearch, AMoveThatFailedIsNotMadeAgain) {
  for (const std::size_t threads : {1, 4}) {
    FakeCompiler fake;
    fake.programs[0] = {1, 1000, 1000};
    fake.programs[1] = {2, 500, 0};     // adding 1 fails its evaluation
    fake.programs[2] = {3, 600, 900};   // adding 2 wins
    fake.programs[12] = {4, 550, 800};  // both: not cheaper than 1 alone, so not joined in round 0
    fake.programs[23] = {5, 580, 950};
    const std::map<std::set<std::uint32_t>, std::uint32_t> numbers{{{1}, 1}, {{2}, 2}, {{1, 2}, 12}, {{2, 3}, 23}};
    const auto opened = [](std::initializer_list<std::uint32_t> boundaries) {
      Recipe r;
      r.open_boundaries.insert(graph::ValueId(0));
      for (const std::uint32_t b : boundaries) r.open_boundaries.insert(graph::ValueId(b));
      return r;
    };
    const std::vector<std::vector<Recipe>> rounds{{opened({1}), opened({2})}, {opened({2, 1}), opened({2, 3})}};
    SearchSteps s = fake.steps();
    std::size_t round = 0;
    s.propose = [&](const Candidate&, const KeptEvaluation&) {
      std::vector<RecipeProposal> out;
      if (round < rounds.size())
        for (const Recipe& r : rounds[round]) out.push_back(RecipeProposal{r, std::nullopt});
      ++round;
      return out;
    };
    auto build = s.build;
    s.build = [&](const config::PipelineConfig& working, const Recipe& r) {
      std::set<std::uint32_t> moved;
      for (const graph::ValueId b : r.open_boundaries)
        if (b.value != 0) moved.insert(b.value);
      const std::uint32_t n = moved.empty() ? 0 : numbers.at(moved);
      auto built = build(working, recipe(n));
      if (built && n != 0) built->recipe = r;
      return built;
    };
    support::log::Capture capture;
    std::expected<KeptEvaluation, PackageBuildError> result;
    auto search = [&] { result = run_search({}, config::PipelineConfig::make(64), State{}, false, s); };
    support::parallel::with_concurrency(threads, search);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->cycles, 900u) << threads << " threads";
    const auto screened = capture.find("screened local search round");
    ASSERT_EQ(screened.size(), 2u);
    EXPECT_EQ(field(screened[0], "failed"), "0");
    EXPECT_EQ(field(screened[1], "failed"), "1");
    // Built once, for the join tried in round 0; never evaluated.
    EXPECT_EQ(std::count(fake.built.begin(), fake.built.end(), 12u), 1) << threads << " threads";
    EXPECT_EQ(std::count(fake.evaluated.begin(), fake.evaluated.end(), 4), 0) << threads << " threads";
  }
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
