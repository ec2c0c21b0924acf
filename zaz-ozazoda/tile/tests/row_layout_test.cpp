/*
 * Tests how one tile's exchange rows and their tables are packed into memory from a given base.
 * layout_exchange_rows takes the phases, the tile, the number of scheduled tiles, the base and a
 * switch for the memory element check, and returns a placement per phase plus the end address.
 * Rows start on multiples of 8 and tables of 4-byte words follow them. Rows that differ only in
 * address words are shared and completed by a setup, unless repeat patches tie a row to its phase.
 * Tiles past the scheduled ones get a bare end word per phase.
 */
#include "zaz-ozazoda/tile/row_layout.h"

#include <gtest/gtest.h>

#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/tile/tests/phase_fixture.h"

namespace zaz_ozazoda::tile {
namespace {

using fixture::kEnd;
using fixture::phase;
using fixture::pointer_row;
using Phases = std::vector<exchange::PhysicalExchangePhase>;

const PlacedExchange& placed(const ExchangeLayout& layout, std::uint32_t id) {
  return layout.exchanges.at(low::ExchangePhaseId(id));
}

TEST(RowLayout, NoPhasesEndAtTheAlignedBase) {
  for (const auto& [base, end] : {std::pair<std::uint32_t, std::uint32_t>{0x100, 0x100}, {0x101, 0x108}, {0, 0}}) {
    const auto layout = layout_exchange_rows({}, 0, 1, base, false);
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_TRUE(layout->exchanges.empty());
    EXPECT_EQ(layout->end, end);
  }
  // Rounding 0xFFFFFFF9 up to a multiple of 8 gives 0x100000000, which does not fit in 32 bits.
  const auto overflow = layout_exchange_rows({}, 0, 1, 0xFFFFFFF9, false);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "tile-program address arithmetic overflowed");
  // The result is 0 for this scheduled tile, although its phase has a row.
  EXPECT_EQ(compact_exchange_table_bytes(Phases{phase(0, {pointer_row(4)})}, 0, 1), 0u);
}

TEST(RowLayout, RowsAlikeApartFromAddressesAreStoredOnce) {
  // Phases 0 and 2 share a row; phase 1's row occurs once; phases 3 and 4
  // share one without address words.
  ipu_exchange::EncodedRow plain;
  // Without address word offsets there is nothing to fill in, so two such rows can share storage
  // with no setup.
  plain.words = {0x0C000000, kEnd};
  const Phases phases{phase(0, {pointer_row(0x100)}), phase(1, {pointer_row(0x300, 0x0D000000)}),
                      phase(2, {pointer_row(0x200)}), phase(3, {plain}), phase(4, {plain})};
  // From the aligned base 0x1008 the pieces follow in phase order: row 8 bytes, offsets 4, values
  // 4, phase 1's row at 0x1018, phase 2's values at 0x1020. These end at 0x1024, so the next row
  // moves up to 0x1028.
  const auto layout = layout_exchange_rows(phases, 0, 1, 0x1001, false);
  ASSERT_TRUE(layout) << layout.error().message();
  const PlacedExchange& first = placed(*layout, 0);
  EXPECT_EQ(first.address, 0x1008u);
  // The shared copy has its address bits cleared. The setup values are whole words, opcode
  // included, so 0x12340100 replaces 0x12340000 outright.
  EXPECT_EQ(first.words, (std::vector<std::uint32_t>{0x12340000, kEnd}));
  ASSERT_TRUE(first.setup);
  EXPECT_EQ(first.setup->offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(first.setup->offsets_address, 0x1010u);  // right after the row
  EXPECT_EQ(first.setup->values, std::vector<std::uint32_t>{0x12340100});
  EXPECT_EQ(first.setup->values_address, 0x1014u);

  const PlacedExchange& once = placed(*layout, 1);
  EXPECT_EQ(once.address, 0x1018u);
  // A row used by a single phase keeps its address in place and needs no setup.
  EXPECT_EQ(once.words, (std::vector<std::uint32_t>{0x0D000300, kEnd}));
  EXPECT_FALSE(once.setup);

  const PlacedExchange& again = placed(*layout, 2);
  EXPECT_EQ(again.address, first.address);
  EXPECT_EQ(again.words, first.words);
  ASSERT_TRUE(again.setup);
  // The offsets are the same for both phases and are stored once; only the values are stored per
  // phase.
  EXPECT_EQ(again.setup->offsets_address, 0x1010u);
  EXPECT_EQ(again.setup->values, std::vector<std::uint32_t>{0x12340200});
  EXPECT_EQ(again.setup->values_address, 0x1020u);

  EXPECT_EQ(placed(*layout, 3).address, 0x1028u);
  EXPECT_EQ(placed(*layout, 4).address, 0x1028u);
  EXPECT_FALSE(placed(*layout, 3).setup);
  EXPECT_FALSE(placed(*layout, 4).setup);
  EXPECT_EQ(layout->end, 0x1030u);
}

TEST(RowLayout, RowPatchesKeepARowToItself) {
  // Apart from the patches these rows would qualify for sharing, as they differ only in their
  // address.
  Phases phases{phase(0, {pointer_row(0x100)}), phase(1, {pointer_row(0x200)})};
  // 5, 9, 13 rises by 4 throughout and shrinks to a start and a step. Two values stay a table, and
  // 5, 9, 14 has uneven steps, so it needs one too.
  phases[1].row_patches[0] = {{{5, 9, 13}, 0}, {{5, 9}, 0}, {{5, 9, 14}, 0}};
  const auto layout = layout_exchange_rows(phases, 0, 1, 0, false);
  ASSERT_TRUE(layout) << layout.error().message();
  EXPECT_EQ(placed(*layout, 0).address, 0u);
  EXPECT_FALSE(placed(*layout, 0).setup);
  const PlacedExchange& own = placed(*layout, 1);
  EXPECT_EQ(own.address, 8u);
  EXPECT_EQ(own.words, (std::vector<std::uint32_t>{0x12340200, kEnd}));
  EXPECT_FALSE(own.setup);
  ASSERT_EQ(own.patches.size(), 3u);
  EXPECT_EQ(own.patches[0].values, decltype(own.patches[0].values)(ExchangePatch::Arithmetic{5, 4}));
  // Phase 1's row covers 8 to 0x10, so this table takes 0x10 to 0x18 and the next 0x18 to 0x24.
  // The end is not rounded up.
  EXPECT_EQ(own.patches[1].values, decltype(own.patches[1].values)(ExchangePatch::Table{{5, 9}, 0x10}));
  EXPECT_EQ(own.patches[2].values, decltype(own.patches[2].values)(ExchangePatch::Table{{5, 9, 14}, 0x18}));
  EXPECT_EQ(layout->end, 0x24u);  // 8 and 12 bytes of tables, no space for the progression
}

TEST(RowLayout, TilesBeyondTheScheduledOnesStoreAnInactiveRowPerPhase) {
  Phases phases;
  for (std::uint32_t i = 0; i < 5; ++i) phases.push_back(phase(i, {pointer_row(0x100)}));
  const auto layout = layout_exchange_rows(phases, 3, 1, 0x2000, false);
  ASSERT_TRUE(layout) << layout.error().message();
  // Each row is one 4-byte word on a multiple of 8, and the last has no padding after it: 4 * 8 +
  // 4 = 36 bytes.
  EXPECT_EQ(layout->end - 0x2000, 8u * 5 - 4);
  for (const auto& [id, p] : layout->exchanges) {
    EXPECT_EQ(p.words, std::vector<std::uint32_t>{kEnd});
    EXPECT_FALSE(p.active);
    // Identical inactive rows are not merged: each phase has its own address.
    EXPECT_EQ(p.address, 0x2000 + 8 * id.value);
  }
  // With two scheduled tiles, tile 1 counts as scheduled and must have a row; it does not fall
  // back to the inactive one.
  const auto missing = layout_exchange_rows(phases, 1, 2, 0, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exchange phase has no row for tile 1");
  EXPECT_EQ(compact_exchange_table_bytes(phases, 4, 1), 8u * 5 - 4);
}

TEST(RowLayout, DiagnosisRefusesARowBesideItsTilesData) {
  std::vector<ipu_exchange::EncodedRow> rows(4, ipu_exchange::EncodedRow::inactive());
  rows[3] = pointer_row(0x100);
  Phases phases{phase(5, rows)};
  exchange::ExchangeActivity receive;
  receive.transfer = 2;
  receive.kind = exchange::ExchangeActivityKind::Receive;
  // The row takes 8 bytes at 0x5c000 and the data starts at 0x5e000, so no bytes overlap. Both
  // still lie in the 16 KiB element from 0x5c000 to 0x60000, and that is what the check refuses.
  receive.address = 0x5e000;
  receive.words = 4;
  phases[0].activities[3] = {receive};
  constexpr std::uint32_t rows_at = memory::kExecutableRegion.start;
  // With the switch off the same placement is accepted.
  ASSERT_TRUE(layout_exchange_rows(phases, 3, 4, rows_at, false));
  const auto conflict = layout_exchange_rows(phases, 3, 4, rows_at, true);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "tile 3 phase ExchangePhaseId(5) exchange row at 0x5c000 shares an SRAM element with transfer 2 Receive "
            "data at 0x5e000");
  // One 16 KiB element lower the rows no longer meet the data.
  EXPECT_TRUE(layout_exchange_rows(phases, 3, 4, rows_at - memory::kRegion0ElementBytes, true));
}

}  // namespace
}  // namespace zaz_ozazoda::tile
