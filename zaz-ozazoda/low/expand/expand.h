#pragma once
// The one entry of the low-level expansion: a finished mid-level program
// becomes the tile graph every later stage works on.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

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

// Whether some automatic copy of `operations`, repeat bodies included, may
// have its row-major F16 source packed into the AMP-left order of its
// destination on the source's tile (what `pack_row_major_sources` does);
// an expansion of operations without one is the same packed or not.
bool packs_row_major_sources(std::span<const mid::MidOperation> operations, const std::vector<mid::MidValue>& values);

// One of several expansions made together.
struct ExpansionRequest {
  const mid::MidProgram* program = nullptr;
  bool pack_row_major_sources = false;
};

// How many leading operations `other` can take over lowered from `first`:
// the longest run of whole steps that both lower the same way, ending before
// the first operation that differs and, when only one of them packs
// row-major sources, before the first that such packing could change.
// Zero unless both programs have the same values, inputs, yields and tiles.
std::size_t shared_lowering_prefix(const ExpansionRequest& first, const ExpansionRequest& other, bool checkpoints);

using ExpandedGraph = std::expected<std::shared_ptr<const TileGraph>, ExpansionError>;

// Expands every request as `expand_tiles_analyzed` would, side by side on
// the pool, request k with `geometries[k]`, and hands each result to
// `done(k, result)` on the thread that finished it (`done` may run
// concurrently). What a request shares with the first one
// (`shared_lowering_prefix`) is lowered once and the builder copied at that
// point: variants of one program pay only for the operations that differ.
// The graphs and errors are those of expanding each request alone.
void expand_tiles_shared(std::span<const ExpansionRequest> requests, bool checkpoints,
                         const std::shared_ptr<ExpansionCache>& cache,
                         std::span<estimate::geometry::GeometryAnalysis> geometries,
                         const std::function<void(std::size_t, ExpandedGraph)>& done);

}  // namespace zaz_ozazoda::low::expand
