/*
 * Runs exchange phases on the simulated device and checks the words that land in tile memory. A
 * test gets one row of exchange words per logical tile, from build_phase or from a
 * PhaseProgramBuilder fed with multicast plans, and fills the sender's source with a counting
 * pattern. load_tiles then gives each tile its runtime, row and supervisor program, and only after
 * that does the test run the execution and compare what arrived. The last two tests use a bad
 * source address and a bad row and expect the tile to stop with an exception.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>

#include "ipu-target/ipu21/topology.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/tests/phase_rows.h"
#include "stand-ins/device/tests/tile_program.h"

namespace stand_ins::device {
namespace {

using testing::build_phase;
using testing::Program;
using testing::Transfer;

constexpr std::uint32_t kRowAddress = 0x60000;

// Each tile's supervisor as emission writes an exchange step, then completion.
void load_tiles(SimulatedD600& sim, const ipu_target::Topology& topology,
                const std::vector<std::vector<std::uint32_t>>& rows) {
  for (std::uint16_t logical = 0; logical < rows.size(); ++logical) {
    // Rows are indexed by logical tile, but the simulator's memory and execution take the number
    // the topology maps it to, so later accesses have to go through topology[...] as well.
    const std::uint32_t tile = topology[logical];
    const auto symbols = testing::place_runtime(sim, tile);
    const bool active = !rows[logical].empty();
    // An idle tile still calls kRowAddress below, so there has to be code at that address: it gets
    // a row of one word.
    std::vector<std::uint32_t> row = active ? rows[logical] : std::vector<std::uint32_t>{0x43A00000};
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : row) {
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
    sim.tiles().write_tile_memory(tile, kRowAddress, bytes);
    Program p;
    p.exchange_register(0xA4, 0).word(0x43F080A7);
    if (active) {
      p.call_barrier(symbols.at("tavrin_static_worker_barrier")).exchange_register(0xA6, 1).word(0x41800003);
    } else {
      p.word(0x40C00000).word(0x41800001);
    }
    // The row is called as a subroutine, so its words have to return here before the completion
    // routine can run. A tile whose row faults does not reach it, which the tests see at
    // kCompletionAddress.
    p.call(kRowAddress).call_routine(symbols.at("tavrin_static_complete"));
    p.write(sim, tile);
    // The running is left to the caller's run(), which comes after every tile has been loaded,
    // since the tiles of a phase depend on each other.
    sim.execution().start_supervisor(tile, symbols.at("tavrin_static_start"));
  }
}

std::vector<std::uint32_t> read_words(const SimulatedD600& sim, std::uint32_t tile, std::uint32_t address,
                                      std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(sim.tiles().tile_word(tile, address + 4 * static_cast<std::uint32_t>(i)));
  return out;
}

void write_pattern(SimulatedD600& sim, std::uint32_t tile, std::uint32_t address, std::uint32_t n,
                   std::uint32_t seed) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Each step adds one to all four bytes, so a word that is shifted, repeated or lost shows in
    // the comparison. From seed 0x11223344 word 1 is 0x12233445 and word 7 is 0x18293A4B.
    // pattern() has to keep the same formula, as it gives the expected side.
    const std::uint32_t w = seed + i * 0x01010101u;
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  sim.tiles().write_tile_memory(tile, address, bytes);
}

std::vector<std::uint32_t> pattern(std::uint32_t n, std::uint32_t seed) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(seed + i * 0x01010101u);
  return out;
}

TEST(ExchangePhase, EightWordsArriveWhereTheRowsSay) {
  const auto topology = ipu_target::Topology::d600();
  // The second round moves the destination to 0x64004, a multiple of 4 but not of 8, so the
  // payload starts on an odd word.
  for (std::uint32_t shift : {0u, 4u}) {
    SCOPED_TRACE(shift);
    const std::uint32_t destination = 0x64000 + shift;
    const auto rows = build_phase(topology, 2, {{0, {1}, 8, 0x70000, {destination}}});
    auto sim = SimulatedD600::create();
    write_pattern(*sim, topology[0], 0x70000, 8, 0x11223344);
    load_tiles(*sim, topology, rows);
    const auto report = sim->execution().run();
    EXPECT_EQ(report, (TileExecution::RunReport{2, 0, 0, 1}));
    EXPECT_EQ(read_words(*sim, topology[1], destination, 8), pattern(8, 0x11223344));
    // Nothing lands before or after the payload.
    EXPECT_EQ(sim->tiles().tile_word(topology[1], destination - 4), TileMemory::kPoisonWord);
    EXPECT_EQ(sim->tiles().tile_word(topology[1], destination + 32), TileMemory::kPoisonWord);
    EXPECT_EQ(sim->tiles().tile_word(topology[0], kCompletionAddress), 1u);
    EXPECT_EQ(sim->tiles().tile_word(topology[1], kCompletionAddress), 1u);
  }
}

TEST(ExchangePhase, SeveralTransfersMulticastAndIdleTilesShareAPhase) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<Transfer> transfers = {
      {0, {1, 3}, 100, 0x70000, {0x64000, 0x66000}},  // multicast, more than one send word
      {3, {2}, 5, 0x71000, {0x65000}},
      {2, {0}, 70, 0x72000, {0x68000}},
      {0, {2}, 6, 0x73000, {0x65100}},                // a second message of tile 0 and receive of tile 2
  };
  const auto rows = build_phase(topology, 5, transfers);  // logical tile 4 sits the phase out
  auto sim = SimulatedD600::create();
  for (std::uint32_t t = 0; t < transfers.size(); ++t) {
    // The seed differs by transfer: word i of transfer t has i in its three low bytes and t + 1 +
    // i in the top one, so at these lengths no word of one transfer equals a word of another.
    write_pattern(*sim, topology[transfers[t].sender], transfers[t].source, transfers[t].words, 0x01000000 * (t + 1));
  }
  load_tiles(*sim, topology, rows);
  EXPECT_EQ(sim->execution().run(), (TileExecution::RunReport{5, 0, 0, 1}));
  for (std::uint32_t t = 0; t < transfers.size(); ++t) {
    for (std::size_t j = 0; j < transfers[t].receivers.size(); ++j) {
      SCOPED_TRACE(fmt::format("transfer {} receiver {}", t, j));
      EXPECT_EQ(read_words(*sim, topology[transfers[t].receivers[j]], transfers[t].destinations[j], transfers[t].words),
                pattern(transfers[t].words, 0x01000000 * (t + 1)));
    }
  }
  // Every tile leaves the phase on one cycle, after the longest row.
  EXPECT_EQ(sim->tiles().tile_cycles(topology[4]), sim->tiles().tile_cycles(topology[0]));
  // Only touched pages exist.
  EXPECT_LT(sim->tiles().allocated_pages(), 50u);
}

// Points every receiver row's first pointer at `destination`.
void point_receivers(ipu_exchange::MulticastPlan& plan, std::uint32_t destination) {
  for (auto& row : plan.receivers) {
    for (std::uint32_t& w : row) {
      if ((w & 0xfc040000u) == 0x60000000u) {
        // The address field counts words, so 0x64000 is written as 0x19000. The destination has to
        // be a multiple of 4, since the division drops the rest, and below 0x100000, so that bit
        // 18, which the match above requires to be clear, stays clear.
        w = (w & 0x63f80000u) | (destination / 4);
        // Leaves only the inner loop: later pointers of this row stay as they are, and the next
        // receiver's row is still patched.
        break;
      }
    }
  }
}

// Places the plan's transfer as early as the phase allows.
void append_transfer(ipu_exchange::PhaseProgramBuilder& builder, const ipu_exchange::MulticastPlan& plan,
                     std::uint32_t id, std::uint16_t sender, const std::vector<std::uint16_t>& held,
                     const std::vector<std::uint16_t>& receivers, std::uint32_t items) {
  // The plan is prepared as it stands now, so the sender and receiver addresses have to be patched
  // before this call.
  auto prepared = plan.prepare(id);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The offset is found against what the builder already holds and is used at once with the same
  // tiles and item count, so the order in which transfers are appended shapes the phase.
  auto offset = builder.earliest_transfer_offset(sender, held, receivers, *prepared, items, 0);
  ASSERT_TRUE(offset) << offset.error().message();
  ASSERT_TRUE(builder.append_transfer_at(sender, held, receivers, *prepared, *offset, items));
}

// The phase's rows, an empty one for a tile without a row.
std::vector<std::vector<std::uint32_t>> finished_rows(ipu_exchange::PhaseProgramBuilder& builder) {
  auto finished = builder.finish();
  // An ASSERT needs a void function, so a failed finish is recorded here and answered with an
  // empty list; the callers' check for 4 rows then ends the test.
  EXPECT_TRUE(finished) << finished.error().message();
  std::vector<std::vector<std::uint32_t>> rows;
  if (!finished) return rows;
  for (auto& row : finished->rows) rows.push_back(row ? row->words : std::vector<std::uint32_t>{});
  return rows;
}

// 64-bit items to both tiles of a receiving pair, the sender's partner held.
TEST(ExchangePhase, APairedMulticastLandsWholeOnBothTilesOfThePair) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<std::uint16_t> receivers{2, 3};
  const std::vector<std::uint16_t> held{1};
  for (const std::uint32_t items : {8u, 64u}) {
    SCOPED_TRACE(items);
    auto plan = ipu_exchange::paired_multicast(topology, 0, receivers, items);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_TRUE(ipu_exchange::patch_sender_address(plan->sender, 0x70000));
    point_receivers(*plan, 0x64000);
    ipu_exchange::PhaseProgramBuilder builder(4);
    append_transfer(builder, *plan, 0, 0, held, receivers, items);
    const auto rows = finished_rows(builder);
    ASSERT_EQ(rows.size(), 4u);

    auto sim = SimulatedD600::create();
    // An item is 64 bits, hence two words: 8 items are 16 words and 64 items are 128.
    write_pattern(*sim, topology[0], 0x70000, 2 * items, 0x51525354);
    load_tiles(*sim, topology, rows);
    EXPECT_EQ(sim->execution().run().halted, 4u);
    for (const std::uint16_t r : receivers) {
      SCOPED_TRACE(r);
      EXPECT_EQ(read_words(*sim, topology[r], 0x64000, 2 * items), pattern(2 * items, 0x51525354));
      EXPECT_EQ(sim->tiles().tile_word(topology[r], 0x64000 + 8 * items), TileMemory::kPoisonWord);
    }
  }
}

// One tile of a receiving pair takes an ordinary 32-bit stream and both tiles
// take a paired stream in the same phase, the ordinary one before the paired
// one or after the paired format has closed again: the ordinary stream keeps
// its 4-byte items, and the pair's selection still reaches the tile that made
// ordinary selections of its own.
TEST(ExchangePhase, AnOrdinaryStreamBesideAPairedOneInOneRowLandsWhole) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<std::uint16_t> pair{2, 3};
  const std::vector<std::uint16_t> held{1};
  constexpr std::uint32_t kWords = 24;
  constexpr std::uint32_t kItems = 8;
  for (const bool ordinary_first : {true, false}) {
    for (const std::uint16_t ordinary_receiver : pair) {
      SCOPED_TRACE(fmt::format("ordinary {} the paired stream, at tile {}", ordinary_first ? "before" : "after",
                               ordinary_receiver));
      const std::vector<std::uint16_t> alone{ordinary_receiver};
      ipu_exchange::PhaseProgramBuilder builder(4);
      auto ordinary = ipu_exchange::multicast(topology, 0, alone, kWords, 0);
      ASSERT_TRUE(ordinary) << ordinary.error().message();
      ASSERT_TRUE(ipu_exchange::patch_sender_address(ordinary->sender, 0x70000));
      point_receivers(*ordinary, 0x66000);
      auto paired = ipu_exchange::paired_multicast(topology, 0, pair, kItems);
      ASSERT_TRUE(paired) << paired.error().message();
      ASSERT_TRUE(ipu_exchange::patch_sender_address(paired->sender, 0x71000));
      point_receivers(*paired, 0x64000);
      if (ordinary_first) {
        append_transfer(builder, *ordinary, 0, 0, {}, alone, kWords);
        append_transfer(builder, *paired, 1, 0, held, pair, kItems);
      } else {
        append_transfer(builder, *paired, 0, 0, held, pair, kItems);
        append_transfer(builder, *ordinary, 1, 0, {}, alone, kWords);
      }
      const auto rows = finished_rows(builder);
      ASSERT_EQ(rows.size(), 4u);

      auto sim = SimulatedD600::create();
      // The top bytes run from 0x11 to 0x28 here and from 0x51 to 0x60 in the paired data, so a
      // word from the wrong stream is told apart.
      write_pattern(*sim, topology[0], 0x70000, kWords, 0x11121314);
      write_pattern(*sim, topology[0], 0x71000, 2 * kItems, 0x51525354);
      load_tiles(*sim, topology, rows);
      EXPECT_EQ(sim->execution().run().halted, 4u);
      EXPECT_EQ(read_words(*sim, topology[ordinary_receiver], 0x66000, kWords), pattern(kWords, 0x11121314));
      EXPECT_EQ(sim->tiles().tile_word(topology[ordinary_receiver], 0x66000 + 4 * kWords), TileMemory::kPoisonWord);
      for (const std::uint16_t r : pair) {
        SCOPED_TRACE(r);
        EXPECT_EQ(read_words(*sim, topology[r], 0x64000, 2 * kItems), pattern(2 * kItems, 0x51525354));
        EXPECT_EQ(sim->tiles().tile_word(topology[r], 0x64000 + 8 * kItems), TileMemory::kPoisonWord);
      }
    }
  }
}

// The sender's send reads past the end of tile memory: the card faults the
// read instead of sending zeros, and the tile does not complete.
TEST(ExchangePhase, ASendFromOutsideTileMemoryStopsItsTileWithAnInvalidAddress) {
  const auto topology = ipu_target::Topology::d600();
  const auto rows = build_phase(topology, 2, {{0, {1}, 8, 0xE7FF0, {0x64000}}});
  auto sim = SimulatedD600::create();
  // Only 4 of the 8 words are written: 0xE7FF0 plus 16 bytes is 0xE8000, where tile memory ends,
  // and the other four would come from beyond it.
  write_pattern(*sim, topology[0], 0xE7FF0, 4, 0x11223344);
  load_tiles(*sim, topology, rows);
  const auto report = sim->execution().run();
  EXPECT_EQ(report.stopped, 1u);
  // The shift binds tighter than the mask, so this takes bits 4 to 7 of the status, the exception
  // code.
  EXPECT_EQ(sim->tiles().context_status(topology[0], 0) >> 4 & 0xF, 8u);
  EXPECT_NE(sim->tiles().tile_word(topology[0], kCompletionAddress), 1u);
}

TEST(ExchangePhase, AnUndecodableRowStopsItsTileWithAnExchangeError) {
  const auto topology = ipu_target::Topology::d600();
  auto sim = SimulatedD600::create();
  // The second word is the one load_tiles uses as a whole idle row, so it is the first word that
  // stops the tile.
  load_tiles(*sim, topology, {{0x438080A6, 0x43A00000}});
  EXPECT_EQ(sim->execution().run().stopped, 1u);
  EXPECT_EQ(sim->tiles().context_status(topology[0], 0) >> 4 & 0xF, 13u);
}

}  // namespace
}  // namespace stand_ins::device
