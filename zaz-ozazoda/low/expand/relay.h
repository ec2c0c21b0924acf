#pragma once
// Multicast relays, the last rewrite of the tile graph inside expansion: the
// data a phase multicasts to one set of destinations is gathered panel by
// panel on free tiles and each panel multicast once, where the phase
// estimate says that is no slower and takes less exchange storage.
#include <cstdint>
#include <span>
#include <vector>

#include "zaz-ozazoda/estimate/geometry_analysis.h"
#include "zaz-ozazoda/low/expand/builder.h"

namespace zaz_ozazoda::low::expand::relay {

// Rewrites the phases of `graph` that gain from relays; relay shards are
// appended to its values. `geometry` prices every phase estimate.
Expanded<void> select(TileGraph& graph, estimate::geometry::GeometryAnalysis& geometry);

// The panels of a shard with `extents` (at least two axes): unit slices of
// every axis before the rows, whole rows, and slices of `width` of the last
// axis; row padding is dropped.
std::vector<std::vector<tensor::ShardExtent>> panel_views(std::span<const tensor::ShardExtent> extents,
                                                          std::uint32_t width);

}  // namespace zaz_ozazoda::low::expand::relay
