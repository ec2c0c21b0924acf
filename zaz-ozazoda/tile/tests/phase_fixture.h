#pragma once
// Hand-made encoded phases for the row layout, lowering and emission tests.
#include <cstdint>
#include <vector>

#include "zaz-ozazoda/exchange/physical_phase.h"

namespace zaz_ozazoda::tile::fixture {

constexpr std::uint32_t kEnd = 0x43A00000;

// A row of one receive-pointer word holding `address_field` and the end word.
inline ipu_exchange::EncodedRow pointer_row(std::uint32_t address_field, std::uint32_t opcode = 0x12340000) {
  ipu_exchange::EncodedRow row;
  row.words = {opcode | address_field, kEnd};
  row.address_word_offsets = {0};
  return row;
}

// A phase over `rows.size()` tiles; a tile is active when its row is longer
// than the end word.
inline exchange::PhysicalExchangePhase phase(std::uint32_t id, std::vector<ipu_exchange::EncodedRow> rows) {
  exchange::PhysicalExchangePhase p;
  p.id = low::ExchangePhaseId(id);
  const std::size_t n = rows.size();
  for (const auto& row : rows) p.active.push_back(row.words.size() > 1);
  p.rows = std::move(rows);
  p.receive_addresses.assign(n, 0);
  p.tile_horizons.assign(n, 0);
  p.activities.resize(n);
  p.row_patches.resize(n);
  p.outgoing_bases.resize(n);
  return p;
}

}  // namespace zaz_ozazoda::tile::fixture
