#pragma once
// Schedule reuse across the lowerings of one compilation: per phase, a
// recipe of the choices of the schedule last selected, replayed on the
// phase's new transfers and trusted only when its rows come out the same
// apart from addresses (their digests equal). A phase whose own recipe does
// not fit its structure (another candidate numbers its phases otherwise)
// takes that of a phase of the same structure.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ipu-exchange/phase_builder.h"
#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/exchange/greedy.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/optimize.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::exchange::reuse {

// One word list per tile, address fields cleared; a tile without a row has
// the inactive row.
using NormalizedRows = std::vector<std::vector<std::uint32_t>>;

// The choices of one phase's selected schedule; never changed once made.
struct ScheduleRecipe {
  std::vector<ExchangeItemWidth> widths;  // per transfer, in transfer order
  std::vector<std::size_t> order;         // the schedule's placement order
  // `rows_digest` of the schedule's normalized rows: a compile keeps a
  // recipe of every phase, and their rows were as large as the phases' rows.
  std::uint64_t rows = 0;
  std::uint64_t fingerprint = 0;
  std::uint32_t stream_words = 0;  // the stream-wave size, 0 for none
  // The schedule's horizon. Equal rows end on the same cycle, so a replay is
  // given up as soon as its horizon, tracked from below, passes this one:
  // after a placement that moved data the rows mostly differ, and a whole-chip
  // phase's replay took as long to refuse at its end as to schedule afresh.
  std::uint32_t horizon = 0;
  bool validated = false;          // whether the schedule needed incremental validation
  // Where the schedule's sends start. After a placement that moved data,
  // transfers mostly wait for others on other memory elements than they did,
  // so a replay mostly departs from the record a small way in; it is given up
  // there, and not only once its rows are done.
  RecordedSends sends;

  // The recorded choices applied to `transfers`: nothing when the recipe
  // does not fit them or its rows do not come out the same. A replay that
  // succeeds takes the transfers; otherwise they are left as they were.
  static std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> replay(
      const ScheduleRecipe& recipe, const ipu_target::Topology& topology, std::vector<PendingTransfer>& transfers,
      std::uint16_t tile_count);

  bool operator==(const ScheduleRecipe&) const = default;
};

// Recipes per phase. Copies share the recipes, which are immutable, so a
// copy can be lowered against without touching the original.
class ExchangeScheduleCache {
 public:
  using Entry = std::shared_ptr<const ScheduleRecipe>;

  const ScheduleRecipe* find(low::ExchangePhaseId phase) const;
  // The recipe to replay on `phase` when its structure has `fingerprint`:
  // its own when that fits, otherwise that of the lowest phase of the same
  // structure and stream-wave size among those the cache held when this
  // part was taken from it; nothing when none fits.
  const Entry* entry(low::ExchangePhaseId phase, std::uint64_t fingerprint, std::uint32_t stream_words) const;
  const Entry* entry(low::ExchangePhaseId phase) const;
  // Stores `recipe` under `phase`, releasing any earlier one.
  void insert(low::ExchangePhaseId phase, Entry recipe);
  // Moves the entry of `phase` (if any) out into a cache of its own, which
  // still finds the recipes of every phase by structure.
  ExchangeScheduleCache take(low::ExchangePhaseId phase);
  // Moves every entry of `part` in, replacing entries of the same phase.
  void merge(ExchangeScheduleCache part);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::map<low::ExchangePhaseId, Entry>& entries() const { return entries_; }

 private:
  using Structures = std::multimap<std::pair<std::uint64_t, std::uint32_t>, Entry>;

  std::map<low::ExchangePhaseId, Entry> entries_;
  // The entries by fingerprint and stream-wave size, in phase order; made
  // by the first `take` and shared by its parts, dropped once the entries
  // change.
  std::shared_ptr<const Structures> structures_;
};

// SipHash-1-3 over the phase's structure: tiles, word counts, destination
// tiles and whether source addresses vary, but no address.
std::uint64_t structure_fingerprint(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

std::expected<NormalizedRows, ExchangeLoweringError> normalized_rows(const ipu_exchange::PhaseProgramBuilder& builder);
// SipHash-1-3 over the tile count and every tile's word count and words.
std::uint64_t rows_digest(const NormalizedRows& rows);
// The digest of the builder's normalized rows.
std::expected<std::uint64_t, ExchangeLoweringError> normalized_rows_digest(
    const ipu_exchange::PhaseProgramBuilder& builder);

}  // namespace zaz_ozazoda::exchange::reuse

namespace zaz_ozazoda::exchange {
using reuse::ExchangeScheduleCache;
using reuse::ScheduleRecipe;
}  // namespace zaz_ozazoda::exchange
