#pragma once
// Repeat bodies the graph tests share.
#include <expected>
#include <vector>

#include "zaz-ozazoda/graph/region_builder.h"

namespace korvel::testing {

// Each iteration adds its sequence element to the carried value.
inline std::expected<std::vector<zaz_ozazoda::graph::ValueId>, zaz_ozazoda::graph::GraphError> add_each_step(
    zaz_ozazoda::graph::RegionBuilder& r, const zaz_ozazoda::graph::RepeatArguments& args) {
  auto sum = r.add(args.carried[0], args.iterated[0]);
  if (!sum) return std::unexpected(sum.error());
  return std::vector<zaz_ozazoda::graph::ValueId>{*sum};
}

}  // namespace korvel::testing
