#pragma once
// The mapping traffic model: a candidate's exchanges priced once, so that any
// arrangement of its tiles on execution tiles can be scored quickly. Under a
// mapping, a transfer whose source and receivers land on complete execution
// pairs moves 64-bit items and halves the words each tile handles.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::exchange::traffic {

__extension__ typedef unsigned __int128 Spread;

// (peak, spread): the smaller peak is better, then the smaller spread.
using Score = std::pair<std::uint64_t, Spread>;

// A transfer that some mapping could pair.
struct MappingTransfer {
  std::vector<TransferDestination> destinations;  // ascending by tile, then address
  std::vector<std::size_t> resources;             // the load entries it adds to, repeats kept
  std::uint32_t words = 0;
  std::uint16_t source_tile = 0;
  bool operator==(const MappingTransfer&) const = default;
};

// One phase: send work per tile, receive work per tile, then one resource
// per touched (tile, memory element).
struct MappingPhase {
  std::uint64_t baseline_peak = 0;
  Spread baseline_spread = 0;
  std::uint64_t tile_count = 0;
  std::vector<MappingTransfer> transfers;  // the pairable ones
  std::vector<std::uint64_t> loads;        // unpaired

  // `InvalidDestination` for a tile at or beyond `tile_count`.
  static std::expected<MappingPhase, ExchangeLoweringError> make(std::span<const PendingTransfer> transfers,
                                                                 std::uint16_t tile_count);
  // The loads with every transfer paired that `mapping` completes.
  std::vector<std::uint64_t> paired_loads(std::span<const std::uint16_t> mapping,
                                          std::span<const std::uint16_t> inverse) const;
  // The better of the paired loads under `mapping` and the baseline.
  Score score(std::span<const std::uint16_t> mapping, std::span<const std::uint16_t> inverse) const;
};

// floor(sum of squares / max(1, sum)) over the send and receive loads.
Spread spread(std::span<const std::uint64_t> loads, std::uint64_t tile_count);

struct MappingTraffic {
  std::vector<MappingPhase> phases;          // in phase order
  std::vector<std::uint64_t> multiplicities;  // how often each phase runs
  std::uint16_t tile_count = 0;

  static std::expected<MappingTraffic, ExchangeLoweringError> make(const low::LowProgram& program,
                                                                   const place::Placement& placement);
  // Totals over the phases, weighted by how often each runs (saturating).
  // `mapping` gives each logical tile its execution tile and must be a
  // permutation of the tiles; anything else is a broken invariant.
  Score score(std::span<const std::uint16_t> mapping) const;
};

}  // namespace zaz_ozazoda::exchange::traffic
