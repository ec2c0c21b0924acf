/*
 * Feeds hand-made transfers and phases to the exchange diagnostics and checks the reported
 * figures. Two tests record transfers, emit a single log event and compare its fields as text; the
 * last one asks about the tiles of a hand-built phase directly. Emitting takes the diagnostics
 * over, so a test that looks at the records must do so first.
 */
#include "zaz-ozazoda/exchange/diagnostic.h"

#include <gtest/gtest.h>

#include "support/log.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace zaz_ozazoda::exchange::diagnostic {
namespace {

// The capture is in place before emit runs, so the event lands in it. A wrong count is only noted
// by EXPECT_EQ; with no event at all, at(0) throws instead of reading past the end.
support::log::Event emitted(PhaseDiagnostics diagnostics, std::uint32_t horizon, const MaterializedSchedule& schedule) {
  support::log::Capture capture;
  std::move(diagnostics).emit(3, low::WorkProvenance{}, horizon, schedule);
  auto events = capture.find("exchange scheduler diagnostics");
  EXPECT_EQ(events.size(), 1u);
  return events.at(0);
}

TEST(PhaseDiagnostics, ChainOfTwentyReportsItsLastTwelveOldestFirst) {
  constexpr std::uint16_t kTiles = 21;
  PhaseDiagnostics diagnostics(kTiles, 2);
  // Transfer i carries 4 words from tile i to tile i + 1 during cycles 10i to 10i + 8, so 20
  // transfers need 21 tiles.
  for (std::uint16_t i = 0; i < 20; ++i) {
    const TransferDestination to{static_cast<std::uint16_t>(i + 1), 0x60000};
    // Each transfer waits for its source, which the previous one fed.
    diagnostics.record(i, 0x50000 + i, std::span(&to, 1), 4, 10u * i, 10u * i + 8, i);
  }
  // Nothing fed tile 0 before the first transfer, so that one has no predecessor; transfer 5
  // leaves tile 5, which transfer 4 filled.
  EXPECT_EQ(diagnostics.records()[0].predecessor, std::nullopt);
  EXPECT_EQ(diagnostics.records()[5].predecessor, 4u);
  const auto schedule = MaterializedSchedule::make(kTiles, {});
  const auto event = emitted(std::move(diagnostics), 100, schedule);
  EXPECT_EQ(event.target, "zaz_ozazoda::exchange::diagnostic");
  EXPECT_EQ(event.field("critical_chain_length"), "20");
  const std::string tail = *event.field("critical_chain_tail");
  // Of the indices 0 to 19 the last twelve start at 8. Its entry shows the recorded values in
  // decimal: 327688 is 0x50000 + 8, 393216 is 0x60000, and the cycles run from 80 to 88.
  EXPECT_TRUE(tail.starts_with("[(8, 8, 327688, [(9, 393216)], 4, 80, 88, 8), (9, ")) << tail;
  EXPECT_TRUE(tail.ends_with("(19, 19, 327699, [(20, 393216)], 4, 190, 198, 19)]")) << tail;
  EXPECT_EQ(event.field("scheduled_chunks"), "20");
  EXPECT_EQ(event.field("source_words"), "80");
  // No tile sends or receives more than 4 words, which gives the bound of 4 cycles and, with a
  // horizon of 100, an excess of 96.
  EXPECT_EQ(event.field("role_word_lower_bound_cycles"), "4");
  EXPECT_EQ(event.field("scheduler_excess_cycles"), "96");
  EXPECT_EQ(event.field("maximum_endpoint_roles"), "2");
  // No tile of the builder takes part: no padding at all.
  EXPECT_EQ(event.field("mean_final_padding_cycles"), "0");
  EXPECT_EQ(event.field("maximum_final_padding_cycles"), "0");
}

TEST(PhaseDiagnostics, TiesEndTheChainLateAndOrderTheBusiestTiles) {
  PhaseDiagnostics diagnostics(4, 3);
  const std::vector<TransferDestination> both{{1, 0x60000}, {2, 0x60000}};
  const TransferDestination three{3, 0x60000};
  diagnostics.record(0, 0x50000, both, 100, 0, 50, 0);
  // Tile 3 sends to itself, so its 10 words count once as sent and once as received.
  diagnostics.record(3, 0x50000, std::span(&three, 1), 10, 0, 50, 3);  // ends with the first, recorded later
  auto schedule = MaterializedSchedule::make(4, {});
  // Tiles 1 and 2 receive the same 100 words, so these ready times are what sets them apart in the
  // order of the busiest tiles.
  schedule.tile_ready[2].receive_ready = 60;
  schedule.tile_ready[1].receive_ready = 55;
  // The horizon lies below the role-word bound.
  const auto event = emitted(std::move(diagnostics), 20, schedule);
  // The two transfers share no tile, so neither waits for the other and the chain has one link.
  // Both end at cycle 50, and the one recorded later, index 1, is reported.
  EXPECT_EQ(event.field("critical_chain_length"), "1");
  EXPECT_EQ(event.field("critical_chain_tail"), "[(1, 3, 327680, [(3, 393216)], 10, 0, 50, 3)]");
  EXPECT_EQ(event.field("multicast_chunks"), "1");
  EXPECT_EQ(event.field("maximum_fanout"), "2");
  // Words count once per destination: 2 times 100 for the multicast and 10 for the other transfer.
  EXPECT_EQ(event.field("destination_words"), "210");
  // 20 minus the bound of 100 would be negative; the excess stops at 0 and must not wrap.
  EXPECT_EQ(event.field("scheduler_excess_cycles"), "0");
  // Tiles 0, 1 and 2 move 100 words each: 2 is free last, then 1, then 0.
  EXPECT_EQ(event.field("busiest_tiles"),
            "[(2, 0, 1, 0, 100, 0, 60, 0, 20), (1, 0, 1, 0, 100, 0, 55, 0, 20), (0, 1, 0, 100, 0, 0, 0, 0, 20), "
            "(3, 1, 1, 10, 10, 0, 0, 0, 20)]");
}

TEST(DiagnoseExchangeTile, MissingTileAndSharedElements) {
  PhysicalExchangePhase phase;
  phase.horizon = 40;
  // Two rows make tiles 0 and 1 known, which is why tile 7 is reported as missing below.
  phase.rows = {ipu_exchange::EncodedRow::inactive(), ipu_exchange::EncodedRow::inactive()};
  phase.activities.resize(2);
  ExchangeActivity near;  // same 16 KiB element as the row, other bytes
  near.transfer = 2;
  near.kind = ExchangeActivityKind::Receive;
  near.address = 0x5e000;
  near.words = 16;
  ExchangeActivity far = near;
  far.transfer = 3;
  far.address = 0x60000;
  phase.activities[1] = {near, far};

  const auto missing = diagnose_exchange_tile(phase, 7, memory::kExecutableRegion.start);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exchange diagnostic refers to missing tile 7");

  const auto diagnosis = diagnose_exchange_tile(phase, 1, memory::kExecutableRegion.start);
  ASSERT_TRUE(diagnosis) << diagnosis.error().message();
  // Elements of 0x4000 bytes put 0x5e000 into number 0x17, where the row lies, and 0x60000 into
  // 0x18. Only the first activity therefore overlaps the row.
  EXPECT_EQ(diagnosis->row_elements, (std::vector<ExchangeMemoryElement>{{false, 0x17}}));
  ASSERT_EQ(diagnosis->activities.size(), 2u);
  EXPECT_TRUE(diagnosis->activities[0].overlaps_row);
  EXPECT_FALSE(diagnosis->activities[1].overlaps_row);
  EXPECT_EQ(diagnosis->row.word_count, 1u);
  EXPECT_EQ(diagnosis->horizon, 40u);
  EXPECT_EQ(diagnosis->tile, 1);

  // The row is one word of 4 bytes, so starting at 0xFFFFFFFE it would end beyond the 32-bit
  // range.
  const auto beyond = diagnose_exchange_tile(phase, 1, 0xFFFFFFFE);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().is<ExchangeLoweringError::Overflow>());
}

}  // namespace
}  // namespace zaz_ozazoda::exchange::diagnostic
