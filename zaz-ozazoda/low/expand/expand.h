#pragma once
// The one entry of the low-level expansion: a finished mid-level program
// becomes the tile graph every later stage works on.
#include <expected>
#include <memory>

#include "zaz-ozazoda/estimate/geometry_analysis.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/low/expand/expansion_error.h"
#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::low::expand {

// Expands `program` into its tile graph: initial shards of every value the
// program mentions, the lowered schedule (with a diagnostic checkpoint after
// each graph operation when `checkpoints` is set), then simplification and
// the padding passes. `cache` is shared with the other expansions of the
// compilation and kept only for the call; `geometry` is the caller's memo of
// view geometries. A failure leaves nothing behind but what the cache and
// the geometry memo learnt. With `pack_row_major_sources`, row-major sources
// copied into AMP-left shards are rearranged on their own tiles first
// (`TileGraphBuilder::pack_row_major_sources`).
std::expected<std::shared_ptr<const TileGraph>, ExpansionError> expand_tiles_analyzed(
    const mid::MidProgram& program, bool checkpoints, std::shared_ptr<ExpansionCache> cache,
    estimate::geometry::GeometryAnalysis& geometry, bool pack_row_major_sources = false);

}  // namespace zaz_ozazoda::low::expand
