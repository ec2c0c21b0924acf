/*
 * Checks the fixed three-tile exchange pattern on two levels. The first two tests take the result
 * of delta::programs() and compare its expected spans, initial data, row block and tile steps with
 * literal values. The last test sends the pattern through the run driver on a simulated card,
 * checks the printed summary and then reads tile memory directly. The levels share their numbers:
 * the spans listed in the first test give the span count and word total that the last one looks
 * for in the output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/delta.h"
#include "korvel/exchange_stress/tests/fixed_pattern_run.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {

using korvel::exchange_stress::ExpectedSpan;
namespace delta = korvel::exchange_stress::delta;
namespace tile_memory = zaz_ozazoda::memory;

// For a count of 16 the words run from 0x12340000 to 0x1234000F, the start of the source block and
// so what both receivers must hold afterwards.
std::vector<std::uint32_t> source_words(std::uint32_t count) {
  std::vector<std::uint32_t> words;
  for (std::uint32_t i = 0; i < count; ++i) words.push_back(0x12340000 + i);
  return words;
}

TEST(DeltaPattern, SenderAndReceiversExpectTheirOwnControlToMove) {
  auto built = delta::programs();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(built->transfers.empty());
  EXPECT_EQ(built->active_tiles, 3);
  // Sixteen words are 0x40 bytes, so a control that moves ends 0x40 past its block: 0x65000
  // becomes 0x65040 on the sender, 0x60000 becomes 0x60040 on a receiver. The words that stay at 8
  // are listed too, so a move in the wrong place fails the comparison.
  const std::vector<ExpectedSpan> expected{
      {0, 0x70000, {8, 8, 8, 0x65040}},
      {1, 0x60000, source_words(16)},
      {1, 0x70000, {8, 8, 0x60040, 8}},
      {2, 0x60000, source_words(16)},
      {2, 0x70000, {8, 8, 0x60040, 8}},
  };
  EXPECT_EQ(built->expected, expected);

  // Tiles 0..2 hold the source block, a zeroed buffer and a zeroed record; no other tile holds data.
  ASSERT_EQ(built->data.size(), 9u);
  for (std::uint16_t t = 0; t < 3; ++t) {
    // Pieces are grouped by tile, three each, so tile 2 owns entries 6 to 8.
    const auto* pieces = &built->data[3 * t];
    EXPECT_EQ(pieces[0].tile, t);
    EXPECT_EQ(pieces[0].address, 0x65000u);
    EXPECT_EQ(pieces[0].data.size(), 1024u);
    EXPECT_EQ(pieces[0].data[4], 1);  // word 1 = 0x12340001, little-endian
    EXPECT_EQ(pieces[1].address, 0x60000u);
    EXPECT_EQ(pieces[1].data, std::vector<std::uint8_t>(1024, 0));
    EXPECT_EQ(pieces[2].address, 0x70000u);
    EXPECT_EQ(pieces[2].data, std::vector<std::uint8_t>(16, 0));
  }
}

TEST(DeltaPattern, EveryTileRunsTheControlProgramAroundItsRow) {
  auto built = delta::programs();
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(built->programs.size(), ipu_target::Topology::kD600Tiles);
  ASSERT_EQ(built->rows.size(), 1u);
  const auto& block = built->rows[0];
  EXPECT_EQ(block.case_, std::optional<std::uint32_t>(0));
  EXPECT_EQ(block.start, tile_memory::kExecutableRegion.start);
  ASSERT_EQ(block.programs.size(), ipu_target::Topology::kD600Tiles);

  // An idle tile's program is the fifteen control words around nothing.
  const std::vector<std::uint32_t> idle{0x41800003, 0x19000008, 0x430080A2, 0x430080A8, 0x19170000,
                                        0x410000A2, 0x4F10F000, 0x410000A8, 0x4F10F001, 0x40A00000,
                                        0x410000A2, 0x4F10F002, 0x410000A8, 0x4F10F003, 0x43A00000};
  EXPECT_EQ(block.programs.at(3), idle);
  EXPECT_EQ(block.programs.at(1471), idle);
  std::size_t longest = 0;
  for (const std::uint16_t t : {0, 1, 2}) {
    const auto& program = block.programs.at(t);
    ASSERT_GT(program.size(), idle.size()) << t;
    // The idle program is split 10 + 5: its first ten words must come before the tile's row and
    // its last five after it.
    EXPECT_TRUE(std::equal(idle.begin(), idle.begin() + 10, program.begin())) << t;
    EXPECT_TRUE(std::equal(idle.end() - 5, idle.end(), program.end() - 5)) << t;
    // The row's own end word is gone: only the program's last word ends it.
    EXPECT_EQ(std::count(program.begin(), program.end(), 0x43A00000u), 1) << t;
    longest = std::max(longest, program.size());
  }
  // The longest program sets the end of the block, at four bytes a word; shorter ones share the
  // same start and have no influence on it.
  EXPECT_EQ(block.end, tile_memory::kExecutableRegion.start + 4 * longest);

  // Tile 0 takes part and tile 3 is idle, yet both must get one active exchange step, because the
  // idle control program has to run as well.
  for (std::uint16_t t : {0, 3}) {
    const auto& steps = built->programs[t].steps;
    ASSERT_EQ(steps.size(), 1u);
    const auto* exchange = steps[0].get_if<zaz_ozazoda::tile::TileStep::Exchange>();
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->words, block.programs.at(t));
    EXPECT_EQ(exchange->address, tile_memory::kExecutableRegion.start);
    EXPECT_TRUE(exchange->active);
    EXPECT_TRUE(exchange->leading_boundary);
    EXPECT_FALSE(exchange->preserve_bases);
    EXPECT_FALSE(exchange->outgoing_base.has_value());
    EXPECT_EQ(exchange->receive_address, 0u);
  }
}

using DeltaOnTheCard = korvel::exchange_stress::testing::StandInSdk;

TEST_F(DeltaOnTheCard, OnlyTheSendersOutgoingAndTheReceiversIncomingControlMove) {
  const auto a = arguments(korvel::options::ExchangeStressPattern::Delta);
  const auto outcome = run(a);
  ASSERT_TRUE(outcome.result) << outcome.result.error().report() << outcome.err;
  EXPECT_EQ(outcome.out,
            fmt::format("package={} seed=0x4950553231000001 exchangeCases=1 hardwareTest=PASS\n", a.package.string()));
  // The 44 words are 4 for the sender's control plus 16 + 4 for each of the two receivers.
  EXPECT_NE(outcome.err.find("exchange hardwareReadback=PASS spans=5 words=44\n"), std::string::npos);
  // The read-back compared the moved controls; an idle tile stored its untouched ones too.
  const auto idle = ipu_target::ipu21::fabric::d600_physical(3);
  for (std::uint32_t w = 0; w < 4; ++w) EXPECT_EQ(sim_->tiles().tile_word(idle, 0x70000 + 4 * w), 8u) << w;
}

}  // namespace
