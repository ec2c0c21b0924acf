/*
 * Implements comparing, completing, remapping and printing of recipes. `changes` sums up how two
 * recipes differ: keys or elements for maps and sets, pointers to both values for the rest. The
 * `debug_write` overloads print a recipe or such a summary, using `Braced` and `Both` as thin
 * views that copy nothing. `remapped` carries the tile-dependent choices over to a permuted tile
 * numbering and returns a new recipe or an error.
 */
#include "zaz-ozazoda/planner/recipe.h"

#include <algorithm>
#include <iterator>

#include "support/debug.h"

namespace zaz_ozazoda::planner::recipe {

// The packing rows count as soon as the optional holds a value, even 0, whereas a parallel
// reduction count of 0 means unset.
bool Recipe::has_legacy_choices() const {
  return !legacy_result_bases.empty() || !early_casts.empty() || !legacy_cast_sites.empty() ||
         legacy_packing_rows.has_value() || legacy_parallel_reductions != 0 || legacy_disjoint_copy_sources;
}

namespace {

// The keys of either map whose two lookups differ: absent in one, or unequal values.
template <class K, class V>
std::set<K> changed_keys(const std::map<K, V>& mine, const std::map<K, V>& theirs) {
  std::set<K> changed;
  auto visit = [&](const std::map<K, V>& from) {
    for (const auto& [key, value] : from) {
      auto a = mine.find(key);
      auto b = theirs.find(key);
      // The end checks must come first, as they guard the two dereferences after them.
      if (a == mine.end() || b == theirs.end() || !(a->second == b->second)) changed.insert(key);
    }
  };
  visit(mine);
  // The second pass finds keys that exist only in `theirs`; keys seen twice collapse in the set.
  // For {1: a, 2: b} against {2: c, 3: d} the result is 1, 2 and 3.
  visit(theirs);
  return changed;
}

template <class T>
std::vector<T> symmetric_difference(const std::set<T>& a, const std::set<T>& b) {
  std::vector<T> out;
  // Relies on both sets being sorted. {1, 2} and {2, 3} give 1 and 3 in ascending order, with no
  // sign of which side an element came from.
  std::ranges::set_symmetric_difference(a, b, std::back_inserter(out));
  return out;
}

// Sets show in braces.
template <class T>
struct Braced {
  // Not owned; the set must outlive the printing.
  const std::set<T>* set;
};
template <class T>
void debug_write(std::string& out, const Braced<T>& braced) {
  out += '{';
  bool first = true;
  for (const T& element : *braced.set) {
    if (!first) out += ", ";
    first = false;
    out += support::debug(element);
  }
  out += '}';
}

// The two values a pair of the summary points at.
template <class T>
struct Both {
  std::pair<const T*, const T*> values;
};
template <class T>
void debug_write(std::string& out, const Both<T>& both) {
  out += '(';
  out += support::debug(*both.values.first);
  out += ", ";
  out += support::debug(*both.values.second);
  out += ')';
}

// Lets the compiler deduce `T`, so callers need not spell out the type of each pair.
template <class T>
Both<T> both(std::pair<const T*, const T*> values) {
  return Both<T>{values};
}

}  // namespace

// The last three entries store addresses inside both recipes, so the result must not outlive or be
// read after changes to either. In those pairs `other` comes first and this recipe second.
Recipe::Changes Recipe::changes(const Recipe& other) const& {
  Changes out;
  out.plans = changed_keys(plans, other.plans);
  out.boundaries = symmetric_difference(open_boundaries, other.open_boundaries);
  out.casts = symmetric_difference(cast_before_copies, other.cast_before_copies);
  out.early_casts = symmetric_difference(early_casts, other.early_casts);
  out.packing = changed_keys(packing, other.packing);
  out.reductions = {&other.reduction_groups, &reduction_groups};
  out.cast_storage = {&other.cast_storage, &cast_storage};
  out.owners = {&other.owners, &owners};
  return out;
}

void Recipe::fill_default_cast_storage(bool capacity_baseline) {
  // An existing policy stays untouched, even if it disagrees with `capacity_baseline`. After this
  // call `cast_storage` holds a value, which the proposal code demands through an invariant.
  if (cast_storage) return;
  mid::CastStoragePolicy policy;
  policy.default_ = capacity_baseline ? mid::CastStorage::ReuseIfSmaller : mid::CastStorage::Separate;
  cast_storage = std::move(policy);
}

std::expected<Recipe, mid::ProgramError> Recipe::remapped(const graph::ComputeGraph& graph,
                                                          std::span<const std::uint16_t> mapping,
                                                          std::uint16_t tile_count) const {
  // All changes go to the copy, so a failure halfway discards it and leaves this recipe intact.
  Recipe copy = *this;
  std::vector<graph::ValueId> inputs;
  inputs.reserve(graph.inputs().size());
  for (const graph::GraphInput& input : graph.inputs()) inputs.push_back(input.value);
  std::vector<graph::OperationId> operations;
  for (const graph::Operation& operation : graph.walk_operations()) operations.push_back(operation.id);

  if (auto moved = copy.owners.remap_tiles(inputs, operations, mapping, tile_count); !moved) {
    return std::unexpected(mid::ProgramError::layout(moved.error()));
  }
  // Packing workspaces name tiles too and must move under the same mapping as the owners, or the
  // two would disagree on tile numbers. The pointers lead into `copy.packing`, which must not gain
  // or lose entries until the remap is done.
  std::vector<tensor::OwnerMap*> workspaces;
  workspaces.reserve(copy.packing.size());
  for (auto& [site, choice] : copy.packing) workspaces.push_back(&choice.workspace);
  if (auto moved = tensor::remap_owners(std::span<tensor::OwnerMap* const>(workspaces), mapping, tile_count);
      !moved) {
    return std::unexpected(mid::ProgramError::layout(moved.error()));
  }
  return copy;
}

// Sets go through `Braced` and pairs through `both`, so a changed reduction, storage or owner
// choice prints as the other recipe's value followed by this one's.
void debug_write(std::string& out, const Recipe::Changes& changes) {
  support::DebugStruct(out, "Changes")
      .field("plans", Braced<graph::OperationId>{&changes.plans})
      .field("boundaries", changes.boundaries)
      .field("casts", changes.casts)
      .field("early_casts", changes.early_casts)
      .field("packing", Braced<mid::WorkSite>{&changes.packing})
      .field("reductions", both(changes.reductions))
      .field("cast_storage", both(changes.cast_storage))
      .field("owners", both(changes.owners))
      .finish();
}

// Prints the legacy fields along with the current ones, so a recipe that still carries them can be
// recognised in the output.
void debug_write(std::string& out, const Recipe& recipe) {
  support::DebugStruct(out, "Recipe")
      .field("plans", recipe.plans)
      .field("owners", recipe.owners)
      .field("legacy_result_bases", recipe.legacy_result_bases)
      .field("open_boundaries", Braced<graph::ValueId>{&recipe.open_boundaries})
      .field("early_casts", Braced<graph::OperationId>{&recipe.early_casts})
      .field("cast_before_copies", Braced<mid::WorkSite>{&recipe.cast_before_copies})
      .field("legacy_cast_sites", Braced<LegacyCastSite>{&recipe.legacy_cast_sites})
      .field("packing", recipe.packing)
      .field("legacy_packing_rows", recipe.legacy_packing_rows)
      .field("reduction_groups", recipe.reduction_groups)
      .field("legacy_parallel_reductions", recipe.legacy_parallel_reductions)
      .field("legacy_disjoint_copy_sources", recipe.legacy_disjoint_copy_sources)
      .field("cast_storage", recipe.cast_storage)
      .finish();
}

}  // namespace zaz_ozazoda::planner::recipe
