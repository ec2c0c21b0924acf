#pragma once
// A built recipe: the candidate program that planning, the rewrites and the
// estimates produced for one set of choices, the recipe as resolved against
// it, and the neighbourhood the local search explores next.
#include <map>
#include <set>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/grouping.h"
#include "zaz-ozazoda/mid/panel_packing.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/planner/recipe.h"

namespace zaz_ozazoda::planner::candidate {

struct Candidate {
  mid::MidProgram program;  // built, rewritten and estimated
  // Every plan pinned, the cast-storage policy filled in, no legacy choice.
  recipe::Recipe recipe;
  // Reduction groups per group size in ascending size, then preparation homes.
  std::vector<mid::GroupProposal> group_proposals;
  // Per searched operation, the plans it was chosen from.
  std::map<graph::OperationId, std::vector<plan::OperatorPlan>> alternatives;
  std::set<mid::WorkSite> cast_motion_sites;   // FP8 casts that could move ahead of their copies
  std::set<mid::WorkSite> cast_storage_sites;  // FP8 casts where a per-site storage choice may be made
  std::map<mid::WorkSite, std::vector<mid::PanelPacking>> packing_options;

  bool operator==(const Candidate&) const = default;
};

}  // namespace zaz_ozazoda::planner::candidate
