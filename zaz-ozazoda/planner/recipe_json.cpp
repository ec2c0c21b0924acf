// Implements zaz-ozazoda/planner/recipe.h.
// The JSON form of a recipe.
#include <algorithm>
#include <utility>

#include "zaz-ozazoda/graph/id_map_json.h"
#include "zaz-ozazoda/planner/recipe.h"

namespace {

using zaz_ozazoda::planner::recipe::LegacyCastSite;
using zaz_ozazoda::planner::recipe::Recipe;
namespace graph = zaz_ozazoda::graph;
namespace mid = zaz_ozazoda::mid;
namespace plan = zaz_ozazoda::planner::plan;
namespace tensor = zaz_ozazoda::tensor;

// A set as a JSON array: written ascending, read in any order with repeats
// counted once.
template <class T>
struct SetForm {
  // The set's own ordering does the sorting and merging, so T needs an operator< as well as a JSON
  // codec.
  std::set<T> elements;
};

// The legacy panel row count, never 0.
struct RowCount {
  // The default of 1 keeps a default-constructed count within the nonzero rule; the reader below
  // rejects a 0 from a document.
  std::uint16_t rows = 1;
};

// The record as read: the recipe's fields with their reading forms.
struct Form {
  // Members are filled by `read_record` through member pointers and then moved one by one into a
  // `Recipe`, so a new recipe field needs a member here, an entry in the reader's field list and a
  // move at its end.
  std::map<graph::OperationId, plan::OperatorPlan> plans;
  mid::OwnerChoices owners;
  std::map<mid::ResultSite, tensor::OwnerMap> legacy_result_bases;
  SetForm<graph::ValueId> open_boundaries;
  SetForm<graph::OperationId> early_casts;
  SetForm<mid::WorkSite> cast_before_copies;
  SetForm<LegacyCastSite> legacy_cast_sites;
  std::map<mid::WorkSite, mid::PanelPacking> packing;
  std::optional<RowCount> legacy_packing_rows;
  std::vector<mid::ReductionGroup> reduction_groups;
  std::uint64_t legacy_parallel_reductions = 0;
  bool legacy_disjoint_copy_sources = false;
  std::optional<mid::CastStoragePolicy> cast_storage;
};

// Whether the object's names are strictly ascending, as in a plain document.
bool plain_names(const support::json::Value& v) {
  // Looks for a neighbouring pair whose first name is not less than its second. That catches both
  // disorder ("b","a") and repeats ("a","a"); an object with no member or one member passes. The
  // value must already be known to be an object.
  const auto& members = v.as_object();
  return std::ranges::adjacent_find(members, [](const auto& a, const auto& b) { return !(a.first < b.first); }) ==
         members.end();
}

}  // namespace

template <class T>
struct support::json::Codec<SetForm<T>> {
  static Value write(const SetForm<T>& set) {
    Array out;
    out.reserve(set.elements.size());
    for (const T& e : set.elements) out.push_back(Codec<T>::write(e));
    return out;
  }
  // The first element that fails to read fails the whole set with that element's error; no partial
  // set is returned. The array [3,1,3] gives the set {1,3}.
  static Result<SetForm<T>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    SetForm<T> set;
    for (const Value& e : v.as_array()) {
      auto element = Codec<T>::read(e);
      if (!element) return std::unexpected(element.error());
      set.elements.insert(std::move(*element));
    }
    return set;
  }
};

// There is no write half because the recipe's writer emits no legacy field.
template <>
struct support::json::Codec<RowCount> {
  static Result<RowCount> read(const Value& v) {
    auto rows = Codec<std::uint16_t>::read(v);
    if (!rows) return std::unexpected(rows.error());
    if (*rows == 0) return std::unexpected(invalid_value(v, "a nonzero u16"));
    return RowCount{*rows};
  }
};

namespace support::json {

// Legacy choices still set on the recipe are left out of the output, so they must be resolved
// first if they are to survive a write and a read.
Value Codec<Recipe>::write(const Recipe& recipe) {
  Object out;
  out.reserve(7);
  out.emplace_back("plans", Codec<decltype(recipe.plans)>::write(recipe.plans));
  out.emplace_back("owners", Codec<mid::OwnerChoices>::write(recipe.owners));
  // The braces wrap a copy of the set in a `SetForm`, which selects the array codec above.
  out.emplace_back("open_boundaries", Codec<SetForm<graph::ValueId>>::write({recipe.open_boundaries}));
  out.emplace_back("cast_before_copies", Codec<SetForm<mid::WorkSite>>::write({recipe.cast_before_copies}));
  out.emplace_back("packing", Codec<decltype(recipe.packing)>::write(recipe.packing));
  out.emplace_back("reduction_groups", Codec<decltype(recipe.reduction_groups)>::write(recipe.reduction_groups));
  out.emplace_back("cast_storage", Codec<decltype(recipe.cast_storage)>::write(recipe.cast_storage));
  return out;
}

// The order of the field list is also the positional order of the array form, so it must follow
// the field order of `Recipe`. Only `plans` and `open_boundaries` are required; the others fall
// back to their defaults, which is why an array may end once `open_boundaries` has been given.
Result<Recipe> Codec<Recipe>::read(const Value& v) {
  // Members are visited in name order, the last of a repeated name counting:
  // a document not already in that form is read through its plain form.
  if (v.is_object() && !plain_names(v)) return read(v.plain());
  auto form = read_record<Form>(
      v, "struct Recipe", field("plans", &Form::plans), defaulted_field("owners", &Form::owners),
      defaulted_field("legacy_result_bases", &Form::legacy_result_bases),
      field("open_boundaries", &Form::open_boundaries), defaulted_field("early_casts", &Form::early_casts),
      defaulted_field("cast_before_copies", &Form::cast_before_copies),
      defaulted_field("legacy_cast_sites", &Form::legacy_cast_sites), defaulted_field("packing", &Form::packing),
      defaulted_field("legacy_packing_rows", &Form::legacy_packing_rows),
      defaulted_field("reduction_groups", &Form::reduction_groups),
      defaulted_field("legacy_parallel_reductions", &Form::legacy_parallel_reductions),
      defaulted_field("legacy_disjoint_copy_sources", &Form::legacy_disjoint_copy_sources),
      defaulted_field("cast_storage", &Form::cast_storage));
  if (!form) return std::unexpected(form.error());
  // A field not moved over here would silently keep its default, even though the document was read
  // without error.
  Recipe recipe;
  recipe.plans = std::move(form->plans);
  recipe.owners = std::move(form->owners);
  recipe.legacy_result_bases = std::move(form->legacy_result_bases);
  recipe.open_boundaries = std::move(form->open_boundaries.elements);
  recipe.early_casts = std::move(form->early_casts.elements);
  recipe.cast_before_copies = std::move(form->cast_before_copies.elements);
  recipe.legacy_cast_sites = std::move(form->legacy_cast_sites.elements);
  recipe.packing = std::move(form->packing);
  // An absent count stays absent; a present one has already passed the nonzero check in its codec.
  if (form->legacy_packing_rows) recipe.legacy_packing_rows = form->legacy_packing_rows->rows;
  recipe.reduction_groups = std::move(form->reduction_groups);
  recipe.legacy_parallel_reductions = form->legacy_parallel_reductions;
  recipe.legacy_disjoint_copy_sources = form->legacy_disjoint_copy_sources;
  recipe.cast_storage = std::move(form->cast_storage);
  return recipe;
}

}  // namespace support::json
