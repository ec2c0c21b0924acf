/*
 * Calls the runtime's tile routines on a simulated card and checks the memory, exception or cycle
 * count they leave behind. A test places the runtime on one tile, which yields the symbol
 * addresses, writes its data, and builds a short program that loads the argument registers and
 * calls the routine. All of this has to be in place before the supervisor is started and run.
 * Programs meant to finish end in the completion routine, after which the tile counts as halted; a
 * tile that hits an exception counts as stopped instead. Every run gets a new card, so no memory
 * or cycles carry over.
 */
#include <gtest/gtest.h>

#include <map>

#include "ipu-target/ipu21/topology.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tests/tile_program.h"

namespace stand_ins::device {
namespace {

using testing::Program;

std::vector<std::uint8_t> read_bytes(const SimulatedD600& sim, std::uint32_t tile, std::uint32_t address,
                                     std::size_t n) {
  std::vector<std::uint8_t> out(n);
  sim.tiles().read_tile_memory(tile, address, out);
  return out;
}

// Bytes counting up from first, wrapping from 255 to 0. Up to 256 of them are all different, so a
// byte copied to the wrong place shows.
std::vector<std::uint8_t> numbered(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST(Routines, AnAddedCopyPutsTheWrappingPieceInPlace) {
  // 12 bytes at 0x4fffe on logical tile 5 cross a memory-element boundary.
  const std::uint32_t tile = ipu_target::Topology::d600()[5];
  auto sim = SimulatedD600::create();
  const auto symbols = testing::place_runtime(*sim, tile);
  sim->tiles().write_tile_memory(tile, 0x6A000, numbered(12, 0x40));
  Program p;
  // Register 4 counts 16-bit units: 6 of them make 12 bytes, from 0x4FFFE to 0x50009. Two bytes
  // lie below 0x50000 and ten from there on.
  p.setzi(2, 0x4FFFE).setzi(3, 0x6A000).setzi(4, 6).call(symbols.at("static_copy_u16"));
  p.call_routine(symbols.at("tavrin_static_complete"));
  p.write(*sim, tile);
  sim->execution().start_supervisor(tile, symbols.at("tavrin_static_start"));
  EXPECT_EQ(sim->execution().run().halted, 1u);
  EXPECT_EQ(read_bytes(*sim, tile, 0x4FFFE, 12), numbered(12, 0x40));
  // Memory nobody has written reads as poison, so the two bytes just before and just after the
  // destination reveal a copy that starts early or runs over.
  const std::vector<std::uint8_t> untouched{TileMemory::poison(0), TileMemory::poison(1)};
  EXPECT_EQ(read_bytes(*sim, tile, 0x4FFFC, 2), untouched);
  EXPECT_EQ(read_bytes(*sim, tile, 0x5000A, 2), untouched);
  EXPECT_EQ(sim->tiles().tile_word(tile, kCompletionAddress), 1u);
}

TEST(Routines, CopiesAndFillsDoWhatTheirRegistersSay) {
  constexpr std::uint32_t kTile = 3, kSource = 0x60000, kDestination = 0x68000;
  // The arguments are counts, then strides in bytes. For copy_u64, {1, 2} is one 48-byte group and
  // two 8-byte units, 64 bytes in all. For copy_strided_u32, {3, 2, 16, 20} is 3 words per piece
  // and 2 pieces, with the source advancing by 16 and the destination by 20, so the second piece
  // ends at 20 + 12 = 32.
  const struct {
    const char* routine;
    std::vector<std::uint32_t> arguments;  // registers 4.. (fill: 3..)
    // Expected: (source offset, destination offset, bytes) pieces copied.
    std::vector<std::array<std::uint32_t, 3>> pieces;
    // Read only for the fill, where it is the number of bytes expected to be zero. For copies the
    // pieces alone decide what is expected.
    std::uint32_t untouched;  // first destination byte offset left alone
  } cases[] = {
      {"static_copy_u32", {5}, {{0, 0, 20}}, 20},
      {"copy_u64", {1, 2}, {{0, 0, 64}}, 64},
      {"copy_strided_u32", {3, 2, 16, 20}, {{0, 0, 12}, {16, 20, 12}}, 32},
      {"copy_strided_u64", {1, 3, 24, 8}, {{0, 0, 8}, {24, 8, 8}, {48, 16, 8}}, 24},
      {"fill_zero_u64", {1, 2}, {}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    auto sim = SimulatedD600::create();
    const auto symbols = testing::place_runtime(*sim, kTile);
    sim->tiles().write_tile_memory(kTile, kSource, numbered(256, 1));
    // The pieces only carry source values from 1 to 64, so 0xEE cannot be mistaken for a copied
    // byte.
    sim->tiles().write_tile_memory(kTile, kDestination, std::vector<std::uint8_t>(256, 0xEE));
    const bool fill = std::string_view(c.routine) == "fill_zero_u64";
    Program p;
    p.setzi(2, kDestination);
    std::uint32_t r = 3;
    // A fill has no source, so its counts move down to start at register 3 instead of 4.
    if (!fill) p.setzi(r++, kSource);
    for (std::uint32_t a : c.arguments) p.setzi(r++, a);
    p.call(symbols.at(c.routine)).call_routine(symbols.at("tavrin_static_complete"));
    p.write(*sim, kTile);
    sim->execution().start_supervisor(kTile, symbols.at("tavrin_static_start"));
    ASSERT_EQ(sim->execution().run().halted, 1u);
    std::vector<std::uint8_t> expected(256, 0xEE);
    if (fill) std::fill_n(expected.begin(), c.untouched, 0);
    for (const auto& [from, to, bytes] : c.pieces) {
      // The source byte at offset k holds 1 + k. In the second piece of copy_strided_u32,
      // destination byte 20 comes from source offset 16 and must be 17.
      for (std::uint32_t i = 0; i < bytes; ++i) expected[to + i] = static_cast<std::uint8_t>(1 + from + i);
    }
    // Comparing all 256 bytes also covers the gaps between strided pieces and everything behind
    // the last one.
    EXPECT_EQ(read_bytes(*sim, kTile, kDestination, 256), expected);
  }
}

// The zero fill is charged by the card's rule, one cycle per started
// 48-byte group and a fixed 11: the cycles the compiler estimates for it.
TEST(Routines, AZeroFillCostsACyclePerStarted48ByteGroup) {
  // Returns the cycles of the whole program, including start, call and completion. The program has
  // the same instructions for any arguments, so differences between two results come from the fill
  // alone.
  const auto cycles_of = [](std::uint32_t groups, std::uint32_t words) {
    auto sim = SimulatedD600::create();
    const auto symbols = testing::place_runtime(*sim, 0);
    Program p;
    p.setzi(2, 0x68000).setzi(3, groups).setzi(4, words).call(symbols.at("fill_zero_u64"));
    p.call_routine(symbols.at("tavrin_static_complete"));
    p.write(*sim, 0);
    sim->execution().start_supervisor(0, symbols.at("tavrin_static_start"));
    EXPECT_EQ(sim->execution().run().halted, 1u);
    return sim->tiles().tile_cycles(0);
  };
  // A fill of nothing still pays the fixed cost, so subtracting it leaves just the cycles per
  // group.
  const std::uint64_t empty = cycles_of(0, 0);
  EXPECT_EQ(cycles_of(1, 0) - empty, 1u);    // 48 bytes
  EXPECT_EQ(cycles_of(1, 2) - empty, 2u);    // 64 bytes
  // 20 groups of 48 bytes and 5 units of 8 make 960 + 40 = 1,000 bytes, which is 20 full groups
  // and a started one.
  EXPECT_EQ(cycles_of(20, 5) - empty, 21u);  // 1,000 bytes
}

TEST(Routines, ACopyOutsideTileMemoryStopsTheTile) {
  auto sim = SimulatedD600::create();
  const auto symbols = testing::place_runtime(*sim, 0);
  Program p;
  // Four words from 0xE7FF8 reach up to 0xE8007, so the copy starts inside tile memory and leaves
  // it partway. No completion call follows, as the tile is not expected to return from the copy.
  p.setzi(2, 0xE7FF8).setzi(3, 0x60000).setzi(4, 4).call(symbols.at("static_copy_u32"));
  p.write(*sim, 0);
  sim->execution().start_supervisor(0, symbols.at("tavrin_static_start"));
  EXPECT_EQ(sim->execution().run().stopped, 1u);
  // The shift binds tighter than the mask, so this reads bits 4 to 7 of the status, which hold the
  // exception.
  EXPECT_EQ(sim->tiles().context_status(0, 0) >> 4 & 0xF, 8u);
}

// A repeat as emission writes it: a frame with the remaining count, a body
// that patches a row word per iteration and samples the cycle counter.
TEST(Routines, RepeatPatchesAndSamplesFollowTheIterations) {
  constexpr std::uint32_t kTile = 1, kTarget = 0x61000, kTables = 0x62000, kList = 0x63000, kSamples = 0x64000;
  auto sim = SimulatedD600::create();
  const auto symbols = testing::place_runtime(*sim, kTile);
  // Arithmetic list: (word address, first, stride); table list: (word address, table address).
  sim->tiles().write_tile_memory(kTile, kList, testing::le_words({kTarget, 100, 7}));
  // The table list starts right behind the single 12-byte entry of the arithmetic list, and
  // patches the word after the one that list patches.
  sim->tiles().write_tile_memory(kTile, kList + 12, testing::le_words({kTarget + 4, kTables}));
  sim->tiles().write_tile_memory(kTile, kTables, testing::le_words({11, 22, 33}));
  // Each iteration copies both patched words out, so every iteration's values are seen.
  Program p;
  // Slot 0 holds the iterations left, starting at 3, and slot 1 the address where the next
  // iteration writes its results.
  p.frame(-8).setzi(0, 3).store_slot(0).setzi(0, kSamples).store_slot(1);
  const std::uint32_t body = p.here();
  // Register 4 takes the iterations left and register 5 the total, which together give the index:
  // with 3 left it is 0 and the word becomes 100, with 1 left it is 2 and the word becomes 100 + 2
  // * 7 = 114.
  p.load_slot(4, 0).setzi(5, 3).setzi(2, kList).setzi(3, 1).call_routine(symbols.at("static_patch_repeat_arithmetic"));
  p.load_slot(4, 0).setzi(5, 3).setzi(2, kList + 12).setzi(3, 1).call_routine(symbols.at("static_patch_repeat_tables"));
  p.load_slot(2, 1).setzi(3, kTarget).setzi(4, 2).call(symbols.at("static_copy_u32"));
  // The sample goes behind the two copied words, at offset 8, and is taken after the copy so that
  // the copy's cycles fall between two samples.
  p.load_slot(2, 1).add(2, 2, 8).call(symbols.at("tavrin_static_sample_cycle"));
  // Each iteration leaves 12 bytes: two patched words and one sample.
  p.load_slot(0, 1).add(0, 0, 12).store_slot(1);
  p.load_slot(0, 0).add(0, 0, -1).store_slot(0);
  // The exit address is not known until the jump back has been emitted, so a zero word keeps the
  // place and is overwritten afterwards.
  const std::size_t exit_branch = p.words.size();
  p.word(0).jump(body);
  // The branch takes its target as a word address, hence the shift by 2. It leaves the loop once
  // the count just stored from register 0 has reached zero.
  p.words[exit_branch] = 0x13000000 | (p.here() >> 2);
  p.frame(8).call_routine(symbols.at("tavrin_static_complete"));
  p.write(*sim, kTile);
  sim->execution().start_supervisor(kTile, symbols.at("tavrin_static_start"));
  ASSERT_EQ(sim->execution().run().halted, 1u);
  std::uint32_t last_sample = 0;
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t at = kSamples + 12 * i;
    EXPECT_EQ(sim->tiles().tile_word(kTile, at), 100 + 7 * i);
    EXPECT_EQ(sim->tiles().tile_word(kTile, at + 4), 11 * (i + 1));
    const std::uint32_t sample = sim->tiles().tile_word(kTile, at + 8);
    EXPECT_GT(sample, last_sample);  // a copy's cycles lie between samples
    last_sample = sample;
  }
}

}  // namespace
}  // namespace stand_ins::device

namespace stand_ins::device {
namespace {

TEST(Routines, PatchRowWritesThisPhaseValuesIntoASharedRow) {
  constexpr std::uint32_t kTile = 2, kRow = 0x60000, kOffsets = 0x60100, kValues = 0x60200;
  auto sim = SimulatedD600::create();
  const auto symbols = testing::place_runtime(*sim, kTile);
  sim->tiles().write_tile_memory(kTile, kRow, testing::le_words({1, 2, 3, 4}));
  sim->tiles().write_tile_memory(kTile, kOffsets, testing::le_words({4, 12}));
  sim->tiles().write_tile_memory(kTile, kValues, testing::le_words({0xAA, 0xBB}));
  testing::Program p;
  // The offsets are in bytes from the start of the row: 4 and 12 name its second and fourth words,
  // which take 0xAA and 0xBB. The words between them must survive.
  p.setzi(2, kRow).setzi(3, kOffsets).setzi(4, kValues).setzi(5, 2).call_routine(symbols.at("tavrin_static_patch_row"));
  p.call_routine(symbols.at("tavrin_static_complete"));
  p.write(*sim, kTile);
  sim->execution().start_supervisor(kTile, symbols.at("tavrin_static_start"));
  ASSERT_EQ(sim->execution().run().halted, 1u);
  std::vector<std::uint8_t> row(16);
  sim->tiles().read_tile_memory(kTile, kRow, row);
  EXPECT_EQ(row, testing::le_words({1, 0xAA, 3, 0xBB}));
}

}  // namespace
}  // namespace stand_ins::device

namespace stand_ins::device {
namespace {

// Registers as generated code loads a call: the site in 2, the address
// operands after it, then the counts.
TEST(Routines, TheWordCheckStopsItsTileOnADifferenceAndTheDelayTakesCycles) {
  constexpr std::uint32_t kTile = 4, kReceived = 0x60000, kExpected = 0x6C000;
  for (const bool equal : {true, false}) {
    SCOPED_TRACE(equal);
    auto sim = SimulatedD600::create();
    const auto symbols = testing::place_runtime(*sim, kTile);
    // The fourth words differ in both cases, 9 against 7, but only 3 are to be compared. A check
    // reading one word too many would stop the tile in the equal case as well.
    sim->tiles().write_tile_memory(kTile, kReceived, testing::le_words({1, 2, 3, 9}));
    sim->tiles().write_tile_memory(kTile, kExpected, testing::le_words({1, 2, equal ? 3u : 4u, 7}));
    testing::Program p;
    p.setzi(2, kReceived).setzi(3, kReceived).setzi(4, kExpected).setzi(5, 3);
    p.call(symbols.at("static_assert_equal_u32"));
    p.call_routine(symbols.at("tavrin_static_complete"));
    p.write(*sim, kTile);
    sim->execution().start_supervisor(kTile, symbols.at("tavrin_static_start"));
    const auto report = sim->execution().run();
    EXPECT_EQ(report.halted, equal ? 1u : 0u);
    // A stopped tile never reaches the completion routine, so its completion word is still poison.
    EXPECT_EQ(sim->tiles().tile_word(kTile, kCompletionAddress), equal ? 1u : TileMemory::kPoisonWord);
    if (!equal) {
      EXPECT_EQ(sim->tiles().context_status(kTile, 0) >> 4 & 0xF, kExceptionInvalidOperand);
    }
  }

  std::uint64_t cycles[2] = {};
  for (const std::uint32_t iterations : {1u, 1001u}) {
    auto sim = SimulatedD600::create();
    const auto symbols = testing::place_runtime(*sim, kTile);
    testing::Program p;
    p.setzi(2, 0x60000).setzi(3, 0x60000).setzi(4, iterations).call(symbols.at("static_worker_delay"));
    p.call_routine(symbols.at("tavrin_static_complete"));
    p.write(*sim, kTile);
    sim->execution().start_supervisor(kTile, symbols.at("tavrin_static_start"));
    ASSERT_EQ(sim->execution().run().halted, 1u);
    // The single iteration fills entry 0 and the 1,001 iterations fill entry 1.
    cycles[iterations > 1] = sim->tiles().tile_cycles(kTile);
  }
  // Start, call and completion cancel out in the difference, leaving 1,000 extra iterations that
  // must take at least 6 cycles each.
  EXPECT_GE(cycles[1] - cycles[0], 6000u);
}

}  // namespace
}  // namespace stand_ins::device
