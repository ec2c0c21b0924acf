/*
 * Drives the tile debug calls against a simulated device and checks both what they return and
 * which registers they write. The fixture opens the device on the simulator, presets two M
 * registers of one tile and empties the access log. Tests built on it set run states or faults,
 * call the device, and compare the logged writes with the expected stop, restore and clear
 * sequence. Two tests outside the fixture create their own simulator with logging off: one writes
 * to 1472 tiles to bound page allocation, the other runs two threads against one context.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ipu-driver/device.h"
#include "ipu-driver/requests.h"
#include "ipu-target/ipu21/tile_memory_map.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/tile.h"

namespace ipu_driver {
namespace {

using stand_ins::device::AccessRecord;
using stand_ins::device::SimulatedD600;
using Kind = AccessRecord::Kind;
using ipu_target::ipu21::tile_memory::kRuntimeState;
using ipu_target::ipu21::tile_memory::kTileMemoryEnd;
using ipu_target::ipu21::tile_memory::kTileMemoryStart;
using namespace std::chrono_literals;

constexpr std::uint16_t kTile = 42;
// Debug blocks are 64 bytes apart, so tile 42 starts at 0x30000 + 0xa80 = 0x30a80.
constexpr std::uint32_t kBlock = 0x30000 + 64 * kTile;

class TileDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = SimulatedD600::create();
    device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
    // Known values in m0 and m1, the two registers the driver borrows for memory access. Tests
    // compare them afterwards to show that they were put back.
    sim->tiles().set_m_register(kTile, 0, 0, 0xaaaa0000);
    sim->tiles().set_m_register(kTile, 0, 1, 0xbbbb1111);
    // Cleared last, so the log holds only what the test body causes.
    sim->clear_log();
  }

  // The register writes to one offset of the tile's block, in order.
  std::vector<std::uint64_t> writes_to(std::uint32_t offset) const {
    std::vector<std::uint64_t> out;
    for (const AccessRecord& r : sim->log()) {
      if (r.kind == Kind::Write && r.target == kBlock + offset) out.push_back(r.value);
    }
    return out;
  }

  std::shared_ptr<SimulatedD600> sim;
  std::shared_ptr<Device> device;
};

// Success becomes "ok", so a call that was expected to fail shows up as a text mismatch instead of
// reading an error that isn't there.
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message(); }

TEST_F(TileDebug, ChecksComeBeforeAnyRegister) {
  // Tile 5120 is the first one out of range: 0x30000 + 64 * 5120 = 0x80000. Each message adds the
  // offset of the register the call would have touched first, or reports on, such as 0x18 for the
  // exception clear.
  EXPECT_EQ(error_of(device->tile_context_state(5120, 0)), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(error_of(device->clear_tile_exception(5120, 0)), "invalid device data: configuration offset 0x80018");
  EXPECT_EQ(error_of(device->execute_tile_instruction(5120, 0, tdi::kGetM0)),
            "invalid device data: configuration offset 0x80024");
  EXPECT_EQ(error_of(device->tile_exchange_state(5120)), "invalid device data: configuration offset 0x80028");
  EXPECT_EQ(error_of(device->read_tile_word_without_save(5120, 0, kTileMemoryStart)),
            "invalid device data: configuration offset 0x8001c");
  EXPECT_EQ(error_of(device->read_tile_word(5120, kTileMemoryStart)),
            "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(error_of(device->tile_context_state(kTile, 7)), "invalid device data: tile context out of range");
  // Tile and context are both bad here; the context is checked first, so it is the one reported.
  EXPECT_EQ(error_of(device->read_tile_m_register(5120, 7, 0)), "invalid device data: tile context out of range");
  // The address is checked before the context: 7 is out of range too, but the misaligned address
  // is reported.
  EXPECT_EQ(error_of(device->read_tile_word_from_context(kTile, 7, kTileMemoryStart + 2, false)),
            "invalid device data: invalid tile memory address 0x4c002");
  EXPECT_EQ(error_of(device->read_tile_word(kTile, kTileMemoryEnd)),
            "invalid device data: invalid tile memory address 0xe8000");
  EXPECT_EQ(error_of(device->write_tile_word(kTile, 0, kTileMemoryStart - 4, 1, false)),
            "invalid device data: tile memory write address is invalid");
  EXPECT_TRUE(sim->log().empty());
  EXPECT_TRUE(device->tile_context_state(5119, 6));  // its block ends at 0x80000
}

TEST_F(TileDebug, StateWordFields) {
  sim->tiles().set_context_state(kTile, 0, 1);
  sim->tiles().set_context_state(kTile, 3, 2);
  sim->tiles().set_receive_error(kTile, 5);
  sim->tiles().set_exchange_state(kTile, 0x11, 0x22);
  EXPECT_EQ(device->tile_context_state(kTile, 0).value(), 1u);
  EXPECT_EQ(device->tile_context_state(kTile, 3).value(), 2u);
  EXPECT_EQ(device->tile_exchange_receive_error(kTile).value(), TileExchangeReceiveError::DataBreak);
  EXPECT_EQ(device->tile_exchange_state(kTile).value(), (std::pair<std::uint32_t, std::uint32_t>{0x11, 0x22}));
  ASSERT_TRUE(device->clear_tile_exception(kTile, 3));
  // The clear register takes one bit per context: 1 << 3 = 8.
  EXPECT_EQ(writes_to(debug_block::kExceptionClear), std::vector<std::uint64_t>{8});
  // 0xc3 >> 4 = 0xc, which is 12; the low four bits play no part.
  EXPECT_EQ(display_name(tile_exception_from_status(0xc3)), "TEXCPT_INVALID_INSTR");
}

TEST_F(TileDebug, RunningSupervisorIsStoppedReadAndReleased) {
  sim->tiles().set_context_state(kTile, 0, 1);
  sim->tiles().write_tile_memory(kTile, kRuntimeState.start, std::vector<std::uint8_t>{1, 0, 0, 0});
  auto word = device->read_tile_word(kTile, kRuntimeState.start);
  ASSERT_TRUE(word) << word.error().message();
  EXPECT_EQ(*word, 1u);
  // Bit 0 asks the supervisor to stop, then the mask found before the read, 0, is written back.
  EXPECT_EQ(writes_to(debug_block::kStopMask), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(writes_to(debug_block::kExceptionClear), std::vector<std::uint64_t>{1});
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 0), 0xaaaa0000u);
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 1), 0xbbbb1111u);
  EXPECT_EQ(device->tile_context_state(kTile, 0).value(), 1u);

  // Stop bits of other contexts are kept.
  sim->clear_log();
  // This write is logged as well, which is why the expected list below starts with 0x10.
  ASSERT_TRUE(device->write_config(kBlock + debug_block::kStopMask, 1 << 4));
  auto again = device->read_tile_word(kTile, kRuntimeState.start);
  ASSERT_TRUE(again) << again.error().message();
  // The hold adds its bit to the mask it found, 0x10 | 0x1 = 0x11, and the release writes back
  // 0x10 rather than 0.
  EXPECT_EQ(writes_to(debug_block::kStopMask), (std::vector<std::uint64_t>{0x10, 0x11, 0x10}));
  EXPECT_EQ(writes_to(debug_block::kExceptionClear), std::vector<std::uint64_t>{1});
}

TEST_F(TileDebug, StoppedContextIsAccessedWithoutAHold) {
  // Both values have the upper state bit set, which the hold takes as already stopped, so there is
  // nothing to request or to release.
  for (std::uint32_t state : {2u, 3u}) {
    sim->tiles().set_context_state(kTile, 0, state);
    sim->clear_log();
    ASSERT_TRUE(device->write_tile_word(kTile, 0, 0x60000, 0x12345678, false));
    EXPECT_EQ(sim->tiles().tile_word(kTile, 0x60000), 0x12345678u);
    EXPECT_EQ(device->read_tile_program_counter(kTile, 0).value(), 0u);
    EXPECT_TRUE(writes_to(debug_block::kStopMask).empty());
    EXPECT_TRUE(writes_to(debug_block::kExceptionClear).empty());
  }
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 0), 0xaaaa0000u);
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 1), 0xbbbb1111u);
}

TEST_F(TileDebug, MRegisterIndexIsCheckedWhileHeld) {
  sim->tiles().set_context_state(kTile, 2, 1);
  sim->tiles().set_m_register(kTile, 2, 7, 77);
  EXPECT_EQ(device->read_tile_m_register(kTile, 2, 7).value(), 77u);
  sim->clear_log();
  // The index is checked inside the hold, so even this rejected call stops and releases context 2,
  // whose bit is 1 << 2 = 4.
  EXPECT_EQ(error_of(device->read_tile_m_register(kTile, 2, 16)), "invalid device data: M register index out of range");
  EXPECT_EQ(writes_to(debug_block::kStopMask), (std::vector<std::uint64_t>{4, 0}));
  EXPECT_EQ(writes_to(debug_block::kExceptionClear), std::vector<std::uint64_t>{4});
}

TEST_F(TileDebug, AFailedLoadRestoresAndReleases) {
  sim->tiles().set_context_state(kTile, 0, 1);
  // The load fails after m1 has received the address, so the register checks below show that the
  // restore also runs on the error path.
  sim->faults().fail_tdi_instruction(kTile, tdi::kLoad, 5);
  EXPECT_EQ(error_of(device->read_tile_word(kTile, 0x60000)), "invalid device data: TDI instruction failed with status 0x5");
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 0), 0xaaaa0000u);
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 1), 0xbbbb1111u);
  EXPECT_EQ(writes_to(debug_block::kStopMask), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(device->tile_context_state(kTile, 0).value(), 1u);
}

TEST_F(TileDebug, BusyWaitsGiveUpAfter100Milliseconds) {
  sim->faults().hold_tdi_busy(kTile, true);
  const auto start = device->now();
  EXPECT_EQ(error_of(device->execute_tile_instruction(kTile, 0, tdi::kGetM0)), "device timeout: TDI instruction");
  // Measured with the device's own clock, which the polling loop reads too; the next check allows
  // less than 1 ms of overshoot.
  EXPECT_GE(device->now() - start, 100ms);
  EXPECT_LT(device->now() - start, 101ms);
  sim->faults().hold_tdi_busy(kTile, false);

  sim->tiles().set_context_state(kTile, 1, 1);
  sim->faults().never_stop(kTile, 1, true);
  sim->clear_log();
  EXPECT_EQ(error_of(device->read_tile_program_counter(kTile, 1)), "device timeout: stopping tile context");
  // A stop that never takes effect is withdrawn: the timeout path writes the old mask back before
  // the error is returned.
  EXPECT_EQ(writes_to(debug_block::kStopMask), (std::vector<std::uint64_t>{2, 0}));
}

TEST_F(TileDebug, InactiveContextReads) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Fills the last four words of tile memory, 0xe7ff0 up to 0xe8000, with 1 to 4, low byte
    // first.
    sim->tiles().write_tile_memory(kTile, 0xe7ff0 + 4 * i, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i + 1), 0, 0, 0});
  }
  // A worker in state 0 is read without a stop request.
  auto words = device->read_tile_words_from_inactive_context(kTile, 1, 0xe7ff0, 4);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(writes_to(debug_block::kStopMask).empty());
  EXPECT_EQ(device->read_tile_words_from_inactive_context(kTile, 1, 0xe7ffc, 1).value(), std::vector<std::uint32_t>{4});
  EXPECT_TRUE(device->read_tile_words_from_inactive_context(kTile, 1, 0x60000, 0).value().empty());

  EXPECT_EQ(error_of(device->read_tile_words_from_inactive_context(kTile, 1, 0xe7ffc, 2)),
            "invalid device data: invalid tile memory range 0xe7ffc..0xe8004");
  EXPECT_EQ(error_of(device->read_tile_words_from_inactive_context(kTile, 0, 0x60000, 1)),
            "invalid device data: inactive SRAM diagnostic requires a worker context");
  // 4 * 0x40000000 is 2^32, which would wrap to 0 in 32 bits and look like an empty range.
  EXPECT_EQ(error_of(device->read_tile_words_from_inactive_context(kTile, 1, 0x60000, 0x40000000)),
            "invalid device data: tile diagnostic size overflow");
  // The byte size, 32, fits here, but 0xfffffff0 + 0x20 goes past 2^32.
  EXPECT_EQ(error_of(device->read_tile_words_from_inactive_context(kTile, 1, 0xfffffff0, 8)),
            "invalid device data: tile diagnostic range overflow");
  // One bad address rejects the whole list, although the first entry is valid.
  const std::uint32_t bad[] = {0x60000, 0x60002};
  EXPECT_EQ(error_of(device->read_tile_words_at_addresses_from_inactive_context(kTile, 1, bad)),
            "invalid device data: invalid tile memory address in diagnostic read");
  // A running worker is stopped for the read.
  sim->tiles().set_context_state(kTile, 1, 1);
  sim->clear_log();
  ASSERT_TRUE(device->read_tile_words_from_inactive_context(kTile, 1, 0xe7ff0, 1));
  EXPECT_EQ(writes_to(debug_block::kStopMask), (std::vector<std::uint64_t>{2, 0}));
}

TEST(SimulatedTileMemory, AllocatesOnlyWhereWritten) {
  auto sim = SimulatedD600::create();
  auto device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
  sim->set_logging(false);
  for (std::uint16_t t = 0; t < 1472; ++t) {
    // State 2 counts as stopped, so the write needs no stop request on any tile.
    sim->tiles().set_context_state(t, 0, 2);
    ASSERT_TRUE(device->write_tile_word(t, 0, kRuntimeState.start, t + 1u, false));
  }
  // One word was written per tile, so at most one page per tile may exist.
  EXPECT_LE(sim->tiles().allocated_pages(), 1472u);
  EXPECT_EQ(device->read_tile_word(1000, kRuntimeState.start).value(), 1001u);
  EXPECT_EQ(device->read_tile_word(1000, 0x90000).value(), stand_ins::device::TileMemory::kPoisonWord);  // never written
  // Reading the unwritten address must not have added a page.
  EXPECT_LE(sim->tiles().allocated_pages(), 1472u);
}

TEST(TileDebugThreads, ConcurrentAccessesDoNotInterleave) {
  auto sim = SimulatedD600::create();
  auto device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
  sim->set_logging(false);
  sim->tiles().set_context_state(3, 0, 1);
  sim->tiles().set_program_counter(3, 0, 0x4c100);
  for (std::uint32_t m = 0; m < 16; ++m) sim->tiles().set_m_register(3, 0, m, 0x1000 + m);
  std::atomic<int> wrong{0};
  // A program counter read passes through m0, so without mutual exclusion a read of m0 could
  // return 0x4c100 instead of 0x1000, and the other way round.
  auto reader = [&](bool pcs) {
    for (int i = 0; i < 200; ++i) {
      if (pcs) {
        auto pc = device->read_tile_program_counter(3, 0);
        if (!pc || *pc != 0x4c100) ++wrong;
      } else {
        const std::uint32_t m = static_cast<std::uint32_t>(i % 16);
        auto value = device->read_tile_m_register(3, 0, m);
        if (!value || *value != 0x1000 + m) ++wrong;
      }
    }
  };
  std::thread a(reader, true);
  std::thread b(reader, false);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each program counter read overwrites m0 for a while, so its final value shows that the
  // restores took place.
  EXPECT_EQ(sim->tiles().m_register(3, 0, 0), 0x1000u);
  EXPECT_EQ(sim->tiles().m_register(3, 0, 1), 0x1001u);
}

}  // namespace
}  // namespace ipu_driver
