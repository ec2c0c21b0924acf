/*
 * Assigns addresses to one tile's exchange rows and to the lists that patch them. A first pass
 * counts how many phases use the same normalized row and collects the word offsets that hold
 * addresses; a second pass walks the phases in order and places rows, setup lists and repeat
 * tables behind one moving cursor. The second pass relies on the finished counts, since a row has
 * to be stored with its addresses cleared from its first use on. Nothing is written to memory
 * here: the result holds the words together with their addresses. The table size is found by
 * running the same layout from address 0 for each tile.
 */
#include "zaz-ozazoda/tile/row_layout.h"

#include <algorithm>
#include <set>
#include <utility>

#include "support/debug.h"
#include "support/error.h"
#include "support/parallel.h"
#include "zaz-ozazoda/exchange/diagnostic.h"

namespace zaz_ozazoda::tile {
namespace {

// Lists longer than this cannot be addressed in bytes.
constexpr std::uint64_t kMaxListWords = std::uint64_t{1} << 30;

// Normalized words, and the phase when its row patches keep it to itself.
using RowKey = std::pair<std::vector<std::uint32_t>, std::optional<low::ExchangePhaseId>>;

// What the first pass learns about one row key. A count of 2 or more makes the row shared.
struct KeyUse {
  std::uint32_t count = 0;
  std::set<std::uint32_t> offsets;  // word offsets that carry addresses in some use
};

// A shared row that already has its place, kept so that later phases with the same key reuse both
// the row and its offset list.
struct SharedRow {
  std::vector<std::uint32_t> words;
  std::uint32_t address = 0;
  std::optional<std::vector<std::uint32_t>> offsets;
  std::uint32_t offsets_address = 0;
};

// The next free byte. It moves only forward, and a step that would pass 0xFFFFFFFF fails and
// leaves it where it was.
class Cursor {
 public:
  explicit Cursor(std::uint32_t at) : at_(at) {}
  std::uint32_t at() const { return at_; }

  std::expected<std::uint32_t, TileLoweringError> align8() {
    // Computed in 64 bits so that rounding up cannot wrap: 13 becomes 16, while 0xFFFFFFF9 becomes
    // 0x100000000 and is caught below.
    const std::uint64_t aligned = (std::uint64_t{at_} + 7) & ~std::uint64_t{7};
    if (aligned > 0xFFFFFFFFu) return std::unexpected(TileLoweringError::Overflow{});
    at_ = static_cast<std::uint32_t>(aligned);
    return at_;
  }
  // Stores `words` at the cursor and returns their address.
  std::expected<std::uint32_t, TileLoweringError> store(std::size_t words) {
    // Checked before the multiplication by 4, so that the 64-bit end cannot wrap for a huge count.
    if (words >= kMaxListWords) return std::unexpected(TileLoweringError::Overflow{});
    const std::uint64_t end = std::uint64_t{at_} + 4 * std::uint64_t{words};
    if (end > 0xFFFFFFFFu) return std::unexpected(TileLoweringError::Overflow{});
    const std::uint32_t address = at_;
    at_ = static_cast<std::uint32_t>(end);
    return address;
  }

 private:
  std::uint32_t at_;
};

// Two phases with equal keys can use one stored row. Repeat patches rewrite the row while it runs,
// so a phase that has them puts its id in the key and does not match other phases.
RowKey key_of(const exchange::PhysicalExchangePhase& phase, std::uint16_t tile) {
  KORVEL_INVARIANT(tile < phase.row_patches.size(), "exchange phase {} has no row patches for tile {}",
                   phase.id.value, tile);
  std::optional<low::ExchangePhaseId> own;
  if (!phase.row_patches[tile].empty()) own = phase.id;
  return {phase.rows[tile].normalized_words(), own};
}

// A repeat word list as an arithmetic progression when it is one of 3 or more.
std::optional<ExchangePatch::Arithmetic> progression(const std::vector<std::uint32_t>& words) {
  // With one or two words any list would pass as a progression, so short lists stay tables.
  if (words.size() < 3) return std::nullopt;
  // The subtraction wraps, so falling lists work too: 8, 4, 0 gives stride 0xFFFFFFFC, and 8 plus
  // twice that is 0 again.
  const std::uint32_t stride = words[1] - words[0];
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (static_cast<std::uint32_t>(words[i] - words[i - 1]) != stride) return std::nullopt;
  }
  return ExchangePatch::Arithmetic{words[0], stride};
}

}  // namespace

// For each new row the order is: row, offset list, then this phase's values and repeat tables. Two
// phases sharing a 5-word row with one address word, laid out from 0x100, give the row at 0x100,
// the offsets at 0x114, the first values at 0x118, the second values at 0x11c and the end at
// 0x120.
std::expected<ExchangeLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t scheduled_tiles,
    std::uint32_t base, bool diagnose) {
  Cursor cursor(base);
  if (auto aligned = cursor.align8(); !aligned) return std::unexpected(aligned.error());
  ExchangeLayout layout;
  if (phases.empty()) {
    layout.end = cursor.at();
    return layout;
  }
  const bool scheduled = tile < scheduled_tiles;

  std::map<RowKey, KeyUse> uses;
  if (scheduled) {
    for (const exchange::PhysicalExchangePhase& phase : phases) {
      if (tile >= phase.rows.size()) return std::unexpected(TileLoweringError::MissingExchangeRow{tile});
      KeyUse& use = uses[key_of(phase, tile)];
      ++use.count;
      // The union over the sharing phases is needed. If one phase has a zero where another has an
      // address, it must still write its zero, or it would run with the address left by the other
      // phase.
      for (const std::uint32_t offset : phase.rows[tile].nonzero_address_word_offsets()) use.offsets.insert(offset);
    }
  }

  // Built once and kept for the whole run, so the row pointer below stays valid. Initialization of
  // local statics is thread-safe, which matters because tiles are laid out in parallel.
  static const ipu_exchange::EncodedRow kInactive = ipu_exchange::EncodedRow::inactive();
  static const std::vector<exchange::ExchangeRowPatch> kNoPatches;
  std::map<RowKey, SharedRow> stored;
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    const ipu_exchange::EncodedRow* row = &kInactive;
    const std::vector<exchange::ExchangeRowPatch>* row_patches = &kNoPatches;
    RowKey key;
    PlacedExchange placed;
    if (scheduled) {
      if (tile >= phase.active.size() || tile >= phase.rows.size())
        return std::unexpected(TileLoweringError::MissingExchangeRow{tile});
      KORVEL_INVARIANT(tile < phase.receive_addresses.size(), "exchange phase {} has no receive address for tile {}",
                       phase.id.value, tile);
      row = &phase.rows[tile];
      key = key_of(phase, tile);
      row_patches = &phase.row_patches[tile];
      placed.receive_address = phase.receive_addresses[tile];
      placed.active = phase.active[tile];
    } else {
      // The use counts are empty for such a tile, so the inactive row is not treated as shared and
      // each phase gets a copy of its own.
      key = {row->normalized_words(), std::nullopt};
    }

    const auto use = uses.find(key);
    const bool shared = use != uses.end() && use->second.count >= 2;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> values;
    if (shared) {
      for (const std::uint32_t offset : use->second.offsets) {
        if (offset >= kMaxListWords) return std::unexpected(TileLoweringError::Overflow{});
        KORVEL_INVARIANT(offset < row->words.size(), "exchange row address word {} lies beyond the row", offset);
        // Offsets are stored in bytes, so word 3 becomes 12. The value comes from this phase's
        // full row, not from the cleared one.
        offsets.push_back(offset * 4);
        values.push_back(row->words[offset]);
      }
    }

    std::uint32_t offsets_address = 0;
    if (const auto found = stored.find(key); found != stored.end()) {
      placed.address = found->second.address;
      placed.words = found->second.words;
      offsets_address = found->second.offsets_address;
    } else {
      auto address = cursor.align8();
      if (!address) return std::unexpected(address.error());
      // A shared row is stored without addresses because the setup lists supply them; a row with
      // one user is stored complete and needs no setup.
      placed.words = shared ? key.first : row->words;
      if (auto at = cursor.store(placed.words.size()); !at) return std::unexpected(at.error());
      placed.address = *address;
      // The offset list is the same for the sharing phases, so it is stored once, right behind the
      // row.
      if (!offsets.empty()) {
        auto at = cursor.store(offsets.size());
        if (!at) return std::unexpected(at.error());
        offsets_address = *at;
      }
      if (shared) {
        // Must copy the words and offsets here, because the offsets are moved into this phase's
        // setup further down.
        SharedRow remembered{placed.words, placed.address, std::nullopt, offsets_address};
        if (!offsets.empty()) remembered.offsets = offsets;
        stored.emplace(key, std::move(remembered));
      }
    }
    if (!offsets.empty()) {
      // The values differ from phase to phase, so this list is stored again even when the row was
      // found.
      auto values_address = cursor.store(values.size());
      if (!values_address) return std::unexpected(values_address.error());
      placed.setup = ExchangeSetupPatch{std::move(offsets), offsets_address, std::move(values), *values_address};
    }

    for (const exchange::ExchangeRowPatch& patch : *row_patches) {
      // A progression takes no table space; other lists are stored word by word at the cursor.
      if (auto arithmetic = progression(patch.iteration_words)) {
        placed.patches.push_back({*arithmetic, patch.word_index});
        continue;
      }
      auto address = cursor.store(patch.iteration_words.size());
      if (!address) return std::unexpected(address.error());
      placed.patches.push_back({ExchangePatch::Table{patch.iteration_words, *address}, patch.word_index});
    }

    // Runs only once the row has its address, since that is what is compared with the tile's data.
    // The first overlapping activity is the one reported.
    if (diagnose && placed.active) {
      auto diagnosis = exchange::diagnostic::diagnose_exchange_tile(phase, tile, placed.address);
      if (!diagnosis) return std::unexpected(TileLoweringError::ExchangeDiagnostic{std::move(diagnosis.error())});
      for (const auto& activity : diagnosis->activities) {
        if (!activity.overlaps_row) continue;
        return std::unexpected(TileLoweringError::ExchangeRowDataConflict{
            tile, phase.id, placed.address, activity.activity.transfer, activity.activity.kind,
            activity.activity.address});
      }
    }
    layout.exchanges.insert_or_assign(phase.id, std::move(placed));
  }
  layout.end = cursor.at();
  return layout;
}

std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile_count, std::uint16_t scheduled_tiles) {
  // Tiles are laid out on the pool; the first failing tile in tile order names the error.
  auto ends = support::parallel::map(tile_count, [&](std::size_t tile) -> std::expected<std::uint32_t, TileLoweringError> {
    // From base 0 the end address is the size in bytes.
    auto layout = layout_exchange_rows(phases, static_cast<std::uint16_t>(tile), scheduled_tiles, 0, false);
    if (!layout) return std::unexpected(std::move(layout.error()));
    return layout->end;
  });
  std::uint32_t largest = 0;
  for (auto& end : ends) {
    if (!end) return std::unexpected(std::move(end.error()));
    largest = std::max(largest, *end);
  }
  return largest;
}

void debug_write(std::string& out, const ExchangePatch& patch) {
  if (const auto* table = std::get_if<ExchangePatch::Table>(&patch.values)) {
    support::DebugStruct(out, "Table")
        .field("word", patch.word)
        .field("words", table->words)
        .field("address", table->address)
        .finish();
  } else {
    const auto& a = std::get<ExchangePatch::Arithmetic>(patch.values);
    support::DebugStruct(out, "Arithmetic")
        .field("word", patch.word)
        .field("first", a.first)
        .field("stride", a.stride)
        .finish();
  }
}

void debug_write(std::string& out, const ExchangeSetupPatch& setup) {
  support::DebugStruct(out, "ExchangeSetupPatch")
      .field("offsets", setup.offsets)
      .field("offsets_address", setup.offsets_address)
      .field("values", setup.values)
      .field("values_address", setup.values_address)
      .finish();
}

void debug_write(std::string& out, const PlacedExchange& placed) {
  support::DebugStruct(out, "PlacedExchange")
      .field("words", placed.words)
      .field("address", placed.address)
      .field("patches", placed.patches)
      .field("setup", placed.setup)
      .field("receive_address", placed.receive_address)
      .field("active", placed.active)
      .finish();
}

void debug_write(std::string& out, const PlacedExchangeRow& row) {
  support::DebugStruct(out, "PlacedExchangeRow").field("words", row.words).field("address", row.address).finish();
}

}  // namespace zaz_ozazoda::tile
