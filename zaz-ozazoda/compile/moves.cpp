/*
 * Merges two sets of changes made against a common base recipe, in the manner of a three-way
 * merge. Each field goes through the helper for its shape: maps by key, sets by element, other
 * fields as one value. A helper edits the joined field in place and reports whether there was a
 * change and whether it clashed; `join` gathers these reports and decides at the end if the result
 * stands. A clash is a choice both sides changed, even when they changed it to the same value.
 */
#include "zaz-ozazoda/compile/moves.h"

#include <map>
#include <set>

#include "zaz-ozazoda/mid/cast_storage.h"

namespace zaz_ozazoda::compile::moves {
namespace {

// The outcome of joining one field: whether `moved` changed it and whether
// that clashed with what `joined` already changed.
struct Joining {
  bool moved = false;
  bool clash = false;

  void add(const Joining& field) {
    moved = moved || field.moved;
    clash = clash || field.clash;
  }
};

// A null pointer stands for a missing key, which lets additions and removals be compared like
// changed values.
template <class K, class V>
const V* entry(const std::map<K, V>& map, const K& key) {
  const auto at = map.find(key);
  return at == map.end() ? nullptr : &at->second;
}

// Two missing entries are equal; a missing one differs from any present one.
template <class V>
bool same(const V* a, const V* b) {
  return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

template <class K, class V>
Joining join_map(const std::map<K, V>& base, const std::map<K, V>& moved, std::map<K, V>& joined) {
  // Keys from both sides are needed: those only in `base` are removals, those only in `moved` are
  // additions.
  std::set<K> keys;
  for (const auto& [key, value] : base) keys.insert(key);
  for (const auto& [key, value] : moved) keys.insert(key);
  Joining out;
  for (const K& key : keys) {
    const V* before = entry(base, key);
    const V* after = entry(moved, key);
    if (same(before, after)) continue;
    out.moved = true;
    // The joined entry must still be as in `base`. With base 1 and moved 2, a joined 1 becomes 2,
    // while a joined 3, or even 2, is a clash.
    if (!same(before, entry(joined, key))) {
      out.clash = true;
      continue;
    }
    if (after == nullptr) joined.erase(key);
    else
      joined.insert_or_assign(key, *after);
  }
  return out;
}

// Only elements whose membership differs between `base` and `moved` are touched, so the two loops
// below cover additions and then removals, never the same element twice.
template <class T>
Joining join_set(const std::set<T>& base, const std::set<T>& moved, std::set<T>& joined) {
  Joining out;
  const auto toggle = [&](const T& element, bool present) {
    out.moved = true;
    if (joined.contains(element) != base.contains(element)) {
      out.clash = true;
      return;
    }
    if (present) joined.insert(element);
    else
      joined.erase(element);
  };
  for (const T& element : moved)
    if (!base.contains(element)) toggle(element, true);
  for (const T& element : base)
    if (!moved.contains(element)) toggle(element, false);
  return out;
}

template <class T>
Joining join_whole(const T& base, const T& moved, T& joined) {
  if (moved == base) return {};
  // The flags are moved and clash, in that order; `joined` keeps its value on a clash.
  if (!(joined == base)) return {true, true};
  joined = moved;
  return {true, false};
}

// A policy present in all three is joined part by part, so that moves
// flipping the storage of different operations or sites join.
Joining join_cast_storage(const std::optional<mid::CastStoragePolicy>& base,
                          const std::optional<mid::CastStoragePolicy>& moved,
                          std::optional<mid::CastStoragePolicy>& joined) {
  // With the policy missing on any side there are no parts to compare, so setting or clearing it
  // counts as one change.
  if (!base || !moved || !joined) return join_whole(base, moved, joined);
  Joining out = join_whole(base->default_, moved->default_, joined->default_);
  out.add(join_map(base->operators, moved->operators, joined->operators));
  out.add(join_map(base->sites, moved->sites, joined->sites));
  return out;
}

}  // namespace

std::optional<Recipe> join(const Recipe& base, const Recipe& joined, const Recipe& moved) {
  // Works on a copy, so the partial edits left by a clash never reach the caller's recipe.
  Recipe out = joined;
  Joining all;
  all.add(join_map(base.plans, moved.plans, out.plans));
  all.add(join_map(base.owners.inputs, moved.owners.inputs, out.owners.inputs));
  all.add(join_map(base.owners.operators, moved.owners.operators, out.owners.operators));
  all.add(join_map(base.owners.results, moved.owners.results, out.owners.results));
  all.add(join_map(base.legacy_result_bases, moved.legacy_result_bases, out.legacy_result_bases));
  all.add(join_set(base.open_boundaries, moved.open_boundaries, out.open_boundaries));
  all.add(join_set(base.early_casts, moved.early_casts, out.early_casts));
  all.add(join_set(base.cast_before_copies, moved.cast_before_copies, out.cast_before_copies));
  all.add(join_set(base.legacy_cast_sites, moved.legacy_cast_sites, out.legacy_cast_sites));
  all.add(join_map(base.packing, moved.packing, out.packing));
  all.add(join_whole(base.legacy_packing_rows, moved.legacy_packing_rows, out.legacy_packing_rows));
  all.add(join_whole(base.reduction_groups, moved.reduction_groups, out.reduction_groups));
  all.add(join_whole(base.legacy_parallel_reductions, moved.legacy_parallel_reductions,
                     out.legacy_parallel_reductions));
  all.add(join_whole(base.legacy_disjoint_copy_sources, moved.legacy_disjoint_copy_sources,
                     out.legacy_disjoint_copy_sources));
  all.add(join_cast_storage(base.cast_storage, moved.cast_storage, out.cast_storage));
  // Checked only after every field, as one clash anywhere rejects the whole join.
  if (!all.moved || all.clash) return std::nullopt;
  return out;
}

}  // namespace zaz_ozazoda::compile::moves
