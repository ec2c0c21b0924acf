#pragma once
// Whether a graph's parameters can be held by the tiles at all: what they
// need at their stored precisions against what the tiles' data memory offers
// them, checked before planning, which would otherwise spend minutes before a
// placement finds a tile they overflow.
#include <cstdint>
#include <expected>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/build_error.h"

namespace zaz_ozazoda::compile {

struct ParameterFit {
  std::uint64_t needed = 0;    // every parameter once, at its precision's element bytes
  std::uint64_t per_tile = 0;  // the tile memory budget within the program data range, less the reservation
  std::uint64_t offered = 0;   // per_tile x tiles
  bool operator==(const ParameterFit&) const = default;
};

// Parameters whose precision the configuration does not give are left to
// planning, which refuses them.
ParameterFit parameter_fit(const graph::ComputeGraph& graph, const config::PipelineConfig& config);

// Refuses a graph whose parameters need more than the tiles offer, naming both.
std::expected<void, package::PackageBuildError> check_parameter_fit(const graph::ComputeGraph& graph,
                                                                    const config::PipelineConfig& config);

}  // namespace zaz_ozazoda::compile
