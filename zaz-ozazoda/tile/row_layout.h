#pragma once
// Where a tile's exchange rows live in its executable memory. A row that
// several phases use alike (apart from its addresses) is stored once, and
// each phase patches its own addresses in before it runs; repeat rows get
// the words the runtime rewrites in every iteration.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/tile/lowering_error.h"

namespace zaz_ozazoda::tile {

// One row word the runtime rewrites before each repeat iteration.
struct ExchangePatch {
  // The per-iteration words, stored at `address`.
  struct Table {
    std::vector<std::uint32_t> words;
    std::uint32_t address = 0;
    bool operator==(const Table&) const = default;
  };
  // Iteration i uses first + i x stride (wrapping); nothing is stored.
  struct Arithmetic {
    std::uint32_t first = 0;
    std::uint32_t stride = 0;
    bool operator==(const Arithmetic&) const = default;
  };
  std::variant<Table, Arithmetic> values;
  std::uint32_t word = 0;  // index of the row word it replaces
  bool operator==(const ExchangePatch&) const = default;
};

// How one phase makes a shared row its own before it runs: its words at
// the byte offsets where the sharing phases differ. Both lists are equally
// long and never empty.
struct ExchangeSetupPatch {
  std::vector<std::uint32_t> offsets;
  std::uint32_t offsets_address = 0;
  std::vector<std::uint32_t> values;
  std::uint32_t values_address = 0;
  bool operator==(const ExchangeSetupPatch&) const = default;
};

// One phase's row on one tile.
struct PlacedExchange {
  std::vector<std::uint32_t> words;  // as stored: a shared row has its addresses cleared
  std::uint32_t address = 0;         // a multiple of 8
  std::vector<ExchangePatch> patches;
  std::optional<ExchangeSetupPatch> setup;  // exactly when the row is shared and carries addresses
  std::uint32_t receive_address = 0;
  bool active = false;
  bool operator==(const PlacedExchange&) const = default;
};

// A block of words that goes into the tile image at `address`.
struct PlacedExchangeRow {
  std::vector<std::uint32_t> words;
  std::uint32_t address = 0;
  bool operator==(const PlacedExchangeRow&) const = default;
};

struct ExchangeLayout {
  std::map<low::ExchangePhaseId, PlacedExchange> exchanges;
  std::uint32_t end = 0;  // the first byte after everything placed
  bool operator==(const ExchangeLayout&) const = default;
};

// Lays out `tile`'s rows of every phase from `base`. Tiles at or beyond
// `scheduled_tiles` run the inactive row in every phase. With `diagnose`, a
// row sharing a memory element with the tile's exchange data fails.
std::expected<ExchangeLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t scheduled_tiles,
    std::uint32_t base, bool diagnose);

// The largest table area of tiles 0 .. tile_count - 1, laid out from 0.
std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile_count, std::uint16_t scheduled_tiles);

void debug_write(std::string& out, const ExchangePatch& patch);
void debug_write(std::string& out, const ExchangeSetupPatch& setup);
void debug_write(std::string& out, const PlacedExchange& placed);
void debug_write(std::string& out, const PlacedExchangeRow& row);

}  // namespace zaz_ozazoda::tile
