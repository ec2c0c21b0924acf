#pragma once
// Names of places in a mid-level program that survive rebuilding it from a
// recipe: a role path with coordinates inside one graph operation's lowering,
// the graph operation with it, and one result of that place.
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"

namespace zaz_ozazoda::mid {

struct LocalSite {
  std::string role;  // role names joined with "/", e.g. "pv/product"
  std::vector<std::uint32_t> coordinates;

  auto operator<=>(const LocalSite&) const = default;
  bool operator==(const LocalSite&) const = default;
};

struct WorkSite {
  graph::OperationId source;
  LocalSite local;

  auto operator<=>(const WorkSite&) const = default;
  bool operator==(const WorkSite&) const = default;
};

struct ResultSite {
  WorkSite work;
  std::uint32_t result = 0;

  auto operator<=>(const ResultSite&) const = default;
  bool operator==(const ResultSite&) const = default;
};

// `WorkSite { source: OperationId(3), local: LocalSite { role: "output", coordinates: [0, 1] } }`
void debug_write(std::string& out, const LocalSite& site);
void debug_write(std::string& out, const WorkSite& site);
void debug_write(std::string& out, const ResultSite& site);

}  // namespace zaz_ozazoda::mid
