#pragma once
// The neighbourhood of the local search: the recipes it tries next from its
// incumbent, each differing in one kind of choice, in a fixed order, and at
// most one owner-mapping proposal chosen by modelling the incumbent's
// exchange traffic under tile permutations.
#include <cstdint>
#include <optional>
#include <vector>

#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/planner/candidate.h"
#include "zaz-ozazoda/planner/recipe.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::exchange::traffic {
struct MappingTraffic;
}

namespace zaz_ozazoda::planner::proposals {

struct RecipeProposal {
  recipe::Recipe recipe;
  // Only on the owner-mapping proposal: the incumbent's cycles less the
  // modelled saving, at least 0.
  std::optional<std::uint64_t> estimate;

  bool operator==(const RecipeProposal&) const = default;
};

// The incumbent recipe first, then per-site cast-storage flips, uniform panel
// rows, group proposals, early-cast toggles, alternative plans and open
// boundaries, each possibly followed by its variants; last the owner mapping
// when `traffic` is given. Equal proposals are kept. Never fails: an owner
// mapping that cannot be derived is logged and left out.
std::vector<RecipeProposal> proposals(const graph::ComputeGraph& graph, const compile::config::PipelineConfig& config,
                                      const candidate::Candidate& incumbent,
                                      const exchange::traffic::MappingTraffic* traffic);

// Every recipe that differs from the incumbent's in exactly one operation's
// plan, over all the plans each operation was chosen from, in operation
// order and then the order of its alternatives. The repairs of an incumbent
// that breaks a per-tile exchange limit are drawn from these.
std::vector<recipe::Recipe> plan_swaps(const candidate::Candidate& incumbent);

// The tile permutation that reads each whole block of `block` tiles as rows
// of `width` and transposes them; a last incomplete block stays in place.
std::vector<std::uint16_t> block_transpose(std::uint16_t tile_count, std::uint16_t block, std::uint16_t width);

}  // namespace zaz_ozazoda::planner::proposals
