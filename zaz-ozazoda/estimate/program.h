#pragma once
// Estimates of a low-level tile graph before its exchanges are scheduled:
// what one exchange phase costs, how many cycles the whole program takes
// (exchange phases priced from their traffic or from their scheduled
// horizons), and how much exchange-row storage and how many transfer
// fragments each tile needs.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/estimate/endpoint_traffic.h"
#include "zaz-ozazoda/estimate/geometry_analysis.h"
#include "zaz-ozazoda/estimate/row_storage.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/low/copy.h"
#include "zaz-ozazoda/low/expand/expansion_error.h"
#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::estimate::program {

// A scheduled phase costs its horizon plus what a tile spends entering and
// leaving it. The synchronisation itself releases every tile on the cycle the
// last one arrives, and that wait is the timeline's, so only the few
// instructions around the phase remain: the device takes 10 cycles there.
inline constexpr std::uint64_t kPhaseSynchronizationCycles = 10;

// The cycle account of one region. Per-tile vectors have one entry per tile;
// every sum and product saturates.
struct Timeline {
  bool synchronized = false;       // the region holds an exchange phase so far
  std::uint64_t elapsed = 0;       // from the first phase's start to the last one's end
  std::vector<std::uint64_t> head;  // work before the first phase
  std::vector<std::uint64_t> tail;  // work since the last phase
  std::uint64_t exchange_cycles = 0;

  explicit Timeline(std::uint16_t tile_count) : head(tile_count, 0), tail(tile_count, 0) {}

  bool operator==(const Timeline&) const = default;
};

struct PhaseEstimate {
  std::uint64_t cycles = 0;
  std::vector<std::uint64_t> row_bytes;  // per tile, in multiples of 8

  bool operator==(const PhaseEstimate&) const = default;
};

struct ProgramCycles {
  std::uint64_t cycles = 0;
  std::uint64_t exchange_cycles = 0;

  bool operator==(const ProgramCycles&) const = default;
};

// What the phases of one source operation (none for phases without one)
// add to one tile's exchange rows and fragments.
struct RowShare {
  std::optional<graph::OperationId> operation;
  std::uint64_t bytes = 0;
  std::uint64_t fragments = 0;

  bool operator==(const RowShare&) const = default;
};

struct ProgramFootprint {
  std::optional<std::uint64_t> estimated_row_bytes;  // the busiest tile's exchange rows
  std::uint64_t exchange_phases = 0;
  std::uint64_t fragments_per_tile = 0;  // the most fragments a tile sends plus receives
  std::uint16_t row_bytes_tile = 0;      // the first tile with the most row bytes
  std::uint16_t fragments_tile = 0;      // the first tile with the most fragments
  // The busiest row tile's bytes and fragments by source operation, largest
  // bytes first: what to change when the rows do not fit.
  std::vector<RowShare> row_shares;

  bool operator==(const ProgramFootprint&) const = default;
};

void debug_write(std::string& out, const Timeline& timeline);
void debug_write(std::string& out, const PhaseEstimate& estimate);
void debug_write(std::string& out, const ProgramCycles& cycles);
void debug_write(std::string& out, const RowShare& share);
void debug_write(std::string& out, const ProgramFootprint& footprint);

// What every tile sends and receives in `phase`, measured from the byte
// geometry of each copy. With `storage` the phase's exchange rows are
// recorded as well.
std::expected<traffic::ExchangeEndpointTraffic, low::expand::ExpansionError> geometry_traffic(
    const low::TileGraph& graph, const low::ExchangePhase& phase, row_storage::ExchangeStoragePhase* storage,
    geometry::GeometryAnalysis& analysis);

// A phase of at least this many exchanges `geometry_traffic` measures in
// pieces of `kMeasuredPieceExchanges`; a smaller one in one go, as a piece
// costs a memo of its own.
inline constexpr std::size_t kPiecesFromExchanges = std::size_t{1} << 16;
inline constexpr std::size_t kMeasuredPieceExchanges = 4096;

// `geometry_traffic` measuring a large phase in pieces of `piece` exchanges
// side by side, each with a memo of its own (the first with `analysis`), and
// adding them up in phase order: the same traffic and rows, and the same
// first failure, as measured one exchange after the other.
std::expected<traffic::ExchangeEndpointTraffic, low::expand::ExpansionError> geometry_traffic(
    const low::TileGraph& graph, const low::ExchangePhase& phase, row_storage::ExchangeStoragePhase* storage,
    geometry::GeometryAnalysis& analysis, std::size_t piece);

// One phase's cycles and every tile's exchange-row bytes. `phase` need not
// be one of the graph's own (a candidate over the same shard values).
std::expected<PhaseEstimate, low::expand::ExpansionError> exchange_phase_estimate(const low::TileGraph& graph,
                                                                                 const low::ExchangePhase& phase,
                                                                                 geometry::GeometryAnalysis& analysis);

// The program's cycles and its exchange cycles. `phase_cycles`, indexed by
// phase id, replaces the traffic estimate of every phase when given.
std::expected<ProgramCycles, low::expand::ExpansionError> program_cycles_analyzed(
    const low::TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles,
    geometry::GeometryAnalysis& analysis);

// The program's cycles with every scheduled phase costing its horizon plus
// 600 cycles; phases without a schedule cost nothing.
std::expected<ProgramCycles, low::expand::ExpansionError> scheduled_program_cycles(
    const low::TileGraph& graph, std::span<const exchange::PhysicalExchangePhase> phases);

// Exchange-row bytes and transfer fragments per tile over all phases. The
// phases are measured side by side, each with an analysis of its own;
// `analysis` serves only the debug listing of the busiest tile.
std::expected<ProgramFootprint, low::expand::ExpansionError> program_footprint_analyzed(
    const low::TileGraph& graph, geometry::GeometryAnalysis& analysis);

// The cycles of one local copy by the routine that performs it.
std::uint64_t local_copy_cycles(const low::CopyRun& copy);

// The cycles of one kernel run, its operands measured by their views.
std::uint64_t kernel_cycles(const kernel::KernelRun& run, std::span<const low::BlockValue> values);

}  // namespace zaz_ozazoda::estimate::program
