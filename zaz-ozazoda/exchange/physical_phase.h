#pragma once
// One exchange phase after scheduling and encoding: every tile's row, what
// each tile does when, and the horizon the cycle estimates read.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipu-exchange/row.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::exchange {

enum class ExchangeActivityKind : std::uint8_t {
  Send,         // the source tile sends
  Receive,      // a destination tile receives
  PartnerBusy,  // the pair partner of a Paired64 source is held for the send
};

// The most words an activity records: a transfer's words fit with room to spare.
inline constexpr std::uint32_t kMaxActivityWords = (1u << 13) - 1;
static_assert(kMaxTransferWords <= kMaxActivityWords);

// One thing one tile does in a phase, in cycles from the phase entry. Every
// schedule a large phase tries keeps two or more per transfer, so the words,
// kind and width share 16 bits.
struct ExchangeActivity {
  std::uint32_t transfer = 0;
  std::uint32_t start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t end = 0;
  // The first source address for a send or a held partner; the destination
  // address for a receive.
  std::uint32_t address = 0;
  std::uint16_t fanout = 0;
  std::uint16_t words : 13 = 0;  // at most `kMaxActivityWords`
  ExchangeActivityKind kind : 2 = ExchangeActivityKind::Send;
  ExchangeItemWidth width : 1 = ExchangeItemWidth::Word32;
  bool operator==(const ExchangeActivity&) const = default;
};
static_assert(sizeof(ExchangeActivity) == 24);

// A row word that takes a different value in every repeat iteration.
struct ExchangeRowPatch {
  std::vector<std::uint32_t> iteration_words;
  std::uint32_t word_index = 0;
  bool operator==(const ExchangeRowPatch&) const = default;
};

struct PhysicalExchangePhase {
  low::ExchangePhaseId id;    // the tile graph's phase it encodes
  std::uint32_t horizon = 0;  // phase length in cycles
  // Per tile from here on.
  std::vector<bool> active;  // whether the tile has a row of its own
  std::vector<ipu_exchange::EncodedRow> rows;  // the inactive row for a tile without one
  std::vector<std::uint32_t> receive_addresses;  // of the single point-to-point receive, or 0
  std::vector<std::uint32_t> tile_horizons;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> row_patches;  // filled by repeat row relocation
  std::vector<std::optional<std::pair<low::BlockValueId, std::uint32_t>>> outgoing_bases;

  bool operator==(const PhysicalExchangePhase&) const = default;
};

void debug_write(std::string& out, ExchangeActivityKind kind);
void debug_write(std::string& out, const ExchangeActivity& activity);
void debug_write(std::string& out, const ExchangeRowPatch& patch);
void debug_write(std::string& out, const PhysicalExchangePhase& phase);

}  // namespace zaz_ozazoda::exchange
