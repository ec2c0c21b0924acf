#pragma once
// Names of places inside a graph operation's lowering. Recipe choices are
// keyed by them rather than by operation indices or value ids, so a choice
// still finds its place after the program is rebuilt from the recipe.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hash.h"
#include "support/json.h"
#include "zaz-ozazoda/graph/ids.h"

namespace zaz_ozazoda::mid {

// A role path ("pv/product") and the coordinates that tell apart places
// sharing that role.
struct LocalSite {
  std::string role;
  std::vector<std::uint32_t> coordinates;

  static LocalSite from(std::string_view role) { return LocalSite{std::string(role), {}}; }
  // "{parent role}/{name}", the coordinates copied.
  LocalSite child(std::string_view name) const;
  // The site with one more coordinate at the end.
  LocalSite at(std::uint32_t coordinate) &&;
  LocalSite at(std::uint32_t coordinate) const&;

  // Role byte by byte, then coordinates; a proper prefix sorts first.
  auto operator<=>(const LocalSite&) const = default;
  bool operator==(const LocalSite&) const = default;
};

// The key of per-site recipe choices: a graph operation and a place in it.
struct WorkSite {
  graph::OperationId source;
  LocalSite local;

  auto operator<=>(const WorkSite&) const = default;
  bool operator==(const WorkSite&) const = default;
};

// One result of the operation at a work site: the key of ownership choices.
struct ResultSite {
  WorkSite work;
  std::uint32_t result = 0;

  auto operator<=>(const ResultSite&) const = default;
  bool operator==(const ResultSite&) const = default;
};

// `LocalSite { role: "output", coordinates: [0, 1] }`, `WorkSite { source: OperationId(3), local: ... }`.
void debug_write(std::string& out, const LocalSite& site);
void debug_write(std::string& out, const WorkSite& site);
void debug_write(std::string& out, const ResultSite& site);

template <class K>
concept SiteKey = std::same_as<K, WorkSite> || std::same_as<K, ResultSite>;

}  // namespace zaz_ozazoda::mid

// Site-keyed choice maps: written as an array of [key, value] pairs in
// ascending key order; reading refuses a key given twice.
namespace zaz_ozazoda::mid::site::map {

inline constexpr std::string_view duplicate_key_message = "duplicate work-site choice";

template <SiteKey K, class V, class C, class A>
support::json::Value serialize(const std::map<K, V, C, A>& choices) {
  namespace json = support::json;
  json::Array out;
  out.reserve(choices.size());
  for (const auto& [key, value] : choices) {
    out.push_back(json::Array{json::Codec<K>::write(key), json::Codec<V>::write(value)});
  }
  return out;
}

template <SiteKey K, class V, class C = std::less<K>, class A = std::allocator<std::pair<const K, V>>>
support::json::Result<std::map<K, V, C, A>> deserialize(const support::json::Value& v) {
  namespace json = support::json;
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::map<K, V, C, A> out;
  for (const auto& element : v.as_array()) {
    auto entry = json::Codec<std::pair<K, V>>::read(element);
    if (!entry) return std::unexpected(entry.error());
    if (!out.emplace(std::move(entry->first), std::move(entry->second)).second) {
      return std::unexpected(json::custom(std::string(duplicate_key_message)));
    }
  }
  return out;
}

}  // namespace zaz_ozazoda::mid::site::map

template <>
struct std::hash<zaz_ozazoda::mid::LocalSite> {
  std::size_t operator()(const zaz_ozazoda::mid::LocalSite& site) const noexcept {
    std::size_t seed = std::hash<std::string>{}(site.role);
    for (auto c : site.coordinates) support::hash_combine(seed, c);
    return seed;
  }
};
template <>
struct std::hash<zaz_ozazoda::mid::WorkSite> {
  std::size_t operator()(const zaz_ozazoda::mid::WorkSite& site) const noexcept {
    return support::hash_fields(site.source, site.local);
  }
};
template <>
struct std::hash<zaz_ozazoda::mid::ResultSite> {
  std::size_t operator()(const zaz_ozazoda::mid::ResultSite& site) const noexcept {
    return support::hash_fields(site.work, site.result);
  }
};

// {"role":"output","coordinates":[0,1]}
template <>
struct support::json::Codec<zaz_ozazoda::mid::LocalSite> {
  static Value write(const zaz_ozazoda::mid::LocalSite& site);
  static Result<zaz_ozazoda::mid::LocalSite> read(const Value& v);
};
// {"source":3,"local":{...}}
template <>
struct support::json::Codec<zaz_ozazoda::mid::WorkSite> {
  static Value write(const zaz_ozazoda::mid::WorkSite& site);
  static Result<zaz_ozazoda::mid::WorkSite> read(const Value& v);
};
// {"work":{...},"result":0}
template <>
struct support::json::Codec<zaz_ozazoda::mid::ResultSite> {
  static Value write(const zaz_ozazoda::mid::ResultSite& site);
  static Result<zaz_ozazoda::mid::ResultSite> read(const Value& v);
};

// Site-keyed maps inside records read and write in the site-map form.
template <zaz_ozazoda::mid::SiteKey K, class V, class C, class A>
struct support::json::Codec<std::map<K, V, C, A>> {
  static Value write(const std::map<K, V, C, A>& m) { return zaz_ozazoda::mid::site::map::serialize(m); }
  static Result<std::map<K, V, C, A>> read(const Value& v) {
    return zaz_ozazoda::mid::site::map::deserialize<K, V, C, A>(v);
  }
};
