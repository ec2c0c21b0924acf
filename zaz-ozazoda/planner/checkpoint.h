#pragma once
// The saved search state: what lets the local search over recipes stop and
// resume. One JSON file, written whole or not at all, and accepted only for
// the graph, configuration and tile mapping it was written for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/planner/candidate.h"
#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/planner/recipe.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::planner::checkpoint {

// The schema version this system writes.
inline constexpr std::uint32_t kStateVersion = 6;

using Alternatives = std::map<graph::OperationId, std::vector<plan::OperatorPlan>>;
using TileMapping = std::optional<std::vector<std::uint16_t>>;

struct State {
  // Field order is the key order of the file.
  std::uint32_t version = kStateVersion;
  std::string context;  // graph, configuration and tile mapping it belongs to
  recipe::Recipe recipe;  // the resolved recipe of the last accepted candidate
  Alternatives alternatives;  // that candidate's alternative plans per operation
  std::map<graph::ValueId, tensor::TensorFormat> inputs;  // its graph input formats
  std::vector<recipe::Recipe> visited;  // evaluated recipes, in evaluation order
  std::uint64_t attempts = 0;           // full candidate evaluations so far

  // The state in `load_search_state`, migrated and checked against this
  // graph, configuration and mapping; a fresh state when no path is set.
  static std::expected<State, package::PackageBuildError> load(const graph::ComputeGraph& graph,
                                                               const compile::config::PipelineConfig& config,
                                                               const TileMapping& mapping);

  // Takes the accepted candidate's resolved recipe and alternatives and the
  // input formats of `inputs` (its `inputs` map), and writes the state to
  // `save_search_state` atomically; without that path nothing changes.
  std::expected<void, package::PackageBuildError> save(const compile::config::PipelineConfig& config,
                                                       const recipe::Recipe& resolved,
                                                       const Alternatives& alternatives,
                                                       const compile::config::PipelineConfig& inputs);
  // The same for an accepted candidate.
  std::expected<void, package::PackageBuildError> save(const compile::config::PipelineConfig& config,
                                                       const candidate::Candidate& accepted,
                                                       const compile::config::PipelineConfig& inputs) {
    return save(config, accepted.recipe, accepted.alternatives, inputs);
  }

  bool operator==(const State&) const = default;
};

// The compatibility key: the graph, the configuration without its
// search-only fields (budget, state paths, profile directory, exchange
// diagnostics) and the mapping, one debug line each.
std::string context(const graph::ComputeGraph& graph, const compile::config::PipelineConfig& config,
                    const TileMapping& mapping);

// The temporary file a save writes first: the target with its extension
// replaced by "tmp-{process}".
std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint64_t process);

// The rewrites that bring an older file (versions 1 to 5) to the current
// schema, in version order, on the parsed document.
std::expected<void, package::PackageBuildError> migrate(support::json::Value& root,
                                                        const graph::ComputeGraph& graph,
                                                        const compile::config::PipelineConfig& config);
// One step each, on one recipe value.
std::expected<void, package::PackageBuildError> migrate_cast_schema(support::json::Value& recipe, bool legacy);
std::expected<void, package::PackageBuildError> migrate_ownership_schema(support::json::Value& recipe,
                                                                         const graph::ComputeGraph& graph,
                                                                         std::span<const std::uint16_t> mapping,
                                                                         std::uint16_t tile_count);
std::expected<void, package::PackageBuildError> migrate_packing_schema(support::json::Value& recipe);
std::expected<void, package::PackageBuildError> migrate_grouping_schema(support::json::Value& recipe);

}  // namespace zaz_ozazoda::planner::checkpoint

// {"version":6,"context":"...","recipe":{...},"alternatives":{"3":[plan,..]},
// "inputs":{"0":format},"visited":[...],"attempts":n}; also the array of the
// seven fields.
template <>
struct support::json::Codec<zaz_ozazoda::planner::checkpoint::State> {
  static Value write(const zaz_ozazoda::planner::checkpoint::State& state);
  static Result<zaz_ozazoda::planner::checkpoint::State> read(const Value& v);
};
