#pragma once
// Why a phase's schedule is as long as it is, and which exchange activity
// of a tile touches the memory holding that tile's own row.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-exchange/decoder.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/exchange/schedule.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/low/provenance.h"

namespace zaz_ozazoda::exchange::diagnostic {

inline constexpr std::string_view kTarget = "zaz_ozazoda::exchange::diagnostic";

// One placed transfer as the diagnostics saw it.
struct ChunkRecord {
  // The blocking tile's previous record: the link of the critical chain.
  std::optional<std::size_t> predecessor;
  std::vector<TransferDestination> destinations;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint16_t source_tile = 0;
  std::uint16_t blocking_tile = 0;
  bool operator==(const ChunkRecord&) const = default;
};

struct TilePressure {
  std::optional<std::size_t> last_record;
  std::uint64_t source_words = 0;
  std::uint64_t destination_words = 0;
  std::uint32_t send_count = 0;
  std::uint32_t receive_count = 0;
  bool operator==(const TilePressure&) const = default;
};

// Collected only when the exchange diagnostics are switched on.
class PhaseDiagnostics {
 public:
  PhaseDiagnostics(std::uint16_t tile_count, std::uint64_t maximum_endpoint_roles);

  // One transfer of the final schedule, in placement order. Tiles must lie
  // inside the phase.
  void record(std::uint16_t source_tile, std::uint32_t source_address,
              std::span<const TransferDestination> destinations, std::uint32_t words, std::uint32_t start,
              std::uint32_t end, std::uint16_t blocking_tile);

  // Logs "exchange scheduler diagnostics" for the schedule the records
  // came from (its per-tile ready cycles and its builder's rows).
  void emit(std::uint32_t phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
            const MaterializedSchedule& schedule) &&;

  const std::vector<ChunkRecord>& records() const { return records_; }
  const std::vector<TilePressure>& tiles() const { return tiles_; }

 private:
  std::vector<TilePressure> tiles_;
  std::vector<ChunkRecord> records_;
  std::uint64_t source_words_ = 0;
  std::uint64_t destination_words_ = 0;
  std::uint64_t multicast_records_ = 0;
  std::uint64_t maximum_fanout_ = 0;
  std::uint64_t maximum_endpoint_roles_ = 0;
};

// The largest number of endpoint roles one tile plays in `transfers`: one
// for each source, paired source and destination entry.
std::uint64_t maximum_endpoint_roles(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

struct ExchangeActivityDiagnostic {
  ExchangeActivity activity;
  std::vector<ExchangeMemoryElement> elements;
  bool overlaps_row = false;  // shares an element with the tile's row
};

struct ExchangeTileDiagnostic {
  std::vector<ExchangeMemoryElement> row_elements;
  ipu_exchange::PlanProgramDiagnostic row;
  std::vector<ExchangeActivityDiagnostic> activities;  // in schedule order
  std::uint32_t horizon = 0;
  std::uint32_t row_address = 0;
  std::uint16_t tile = 0;
};

// The tile's activities in `phase` against its row stored at `row_address`.
std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(
    const PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address);

}  // namespace zaz_ozazoda::exchange::diagnostic
