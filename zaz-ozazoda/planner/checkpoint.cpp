/*
 * Keeps the planner's search state in a JSON file and brings older files up to the current schema.
 * Loading builds the current context string, parses the file, runs the migrations on the untyped
 * JSON tree, and only then decodes a State and compares its version and context. The migrations
 * come first because they move old keys to where the current schema has them, each step starting
 * from the version number the previous one set. Saving copies the accepted candidate into the
 * State, encodes it through the field table at the end, and replaces the target by way of a
 * temporary file.
 */
#include "zaz-ozazoda/planner/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/atomic_file.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/unique_fd.h"
#include "zaz-ozazoda/graph/id_map_json.h"

namespace zaz_ozazoda::planner::checkpoint {
namespace {

using package::PackageBuildError;
using support::json::Value;

constexpr std::string_view kTarget = "zaz_ozazoda::planner::checkpoint";
// How far before the first difference a mismatch excerpt starts, and how long it is.
constexpr std::size_t kExcerptLead = 48;
// Both constants count characters, not bytes, because excerpt indexes a table of character starts.
// A difference at character 100 shows characters 52 to 195.
constexpr std::size_t kExcerptLength = 144;

std::unexpected<PackageBuildError> invalid(std::string detail) {
  return std::unexpected(PackageBuildError::invalid(std::move(detail)));
}

// Used when a decoded state is refused for its version or context. Failures in parsing or
// migration go through invalid directly and lack this prefix.
std::unexpected<PackageBuildError> mismatch(std::string_view reason) {
  return invalid(fmt::format("search state does not match this graph/configuration: {}", reason));
}

// Collects the file in chunks of up to 64 KiB. An empty file is not an error here: it gives an
// empty string, which goes on to the JSON parser.
std::expected<std::string, support::OsError> read_whole_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(support::OsError::last("open " + shown));
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal can interrupt read before any byte arrives; that is no failure of the file, so
      // the read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(support::OsError::last("read " + shown));
    }
    // Zero bytes means end of file. Short reads are fine, since just the n bytes received are
    // appended.
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---- the parsed document ----------------------------------------------------

Value* member(Value& object, std::string_view name) {
  // An object is a sequence of key/value pairs, so this is a linear scan that stops at the first
  // match. Don't keep the pointer across a put or take on the same object, as those add or erase
  // entries.
  for (auto& [key, value] : object.as_object()) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Removes the member (every copy of it) and gives its last value.
std::optional<Value> take(Value& object, std::string_view name) {
  std::optional<Value> out;
  auto& members = object.as_object();
  for (auto it = members.begin(); it != members.end();) {
    if (it->first == name) {
      out = std::move(it->second);
      // erase returns the entry after the removed one, so advancing here as well would skip a
      // member. Each further copy overwrites out, which is how the last value wins.
      it = members.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void put(Value& object, std::string_view name, Value value) {
  // An existing member keeps its position and gets the new value; a new one goes to the end.
  if (Value* existing = member(object, name)) *existing = std::move(value);
  else object.as_object().emplace_back(std::string(name), std::move(value));
}

// The member, inserted as null when absent.
Value& member_or_null(Value& object, std::string_view name) {
  if (Value* existing = member(object, name)) return *existing;
  object.as_object().emplace_back(std::string(name), Value());
  return object.as_object().back().second;
}

std::expected<void, PackageBuildError> require_recipe_object(const Value& recipe) {
  if (!recipe.is_object()) return invalid("checkpoint recipe is not an object");
  return {};
}

// Moves `from` to `to`; a recipe holding both fails with `clash`.
std::expected<void, PackageBuildError> move_member(Value& recipe, std::string_view from, std::string_view to,
                                                   std::string_view clash) {
  // An absent key is a success with no change, while a key holding null still counts as present
  // and is moved. On a clash the old key is already gone, so the caller has to give up the
  // document after a failure.
  std::optional<Value> value = take(recipe, from);
  if (!value) return {};
  if (member(recipe, to) != nullptr) return invalid(std::string(clash));
  put(recipe, to, std::move(*value));
  return {};
}

// The recipe and every visited recipe, in that order; the first failure ends it.
template <class F>
std::expected<void, PackageBuildError> for_each_recipe(Value& root, F&& rewrite) {
  // The reference to the recipe is used up before visited is looked up, because inserting a
  // missing visited adds to the same member list.
  if (auto done = rewrite(member_or_null(root, "recipe")); !done) return done;
  Value& visited = member_or_null(root, "visited");
  // A visited value that is null or of another kind is passed over here and left for the typed
  // read to judge.
  if (!visited.is_array()) return {};
  for (Value& recipe : visited.as_array()) {
    if (auto done = rewrite(recipe); !done) return done;
  }
  return {};
}

// The integer version, when the document is an object holding one.
std::optional<std::uint64_t> document_version(const Value& root) {
  if (!root.is_object()) return std::nullopt;
  const Value* version = root.find("version");
  // A missing version, or one not stored as an unsigned integer, gives nullopt. That compares
  // unequal to every number in migrate, so such a document passes through unchanged.
  if (version == nullptr || version->kind() != Value::Kind::UInt) return std::nullopt;
  return version->as_uint();
}

void set_version(Value& root, std::uint32_t version) { put(root, "version", Value(version)); }

// ---- contexts -----------------------------------------------------------------

// Byte offsets where each character of UTF-8 text starts, and the text's end.
std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, and any other byte starts a character. The
    // bytes 61 C3 A9 (an "a" and a two-byte character) give the starts 0 and 1, then the end
    // offset 3.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) starts.push_back(i);
  }
  // The closing entry lets starts[i + 1] bound the last character too, and makes the character
  // count starts.size() - 1, which is 0 for empty text.
  starts.push_back(text.size());
  return starts;
}

std::string excerpt(std::string_view text, const std::vector<std::size_t>& starts, std::size_t first) {
  const std::size_t count = starts.size() - 1;
  // Both bounds are clamped to the character count, because the two texts may differ in length.
  // With 100 characters and first at 52, the excerpt covers 52 to 99; with 40 characters it is
  // empty.
  const std::size_t begin = std::min(first, count);
  const std::size_t end = std::min(first + kExcerptLength, count);
  return support::debug(std::string(text.substr(starts[begin], starts[end] - starts[begin])));
}

std::string context_difference(std::string_view saved, std::string_view current) {
  const auto saved_starts = character_starts(saved);
  const auto current_starts = character_starts(current);
  // Subtracting one leaves out the closing entry. If one text is a prefix of the other, the loop
  // ends with index at the shorter length, which is then reported as the difference.
  const std::size_t shorter = std::min(saved_starts.size(), current_starts.size()) - 1;
  std::size_t index = 0;
  while (index < shorter) {
    const auto a = saved.substr(saved_starts[index], saved_starts[index + 1] - saved_starts[index]);
    const auto b = current.substr(current_starts[index], current_starts[index + 1] - current_starts[index]);
    if (a != b) break;
    ++index;
  }
  // The test avoids unsigned wraparound: a difference at character 10 starts the excerpt at 0, one
  // at 60 starts it at 12. Both excerpts share this start, so they line up.
  const std::size_t start = index < kExcerptLead ? 0 : index - kExcerptLead;
  return fmt::format("context differs at character {}; saved {}; current {}", index,
                     excerpt(saved, saved_starts, start), excerpt(current, current_starts, start));
}

// Contexts written before the configuration lost `deferred_output` and the
// graph line lost its value set and sequence count.
bool legacy_context_accepted(std::string_view saved, std::string_view current, const graph::ComputeGraph& graph) {
  // context puts the graph on the first line, so the first newline parts the graph from the
  // configuration and mapping. The two parts are checked by different rules.
  const std::size_t saved_break = saved.find('\n');
  const std::size_t current_break = current.find('\n');
  if (saved_break == std::string_view::npos || current_break == std::string_view::npos) return false;

  std::string saved_rest(saved.substr(saved_break + 1));
  static constexpr std::string_view kDeferred = ", deferred_output: None";
  // After an erase the following text has moved up to the same offset, so the search resumes
  // there. Only the exact None form is dropped; any other stored value stays in the text and takes
  // part in the comparison.
  for (std::size_t at = saved_rest.find(kDeferred); at != std::string::npos; at = saved_rest.find(kDeferred, at)) {
    saved_rest.erase(at, kDeferred.size());
  }
  if (saved_rest != current.substr(current_break + 1)) return false;

  const std::string_view saved_graph = saved.substr(0, saved_break);
  const std::string_view current_graph = current.substr(0, current_break);
  // The graph line may already have its current form when only the configuration text is older.
  if (saved_graph == current_graph) return true;

  static constexpr std::string_view kShapes = ", shapes: ";
  static constexpr std::string_view kClose = " }";
  const std::size_t shapes_at = current_graph.rfind(kShapes);
  if (shapes_at == std::string_view::npos) return false;
  const std::size_t after = shapes_at + kShapes.size();
  // The length check makes sure the closing " }" lies after the shapes marker; without it, the
  // length computed for shapes_text could wrap below zero.
  if (current_graph.size() < after + 2 || !current_graph.ends_with(kClose)) return false;
  const std::string_view prefix = current_graph.substr(0, shapes_at);
  const std::string_view shapes_text = current_graph.substr(after, current_graph.size() - kClose.size() - after);

  // Rather than ignore the two dropped entries, the old graph line is rebuilt from the current
  // graph and must match in full. The value set comes from the keys of shapes(), in iteration
  // order.
  std::string values = "{";
  bool first = true;
  for (const auto& [value, shape] : graph.shapes()) {
    if (!first) values += ", ";
    first = false;
    values += support::debug(value);
  }
  values += '}';
  // A current line "P, shapes: S }" for values a and b with two sequences becomes "P, values: {a,
  // b}, shapes: S, next_sequence: 2 }". The doubled brace in the format prints as one.
  const std::string legacy = fmt::format("{}, values: {}, shapes: {}, next_sequence: {} }}", prefix, values,
                                         shapes_text, graph.sequences().size());
  return legacy == saved_graph;
}

}  // namespace

std::string context(const graph::ComputeGraph& graph, const compile::config::PipelineConfig& config,
                    const TileMapping& mapping) {
  // Works on a copy, so the caller keeps its paths and budget. Clearing these fields lets a search
  // saved with 100 steps resume with 500, while a change in any other field that the debug text
  // shows makes the saved state a mismatch.
  compile::config::PipelineConfig key = config;
  key.load_search_state.reset();
  key.save_search_state.reset();
  key.memory_profile_directory.reset();
  key.optimization_steps = 0;
  key.exchange_diagnostics = false;
  key.exchange_schedule_snapshot = false;
  key.exchange_activities = false;
  // The graph has to stay on the first line, because legacy_context_accepted splits the text
  // there.
  return fmt::format("{}\n{}\n{}", support::debug(graph), support::debug(key), support::debug(mapping));
}

std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint64_t process) {
  std::filesystem::path temporary = target;
  // replace_extension supplies the dot: "plan.json" with process 42 becomes "plan.tmp-42" in the
  // same directory. save builds its cleanup prefix by the same rule, so the two must change
  // together.
  temporary.replace_extension(fmt::format("tmp-{}", process));
  return temporary;
}

// ---- migrations -------------------------------------------------------------------

std::expected<void, PackageBuildError> migrate_cast_schema(Value& recipe, bool legacy) {
  if (auto ok = require_recipe_object(recipe); !ok) return ok;
  // Set for version 1 documents alone; in version 2 a cast_before_copies key is left where it is.
  if (legacy) {
    if (std::optional<Value> sites = take(recipe, "cast_before_copies")) {
      put(recipe, "legacy_cast_sites", std::move(*sites));
    }
  }
  std::optional<Value> in_place = take(recipe, "in_place_casts");
  // The old key is gone by now either way. Absent or null means no choice was recorded, so no
  // cast_storage is written.
  if (!in_place || in_place->is_null()) return {};
  if (in_place->kind() != Value::Kind::Bool) return invalid("in_place_casts is not a boolean");
  if (member(recipe, "cast_storage") != nullptr) {
    return invalid("checkpoint mixes legacy and scoped cast-storage choices");
  }
  // A value of true becomes {"default":"ReuseIfSmaller","operators":{},"sites":[]}; false gives
  // "Separate" as the default.
  support::json::Object policy;
  policy.emplace_back("default", in_place->as_bool() ? "ReuseIfSmaller" : "Separate");
  policy.emplace_back("operators", support::json::Object{});
  policy.emplace_back("sites", support::json::Array{});
  put(recipe, "cast_storage", Value(std::move(policy)));
  return {};
}

std::expected<void, PackageBuildError> migrate_ownership_schema(Value& recipe, const graph::ComputeGraph& graph,
                                                                std::span<const std::uint16_t> mapping,
                                                                std::uint16_t tile_count) {
  // Unlike the other steps, this one accepts a missing or null recipe and turns it into an empty
  // object, so that it also receives remapped owners.
  if (recipe.is_null()) recipe = Value(support::json::Object{});
  if (auto ok = require_recipe_object(recipe); !ok) return ok;
  mid::OwnerChoices owners;
  // Without stored owners the default OwnerChoices is remapped instead, so the recipe ends up with
  // an owners member in either case.
  if (const Value* stored = member(recipe, "owners")) {
    auto read = support::json::from_value<mid::OwnerChoices>(stored->plain());
    if (!read) return invalid(read.error().message());
    owners = std::move(*read);
  }
  std::vector<graph::ValueId> inputs;
  // The ids come from the current graph, which has not yet been matched with the file: load
  // compares contexts only after migration.
  for (const graph::GraphInput& input : graph.inputs()) inputs.push_back(input.value);
  std::vector<graph::OperationId> operations;
  for (const graph::Operation& operation : graph.walk_operations()) operations.push_back(operation.id);
  if (auto moved = owners.remap_tiles(inputs, operations, mapping, tile_count); !moved) {
    return std::unexpected(PackageBuildError(mid::ProgramError::layout(moved.error())));
  }
  put(recipe, "owners", support::json::to_value(owners));
  return {};
}

std::expected<void, PackageBuildError> migrate_packing_schema(Value& recipe) {
  if (auto ok = require_recipe_object(recipe); !ok) return ok;
  // The value moves under its new key unread, so a malformed one is not caught at this step.
  return move_member(recipe, "packing_rows", "legacy_packing_rows", "checkpoint has multiple global packing requests");
}

std::expected<void, PackageBuildError> migrate_grouping_schema(Value& recipe) {
  if (auto ok = require_recipe_object(recipe); !ok) return ok;
  static constexpr std::string_view kGrouping = "checkpoint has multiple global grouping requests";
  if (auto moved = move_member(recipe, "parallel_reductions", "legacy_parallel_reductions", kGrouping); !moved) {
    return moved;
  }
  if (auto moved = move_member(recipe, "disjoint_copy_sources", "legacy_disjoint_copy_sources", kGrouping);
      !moved) {
    return moved;
  }
  // With owners absent or not an object there are no result homes to move, and the step is done.
  Value* owners = member(recipe, "owners");
  if (owners == nullptr || !owners->is_object()) return {};
  // Result homes move up one level: {"owners":{"results":R}} becomes
  // {"owners":{},"legacy_result_bases":R}. The owners pointer is not used after this, as put may
  // add to the recipe's member list.
  std::optional<Value> results = take(*owners, "results");
  if (!results) return {};
  if (member(recipe, "legacy_result_bases") != nullptr) {
    return invalid("checkpoint has multiple legacy result-home requests");
  }
  put(recipe, "legacy_result_bases", std::move(*results));
  return {};
}

std::expected<void, PackageBuildError> migrate(Value& root, const graph::ComputeGraph& graph,
                                               const compile::config::PipelineConfig& config) {
  // Each block ends by setting the version that the next one tests, so a version 1 document runs
  // through 3, 4 and 5 to 6 in one call. Version 6 and unknown numbers match no block. A failure
  // returns with the tree partly rewritten, so root must then be discarded.
  if (auto version = document_version(root); version == 1 || version == 2) {
    const bool legacy = version == 1;
    if (auto done = for_each_recipe(root, [&](Value& r) { return migrate_cast_schema(r, legacy); }); !done) {
      return done;
    }
    set_version(root, 3);
    KORVEL_EVENT(Info, kTarget, "migrating legacy cast choices to scoped policies");
  }
  if (document_version(root) == 3) {
    std::optional<std::vector<std::uint16_t>> mapping;
    if (std::optional<Value> stored = take(root, "mapping"); stored && !stored->is_null()) {
      auto read = support::json::from_value<std::vector<std::uint16_t>>(*stored);
      if (!read) return invalid(fmt::format("invalid checkpoint tile mapping: {}", read.error().message()));
      mapping = std::move(*read);
    }
    // Only the removal matters here; the value itself is dropped.
    take(root, "mapping_checked");
    if (mapping) {
      auto done = for_each_recipe(
          root, [&](Value& r) { return migrate_ownership_schema(r, graph, *mapping, config.tile_count); });
      if (!done) return done;
    }
    // The version advances even when no mapping was stored, since then no owners need remapping.
    set_version(root, 4);
    KORVEL_EVENT(Info, kTarget, "migrated global tile mapping into scoped recipe ownership");
  }
  if (document_version(root) == 4) {
    if (auto done = for_each_recipe(root, migrate_packing_schema); !done) return done;
    set_version(root, 5);
    KORVEL_EVENT(Info, kTarget, "migrating global packing rows to named copy choices");
  }
  if (document_version(root) == 5) {
    if (auto done = for_each_recipe(root, migrate_grouping_schema); !done) return done;
    set_version(root, 6);
    KORVEL_EVENT(Info, kTarget, "migrating global grouping and result bases to named groups and actual homes");
  }
  return {};
}

// ---- load and save ------------------------------------------------------------------

std::expected<State, PackageBuildError> State::load(const graph::ComputeGraph& graph,
                                                    const compile::config::PipelineConfig& config,
                                                    const TileMapping& mapping) {
  std::string current = checkpoint::context(graph, config, mapping);
  if (!config.load_search_state) {
    State fresh;
    fresh.context = std::move(current);
    if (mapping) {
      // With a tile mapping even the default recipe has to be remapped, so a fresh search starts
      // from owners expressed in the mapped tiles.
      auto remapped = recipe::Recipe{}.remapped(graph, *mapping, config.tile_count);
      if (!remapped) return std::unexpected(PackageBuildError(std::move(remapped.error())));
      fresh.recipe = std::move(*remapped);
    }
    return fresh;
  }

  const std::filesystem::path& path = *config.load_search_state;
  const std::string shown = path.string();
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(PackageBuildError(std::move(text.error())));
  auto parsed = support::json::parse(*text);
  if (!parsed) return invalid(fmt::format("invalid search state {}: {}", shown, parsed.error().message()));
  // A key written twice counts once, with its last value.
  Value root = parsed->plain();
  if (auto migrated = migrate(root, graph, config); !migrated) return std::unexpected(std::move(migrated.error()));

  auto read = support::json::from_value<State>(root);
  if (!read) return invalid(fmt::format("invalid search state {}: {}", shown, read.error().message()));
  State state = std::move(*read);
  // migrate leaves unknown versions alone, so a file marked 7 that still decodes is refused here.
  if (state.version != kStateVersion) return mismatch(fmt::format("unsupported schema version {}", state.version));
  if (state.context != current) {
    if (!legacy_context_accepted(state.context, current, graph)) {
      return mismatch(context_difference(state.context, current));
    }
    // Adopting the current text means the next save writes it, and a later load then matches
    // without the legacy comparison.
    state.context = std::move(current);
    KORVEL_EVENT(Info, kTarget, "migrated checkpoint context without redundant bookkeeping");
  }

  const bool legacy = state.recipe.has_legacy_choices() ||
                      std::ranges::any_of(state.visited, [](const recipe::Recipe& r) { return r.has_legacy_choices(); });
  if (legacy) {
    // One legacy choice in any recipe drops the whole visited list, not just the recipes
    // concerned. The current recipe and the attempt count are kept.
    state.visited.clear();
    KORVEL_EVENT(Info, kTarget, "migrating legacy site choices; cleared obsolete search visits");
  }
  state.recipe.fill_default_cast_storage(config.capacity_baseline);
  for (recipe::Recipe& visited : state.visited) visited.fill_default_cast_storage(config.capacity_baseline);

  KORVEL_EVENT(Info, kTarget, "loaded mid-plan search state", {"path", shown}, {"attempts", state.attempts});
  return state;
}

std::expected<void, PackageBuildError> State::save(const compile::config::PipelineConfig& config,
                                                   const recipe::Recipe& resolved,
                                                   const Alternatives& accepted_alternatives,
                                                   const compile::config::PipelineConfig& inputs_config) {
  // Returns before any member is touched, so the state in memory stays as it was.
  if (!config.save_search_state) return {};
  // The members are replaced before the write, so they hold the new candidate even if writing
  // fails. Context, visited and attempts are written as they stand; keeping them current is up to
  // the caller.
  recipe = resolved;
  alternatives = accepted_alternatives;
  inputs = inputs_config.inputs;

  const std::filesystem::path& target = *config.save_search_state;
  // A bare file name has an empty parent, and there is no directory to create for it. Directories
  // that already exist are not an error.
  if (const std::filesystem::path parent = target.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(PackageBuildError(support::OsError{"create " + parent.string(), error.value()}));
  }
  const std::string text = support::json::to_string(*this);
  const auto temporary = temporary_path(target, static_cast<std::uint64_t>(::getpid()));
  if (auto written = support::write_file_atomic(target, text, temporary); !written) {
    return std::unexpected(PackageBuildError(std::move(written.error())));
  }
  // A compile killed while saving leaves its temporary behind; the next save removes it.
  std::filesystem::path prefix = target.filename();
  // For "plan.json" this gives "plan.tmp-", without a process number, so it also fits names left
  // by earlier processes.
  prefix.replace_extension("tmp-");
  support::remove_stale_temporaries(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."),
                                    prefix.string());
  KORVEL_EVENT(Info, kTarget, "saved mid-plan search state", {"path", target.string()}, {"attempts", attempts},
               {"bytes", text.size()});
  return {};
}

}  // namespace zaz_ozazoda::planner::checkpoint

namespace {
using zaz_ozazoda::planner::checkpoint::State;
namespace json = support::json;

// Writing and reading both expand this one tuple, so their keys and order can't drift apart. A
// State member missing from it would be neither saved nor restored.
constexpr auto kFields = std::make_tuple(
    json::field("version", &State::version), json::field("context", &State::context),
    json::field("recipe", &State::recipe), json::field("alternatives", &State::alternatives),
    json::field("inputs", &State::inputs), json::field("visited", &State::visited),
    json::field("attempts", &State::attempts));
}  // namespace

json::Value json::Codec<State>::write(const State& state) {
  return std::apply([&](const auto&... fields) { return json::write_record(state, fields...); }, kFields);
}

json::Result<State> json::Codec<State>::read(const Value& v) {
  return std::apply([&](const auto&... fields) { return json::read_record<State>(v, "struct State", fields...); },
                    kFields);
}
