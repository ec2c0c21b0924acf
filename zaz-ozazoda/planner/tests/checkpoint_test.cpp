/*
 * Exercises how a plan search saves its state as JSON and resumes from it. `State::load` reads the
 * document, brings older layouts up to date through migrations, and refuses a state whose version
 * or context does not fit; the context is text made from the graph, the configuration and the tile
 * mapping. `State::save` takes over the recipe, alternatives and inputs it is given, writes a
 * temporary file and renames it onto the target. The tests either save through it or write edited
 * JSON themselves, then compare the loaded state, the error text or the captured log.
 */
#include "zaz-ozazoda/planner/checkpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/debug.h"
#include "support/json.h"
#include "support/log.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::testing {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using checkpoint::State;
using compile::config::PipelineConfig;
using graph::OperationId;
using graph::ValueId;
using mid::CastStorage;
using mid::CastStoragePolicy;
using recipe::Recipe;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before a following load opens it. Existing content is replaced.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Looks only at the directory itself, not below it, and matches on the `.tmp-` that
// `checkpoint::temporary_path` puts in the name. Directories with such a name are listed too.
std::vector<std::string> temporaries(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

// Holds a graph with one GeLU, so its operation is `OperationId(0)` and its values are
// `ValueId(0)` for `x` and `ValueId(1)` for `y`. The scratch directory lives as long as the
// fixture object. Tests may change `config`, but a state's context must then be built again or it
// no longer matches.
struct CheckpointTest : ::testing::Test {
  CheckpointTest() {
    x = *graph.host_input("x", {64, 64});
    y = *graph.gelu(x);
    (void)graph.set_outputs({y});
    // The process id keeps test processes that run at the same time out of each other's files. The
    // directory is emptied first because an earlier run that was killed may have left one under
    // the same name.
    directory = fs::temp_directory_path() / fmt::format("korvel-checkpoint-{}-{}", ::getpid(),
                                                         ::testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(directory);
    fs::create_directories(directory);
    config = PipelineConfig::make(64);
    config.operator_candidates.resize(2);  // keeps the context short
  }
  ~CheckpointTest() override { fs::remove_all(directory); }

  OperatorPlan gelu() const {
    const TensorFormat f{Precision::f16(), row_major(64)};
    return pointwise_plan(plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{}, {f}, f);
  }

  // A state with every field chosen, as a search leaves it.
  State searched() const {
    State state;
    // Has to come from the same graph, configuration and mapping that `load_from` uses, or the
    // load ends in a context mismatch.
    state.context = checkpoint::context(graph, config, std::nullopt);
    state.recipe.plans[OperationId(0)] = gelu();
    // Set explicitly because loading fills in a missing policy; an unset one would not compare
    // equal after a round trip.
    state.recipe.cast_storage = CastStoragePolicy{};
    state.alternatives[OperationId(0)] = {gelu(), gelu()};
    state.inputs[x] = TensorFormat{Precision::f16(), row_major(64)};
    // Differs from `state.recipe` in both its boundaries and its policy, so a load that mixed up
    // the two visited recipes or their order would be noticed.
    Recipe visited;
    visited.open_boundaries = {y};
    visited.cast_storage = CastStoragePolicy{CastStorage::ReuseIfSmaller, {}, {}};
    state.visited = {visited, state.recipe};
    state.attempts = 5;
    return state;
  }

  // Works on a copy of `config`. The load path is not part of the context, so setting it here does
  // not cause a mismatch.
  std::expected<State, package::PackageBuildError> load_from(const fs::path& path) const {
    PipelineConfig with_path = config;
    with_path.load_search_state = path;
    return State::load(graph, with_path, std::nullopt);
  }

  // Writes `state` as its file would hold it, after `edit` changed the document.
  fs::path write_state(const State& state, const std::function<void(json::Value&)>& edit = {}) const {
    // Goes around `State::save`, so `edit` can produce documents that a save would not write. The
    // context is written as it stands in `state`, and a later call overwrites the same file.
    json::Value doc = json::to_value(state);
    if (edit) edit(doc);
    const fs::path path = directory / "state.json";
    write_text(path, json::dump(doc));
    return path;
  }

  // A load that succeeds against expectation becomes the text "(loaded)", so it fails a message
  // comparison instead of reading an error that is not there.
  std::string error_of(const std::expected<State, package::PackageBuildError>& r) const {
    return r ? "(loaded)" : r.error().message();
  }

  graph::ComputeGraph graph;
  ValueId x;
  ValueId y;
  fs::path directory;
  PipelineConfig config;
};

// Finds a member by name, or appends it with a null value when absent, so an edit can both replace
// and add. An added member goes to the end of the object, which matters where the order of the
// text is compared.
json::Value& at(json::Value& object, std::string_view name) {
  for (auto& [key, value] : object.as_object()) {
    if (key == name) return value;
  }
  object.as_object().emplace_back(std::string(name), json::Value());
  return object.as_object().back().second;
}

// ---- fresh state and context --------------------------------------------------

TEST_F(CheckpointTest, WithoutALoadPathTheStateIsFresh) {
  auto fresh = State::load(graph, config, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->version, 6u);
  EXPECT_EQ(fresh->attempts, 0u);
  EXPECT_EQ(fresh->recipe, Recipe{});
  EXPECT_TRUE(fresh->visited.empty());
  EXPECT_EQ(fresh->context, checkpoint::context(graph, config, std::nullopt));

  std::vector<std::uint16_t> mapping(64);
  for (std::uint16_t i = 0; i < 64; ++i) mapping[i] = static_cast<std::uint16_t>(63 - i);
  // The mapping reverses the tiles: 0 goes to 63 and 63 to 0. A fresh state must then start from
  // the empty recipe remapped by it, not from the plain empty recipe.
  auto mapped = State::load(graph, config, mapping);
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(mapped->recipe, *Recipe{}.remapped(graph, mapping, 64));
  // The mapping is the last line of the context, where `None` stands when there is none.
  EXPECT_NE(mapped->context.find("\nSome([63, 62, 61, "), std::string::npos);
}

TEST_F(CheckpointTest, ContextIgnoresOnlyTheSearchFields) {
  const std::string base = checkpoint::context(graph, config, std::nullopt);
  const std::string graph_line = support::debug(graph);
  // Three lines make up the context: graph, configuration, mapping. The search fields keep their
  // place in the configuration line but show their default, here `optimization_steps: 0`.
  EXPECT_TRUE(base.starts_with(graph_line + "\nPipelineConfig { tile_count: 64, optimization_steps: 0, "));
  EXPECT_TRUE(base.ends_with(" }\nNone"));
  EXPECT_TRUE(graph_line.starts_with("ComputeGraph { inputs: [GraphInput { name: \"x\""));
  EXPECT_NE(graph_line.find(", shapes: {ValueId(0): "), std::string::npos);
  // One operation and two values have been handed out, so these are the next free numbers.
  EXPECT_TRUE(graph_line.ends_with(", next_operation: 1, next_value: 2 }"));

  // These settings steer the length of the search, the state paths and the diagnostics. If one of
  // them entered the context, a saved state could not be resumed with a larger budget or from
  // another path.
  PipelineConfig search = config;
  search.optimization_steps = 100;
  search.load_search_state = "a.json";
  search.save_search_state = "b.json";
  search.memory_profile_directory = "profiles";
  search.exchange_diagnostics = true;
  search.exchange_schedule_snapshot = true;
  search.exchange_activities = true;
  EXPECT_EQ(checkpoint::context(graph, search, std::nullopt), base);

  // The tile count decides which plans are valid, so it has to change the context.
  PipelineConfig tiles = config;
  tiles.tile_count = 128;
  EXPECT_NE(checkpoint::context(graph, tiles, std::nullopt), base);
}

// ---- save --------------------------------------------------------------------------

TEST_F(CheckpointTest, SavedStateIsCompactOrderedAndLoadsBackEqual) {
  State state = searched();
  const State expected = state;
  PipelineConfig saving = config;
  // Neither `run` nor `deeper` exists yet, so the save has to create both.
  saving.save_search_state = directory / "run" / "deeper" / "state.json";
  PipelineConfig inputs = config;
  inputs.inputs = expected.inputs;
  support::log::Capture capture;
  // Only the context, visits and attempts are set. The recipe, alternatives and inputs arrive as
  // arguments, the inputs through the last configuration, and the save must store them in `target`
  // as well as in the file.
  State target;
  target.context = state.context;
  target.visited = state.visited;
  target.attempts = state.attempts;
  ASSERT_TRUE(target.save(saving, expected.recipe, expected.alternatives, inputs));
  EXPECT_EQ(target, expected);

  const std::string text = read_text(*saving.save_search_state);
  EXPECT_TRUE(text.starts_with("{\"version\":6,\"context\":"));
  EXPECT_TRUE(text.ends_with(",\"attempts\":5}"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The temporary file was renamed, not copied, so nothing of it remains beside the target.
  EXPECT_TRUE(temporaries(directory / "run" / "deeper").empty());
  const auto saved = capture.find("saved mid-plan search state");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].field("bytes"), std::to_string(text.size()));

  // Only the budget and the state paths changed: still this state.
  PipelineConfig resumed = config;
  resumed.optimization_steps = 2;
  resumed.load_search_state = saving.save_search_state;
  resumed.save_search_state = directory / "elsewhere.json";
  auto loaded = State::load(graph, resumed, std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(capture.find("loaded mid-plan search state").size(), 1u);

  // Unlike the budget and the paths, the tile count is part of the context, so the same file is
  // now refused.
  resumed.tile_count = 128;
  auto other = State::load(graph, resumed, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with(
      "invalid package build: search state does not match this graph/configuration: context differs at character"));
}

TEST_F(CheckpointTest, TemporaryFileIsTheTargetWithTheProcessAsExtension) {
  // The extension is replaced, not added to, so `state.json` and `state` in one directory share a
  // temporary name. Staying in the target's directory keeps the rename within one file system.
  EXPECT_EQ(checkpoint::temporary_path("run/state.json", 4242), fs::path("run/state.tmp-4242"));
  EXPECT_EQ(checkpoint::temporary_path("run/state", 4242), fs::path("run/state.tmp-4242"));
}

TEST_F(CheckpointTest, FailedSaveLeavesThePreviousFileAndNoTemporary) {
  PipelineConfig saving = config;
  saving.save_search_state = directory / "state.json";
  State state = searched();
  ASSERT_TRUE(state.save(saving, state.recipe, state.alternatives, config));
  const std::string previous = read_text(directory / "state.json");

  // The temporary file cannot be created.
  const fs::path blocked = checkpoint::temporary_path(directory / "state.json", ::getpid());
  // A directory in the place of the temporary file makes opening it for writing fail. The nested
  // `inside` keeps a plain remove from clearing the way.
  fs::create_directories(blocked / "inside");
  // Makes the new text differ from the saved one, so a write that reached the target would show in
  // the comparison below.
  state.attempts = 9;
  auto failed = state.save(saving, state.recipe, state.alternatives, config);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<package::PackageBuildError::Io>());
  EXPECT_EQ(read_text(directory / "state.json"), previous);
  // Clears the obstacle so that the next save gets as far as the rename.
  fs::remove_all(blocked);

  // The rename fails: the target is a directory.
  saving.save_search_state = directory / "taken";
  fs::create_directories(directory / "taken" / "inside");
  auto renamed = state.save(saving, state.recipe, state.alternatives, config);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message().starts_with("I/O error: rename ")) << renamed.error().message();
  // Here the temporary file was written in full before the rename failed, so the save has to
  // delete it itself.
  EXPECT_TRUE(temporaries(directory).empty());

  // No save path: nothing happens.
  EXPECT_TRUE(state.save(config, Recipe{}, {}, config));
}

TEST_F(CheckpointTest, KilledSaveLeavesACompleteState) {
  PipelineConfig saving = config;
  saving.save_search_state = directory / "state.json";
  State state = searched();
  // Gives the first round a whole state, with 5 attempts, in case the child is killed before it
  // finishes a save.
  ASSERT_TRUE(state.save(saving, state.recipe, state.alternatives, config));
  for (int round = 0; round < 5; ++round) {
    // The child works on its own copy of memory, so `state` in the parent keeps 5 attempts and two
    // visits throughout.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      State copy = state;
      // Saves without pause until killed. `attempts` and the number of visits grow together, which
      // later lets the parent tell whether both came from the same save.
      for (std::uint64_t attempts = 100;; ++attempts) {
        copy.attempts = attempts;
        copy.visited.push_back(copy.recipe);
        // `_exit` skips destructors, so the child does not delete the directory the parent still
        // uses. A failed save ends the child without a signal, which the `WIFSIGNALED` check
        // reports.
        if (!copy.save(saving, copy.recipe, copy.alternatives, config)) ::_exit(1);
      }
    }
    // Waits of 40, 70, 100, 130 and 160 ms let the kill land at different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 30 * round));
    ::kill(child, SIGKILL);
    // Waiting for the child ensures that it has stopped writing before the file is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto loaded = load_from(directory / "state.json");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->recipe, state.recipe);
    // Either the state saved before the child or one of the child's, whole.
    if (loaded->attempts == state.attempts) EXPECT_EQ(loaded->visited, state.visited);
    else EXPECT_EQ(loaded->visited.size(), loaded->attempts - 100 + 3);
  }

  // The temporaries of killed saves are removed by the next save; one of a
  // live process stays, as it may be writing it still.
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  // This child ends at once and is then reaped. Until that happens its id would still belong to a
  // process; afterwards it stands for a writer that is gone.
  if (killed == 0) ::_exit(0);
  ::waitpid(killed, nullptr, 0);
  write_text(checkpoint::temporary_path(directory / "state.json", killed), "{\"version\":");
  // The parent process is running for the whole test, so its id stands for a writer that is still
  // alive.
  const fs::path live = checkpoint::temporary_path(directory / "state.json", ::getppid());
  write_text(live, "{\"version\":");
  ASSERT_TRUE(state.save(saving, state.recipe, state.alternatives, config));
  // The dead writer's file is gone and the save's own temporary has been renamed, which leaves
  // only the live one.
  EXPECT_EQ(temporaries(directory), std::vector<std::string>{live.string()});
}

// ---- load errors -------------------------------------------------------------------

TEST_F(CheckpointTest, LoadErrorsCarryTheirTexts) {
  const fs::path path = directory / "state.json";
  // Two prefixes separate the two kinds of refusal: this one names the file and covers text that
  // does not read as a state, while the other covers a readable state with the wrong version or
  // context.
  const std::string invalid = fmt::format("invalid package build: invalid search state {}: ", path.string());
  const std::string mismatch = "invalid package build: search state does not match this graph/configuration: ";
  struct Case {
    std::function<void(json::Value&)> edit;
    std::string raw;  // the file's text instead, when set
    std::string message;
  };
  // Dropping the last member removes `attempts`, because it is written last. The versions 0 and 7
  // lie on either side of the accepted ones, and 3.0 is refused for its type although its value is
  // whole.
  const std::vector<Case> cases = {
      {{}, "{\"version\":", invalid + json::parse("{\"version\":").error().message()},
      {[](json::Value& d) { d.as_object().pop_back(); }, "", invalid + "missing field `attempts`"},
      {[](json::Value& d) { at(d, "version") = json::Value(7u); }, "", mismatch + "unsupported schema version 7"},
      {[](json::Value& d) { at(d, "version") = json::Value(0u); }, "", mismatch + "unsupported schema version 0"},
      {[](json::Value& d) { at(d, "version") = json::Value(3.0); }, "",
       invalid + "invalid type: floating point `3.0`, expected u32"},
      // Missing members are reported in field order; the positional form has exactly seven elements.
      {[](json::Value& d) { d = json::Value(json::Object{{"attempts", json::Value(1u)}}); }, "",
       invalid + "missing field `version`"},
      {{}, "[6,\"\"," + json::to_string(Recipe{}) + ",{},{},[]]",
       invalid + "invalid length 6, expected struct State with 7 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // `write_state` uses the same file name as `path`, so the load below reads the right file in
    // both branches.
    if (c.raw.empty()) write_state(searched(), c.edit);
    else write_text(path, c.raw);
    EXPECT_EQ(error_of(load_from(path)), c.message);
  }

  // An absent file is an I/O error, not an invalid state, and it does not quietly start a fresh
  // search.
  auto missing = load_from(directory / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<package::PackageBuildError::Io>());

  // An extra top-level key is ignored.
  write_state(searched(), [](json::Value& d) { at(d, "note") = json::Value("kept by an older build"); });
  EXPECT_TRUE(load_from(path)) << error_of(load_from(path));
}

TEST_F(CheckpointTest, MismatchQuotesBothContextsAroundTheDifference) {
  const std::string current = checkpoint::context(graph, config, std::nullopt);
  // The window for the difference at 200 runs from 152 to 296, so the context must be longer than
  // that for the quote to be full.
  ASSERT_GT(current.size(), 300u);
  struct Case {
    std::string saved;
    std::size_t index;
    std::size_t start;
  };
  std::string at_200 = current;
  // Picks a character that differs from whatever stands there, so the contexts are sure to differ
  // at exactly this place.
  at_200[200] = at_200[200] == '#' ? '%' : '#';
  // The quote starts 48 characters before the difference, but not before 0: 200 gives 152, 10
  // gives 0 and 70 gives 22. In the last case the saved text is a prefix of the current one, so
  // the difference is counted at its end.
  const std::vector<Case> cases = {
      {at_200, 200, 152},
      {std::string(current).replace(10, 1, "#"), 10, 0},
      {current.substr(0, 70), 70, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    State state = searched();
    state.context = c.saved;
    const fs::path path = write_state(state);
    // Both quotes start at the same place and hold up to 144 characters. The saved text of 70
    // characters has only 48 left from 22 on.
    const std::string expected = fmt::format(
        "invalid package build: search state does not match this graph/configuration: context differs at "
        "character {}; saved {}; current {}",
        c.index, support::debug(c.saved.substr(c.start, 144)), support::debug(current.substr(c.start, 144)));
    EXPECT_EQ(error_of(load_from(path)), expected);
  }
}

// ---- legacy contexts and recipes ---------------------------------------------------

TEST_F(CheckpointTest, LegacyContextIsAcceptedAndReplaced) {
  const std::string current = checkpoint::context(graph, config, std::nullopt);
  const std::size_t line = current.find('\n');
  std::string graph_line = current.substr(0, line);
  const std::size_t shapes = graph_line.rfind(", shapes: ");
  // Rebuilds the older graph line: a `values` set goes in before the shapes, and `next_sequence`
  // after the last field. The 10 skips the text ", shapes: ", and the 12 is that plus the closing
  // " }", which is added again at the end.
  const std::string legacy_graph = graph_line.substr(0, shapes) + ", values: {ValueId(0), ValueId(1)}, shapes: " +
                                   graph_line.substr(shapes + 10, graph_line.size() - shapes - 12) +
                                   ", next_sequence: 0 }";
  std::string rest = current.substr(line);
  // The older configuration line also held this field, just before `capacity_baseline`.
  rest.insert(rest.find(", capacity_baseline"), ", deferred_output: None");

  State state = searched();
  state.context = legacy_graph + rest;
  support::log::Capture capture;
  auto loaded = load_from(write_state(state));
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The loaded state carries the current form, so a later save no longer writes the old one.
  EXPECT_EQ(loaded->context, current);
  EXPECT_EQ(capture.find("migrated checkpoint context without redundant bookkeeping").size(), 1u);

  // Any other difference in the graph line is a mismatch.
  state.context = legacy_graph.substr(0, legacy_graph.size() - 3) + "1 }" + rest;
  // The edited context ends its graph line with `next_sequence: 1` instead of 0, so the old form
  // is accepted only with the value it is expected to hold.
  EXPECT_FALSE(load_from(write_state(state)));
}

TEST_F(CheckpointTest, LegacyChoicesClearTheVisitsAndMissingPoliciesGetTheDefault) {
  State state = searched();
  // A recipe and one visit lack a policy, while the second visit keeps its own, so the load must
  // fill gaps without overwriting what is there.
  state.recipe.cast_storage.reset();
  state.visited[0].cast_storage.reset();
  support::log::Capture capture;

  auto plain = load_from(write_state(state));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->recipe.cast_storage, CastStoragePolicy{});
  EXPECT_EQ(plain->visited.size(), 2u);
  EXPECT_EQ(plain->visited[0].cast_storage, CastStoragePolicy{});
  EXPECT_EQ(plain->visited[1].cast_storage, state.visited[1].cast_storage);

  // The default policy depends on this setting: with it on, a missing one becomes
  // `ReuseIfSmaller`. It also belongs to the context, which is why the state's context is built
  // again.
  config.capacity_baseline = true;
  state.context = checkpoint::context(graph, config, std::nullopt);
  auto capacity = load_from(write_state(state, [](json::Value& d) {
    // One visited recipe with a legacy choice is enough to drop the whole list of visits. The
    // attempts already spent are kept.
    at(at(d, "visited").as_array()[1], "legacy_disjoint_copy_sources") = json::Value(true);
  }));
  ASSERT_TRUE(capacity) << capacity.error().message();
  EXPECT_TRUE(capacity->visited.empty());
  EXPECT_EQ(capacity->attempts, 5u);
  EXPECT_EQ(capacity->recipe.cast_storage, (CastStoragePolicy{CastStorage::ReuseIfSmaller, {}, {}}));
  EXPECT_EQ(capture.find("migrating legacy site choices; cleared obsolete search visits").size(), 1u);
}

// ---- migrations ----------------------------------------------------------------------

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST_F(CheckpointTest, MigrationsRunInVersionOrder) {
  State state = searched();
  support::log::Capture capture;
  auto loaded = load_from(write_state(state, [](json::Value& d) {
    // Starts from an old version so that several steps apply in one load, each relying on the
    // layout left by the one before.
    at(d, "version") = json::Value(2u);
    at(d, "mapping_checked") = json::Value(true);
    json::Value& recipe = at(d, "recipe");
    at(recipe, "in_place_casts") = json::Value(true);
    // `cast_storage` has to go because a recipe that holds it together with `in_place_casts` is
    // refused as a mix of both forms.
    recipe.as_object().erase(std::ranges::find_if(recipe.as_object(),
                                                  [](const auto& m) { return m.first == "cast_storage"; }));
  }));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->recipe.cast_storage, (CastStoragePolicy{CastStorage::ReuseIfSmaller, {}, {}}));
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) {
    // Keeps only this module's events, so messages logged elsewhere during the load do not disturb
    // the order compared below.
    if (event.target == "zaz_ozazoda::planner::checkpoint") messages.push_back(event.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "migrating legacy cast choices to scoped policies",
                          "migrated global tile mapping into scoped recipe ownership",
                          "migrating global packing rows to named copy choices",
                          "migrating global grouping and result bases to named groups and actual homes",
                          "loaded mid-plan search state"}));
}

TEST_F(CheckpointTest, RecipeRewrites) {
  using Rewrite = std::function<std::expected<void, package::PackageBuildError>(json::Value&)>;
  // The flag decides what happens to `cast_before_copies`: with true it is kept under the name
  // `legacy_cast_sites`, with false it stays as it is.
  const Rewrite cast_legacy = [](json::Value& r) { return checkpoint::migrate_cast_schema(r, true); };
  const Rewrite cast = [](json::Value& r) { return checkpoint::migrate_cast_schema(r, false); };
  // `rewrite` points to one of the local functions, which therefore have to outlive the table.
  struct Case {
    const Rewrite* rewrite;
    std::string before;
    std::string after;  // or the error's message
  };
  const Rewrite packing = checkpoint::migrate_packing_schema;
  const Rewrite grouping = checkpoint::migrate_grouping_schema;
  const std::string bad = "invalid package build: ";
  // Results are compared as text, so member order counts: renamed members move to the end. A null
  // `in_place_casts` is dropped without choosing a policy, and a recipe holding both the old and
  // the new name of a choice is an error, since neither could win.
  const std::vector<Case> cases = {
      {&cast, R"({"in_place_casts":true})",
       R"({"cast_storage":{"default":"ReuseIfSmaller","operators":{},"sites":[]}})"},
      {&cast, R"({"in_place_casts":false})", R"({"cast_storage":{"default":"Separate","operators":{},"sites":[]}})"},
      {&cast, R"({"in_place_casts":null,"cast_before_copies":[]})", R"({"cast_before_copies":[]})"},
      {&cast_legacy, R"({"cast_before_copies":[[null,0]]})", R"({"legacy_cast_sites":[[null,0]]})"},
      {&cast, R"({"in_place_casts":true,"cast_storage":null})",
       bad + "checkpoint mixes legacy and scoped cast-storage choices"},
      {&cast, R"({"in_place_casts":1})", bad + "in_place_casts is not a boolean"},
      {&cast, R"([1])", bad + "checkpoint recipe is not an object"},
      {&packing, R"({"packing_rows":32})", R"({"legacy_packing_rows":32})"},
      {&packing, R"({"packing_rows":32,"legacy_packing_rows":64})",
       bad + "checkpoint has multiple global packing requests"},
      {&grouping, R"({"parallel_reductions":2,"disjoint_copy_sources":true,"owners":{"results":[],"inputs":{}}})",
       R"({"owners":{"inputs":{}},"legacy_parallel_reductions":2,"legacy_disjoint_copy_sources":true,)"
       R"("legacy_result_bases":[]})"},
      {&grouping, R"({"parallel_reductions":2,"legacy_parallel_reductions":3})",
       bad + "checkpoint has multiple global grouping requests"},
      {&grouping, R"({"owners":{"results":[]},"legacy_result_bases":[]})",
       bad + "checkpoint has multiple legacy result-home requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    json::Value recipe = parse(c.before);
    // The rewrite changes `recipe` in place and returns only success or an error, so the document
    // is dumped after the call.
    auto done = (*c.rewrite)(recipe);
    EXPECT_EQ(done ? json::dump(recipe) : done.error().message(), c.after);
  }
}

TEST_F(CheckpointTest, OldTileMappingRemapsEveryRecipesOwners) {
  std::vector<std::uint16_t> mapping(64);
  // Swaps neighbours: 0 with 1, 2 with 3, and so on. The owners 0 to 3 in the recipe are therefore
  // affected.
  for (std::uint16_t i = 0; i < 64; ++i) mapping[i] = static_cast<std::uint16_t>(i ^ 1);
  // The visited recipe is empty on purpose: it has no `owners` member, and the migration still has
  // to give it one.
  json::Value root = parse(fmt::format(
      R"({{"version":3,"mapping":{},"recipe":{{"owners":{{"inputs":{{}},"operators":{{"0":{}}},"results":[]}}}},)"
      R"("visited":[{{}}]}})",
      json::to_string(mapping), json::to_string(tensor::OwnerMap::with_embedding({0, 1, 2, 3}))));
  ASSERT_TRUE(checkpoint::migrate(root, graph, config));
  // The mapping now lives in the owners, so leaving it at the top would describe it twice.
  EXPECT_EQ(root.find("mapping"), nullptr);

  mid::OwnerChoices expected;
  expected.operators[OperationId(0)] = tensor::OwnerMap::with_embedding({0, 1, 2, 3});
  std::vector<ValueId> inputs{x};
  std::vector<OperationId> operations{OperationId(0)};
  // The expected owners come from the same `remap_tiles`, so this checks that the migration
  // applies it to the right recipes with the right arguments, not how the remapping itself works.
  ASSERT_TRUE(expected.remap_tiles(inputs, operations, mapping, 64));
  EXPECT_EQ(*json::from_value<mid::OwnerChoices>(root.find("recipe")->find("owners")->plain()), expected);

  // Even empty choices are passed through the remapping, and the visited recipe must equal that
  // result.
  mid::OwnerChoices empty;
  ASSERT_TRUE(empty.remap_tiles(inputs, operations, mapping, 64));
  const json::Value* visited_owners = root.find("visited")->as_array()[0].find("owners");
  ASSERT_NE(visited_owners, nullptr);
  EXPECT_EQ(*json::from_value<mid::OwnerChoices>(visited_owners->plain()), empty);

  // 70000 does not fit in the 16 bits of a tile number, so the mapping is refused while it is
  // being read.
  json::Value bad = parse(R"({"version":3,"mapping":[70000]})");
  auto failed = checkpoint::migrate(bad, graph, config);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("invalid package build: invalid checkpoint tile mapping: "));
}

}  // namespace
}  // namespace zaz_ozazoda::planner::testing
