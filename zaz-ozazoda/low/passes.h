#pragma once
// Clean-up passes over a freshly expanded tile graph: exchange phases of one
// operation grouped into fewer phases, adjacent local copies on a tile merged
// into one routine call, and the local-copy table rebuilt without the entries
// merging left unused. They only drop or reorder steps; what the program
// computes stays the same.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/low/copy.h"
#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/storage/storage_error.h"

namespace zaz_ozazoda::low::passes {

// The storage root of every value, indexed by its id.
std::vector<BlockValueId> storage_roots(std::span<const BlockValue> values);

// Whether the local-copy `steps` may be moved across an exchange phase made
// of `exchanges`: no copy writes bytes the phase touches, or reads bytes the
// phase writes. Every step must be a local copy naming an entry of `copies`.
// Fails when an exchange view that must be compared does not bind.
std::expected<bool, zaz_ozazoda::storage::StorageError> copies_commute(std::span<const BlockValue> values,
                                                                       std::span<const CopyRun> copies,
                                                                       std::span<const BlockOperation> steps,
                                                                       std::span<const LogicalExchange> exchanges);

// Whether two sets of exchanges may run as one phase: none of them writes
// bytes that one of the other set reads or writes. A phase whose sources
// depend on what the other phase delivers must keep its own step.
std::expected<bool, zaz_ozazoda::storage::StorageError> exchanges_independent(
    std::span<const BlockValue> values, std::span<const LogicalExchange> first,
    std::span<const LogicalExchange> second);

// Merges each local copy into the previous one on its tile when both are
// contiguous between the same two shards of different storage and the second
// continues where the first ended on both sides. Kernel runs on the tile,
// exchanges, checkpoints and repeat boundaries end the chance to merge. The
// merged entry is rebound in place and the later step dropped; an entry
// named by more than one step is never grown. `roots` holds the storage root
// of every value. Returns the number of merges; on a binding error the region
// keeps every step not yet merged.
std::expected<std::uint64_t, zaz_ozazoda::storage::StorageError> merge_copies(BlockRegion& region,
                                                                              std::vector<CopyRun>& copies,
                                                                              std::span<const BlockValueId> roots,
                                                                              std::span<const BlockValue> values);

// Appends to `new_table`, in schedule order, the entry of every local-copy
// step and renumbers the step to it.
void compact_copies(BlockRegion& region, std::span<const CopyRun> old_table, std::vector<CopyRun>& new_table);

// Runs the passes over a freshly expanded graph in their order: exchange
// grouping with the renumbering of the phases that keep exchanges, then copy
// merging with the rebuilt copy table. On an error the graph still describes
// the same program, simplified as far as the passes got.
std::expected<void, zaz_ozazoda::storage::StorageError> simplify(TileGraph& graph);

namespace group_exchanges {

// Moves the exchanges of a phase up into the open phase before it when both
// belong to one graph operation, the two phases are independent, and the
// local copies between them commute with the phase that moves (the later one
// up, or else the earlier one down behind them). Kernel runs, checkpoints and
// repeats close the open phase; repeat bodies are grouped on their own. A
// phase named by more than one step is never grouped. The emptied phases stay
// in `phases` without exchanges. Returns the number of phases grouped; on an
// error the region keeps every step, grouped as far as the pass got.
std::expected<std::uint64_t, zaz_ozazoda::storage::StorageError> group_region(BlockRegion& region,
                                                                              std::vector<ExchangePhase>& phases,
                                                                              std::span<const CopyRun> copies,
                                                                              std::span<const BlockValue> values);

// Renames every exchange step, recursively, to the phase `table` gives for
// its old number. A step whose phase has no new number is a broken invariant.
void remap(BlockRegion& region, std::span<const std::optional<ExchangePhaseId>> table);

}  // namespace group_exchanges

}  // namespace zaz_ozazoda::low::passes
