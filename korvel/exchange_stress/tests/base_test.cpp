/*
 * Pins down the base pattern: its eight fixed cases, the words of its relocation programs, the
 * memory it lays out and the steps each tile runs. Most tests inspect one shared set of programs
 * from built() and compare it with case_geometry, which gives the addresses, receivers and source
 * words of a case. Rows come in threes per case, so 3 * c is the relative row, 3 * c + 1 the
 * absolute row and 3 * c + 2 the relocation program. The last test sends the pattern through the
 * whole run and checks the printed records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ipu-exchange/decoder.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/base.h"
#include "korvel/exchange_stress/tests/fixed_pattern_run.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {

using korvel::exchange_stress::StressPrograms;
using zaz_ozazoda::storage::TileAddress;
using zaz_ozazoda::tile::TileStep;
namespace base = korvel::exchange_stress::base;
namespace tile_memory = zaz_ozazoda::memory;

constexpr std::uint32_t kEnd = 0x43A00000;

// Built on first use and shared by the tests, which must not change it. If building fails, that
// first caller records the failure and later ones get empty programs, so size checks come before
// indexing.
const StressPrograms& built() {
  static const StressPrograms programs = [] {
    auto made = base::programs();
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(*made) : StressPrograms{};
  }();
  return programs;
}

TEST(BasePattern, CasesRotateTheFourKindsOverFixedAddresses) {
  // Sources lie 0x600 bytes apart, the size of one 384-word source, in two groups of four that
  // start at 0x65000 and 0x88000.
  const std::vector<std::uint32_t> sources{0x65000, 0x65600, 0x65C00, 0x66200, 0x88000, 0x88600, 0x88C00, 0x89200};
  const std::vector<std::vector<std::uint16_t>> receivers{{2}, {2, 3}, {2, 3}, {0, 2}};
  for (std::uint32_t c = 0; c < 8; ++c) {
    const auto g = base::case_geometry(c);
    EXPECT_EQ(g.kind, static_cast<base::Kind>(c % 4)) << c;
    EXPECT_EQ(g.receivers, receivers[c % 4]) << c;
    EXPECT_EQ(g.source_address, sources[c]) << c;
    EXPECT_EQ(g.destination, 0x60000 + 512 * c) << c;
    // Each case has three buffers of 512 bytes, one per relocation phase, so case 1 has 0x6D600,
    // 0x6D800 and 0x6DA00.
    EXPECT_EQ(g.relocation, (std::array<std::uint32_t, 3>{0x6D000 + 1536 * c, 0x6D200 + 1536 * c, 0x6D400 + 1536 * c}))
        << c;
    ASSERT_EQ(g.source_words.size(), 384u);
  }
  // The case number shows in bits 16 to 18 only.
  EXPECT_EQ(base::case_geometry(0).source_words[0], 0xA5310000u);
  EXPECT_EQ(base::case_geometry(0).source_words[1], 0x3B0679B9u);
  // Between cases 0 and 1 bit 16 is cleared in word 0 but set in word 1, so the case number flips
  // bits and is not added.
  EXPECT_EQ(base::case_geometry(1).source_words[0], 0xA5300000u);
  EXPECT_EQ(base::case_geometry(1).source_words[1], 0x3B0779B9u);
}

TEST(BasePattern, ThePrologueWritesTheBasesOrWaitsAsLong) {
  using base::Kind;
  struct Case {
    std::uint16_t tile;
    Kind kind;
    std::uint32_t k;
    std::uint32_t base;
    std::array<std::uint32_t, 4> words;
  };
  // A delay word waits one cycle more than its low bits say: 1 + 1 + 25 + 1 = 28 cycles, as long
  // as the writing form takes.
  const std::array<std::uint32_t, 4> delays{0x40A00000, 0x40A00000, 0x40A00018, 0x40A00000};
  // In the writing form the base sits in the low bits of the first word, so 0x6D000 gives
  // 0x1986D000.
  const std::vector<Case> cases{
      {0, Kind::Point, 0, 0x6D000, {0x1986D000, 0x438080A4, 0x436080A7, 0x40A00000}},
      {0, Kind::Multicast, 1, 0, {0x19800000, 0x438080A4, 0x43F080A7, 0x40A00000}},
      {0, Kind::Loopback, 2, 0, {0x19800000, 0x438080A4, 0x436080A7, 0x40A00000}},
      {2, Kind::Point, 0, 0x6D000, {0x1986D000, 0x438080A4, 0x43F080A7, 0x40A00000}},
      {5, Kind::Point, 1, 0xFFFFF, {0x198FFFFF, 0x438080A4, 0x43F080A7, 0x40A00000}},
      {2, Kind::Multicast, 0, 0, delays},
      {1, Kind::Paired, 2, 0, delays},
      // A tile that writes nothing has no immediate to refuse.
      {3, Kind::Loopback, 0, 0x100000, delays},
  };
  for (const auto& c : cases) {
    auto words = base::relocation_prologue(c.tile, c.kind, c.k, c.base);
    ASSERT_TRUE(words) << c.tile << " " << c.k;
    EXPECT_EQ(*words, c.words) << c.tile << " " << c.k;
  }
  // Both forms take the same 28 cycles.
  for (const auto& words : {cases[0].words, delays}) {
    auto decoded = ipu_exchange::diagnose_plan_program(std::vector<std::uint32_t>(words.begin(), words.end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->horizon, 28u);
  }
  // The base field holds 20 bits: 0xFFFFF is accepted above, and 0x100000 is the first value
  // refused.
  auto refused = base::relocation_prologue(0, base::Kind::Point, 0, 0x100000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid supervisor instruction: setzi operand");
  // Wrapping the error in a StressError must keep its message unchanged.
  EXPECT_EQ(korvel::exchange_stress::StressError(refused.error()).message(),
            "invalid supervisor instruction: setzi operand");
}

TEST(BasePattern, PaddingSpendsTheCyclesAndLeavesAnEvenWordCount) {
  std::vector<std::uint32_t> odd{1, 2, 3};
  // Three words need one more to be even, so a single delay takes all 20 cycles: 0x13 is 19, plus
  // one.
  ASSERT_TRUE(base::pad_to_horizon(odd, 20));
  EXPECT_EQ(odd, (std::vector<std::uint32_t>{1, 2, 3, 0x40A00013}));
  std::vector<std::uint32_t> even{1, 2};
  // An even count needs two delay words to stay even. The first takes one cycle and the second 19,
  // again 20 in all.
  ASSERT_TRUE(base::pad_to_horizon(even, 20));
  EXPECT_EQ(even, (std::vector<std::uint32_t>{1, 2, 0x40A00000, 0x40A00012}));

  std::vector<std::uint32_t> long_wait{1};
  auto refused = base::pad_to_horizon(long_wait, 0x80001);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid supervisor instruction: processor delay range");
  // A refused wait must leave the words as they were, with no half-written padding.
  EXPECT_EQ(long_wait, std::vector<std::uint32_t>{1});
}

TEST(BasePattern, EveryCaseHasThreeRowBlocksInOrder) {
  const auto& p = built();
  EXPECT_TRUE(p.transfers.empty());
  EXPECT_EQ(p.active_tiles, 4);
  ASSERT_EQ(p.programs.size(), ipu_target::Topology::kD600Tiles);
  // Eight cases with three blocks each.
  ASSERT_EQ(p.rows.size(), 24u);
  std::uint32_t next = tile_memory::kExecutableRegion.start;
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    const auto& block = p.rows[i];
    EXPECT_EQ(block.case_, std::optional<std::uint32_t>(i / 3)) << i;
    EXPECT_EQ(block.start, next) << i;
    std::size_t longest = 0;
    for (const auto& [tile, words] : block.programs) longest = std::max(longest, words.size());
    // A block is as long as its longest row, because it starts at the same address on every tile.
    EXPECT_EQ(block.end, block.start + 4 * longest) << i;
    // The next block starts at the next multiple of 8: a block of five words ends 20 bytes in, and
    // the next begins at 24.
    next = (block.end + 7) & ~7u;
    if (i % 3 == 2) {
      EXPECT_EQ(block.programs.size(), ipu_target::Topology::kD600Tiles) << i;
    } else {
      // The stand-alone rows of the tiles that take part, each ending with the end word.
      EXPECT_LE(block.programs.size(), 4u) << i;
      EXPECT_TRUE(block.programs.contains(0)) << i;
      for (const auto& [tile, words] : block.programs) EXPECT_EQ(words.back(), kEnd) << i;
    }
  }
  // 0x60000 is the receive buffer of case 0, so rows reaching past it would be overwritten by
  // incoming data.
  EXPECT_LE(next, 0x60000u);
}

// Every tile spends the same cycles in every relocation phase, so the
// phases stay aligned, and pads each phase to an even word count.
TEST(BasePattern, RelocationProgramsKeepTheTilesInStep) {
  const auto& p = built();
  for (std::uint32_t c = 0; c < 8; ++c) {
    const auto& block = p.rows[3 * c + 2];
    std::set<std::uint32_t> horizons;
    // Covers the source, the companion, both other receivers and three tiles that take no part in
    // a transfer.
    for (const std::uint16_t t : {0, 1, 2, 3, 4, 700, 1471}) {
      const auto& words = block.programs.at(t);
      ASSERT_EQ(words.back(), kEnd);
      // An end word in the middle would stop the tile before its later phases.
      EXPECT_EQ(std::count(words.begin(), words.end(), kEnd), 1) << c << " " << t;
      EXPECT_EQ(words.size() % 2, 1u) << c << " " << t;  // even before the end word
      auto decoded = ipu_exchange::diagnose_plan_program(words);
      ASSERT_TRUE(decoded) << decoded.error().message();
      horizons.insert(decoded->horizon);
    }
    EXPECT_EQ(horizons.size(), 1u) << c;
    // Where a tile writes its bases, each phase's prologue starts at an even
    // word offset: the padding before it left an even count.
    const auto g = base::case_geometry(c);
    // Tile 0 writes a send base in every kind. In the point kind the other tiles write a receive
    // base too, even those that receive nothing.
    std::vector<std::uint16_t> writers{0};
    if (g.kind == base::Kind::Point) writers.insert(writers.end(), {1, 2, 3, 1471});
    for (const std::uint16_t t : writers) {
      const auto& words = block.programs.at(t);
      std::vector<std::size_t> prologues;
      for (std::size_t i = 1; i < words.size(); ++i) {
        // The mask drops the 20-bit base, so the pair is found whatever address it loads. The
        // match is on the second word, hence the start at 1 and the i - 1.
        if (words[i] == 0x438080A4u && (words[i - 1] & 0xFFF00000u) == 0x19800000u) prologues.push_back(i - 1);
      }
      ASSERT_EQ(prologues.size(), 3u) << c << " " << t;
      EXPECT_EQ(prologues[0], 2u) << c << " " << t;
      for (const std::size_t at : prologues) EXPECT_EQ(at % 2, 0u) << c << " " << t;
    }
  }
}

// Compares the low 18 bits of each word with the address counted in words: 0x6D000 is looked for
// as 0x1B400. The upper bits are ignored, so a match does not tell which instruction holds it.
bool holds_address_field(const std::vector<std::uint32_t>& words, std::uint32_t address) {
  return std::ranges::any_of(words, [&](std::uint32_t w) { return (w & 0x3FFFF) == address >> 2; });
}

TEST(BasePattern, PointToPointReceiversTakeTheReceiveBaseInRelocationPhases) {
  const auto& p = built();
  for (std::uint32_t c : {0u, 4u}) {
    const auto g = base::case_geometry(c);
    const auto& program = p.rows[3 * c + 2].programs.at(2);
    for (std::uint32_t k = 0; k < 3; ++k) {
      EXPECT_FALSE(holds_address_field(program, g.relocation[k])) << c << " " << k;
      // The address must appear in the prologue instead: for case 0 and the first phase that word
      // is 0x1986D000.
      EXPECT_NE(std::ranges::find(program, 0x19800000u | g.relocation[k]), program.end()) << c << " " << k;
    }
    // The stand-alone rows carry the destination themselves.
    EXPECT_TRUE(holds_address_field(p.rows[3 * c].programs.at(2), g.destination)) << c;
    EXPECT_TRUE(holds_address_field(p.rows[3 * c + 1].programs.at(2), g.destination)) << c;
  }
  // Receivers of the other kinds write no base, so their rows must name the buffers themselves.
  for (std::uint32_t c : {1u, 2u, 3u}) {
    const auto g = base::case_geometry(c);
    for (const std::uint16_t r : g.receivers) {
      const auto& program = p.rows[3 * c + 2].programs.at(r);
      for (std::uint32_t k = 0; k < 3; ++k) EXPECT_TRUE(holds_address_field(program, g.relocation[k])) << c << " " << r;
    }
  }
}

// One third of a 384-word source; `first` may be at most 256.
std::vector<std::uint32_t> slice(const std::vector<std::uint32_t>& words, std::size_t first) {
  return {words.begin() + first, words.begin() + first + 128};
}

TEST(BasePattern, ReceiversHoldTheSourceAndExpectEachThirdInTurn) {
  const auto& p = built();
  // Both counters run through all cases. `piece` gets ahead of `span` because the source copies
  // are data without being read back.
  std::size_t span = 0, piece = 0;
  for (std::uint32_t c = 0; c < 8; ++c) {
    const auto g = base::case_geometry(c);
    // A set, so that tile 0 is counted once in the loopback cases, where it is both source and
    // receiver.
    std::set<std::uint16_t> holders(g.receivers.begin(), g.receivers.end());
    holders.insert(0);
    for (const std::uint16_t t : holders) {
      ASSERT_LT(piece, p.data.size());
      EXPECT_EQ(p.data[piece].tile, t) << c;
      EXPECT_EQ(p.data[piece].address, g.source_address) << c;
      EXPECT_EQ(p.data[piece].data.size(), 1536u) << c;
      ++piece;
    }
    // The second value is the first source word each buffer holds at the end. The pointer moves
    // 512 bytes a round, so the third round sends from byte 1024, which is word 256. The second
    // relocation buffer and the final absolute row take the first third.
    const std::vector<std::pair<std::uint32_t, std::size_t>> buffers{
        {g.destination, 0}, {g.relocation[0], 256}, {g.relocation[1], 0}, {g.relocation[2], 256}};
    for (const auto& [address, first] : buffers) {
      for (const std::uint16_t r : g.receivers) {
        ASSERT_LT(span, p.expected.size());
        EXPECT_EQ(p.expected[span].tile, r) << c;
        EXPECT_EQ(p.expected[span].address, address) << c;
        EXPECT_EQ(p.expected[span].words, slice(g.source_words, first)) << c;
        EXPECT_EQ(p.data[piece].tile, r) << c;
        EXPECT_EQ(p.data[piece].address, address) << c;
        // Receive buffers start as zeros, so a transfer that never arrives cannot pass for the
        // expected words.
        EXPECT_EQ(p.data[piece].data, std::vector<std::uint8_t>(512, 0)) << c;
        ++span;
        ++piece;
      }
    }
  }
  // Both lists must be used up, which rules out extra spans or data pieces.
  EXPECT_EQ(span, p.expected.size());
  EXPECT_EQ(piece, p.data.size());
  // The paired kind's companion (tile 1) holds nothing.
  EXPECT_TRUE(std::ranges::none_of(p.data, [](const auto& d) { return d.tile == 1; }));
}

// Flattens nested repeats in program order and lists a check once, however often its loop runs.
// The pointers lead into `steps`, which must outlive the result.
std::vector<const TileStep::Compute*> checks_of(const std::vector<TileStep>& steps) {
  std::vector<const TileStep::Compute*> out;
  for (const auto& step : steps) {
    if (const auto* call = step.get_if<TileStep::Compute>()) out.push_back(call);
    if (const auto* repeat = step.get_if<TileStep::Repeat>()) {
      for (const auto* inner : checks_of(repeat->body)) out.push_back(inner);
    }
  }
  return out;
}

TEST(BasePattern, EachCaseRepeatsTheRelocationAndRelativeRowsOverTheSourceThirds) {
  const auto& p = built();
  const TileAddress pointer = TileAddress::relative(0, 0);
  // The source, the companion, a receiver and a tile outside every transfer.
  for (const std::uint16_t t : {0, 1, 2, 5}) {
    const auto& steps = p.programs[t].steps;
    // Counts the top-level steps used so far: three per case, and a fourth, the last check, on a
    // receiver.
    std::size_t at = 0;
    for (std::uint32_t c = 0; c < 8; ++c) {
      const auto g = base::case_geometry(c);
      const bool receiver = std::ranges::find(g.receivers, t) != g.receivers.end();
      const std::optional<TileAddress> send_base = t == 0 ? std::optional(pointer) : std::nullopt;

      const auto* relocating = steps.at(at++).get_if<TileStep::Repeat>();
      ASSERT_NE(relocating, nullptr);
      EXPECT_EQ(relocating->count, 3u);
      EXPECT_EQ(relocating->pointers, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{g.source_address, 512}}));
      const auto* program = relocating->body.at(0).get_if<TileStep::Exchange>();
      ASSERT_NE(program, nullptr);
      EXPECT_EQ(program->words, p.rows[3 * c + 2].programs.at(t));
      EXPECT_EQ(program->address, p.rows[3 * c + 2].start);
      EXPECT_EQ(program->outgoing_base, send_base);
      EXPECT_TRUE(program->active);
      EXPECT_FALSE(program->leading_boundary);
      // A receiver adds one check for each of the three relocation buffers after the exchange.
      EXPECT_EQ(relocating->body.size(), receiver ? 4u : 1u) << c << " " << t;

      const auto* relative = steps.at(at++).get_if<TileStep::Repeat>();
      ASSERT_NE(relative, nullptr);
      const auto* row = relative->body.at(0).get_if<TileStep::Exchange>();
      ASSERT_NE(row, nullptr);
      const auto listed = p.rows[3 * c].programs.find(t);
      // A tile with no row still has an exchange step, inactive and with only the end word.
      EXPECT_EQ(row->active, listed != p.rows[3 * c].programs.end());
      EXPECT_EQ(row->words, row->active ? listed->second : std::vector<std::uint32_t>{kEnd});
      EXPECT_EQ(row->outgoing_base, send_base);

      const auto* absolute = steps.at(at++).get_if<TileStep::Exchange>();
      ASSERT_NE(absolute, nullptr);
      EXPECT_EQ(absolute->address, p.rows[3 * c + 1].start);
      EXPECT_FALSE(absolute->outgoing_base.has_value());
      if (!receiver) continue;

      // Every run of a row or program is checked against the tile's own copy.
      std::vector<const TileStep::Compute*> checks = checks_of(relocating->body);
      for (const auto* check : checks_of(relative->body)) checks.push_back(check);
      const auto* last = steps.at(at++).get_if<TileStep::Compute>();
      ASSERT_NE(last, nullptr);
      checks.push_back(last);
      // In program order: three checks from the relocation loop, one from the relative loop and
      // the last after the absolute row. A buffer filled through the moving pointer is compared
      // through it, the others with the fixed start of the source.
      const std::vector<std::pair<TileAddress, TileAddress>> compared{
          {TileAddress::absolute(g.relocation[0]), pointer},
          {TileAddress::absolute(g.relocation[1]), TileAddress::absolute(g.source_address)},
          {TileAddress::absolute(g.relocation[2]), pointer},
          {TileAddress::absolute(g.destination), pointer},
          {TileAddress::absolute(g.destination), TileAddress::absolute(g.source_address)},
      };
      ASSERT_EQ(checks.size(), compared.size());
      for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(checks[i]->symbol, "static_assert_equal_u32");
        EXPECT_EQ(checks[i]->output, compared[i].first) << c << " " << i;
        EXPECT_EQ(checks[i]->inputs, (std::vector<TileAddress>{compared[i].first, compared[i].second})) << c << " " << i;
        EXPECT_EQ(checks[i]->immediates, std::vector<std::uint32_t>{128});
      }
    }
    // No step may be left over. Tile 2 receives in all eight cases and has 32 steps, tile 0 only
    // in two and has 26, and tiles 1 and 5 have 24.
    EXPECT_EQ(at, steps.size());
  }
}

TEST(BasePattern, InTheLoopbackCasesTileZeroSendsReceivesAndChecks) {
  const auto& p = built();
  for (std::uint32_t c : {3u, 7u}) {
    const auto g = base::case_geometry(c);
    std::size_t spans = 0;
    // One buffer filled by the stand-alone rows and one by the relocation program are enough to
    // show that tile 0 is read back as a receiver.
    for (const auto& span : p.expected) {
      if (span.tile == 0 && (span.address == g.destination || span.address == g.relocation[1])) ++spans;
    }
    EXPECT_EQ(spans, 2u) << c;
    // The relocation program of tile 0 both sends and receives.
    const auto& program = p.rows[3 * c + 2].programs.at(0);
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_TRUE(holds_address_field(program, g.relocation[k])) << c;
  }
}

using BaseOnTheCard = korvel::exchange_stress::testing::StandInSdk;

TEST_F(BaseOnTheCard, EveryCaseChecksOnTheTilesAndReadsBack) {
  auto a = arguments(korvel::options::ExchangeStressPattern::Base);
  // Set to a number other than eight to show that the record ignores this option for the base
  // pattern.
  a.exchange_cases = 3;  // the base pattern has its own eight
  const auto outcome = run(a);
  ASSERT_TRUE(outcome.result) << outcome.result.error().report() << outcome.err;
  EXPECT_EQ(outcome.out,
            fmt::format("package={} seed=0x4950553231000001 exchangeCases=8 hardwareTest=PASS\n", a.package.string()));
  // The four kinds have 1 + 2 + 2 + 2 = 7 receivers, so eight cases have 14. With four buffers
  // each that makes 56 spans, and at 128 words a span 7168 words.
  EXPECT_NE(outcome.err.find("exchange hardwareReadback=PASS spans=56 words=7168\n"), std::string::npos);
  EXPECT_EQ(outcome.err.find("exchange watchdog"), std::string::npos);
}

}  // namespace
