#pragma once
// Where the result of an FP16-to-FP8 cast is stored, and the recipe's
// per-cast choice of it.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/site.h"

namespace zaz_ozazoda::mid {

enum class CastStorage : std::uint8_t {
  Separate,        // the result keeps storage of its own
  ReuseIfSmaller,  // the result may take over its input's storage
};

// The choice for one cast: its work site's entry, else its source operation's,
// else the default.
struct CastStoragePolicy {
  CastStorage default_ = CastStorage::Separate;  // "default" in JSON
  std::map<graph::OperationId, CastStorage> operators;
  std::map<WorkSite, CastStorage> sites;

  CastStorage choice(std::optional<graph::OperationId> source, const std::optional<LocalSite>& site) const;

  bool operator==(const CastStoragePolicy&) const = default;
};

void debug_write(std::string& out, CastStorage storage);
void debug_write(std::string& out, const CastStoragePolicy& policy);

}  // namespace zaz_ozazoda::mid

// "Separate" or "ReuseIfSmaller" (also {"Separate":null}).
template <>
struct support::json::EnumNames<zaz_ozazoda::mid::CastStorage> {
  static constexpr std::array<std::string_view, 2> names{"Separate", "ReuseIfSmaller"};
};

// {"default":"Separate","operators":{"3":"ReuseIfSmaller"},"sites":[[site, choice], ...]};
// also an array of one to three elements in that order.
template <>
struct support::json::Codec<zaz_ozazoda::mid::CastStoragePolicy> {
  static Value write(const zaz_ozazoda::mid::CastStoragePolicy& policy);
  static Result<zaz_ozazoda::mid::CastStoragePolicy> read(const Value& v);
};
