#pragma once
// The recipe: every planning choice for one program. The local search varies
// recipes, remembers the ones it tried and saves them; building a candidate
// turns one into a program. Besides the current choices it carries legacy
// fields read from older search states, which building a candidate turns into
// current choices; they are never written back.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/cast_storage.h"
#include "zaz-ozazoda/mid/grouping.h"
#include "zaz-ozazoda/mid/ownership.h"
#include "zaz-ozazoda/mid/panel_packing.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/planner/error.h"
#include "zaz-ozazoda/planner/plan.h"
#include "zaz-ozazoda/tensor/owner_map.h"

namespace zaz_ozazoda::planner::recipe {

// An FP8 cast of an older search state: its source operation (absent for a
// cast without one; sorts first) and its ordinal among that operation's casts.
using LegacyCastSite = std::pair<std::optional<graph::OperationId>, std::uint32_t>;

struct Recipe {
  // Field order is the positional JSON order.
  std::map<graph::OperationId, plan::OperatorPlan> plans;  // pinned plans; others are searched
  mid::OwnerChoices owners;
  std::map<mid::ResultSite, tensor::OwnerMap> legacy_result_bases;  // legacy: relative to the result's rotation
  std::set<graph::ValueId> open_boundaries;  // results left in their producer's format
  std::set<graph::OperationId> early_casts;  // every cast-motion site of the operation casts early
  std::set<mid::WorkSite> cast_before_copies;
  std::set<LegacyCastSite> legacy_cast_sites;
  std::map<mid::WorkSite, mid::PanelPacking> packing;
  std::optional<std::uint16_t> legacy_packing_rows;  // legacy: one row count for every copy; never 0
  std::vector<mid::ReductionGroup> reduction_groups;  // in recipe order
  std::uint64_t legacy_parallel_reductions = 0;       // legacy: 0 and 1 mean no grouping
  bool legacy_disjoint_copy_sources = false;
  std::optional<mid::CastStoragePolicy> cast_storage;  // absent: the builder supplies the default

  // Whether any legacy field differs from its default.
  bool has_legacy_choices() const;
  // Gives a recipe without a cast-storage policy the default one: results
  // reuse smaller inputs' storage under the capacity-first baseline, keep
  // their own otherwise; no per-operation or per-site overrides.
  void fill_default_cast_storage(bool capacity_baseline);

  // How two recipes differ, for the search log. The three pairs are
  // (other's value, this recipe's value) and point into the two recipes, so
  // a `Changes` lives no longer than they do. Legacy fields other than
  // `early_casts` are not compared.
  struct Changes {
    std::set<graph::OperationId> plans;       // a plan in one recipe only, or unequal plans
    std::vector<graph::ValueId> boundaries;   // in exactly one `open_boundaries`, ascending
    std::vector<mid::WorkSite> casts;         // in exactly one `cast_before_copies`
    std::vector<graph::OperationId> early_casts;
    std::set<mid::WorkSite> packing;          // a choice in one recipe only, or unequal choices
    std::pair<const std::vector<mid::ReductionGroup>*, const std::vector<mid::ReductionGroup>*> reductions;
    std::pair<const std::optional<mid::CastStoragePolicy>*, const std::optional<mid::CastStoragePolicy>*>
        cast_storage;
    std::pair<const mid::OwnerChoices*, const mid::OwnerChoices*> owners;
  };
  Changes changes(const Recipe& other) const&;
  Changes changes(const Recipe&& other) const& = delete;
  Changes changes(const Recipe& other) const&& = delete;
  Changes changes(const Recipe&& other) const&& = delete;

  // A copy whose owner choices and packing workspaces follow a tile mapping
  // (one new tile per old tile of `tile_count`). Plans, boundaries, cast
  // choices, groups, the cast-storage policy and every legacy field are kept
  // as they are. This recipe is never changed.
  std::expected<Recipe, mid::ProgramError> remapped(const graph::ComputeGraph& graph,
                                                    std::span<const std::uint16_t> mapping,
                                                    std::uint16_t tile_count) const;

  // Resolution against the program just built from this recipe: each turns
  // legacy choices into current, site-scoped ones and clears the legacy
  // fields it reads, so a second call finds nothing to do. After a failure
  // the recipe is half-resolved and must be discarded.

  // Legacy result bases (relative to the result's own rotation) become
  // explicit result homes.
  std::expected<void, mid::ProgramError> resolve_result_homes(const mid::MidProgram& program);
  // Legacy (operation, ordinal) casts and the early-cast operations become
  // cast-before-copy sites; then every chosen site must be in `available`.
  std::expected<void, error::LoweringError> resolve_cast_choices(const mid::MidProgram& program,
                                                                  const std::set<mid::WorkSite>& available);
  // One row count for every copy becomes one packing choice per packable
  // copy; if any copy's owners cannot hold the panels, no packing at all.
  std::expected<void, mid::ProgramError> resolve_packing_choices(const mid::MidProgram& program);
  // A global reduction count and the disjoint-sources switch become named
  // groups and result homes, applied to `program` together with the groups.
  std::expected<void, mid::ProgramError> resolve_legacy_grouping(mid::MidProgram& program,
                                                                 bool diagnostic_checkpoints);

  // All thirteen fields, legacy ones included.
  bool operator==(const Recipe&) const = default;
};

// "Changes { plans: {...}, boundaries: [...], casts: [...], early_casts: [...],
// packing: {...}, reductions: ([...], [...]), cast_storage: (None, None),
// owners: (OwnerChoices {...}, OwnerChoices {...}) }".
void debug_write(std::string& out, const Recipe::Changes& changes);
// The structural form of all thirteen fields.
void debug_write(std::string& out, const Recipe& recipe);

}  // namespace zaz_ozazoda::planner::recipe

// Written compactly with the seven current fields: {"plans":{"3":plan},
// "owners":{...},"open_boundaries":[..],"cast_before_copies":[..],
// "packing":[[site,packing],..],"reduction_groups":[..],"cast_storage":null}.
// Read from the plain document (names sorted, the last of a repeated name
// kept) as an object, also with the legacy keys, or as the array of the
// thirteen fields, which may stop after any field from `open_boundaries` on.
template <>
struct support::json::Codec<zaz_ozazoda::planner::recipe::Recipe> {
  static Value write(const zaz_ozazoda::planner::recipe::Recipe& recipe);
  static Result<zaz_ozazoda::planner::recipe::Recipe> read(const Value& v);
};
