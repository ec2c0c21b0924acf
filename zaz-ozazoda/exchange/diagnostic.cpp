/*
 * Gathers statistics on one exchange phase while its transfers are placed, logs them as a single
 * event, and separately checks one tile's row against the memory its activities touch. Each
 * recorded transfer updates per-tile totals and links to the last transfer that used its blocking
 * tile, so the links form chains back through the schedule. Emitting combines these totals and
 * links with the finished schedule, so recording must be complete by then and must follow
 * placement order. The endpoint role count and the tile diagnosis are free functions that use none
 * of this state.
 */
#include "zaz-ozazoda/exchange/diagnostic.h"

#include <algorithm>
#include <tuple>

#include "support/arith.h"
#include "support/debug.h"
#include "support/log.h"

namespace zaz_ozazoda::exchange::diagnostic {
namespace {

using support::sat_add;
using support::sat_sub;

// (position, source tile, source address, destinations, words, start, end, blocking tile)
struct ChainEntry {
  std::size_t position;
  // Borrowed from the recorder's vector, so an entry is valid only while no further record is
  // appended.
  const ChunkRecord* record;
};

void debug_write(std::string& out, const ChainEntry& e) {
  const ChunkRecord& r = *e.record;
  support::DebugTuple(out, "")
      .field(e.position)
      .field(r.source_tile)
      .field(r.source_address)
      .field(r.destinations)
      .field(r.words)
      .field(r.start)
      .field(r.end)
      .field(r.blocking_tile)
      .finish();
}

struct BusyTile {
  std::uint16_t tile;
  std::uint32_t send_count;
  std::uint32_t receive_count;
  std::uint64_t source_words;
  std::uint64_t destination_words;
  std::uint32_t send_free;
  std::uint32_t receive_free;
  std::uint32_t row_end;
  // The phase horizon less `row_end`: how long the tile's row has been over when the phase ends.
  std::uint64_t padding;
};

// Fields are written without names, so their order alone tells a reader of the log which is which.
void debug_write(std::string& out, const BusyTile& b) {
  support::DebugTuple(out, "")
      .field(b.tile)
      .field(b.send_count)
      .field(b.receive_count)
      .field(b.source_words)
      .field(b.destination_words)
      .field(b.send_free)
      .field(b.receive_free)
      .field(b.row_end)
      .field(b.padding)
      .finish();
}

// Limits only what is printed; the event still gives the full chain length.
constexpr std::size_t kChainTail = 12;
constexpr std::size_t kBusiestTiles = 8;

}  // namespace

// `tiles_` gets its final size here and is indexed directly by tile number; the role maximum is
// only kept for the log.
PhaseDiagnostics::PhaseDiagnostics(std::uint16_t tile_count, std::uint64_t maximum_endpoint_roles)
    : tiles_(tile_count), maximum_endpoint_roles_(maximum_endpoint_roles) {}

void PhaseDiagnostics::record(std::uint16_t source_tile, std::uint32_t source_address,
                              std::span<const TransferDestination> destinations, std::uint32_t words,
                              std::uint32_t start, std::uint32_t end, std::uint16_t blocking_tile) {
  KORVEL_INVARIANT(source_tile < tiles_.size() && blocking_tile < tiles_.size(),
                   "exchange diagnostics record a tile outside the phase");
  const std::size_t position = records_.size();
  // Must be read before the updates below. The blocking tile is often the source or a destination,
  // and its `last_record` would then already be this record, linking it to itself and making the
  // chain walk in `emit` endless. It is empty when the tile has no earlier record, which starts a
  // chain.
  const std::optional<std::size_t> predecessor = tiles_[blocking_tile].last_record;
  TilePressure& source = tiles_[source_tile];
  ++source.send_count;
  source.source_words = sat_add(source.source_words, words);
  source.last_record = position;
  // A tile listed twice among the destinations is counted twice, in both its receives and its
  // words.
  for (const TransferDestination& d : destinations) {
    KORVEL_INVARIANT(d.tile < tiles_.size(), "exchange diagnostics record a tile outside the phase");
    TilePressure& t = tiles_[d.tile];
    ++t.receive_count;
    t.destination_words = sat_add(t.destination_words, words);
    t.last_record = position;
  }
  if (destinations.size() >= 2) ++multicast_records_;
  source_words_ = sat_add(source_words_, words);
  // Counts words once per destination, while the source total counts them once: 10 words to 3
  // tiles add 10 there and 30 here.
  destination_words_ = sat_add(destination_words_, support::sat_mul(words, destinations.size()));
  maximum_fanout_ = std::max<std::uint64_t>(maximum_fanout_, destinations.size());
  records_.push_back(ChunkRecord{predecessor, {destinations.begin(), destinations.end()}, source_address, words,
                                 start, end, source_tile, blocking_tile});
}

void PhaseDiagnostics::emit(std::uint32_t phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
                            const MaterializedSchedule& schedule) && {
  const ipu_exchange::PhaseProgramBuilder& builder = schedule.builder;
  // A tile beyond the schedule's ready cycles counts as ready at its default values.
  const auto ready = [&](std::size_t tile) {
    return tile < schedule.tile_ready.size() ? schedule.tile_ready[tile] : TileReady{};
  };
  const auto row_end = [&](std::size_t tile) -> std::uint32_t {
    return tile < builder.tile_count() ? builder.schedule(static_cast<std::uint16_t>(tile)).horizon() : 0;
  };

  std::uint64_t role_bound = 0;
  std::uint64_t maximum_wait = 0;
  for (std::size_t tile = 0; tile < tiles_.size(); ++tile) {
    const TilePressure& p = tiles_[tile];
    // Takes the largest word count any tile sends or receives, with the two directions kept apart:
    // a tile sending 60 and receiving 80 gives 80, not 140.
    role_bound = std::max({role_bound, p.source_words, p.destination_words});
    const TileReady r = ready(tile);
    // A ready cycle beyond the words moved in that direction counts as waiting: ready to send at
    // 50 after 30 words gives 20.
    maximum_wait =
        std::max({maximum_wait, sat_sub(r.send_ready, p.source_words), sat_sub(r.receive_ready, p.destination_words)});
  }
  const std::uint64_t excess = sat_sub(horizon, role_bound);

  std::uint64_t padding_sum = 0;
  std::uint64_t maximum_padding = 0;
  for (const auto& s : builder.schedules()) {
    // Rows with a zero horizon are left out, or each would add the whole phase horizon as padding.
    if (s.horizon() == 0) continue;
    const std::uint64_t padding = sat_sub(horizon, s.horizon());
    padding_sum = sat_add(padding_sum, padding);
    maximum_padding = std::max(maximum_padding, padding);
  }
  const std::uint16_t active = builder.active_tile_count();
  // Rounds down, and guards against dividing by zero when no tile is active.
  const std::uint64_t mean_padding = active == 0 ? 0 : padding_sum / active;

  std::vector<BusyTile> busy;
  for (std::size_t tile = 0; tile < tiles_.size(); ++tile) {
    const TilePressure& p = tiles_[tile];
    if (p.send_count == 0 && p.receive_count == 0) continue;
    const TileReady r = ready(tile);
    const std::uint32_t end = row_end(tile);
    busy.push_back(BusyTile{static_cast<std::uint16_t>(tile), p.send_count, p.receive_count, p.source_words,
                            p.destination_words, r.send_ready, r.receive_ready, end, sat_sub(horizon, end)});
  }
  // Orders by words sent and received together, then by the later of the two ready cycles, both
  // descending. The tile number breaks ties, so the order is the same on each run although
  // `std::sort` is not stable.
  std::sort(busy.begin(), busy.end(), [](const BusyTile& a, const BusyTile& b) {
    const auto key = [](const BusyTile& t) {
      return std::tuple(sat_add(t.source_words, t.destination_words), std::max(t.send_free, t.receive_free));
    };
    if (key(a) != key(b)) return key(a) > key(b);
    return a.tile < b.tile;
  });
  if (busy.size() > kBusiestTiles) busy.resize(kBusiestTiles);

  std::vector<std::size_t> chain;
  if (!records_.empty()) {
    std::size_t tail = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      // With `>=` the last placed of several equal ends wins: ends 40, 70, 70 choose index 2.
      if (records_[i].end >= records_[tail].end) tail = i;
    }
    // Each predecessor has a smaller index than its record, so the walk ends. It collects the
    // newest first, hence the reversal.
    for (std::optional<std::size_t> at = tail; at; at = records_[*at].predecessor) chain.push_back(*at);
    std::reverse(chain.begin(), chain.end());
  }
  std::vector<ChainEntry> chain_tail;
  // Keeps the end of the chain, nearest the horizon: of 15 links, those at 3 to 14 are shown.
  for (std::size_t i = chain.size() > kChainTail ? chain.size() - kChainTail : 0; i < chain.size(); ++i)
    chain_tail.push_back(ChainEntry{chain[i], &records_[chain[i]]});

  KORVEL_EVENT(Info, kTarget, "exchange scheduler diagnostics", {"phase", phase},
               {"provenance", support::debug(provenance)}, {"scheduled_chunks", records_.size()},
               {"multicast_chunks", multicast_records_}, {"maximum_fanout", maximum_fanout_},
               {"maximum_endpoint_roles", maximum_endpoint_roles_}, {"source_words", source_words_},
               {"destination_words", destination_words_}, {"role_word_lower_bound_cycles", role_bound},
               {"scheduled_horizon_cycles", horizon}, {"scheduler_excess_cycles", excess},
               {"maximum_scheduled_wait_cycles", maximum_wait}, {"mean_final_padding_cycles", mean_padding},
               {"maximum_final_padding_cycles", maximum_padding}, {"critical_chain_length", chain.size()},
               {"critical_chain_tail", support::debug(chain_tail)}, {"busiest_tiles", support::debug(busy)});
}

std::uint64_t maximum_endpoint_roles(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> roles(tile_count);
  const auto count = [&](std::uint16_t tile) {
    // Checked before indexing, since the tile numbers come straight from the transfers.
    KORVEL_INVARIANT(tile < roles.size(), "exchange transfer names tile {} outside the phase", tile);
    ++roles[tile];
  };
  for (const PendingTransfer& t : transfers) {
    count(t.source);
    if (t.partner) count(*t.partner);
    for (const TransferDestination& d : t.destinations) count(d.tile);
  }
  // A phase without tiles has no maximum element to dereference, so it yields 0.
  return roles.empty() ? 0 : *std::max_element(roles.begin(), roles.end());
}

std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(const PhysicalExchangePhase& phase,
                                                                                   std::uint16_t tile,
                                                                                   std::uint32_t row_address) {
  if (tile >= phase.rows.size()) return std::unexpected(ExchangeLoweringError::DiagnosticTile{tile});
  const std::vector<std::uint32_t>& words = phase.rows[tile].words;
  // The row must be addressable as a whole, its last byte below 2^32.
  const std::uint64_t row_end = std::uint64_t{row_address} + 4 * std::uint64_t{words.size()};
  // The end is computed in 64 bits so that it cannot wrap. At address 0xFFFFFFF0, four words end
  // exactly at 2^32 and pass, while five overflow. The size limit also keeps the cast to 32 bits
  // below lossless.
  if (words.size() > 0xFFFFFFFFu || row_end > 0x1'0000'0000u)
    return std::unexpected(ExchangeLoweringError::Overflow{});
  ExchangeTileDiagnostic out;
  out.row_elements = effective_memory_elements(row_address, static_cast<std::uint32_t>(words.size()));
  // Rows and activities are separate vectors, so the earlier check on rows does not cover this
  // index.
  if (tile >= phase.activities.size()) return std::unexpected(ExchangeLoweringError::DiagnosticTile{tile});
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    ExchangeActivityDiagnostic d{activity, effective_memory_elements(activity.address, activity.words), false};
    // The binary search relies on `row_elements` being in ascending order. One shared element is
    // enough to mark the activity.
    d.overlaps_row = std::ranges::any_of(d.elements, [&](const ExchangeMemoryElement& e) {
      return std::ranges::binary_search(out.row_elements, e);
    });
    out.activities.push_back(std::move(d));
  }
  // A row that cannot be decoded fails the whole diagnosis, and the activities gathered so far are
  // dropped.
  auto row = ipu_exchange::diagnose_plan_program(words, row_address);
  if (!row) return std::unexpected(ExchangeLoweringError(std::move(row.error())));
  out.row = std::move(*row);
  out.horizon = phase.horizon;
  out.row_address = row_address;
  out.tile = tile;
  return out;
}

}  // namespace zaz_ozazoda::exchange::diagnostic
