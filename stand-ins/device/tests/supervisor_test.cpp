/*
 * Runs small supervisor programs on one simulated tile and checks what they leave in registers,
 * memory and the tile's debug registers. Tests that call runtime routines place the runtime first,
 * because run_from_start takes the entry address from the returned symbols; the fault cases do
 * without it and start at kCodeBase. The report from run() tells a tile that halted from one that
 * stopped on an exception. A stopped tile stays stopped until its exception is cleared, and the
 * next run then executes the same word again.
 */
#include <gtest/gtest.h>

#include "ipu-driver/requests.h"
#include "ipu-driver/tile_state.h"
#include "ipu-target/ipu21/topology.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/tests/tile_program.h"

namespace stand_ins::device {
namespace {

using testing::kCodeBase;
using testing::Program;

constexpr std::uint32_t kTile = 9;

std::uint32_t exception_code(const SimulatedD600& sim, std::uint32_t tile) {
  // As debug access reads it: the context status's bits 4 to 7.
  return sim.tiles().context_status(tile, 0) >> 4 & 0xF;
}

// Each context has two bits in the state word and context 0 has the lowest pair, hence the mask 3.
// The tests expect 0 after completion and 2 after an exception.
std::uint32_t debug_state(const SimulatedD600& sim, std::uint32_t tile) {
  return sim.peek(ipu_driver::kTileDebugBase + tile * ipu_driver::kTileDebugBlockBytes) & 3;
}

// Loads `program` with the runtime and runs it from the runtime's entry.
TileExecution::RunReport run_from_start(SimulatedD600& sim, const Program& program,
                                        const std::map<std::string, std::uint32_t>& symbols) {
  program.write(sim, kTile);
  sim.execution().start_supervisor(kTile, symbols.at("tavrin_static_start"));
  return sim.execution().run();
}

TEST(Supervisor, EveryWordOfTheTableDoesWhatItSays) {
  auto sim = SimulatedD600::create();
  const auto symbols = testing::place_runtime(*sim, kTile);
  Program p;
  p.setzi(1, 0xFFFFF).setzi(3, 0x12345678).add(4, 3, -8);
  p.frame(-8).setzi(0, 77).store_slot(1).load_slot(5, 1);
  // brz on register 0 taken, over a word that must not run.
  p.setzi(0, 0);
  // The branch goes in as a zero word and is patched once its target is known. Ten words precede
  // it, so here() after the skipped setzi is 0x5C000 + 4 * 12 = 0x5C030, and the patched word is
  // 0x1301700C because it holds the target divided by four.
  const std::size_t taken = p.words.size();
  p.word(0).setzi(6, 1);
  p.words[taken] = 0x13000000 | (p.here() >> 2);
  // brz on register 2 not taken.
  p.setzi(2, 5).word(0x13200000 | (0x4C000 >> 2)).setzi(7, 1);
  // A jump over a word.
  const std::size_t jump = p.words.size();
  p.setzi(0, 0).word(0x43000000).setzi(9, 1);
  // Unlike the branch, the setzi before the jump holds the full byte address, which fits its
  // 20-bit immediate: here() is 0x5C048, giving 0x1905C048.
  p.words[jump] = 0x19000000 + p.here();
  // The three call forms return to the next word.
  p.call_barrier(symbols.at("tavrin_static_worker_barrier")).setzi(10, 1);
  p.call_routine(symbols.at("tavrin_static_worker_barrier")).add(10, 10, 1);
  // Bits 20 to 23 of these words name the source register: 0xA4 is written from register 8, 0xA7
  // from registers 15 and 6. The fault cases below expect 0xA7 from register 8 and 0xA4 from
  // register 4 to be refused.
  p.exchange_register(0xA4, 0x60000).word(0x43F080A7).word(0x436080A7).word(0x40C00000);
  p.frame(8).call_routine(symbols.at("tavrin_static_complete"));

  const auto report = run_from_start(*sim, p, symbols);
  EXPECT_EQ(report, (TileExecution::RunReport{1, 0, 0, 0}));
  const auto r = [&](std::uint32_t i) { return sim->tiles().m_register(kTile, 0, i); };
  EXPECT_EQ(r(1), 0xFFFFFu);
  EXPECT_EQ(r(3), 0x12345678u);
  EXPECT_EQ(r(4), 0x12345670u);
  EXPECT_EQ(r(5), 77u);
  EXPECT_EQ(r(6), 0u);
  EXPECT_EQ(r(7), 1u);
  EXPECT_EQ(r(9), 0u);
  EXPECT_EQ(r(10), 2u);
  EXPECT_EQ(r(11), kFrameTop);  // the frames were released
  // Slot 1 of the 8-byte frame lies at kFrameTop - 4. Releasing the frame moves register 11 but
  // does not wipe the memory.
  EXPECT_EQ(sim->tiles().tile_word(kTile, kFrameTop - 8 + 4), 77u);
  EXPECT_EQ(sim->tiles().tile_word(kTile, kCompletionAddress), 1u);
  EXPECT_EQ(debug_state(*sim, kTile), 0u);
}

TEST(Supervisor, FramesLeaveEveryAddressOfTheProgramDataAlone) {
  // Program data reaches from the runtime state's end up to the executable
  // window at 0x5C000 (host descriptors sit right below it) and on up to
  // 0xE7BB0; the frames of an invocation loop and a repeat inside it must
  // touch none of it.
  auto sim = SimulatedD600::create();
  const auto symbols = testing::place_runtime(*sim, kTile);
  const std::uint32_t data[] = {0x586E0, 0x5C000 - 32, 0xE7BB0 - 32};
  const std::vector<std::uint8_t> pattern(32, 0xA5);
  for (std::uint32_t at : data) sim->tiles().write_tile_memory(kTile, at, pattern);
  Program p;
  p.frame(-8).setzi(0, 2).store_slot(0);
  p.frame(-24);
  // Six slots fill the 24-byte inner frame exactly, slot 5 ending where the outer frame's slot 0
  // begins. Reading 2 back from the outer slot shows that the inner stores did not run over it.
  for (std::uint32_t k = 0; k < 6; ++k) p.setzi(0, 0x100 + k).store_slot(k);
  p.load_slot(5, 5).frame(24).load_slot(6, 0).frame(8);
  p.call_routine(symbols.at("tavrin_static_complete"));

  EXPECT_EQ(run_from_start(*sim, p, symbols), (TileExecution::RunReport{1, 0, 0, 0}));
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 5), 0x105u);
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 6), 2u);
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 11), kFrameTop);
  for (std::uint32_t at : data) {
    for (std::uint32_t w = 0; w < 32; w += 4) EXPECT_EQ(sim->tiles().tile_word(kTile, at + w), 0xA5A5A5A5u) << std::hex << at + w;
  }
}

TEST(Supervisor, FaultsStopTheSupervisorWithTheirException) {
  // Code 12 is expected for words the supervisor does not accept, 10 for control transfers to a
  // bad address and 8 for bad frame slots. The two-word cases load a register first, so their
  // fault belongs to index 1.
  const struct {
    const char* what;
    std::vector<std::uint32_t> words;
    std::uint32_t code;
    std::uint32_t pc;  // word index that faulted
  } cases[] = {
      {"unknown word", {0x19000001, 0xDEADBEEF}, 12, 1},
      {"exchange register outside the table", {0x19800001, 0x438080A2}, 12, 1},
      {"0xA7 written from register 8", {0x438080A7}, 12, 0},
      {"0xA4 written from another register", {0x434080A4}, 12, 0},
      {"sync word outside the table", {0x41800002}, 12, 0},
      {"checkpoint with breakpoint 2", {0x41801002}, 12, 0},
      {"row end word in supervisor code", {0x43A00000}, 12, 0},
      {"jump beyond tile memory", {0x19000000 + (0x1FF << 12) / 0x1000, 0x43000000}, 10, 1},
      {"call below tile memory", {0x18A00000 | (0x4B000 >> 2)}, 10, 0},
      {"call outside tile memory", {0x18900000 | (0xF0000 >> 2)}, 10, 0},
      {"branch below tile memory", {0x13000000 | (0x4000 >> 2)}, 10, 0},
      {"frame slot with no frame", {0x4FB0F000}, 8, 0},
      {"frame slot below the frames' tail", {0x19B00000 + 0xE7BAC, 0x4FB0F000}, 8, 1},
      {"frame slot past the end of tile memory", {0x19B00000 + 0xE8000, 0x4FB0F000}, 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device per case keeps registers and exceptions of one case out of the next; the slot
    // case without a frame depends on register 11 being untouched.
    auto sim = SimulatedD600::create();
    Program p;
    p.words = c.words;
    p.write(*sim, kTile);
    sim->execution().start_supervisor(kTile, kCodeBase);
    EXPECT_EQ(sim->execution().run(), (TileExecution::RunReport{0, 1, 0, 0}));
    EXPECT_EQ(debug_state(*sim, kTile), 2u);
    EXPECT_EQ(exception_code(*sim, kTile), c.code);
    sim->tiles().set_m_register(kTile, 0, 0, 0);
    EXPECT_EQ(sim->peek(ipu_driver::kTileDebugBase + kTile * 64 + ipu_driver::debug_block::kContextState) & 3, 2u);
    // The driver's debug access reads the stop as any exception: the code
    // from the status, the program counter on the faulting word.
    auto device = open_simulated("/dev/ipu0", sim).value();
    const auto status = device->read_tile_context_status(kTile, 0);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(ipu_driver::tile_exception_from_status(*status), static_cast<ipu_driver::TileException>(c.code));
    EXPECT_EQ(device->read_tile_program_counter(kTile, 0).value(), kCodeBase + 4 * c.pc);
    EXPECT_EQ(device->tile_context_state(kTile, 0).value(), kStateStopped);
  }
}

TEST(Supervisor, ACheckpointHoldsUntilReplacedAndCleared) {
  auto sim = SimulatedD600::create();
  const auto symbols = testing::place_runtime(*sim, kTile);
  Program p;
  p.setzi(1, 1).word(0x41801001).setzi(1, 2).call_routine(symbols.at("tavrin_static_complete"));
  run_from_start(*sim, p, symbols);
  const std::uint32_t checkpoint = kCodeBase + 4;
  EXPECT_EQ(debug_state(*sim, kTile), 2u);
  EXPECT_EQ(exception_code(*sim, kTile), 3u);  // TEXCPT_PBRK1
  sim->tiles().set_m_register(kTile, 0, 0, 0);

  // Still stopped while the exception stands; cleared over the same word, it stops again.
  EXPECT_EQ(sim->execution().run().stopped, 1u);
  // Bit n of this register belongs to context n, so writing 1 clears context 0. That resets bits 4
  // to 7 of the status and leaves the program in memory alone, which is why the next run meets the
  // checkpoint word again.
  const std::uint32_t clear = ipu_driver::kTileDebugBase + kTile * 64 + ipu_driver::debug_block::kExceptionClear;
  sim->poke(clear, 1);
  EXPECT_EQ(sim->execution().run().stopped, 1u);
  EXPECT_EQ(exception_code(*sim, kTile), 3u);
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 1), 1u);

  // The word has to be replaced before the tile runs again, or the run would stop at 0x5C004 once
  // more.
  sim->tiles().write_tile_memory(kTile, checkpoint, testing::le_words({0x40C00000}));
  sim->poke(clear, 1);
  EXPECT_EQ(sim->execution().run().halted, 1u);
  EXPECT_EQ(sim->tiles().m_register(kTile, 0, 1), 2u);
  EXPECT_EQ(sim->tiles().tile_word(kTile, kCompletionAddress), 1u);
}

TEST(Supervisor, ARoutineThisDeviceCannotRunDoesNotPassForOne) {
  auto sim = SimulatedD600::create();
  const auto symbols = testing::place_runtime(*sim, kTile);
  Program p;
  // place_runtime puts this routine on the tile as well, so the call has a valid target. The
  // expected code is therefore the 12 of something that cannot be executed, not the 10 of a bad
  // call address.
  p.call(symbols.at("gemm_f16_init_small")).call_routine(symbols.at("tavrin_static_complete"));
  run_from_start(*sim, p, symbols);
  EXPECT_EQ(exception_code(*sim, kTile), 12u);
  EXPECT_EQ(sim->tiles().tile_word(kTile, kCompletionAddress), TileMemory::kPoisonWord);  // never completed
}

}  // namespace
}  // namespace stand_ins::device
