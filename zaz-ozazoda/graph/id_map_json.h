#pragma once
// The JSON form of maps keyed by graph identifiers: objects whose member
// names are the ids in decimal, in ascending order.
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "support/json.h"
#include "zaz-ozazoda/graph/ids.h"

// Reading keeps the last of repeated names, as a plain document does.
template <class Tag, class V, class C, class A>
struct support::json::Codec<std::map<zaz_ozazoda::graph::Id<Tag>, V, C, A>> {
  using Map = std::map<zaz_ozazoda::graph::Id<Tag>, V, C, A>;
  static Value write(const Map& m) {
    Object out;
    out.reserve(m.size());
    for (const auto& [id, value] : m) out.emplace_back(std::to_string(id.value), Codec<V>::write(value));
    return out;
  }
  static Result<Map> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    Map out;
    for (const auto& [key, element] : v.as_object()) {
      std::uint32_t id = 0;
      const char* end = key.data() + key.size();
      auto [stop, status] = std::from_chars(key.data(), end, id);
      if (key.empty() || status != std::errc() || stop != end) {
        return std::unexpected(invalid_type(Value(key), "u32"));
      }
      auto value = Codec<V>::read(element);
      if (!value) return std::unexpected(value.error());
      out.insert_or_assign(zaz_ozazoda::graph::Id<Tag>(id), std::move(*value));
    }
    return out;
  }
};
