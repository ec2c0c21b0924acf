/*
 * Tests the wide exchange pattern, in which a source tile and its partner send one payload to
 * pairs of receivers, in up to sixteen cases that differ in the memory region and element used at
 * each end. Most tests need no device: they check the options, the addresses of a case, and the
 * rows, steps, data and expected spans that are built, together with the log lines. The tests at
 * the end send whole runs through the StandInSdk fixture and read the results from the captured
 * output. The expected addresses and counts depend on each other, so a change to the memory layout
 * shows up in several tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/tests/fixed_pattern_run.h"
#include "korvel/exchange_stress/wide.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {

using korvel::exchange_stress::StressError;
using korvel::exchange_stress::StressPrograms;
using korvel::exchange_stress::WideOptions;
using zaz_ozazoda::tile::TileStep;
namespace wide = korvel::exchange_stress::wide;
namespace tile_memory = zaz_ozazoda::memory;

// The row of a tile that has no part in a transfer. Its first and last words are the same head and
// end words that the sending and receiving rows carry.
const std::vector<std::uint32_t> kIdleRow{0x41800003, 0x40A00000, 0x43A00000};

// Valid options to start from, with 128 words as the smallest payload allowed. The fields left at
// their defaults give source 0 and the single receiver pair 2 and 3, which the expected values
// below rely on.
WideOptions options(std::uint32_t first_case, std::uint32_t cases) {
  WideOptions o;
  o.tiles = 8;
  o.first_case = first_case;
  o.cases = cases;
  o.payload_words = 128;
  return o;
}

// The programs and the lines written while building them.
struct Built {
  std::expected<StressPrograms, StressError> programs;
  std::string log;
};
// Sends the log to a temporary file and reads it back whether or not the build succeeded, so tests
// can also see the lines written before an error. Closing the file deletes it.
Built build(const WideOptions& o) {
  std::FILE* log = std::tmpfile();
  auto programs = wide::programs(o, log);
  std::string text;
  std::rewind(log);
  // c is an int because EOF must stay distinct from every byte value.
  for (int c; (c = std::fgetc(log)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(log);
  return {std::move(programs), std::move(text)};
}

// The words that a sender holds and a receiver must end up with. The product wraps at 32 bits:
// word 0 is 0x64000000 and word 1 is 0x9E3779B9 ^ 0x64000000 = 0xFA3779B9.
std::vector<std::uint32_t> payload(std::uint32_t words) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < words; ++i) out.push_back((i * 0x9E3779B9u) ^ 0x64000000u);
  return out;
}

TEST(WidePattern, OptionChecksFailInTheirOrder) {
  struct Case {
    const char* name;
    // Applied to a fresh options(0, 1), which passes unchanged, so a refusal comes from this
    // change alone.
    std::function<void(WideOptions&)> change;
    // Empty when the options must be accepted.
    std::optional<std::string> message;
  };
  const std::string tiles = "the paired 64-bit exchange matrix requires at least four active tiles";
  // The limit applies to the end of the range: 15 + 1 = 16 is accepted and 15 + 2 = 17 is not. A
  // count of 128 is refused here although it is the option's default, so callers must shorten it
  // before they validate.
  const std::string cases = "the paired 64-bit exchange matrix selects cases from 0..16";
  const std::string mask = "paired 64-bit receiver mask must fit in two bits";
  // One message covers all tile placement rules. Receivers fill 2 * pairs tiles from an even first
  // destination, so four pairs from tile 2 need tiles 2 to 9 and do not fit in eight. The source's
  // partner counts too: source 6 has partner 7, which seven tiles do not include. With 0x8000
  // pairs the span is 65536 tiles, more than 16 bits can hold.
  const std::string pairs = "paired 64-bit diagnostic has invalid source or receiver-pair tiles";
  const std::string words = "paired 64-bit exchange payload must contain 128..=8296 even u32 words";
  // Several entries break more than one rule, and the message shows which check comes first:
  // tiles, cases, mask, pairs, then payload. The entry named "no case", for example, also has a
  // mask of 4 but must report the case range.
  const std::vector<Case> table{
      {"defaults", [](WideOptions&) {}, std::nullopt},
      {"three tiles before anything else", [](WideOptions& o) { o.tiles = 3, o.cases = 0, o.payload_words = 1; }, tiles},
      {"no case", [](WideOptions& o) { o.cases = 0, o.receiver_mask = 4; }, cases},
      {"the option's default count", [](WideOptions& o) { o.cases = 128; }, cases},
      {"last case alone", [](WideOptions& o) { o.first_case = 15, o.cases = 1; }, std::nullopt},
      {"past the last case", [](WideOptions& o) { o.first_case = 15, o.cases = 2; }, cases},
      {"first case 16", [](WideOptions& o) { o.first_case = 16, o.cases = 1; }, cases},
      {"mask of three bits", [](WideOptions& o) { o.receiver_mask = 4, o.pairs = 0; }, mask},
      {"no pair", [](WideOptions& o) { o.pairs = 0, o.payload_words = 1; }, pairs},
      {"pairs saturate the span", [](WideOptions& o) { o.pairs = 0x8000; }, pairs},
      {"source inside the receivers", [](WideOptions& o) { o.source = 2; }, pairs},
      {"partner inside the receivers", [](WideOptions& o) { o.source = 4, o.first_destination = 4; }, pairs},
      {"odd first destination", [](WideOptions& o) { o.first_destination = 3; }, pairs},
      {"receivers past the tiles", [](WideOptions& o) { o.pairs = 4; }, pairs},
      {"source past the tiles", [](WideOptions& o) { o.source = 8; }, pairs},
      {"partner past the tiles", [](WideOptions& o) { o.tiles = 7, o.source = 6, o.first_destination = 2; }, pairs},
      {"payload below 128", [](WideOptions& o) { o.payload_words = 126; }, words},
      {"odd payload", [](WideOptions& o) { o.payload_words = 129; }, words},
      {"payload above 8296", [](WideOptions& o) { o.payload_words = 8298; }, words},
      {"largest payload", [](WideOptions& o) { o.payload_words = 8296; }, std::nullopt},
  };
  for (const auto& c : table) {
    WideOptions o = options(0, 1);
    c.change(o);
    const auto valid = wide::validate(o);
    if (!c.message) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a valid result.
      EXPECT_TRUE(valid) << c.name << ": " << valid.error().message();
      continue;
    }
    ASSERT_FALSE(valid) << c.name;
    EXPECT_EQ(valid.error().message(), *c.message) << c.name;
    // Nothing is built or written.
    auto refused = build(o);
    ASSERT_FALSE(refused.programs) << c.name;
    EXPECT_EQ(refused.log, "") << c.name;
  }
}

TEST(WidePattern, TheMatrixPlacesEachCaseInItsMemoryElements) {
  struct Case {
    std::uint32_t c;
    std::string_view region;
    std::uint32_t sender;
    std::uint32_t receive;
  };
  // The payload size in bytes, 512. Cases that mix the two regions start one payload further in,
  // so they share no address with the unmixed cases: case 9 sends from 0x65000 + 0x200 = 0x65200.
  const std::uint32_t b = 4 * 128;
  const std::vector<Case> table{
      {0, "standard->standard", 0x65000, 0x60000},
      {1, "standard->standard", 0x65000, 0x64000},
      {2, "standard->standard", 0x69000, 0x60000},
      {3, "standard->standard", 0x69000, 0x64000},
      {4, "interleaved->interleaved", 0x88000, 0x98000},
      {7, "interleaved->interleaved", 0x90000, 0xA0000},
      {9, "standard->interleaved", 0x65000 + b, 0xA0000 + b},
      {10, "standard->interleaved", 0x69000 + b, 0x98000 + b},
      {14, "interleaved->standard", 0x90000 + b, 0x60000 + b},
  };
  for (const auto& c : table) {
    const auto g = wide::case_geometry(c.c, 128);
    EXPECT_EQ(g.region, c.region) << c.c;
    EXPECT_EQ(g.sender_address, c.sender) << c.c;
    EXPECT_EQ(g.receive_address, c.receive) << c.c;
    // Bit 1 of the case number picks the source element and bit 0 the destination element, within
    // groups of four cases that share a region pair. Case 10 is binary 1010, so it has source
    // element 1 and destination element 0.
    EXPECT_EQ(g.source_element, (c.c >> 1) & 1) << c.c;
    EXPECT_EQ(g.destination_element, c.c & 1) << c.c;
    EXPECT_TRUE(g.fits) << c.c;
  }
  // The largest payload of each group, and one word pair more.
  for (const auto& [first, largest] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 4096}, {4, 8192}, {8, 2048}, {12, 2048}}) {
    // The limits follow from the distance between the two elements' addresses: 0x4000 bytes, or
    // 4096 words, in the standard region and 0x8000 bytes, or 8192 words, in the interleaved one.
    // Mixed cases start one payload in, so offset and payload share the smaller standard element:
    // 2048 words take 0x2000 bytes twice, which makes 0x4000.
    for (std::uint32_t c = first; c < first + 4; ++c) {
      EXPECT_TRUE(wide::case_geometry(c, largest).fits) << c;
      EXPECT_FALSE(wide::case_geometry(c, largest + 2).fits) << c;
    }
  }
  // A payload that passes the option check but fits no case.
  WideOptions o = options(4, 1);
  o.payload_words = 8296;
  auto refused = build(o);
  ASSERT_FALSE(refused.programs);
  EXPECT_EQ(refused.programs.error().message(),
            "paired exchange bank matrix payloads do not fit within their selected memory elements");
  // Earlier cases keep their lines when a later one fails.
  o = options(3, 6);
  o.payload_words = 4096;
  refused = build(o);
  ASSERT_FALSE(refused.programs);
  EXPECT_TRUE(refused.programs.error().is<StressError::WideElement>());
  // Cases 3 to 7 can hold 4096 words and case 8 cannot, so five lines are written and the failing
  // case adds none.
  EXPECT_EQ(std::count(refused.log.begin(), refused.log.end(), '\n'), 5);
}

TEST(WidePattern, EveryCaseIsOnePhaseWithItsRowBlockAndLine) {
  const auto made = build(options(0, 4));
  ASSERT_TRUE(made.programs) << made.programs.error().message();
  const auto& p = *made.programs;
  EXPECT_EQ(made.log,
            "exchangeWide case=0 region=standard->standard sourceElement=0 destinationElement=0 source=0 destinations=[2, 3]\n"
            "exchangeWide case=1 region=standard->standard sourceElement=0 destinationElement=1 source=0 destinations=[2, 3]\n"
            "exchangeWide case=2 region=standard->standard sourceElement=1 destinationElement=0 source=0 destinations=[2, 3]\n"
            "exchangeWide case=3 region=standard->standard sourceElement=1 destinationElement=1 source=0 destinations=[2, 3]\n");
  EXPECT_EQ(p.active_tiles, 8);
  // Programs exist for the whole device, not just for the eight active tiles.
  ASSERT_EQ(p.programs.size(), ipu_target::Topology::kD600Tiles);

  // One block for the idle row, then one for each of the four cases.
  ASSERT_EQ(p.rows.size(), 5u);
  EXPECT_EQ(p.rows[0].case_, std::nullopt);
  EXPECT_EQ(p.rows[0].start, tile_memory::kExecutableRegion.start);
  EXPECT_EQ(p.rows[0].end, 0x5C00Cu);
  EXPECT_EQ(p.rows[0].programs.size(), ipu_target::Topology::kD600Tiles);
  EXPECT_EQ(p.rows[0].programs.at(1000), kIdleRow);
  // The idle row is three words, 12 bytes, and ends at 0x5C00C. The next block begins at the
  // following multiple of eight.
  std::uint32_t next = 0x5C010;
  for (std::uint32_t c = 0; c < 4; ++c) {
    const auto& block = p.rows[c + 1];
    EXPECT_EQ(block.case_, std::optional<std::uint32_t>(c));
    EXPECT_EQ(block.start, next);
    // The source, its partner and both receivers, each row led by the head word.
    std::vector<std::uint16_t> tiles;
    std::size_t longest = 0;
    for (const auto& [t, words] : block.programs) {
      tiles.push_back(t);
      EXPECT_EQ(words.front(), 0x41800003u);
      EXPECT_EQ(words.back(), 0x43A00000u);
      longest = std::max(longest, words.size());
    }
    // The comparison also needs block.programs to iterate in ascending tile order.
    EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 1, 2, 3}));
    // All rows of a block start at the same address, so the longest row sets how much room the
    // block takes.
    EXPECT_EQ(block.end, block.start + 4 * longest);
    // Rounds up to a multiple of eight: 0x5C00C + 7 = 0x5C013, and clearing the low three bits
    // gives 0x5C010.
    next = (block.end + 7) & ~7u;

    const auto& transfer = p.transfers.at(c);
    const auto g = wide::case_geometry(c, 128);
    EXPECT_EQ(transfer.case_, c);
    EXPECT_EQ(transfer.source, 0);
    EXPECT_EQ(transfer.destinations, (std::vector<std::uint16_t>{2, 3}));
    EXPECT_EQ(transfer.destination_addresses, (std::vector<std::uint32_t>{g.receive_address, g.receive_address}));
    EXPECT_EQ(transfer.source_address, g.sender_address);
    EXPECT_EQ(transfer.word_count, 128u);
    EXPECT_EQ(transfer.requested_offset, 0u);
    EXPECT_EQ(transfer.timing.payloads.size(), 2u);
  }
  EXPECT_EQ(p.transfers.size(), 4u);

  // Every tile: the idle step, then one step per case.
  for (const std::uint16_t t : {0, 2, 5, 1471}) {
    // The sampled tiles cover the source, a receiver, an active tile without a row and a tile far
    // outside the active ones. All have the same number of steps, so a step index means the same
    // phase on each.
    const auto& steps = p.programs[t].steps;
    ASSERT_EQ(steps.size(), 5u) << t;
    const auto* idle = steps[0].get_if<TileStep::Exchange>();
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->words, kIdleRow);
    EXPECT_EQ(idle->address, tile_memory::kExecutableRegion.start);
    EXPECT_TRUE(idle->active && idle->leading_boundary);
    EXPECT_FALSE(idle->preserve_bases);
    for (std::uint32_t c = 0; c < 4; ++c) {
      const auto* step = steps[c + 1].get_if<TileStep::Exchange>();
      ASSERT_NE(step, nullptr);
      EXPECT_EQ(step->address, p.rows[c + 1].start);
      // Only the idle step at the start leaves this flag off; the case steps that follow it set
      // it.
      EXPECT_TRUE(step->preserve_bases);
      EXPECT_FALSE(step->register_a1.has_value());
      EXPECT_EQ(step->register_a3, 0);
      const auto row = p.rows[c + 1].programs.find(t);
      const bool has_row = row != p.rows[c + 1].programs.end();
      EXPECT_EQ(step->active, has_row) << t;
      EXPECT_EQ(step->leading_boundary, has_row) << t;
      // A tile without a row still gets a step for the case, but an inactive one that holds just
      // the end word.
      EXPECT_EQ(step->words, has_row ? row->second : std::vector<std::uint32_t>{0x43A00000}) << t;
    }
  }
}

// Cases 0 and 1 send from one address and cases 0 and 2 receive into one:
// each (tile, address) gets its data and its span once.
TEST(WidePattern, SharedAddressesGetTheirDataAndSpanOnce) {
  const auto made = build(options(0, 4));
  ASSERT_TRUE(made.programs);
  const auto& p = *made.programs;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> data, spans;
  for (const auto& d : p.data) data.emplace_back(d.tile, d.address);
  for (const auto& s : p.expected) {
    spans.emplace_back(s.tile, s.address);
    // The source's spans expect the payload as well, so the readback also notices a sender buffer
    // that was overwritten.
    EXPECT_EQ(s.words, payload(128));
  }
  // Case 0 adds the sender at 0x65000 and both receivers at 0x60000. Case 1 reuses that sender and
  // adds the receivers at 0x64000. Case 2 adds the sender at 0x69000 and reuses 0x60000. Case 3
  // finds all its addresses present and adds nothing.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> order{
      {0, 0x65000}, {2, 0x60000}, {3, 0x60000}, {2, 0x64000}, {3, 0x64000}, {0, 0x69000}};
  EXPECT_EQ(data, order);
  EXPECT_EQ(spans, order);
  EXPECT_EQ(p.data[0].data.size(), 512u);
  EXPECT_EQ(p.data[0].data[4], 0xB9);  // word 1 = 0x9E3779B9 ^ 0x64000000, little-endian
  EXPECT_EQ(p.data[0].data[7], 0xFA);
  // Receive buffers start as zeros, so a payload read there after a run cannot be left over from
  // loading.
  EXPECT_EQ(p.data[1].data, std::vector<std::uint8_t>(512, 0));

  // Without validation the data stay and no span is named.
  WideOptions o = options(0, 4);
  o.validate = false;
  const auto unchecked = build(o);
  ASSERT_TRUE(unchecked.programs);
  EXPECT_TRUE(unchecked.programs->expected.empty());
  EXPECT_EQ(unchecked.programs->data, p.data);
}

TEST(WidePattern, TheMaskKeepsOnePositionOfEveryReceiverPair) {
  struct Case {
    std::uint8_t mask;
    std::vector<std::uint16_t> with_rows;
    std::vector<std::uint16_t> with_spans;
  };
  // Two pairs starting at tile 2 make the receivers 2, 3, 4 and 5. Mask bit 0 keeps the first tile
  // of each pair and bit 1 the second, so mask 1 leaves 2 and 4. The source 0 and its partner 1
  // have rows under every mask, but the partner has no span because it holds no checked data.
  const std::vector<Case> table{
      {1, {0, 1, 2, 4}, {0, 2, 4}},
      {2, {0, 1, 3, 5}, {0, 3, 5}},
      {0, {0, 1}, {0}},
  };
  for (const auto& c : table) {
    WideOptions o = options(0, 1);
    o.pairs = 2;
    o.receiver_mask = c.mask;
    const auto made = build(o);
    ASSERT_TRUE(made.programs) << made.programs.error().message();
    const auto& p = *made.programs;
    std::vector<std::uint16_t> rows, spans;
    for (const auto& [t, words] : p.rows[1].programs) rows.push_back(t);
    for (const auto& s : p.expected) spans.push_back(s.tile);
    EXPECT_EQ(rows, c.with_rows) << int{c.mask};
    EXPECT_EQ(spans, c.with_spans) << int{c.mask};
    // Every receiver still gets its zeroed buffer.
    EXPECT_EQ(p.data.size(), 5u) << int{c.mask};
    for (std::uint16_t t = 2; t < 6; ++t) {
      const bool kept = std::ranges::find(c.with_rows, t) != c.with_rows.end();
      const auto* step = p.programs[t].steps.at(1).get_if<TileStep::Exchange>();
      EXPECT_EQ(step->active, kept) << int{c.mask} << " " << t;
      // A receiver that is masked out is treated like a bystander: its step stays in place,
      // inactive and with only the end word.
      if (!kept) {
        EXPECT_EQ(step->words, std::vector<std::uint32_t>{0x43A00000});
      }
    }
  }
}

TEST(WidePattern, AllActiveTilesRunTheIdleRowInEveryCase) {
  WideOptions o = options(5, 2);
  o.all_active = true;
  const auto made = build(o);
  ASSERT_TRUE(made.programs);
  const auto& p = *made.programs;
  // Block 0 is the idle block, so blocks 1 and 2 belong to cases 5 and 6. Tile 4 is the first one
  // after the receivers, and tiles 700 and 1471 lie outside the active eight; all three must still
  // run the idle row as an active step.
  for (std::size_t b = 1; b < 3; ++b) {
    EXPECT_EQ(p.rows[b].programs.size(), ipu_target::Topology::kD600Tiles);
    EXPECT_EQ(p.rows[b].programs.at(4), kIdleRow);
    EXPECT_EQ(p.rows[b].programs.at(1471), kIdleRow);
    const auto* step = p.programs[700].steps.at(b).get_if<TileStep::Exchange>();
    EXPECT_EQ(step->words, kIdleRow);
    EXPECT_TRUE(step->active && step->leading_boundary && step->preserve_bases);
  }
}

TEST(WidePattern, ExplicitConfigurationNamesThePairedSenderAndOrder) {
  const auto topology = ipu_target::Topology::d600();
  WideOptions o = options(0, 1);
  o.explicit_config = true;
  o.pairs = 2;
  o.receiver_mask = 1;
  const auto made = build(o);
  ASSERT_TRUE(made.programs);
  const auto& p = *made.programs;
  for (std::uint16_t t = 0; t < 8; ++t) {
    const auto* step = p.programs[t].steps.at(1).get_if<TileStep::Exchange>();
    // Mask 1 on the pairs (2, 3) and (4, 5) leaves tiles 2 and 4. The senders and the dropped
    // receivers get no configuration.
    const bool configured = t == 2 || t == 4;  // receivers that kept their row
    EXPECT_EQ(step->register_a1.has_value(), configured) << t;
    if (!configured) {
      EXPECT_EQ(step->register_a3, 0) << t;
      continue;
    }
    // Names the sender by the source's physical number with bit 1 flipped; a physical number of 5,
    // for example, would give 7.
    EXPECT_EQ(*step->register_a1, topology[0] ^ 2) << t;
    // 1 marks a receiver that is early in its pair and 2 one that is not, while 0 is left for
    // steps without a configuration.
    EXPECT_EQ(step->register_a3, *topology.paired_receiver_is_early(t, 0) ? 1 : 2) << t;
  }
}

using WideOnTheCard = korvel::exchange_stress::testing::StandInSdk;

TEST_F(WideOnTheCard, TheWholeMatrixReadsBack) {
  auto a = arguments(korvel::options::ExchangeStressPattern::Wide);
  a.tiles = 6;
  a.exchange_cases = 16;
  a.exchange_max_words = 128;
  // Two pairs from tile 2 reach tile 5, so six tiles are just enough. The readback count follows:
  // eight sender addresses on one tile plus eight receive addresses on four tiles make 8 + 32 = 40
  // spans, and 40 * 128 = 5120 words.
  a.exchange_wide_pairs = 2;
  a.exchange_wide_explicit_config = true;
  const auto outcome = run(a);
  ASSERT_TRUE(outcome.result) << outcome.result.error().report() << outcome.err;
  EXPECT_EQ(outcome.out,
            fmt::format("package={} seed=0x4950553231000001 exchangeCases=16 hardwareTest=PASS\n", a.package.string()));
  EXPECT_NE(outcome.err.find("exchangeWide case=15 region=interleaved->standard sourceElement=1 destinationElement=1 "
                             "source=0 destinations=[2, 3, 4, 5]\n"),
            std::string::npos);
  // Eight sender and eight receive addresses over the sixteen cases.
  EXPECT_NE(outcome.err.find("exchange hardwareReadback=PASS spans=40 words=5120\n"), std::string::npos);
}

TEST_F(WideOnTheCard, TheDefaultCaseCountRunsTheRestOfTheMatrix) {
  auto a = arguments(korvel::options::ExchangeStressPattern::Wide);
  a.tiles = 4;
  a.exchange_wide_first_case = 12;
  // The test is about the untouched default, so it checks that the fixture has not set a count.
  // Starting at case 12, the default must shrink to 16 - 12 = 4 cases instead of being refused.
  ASSERT_EQ(a.exchange_cases, korvel::options::kDefaultExchangeCases);
  const auto outcome = run(a);
  ASSERT_TRUE(outcome.result) << outcome.result.error().report() << outcome.err;
  EXPECT_EQ(outcome.out,
            fmt::format("package={} seed=0x4950553231000001 exchangeCases=4 hardwareTest=PASS\n", a.package.string()));
  EXPECT_EQ(outcome.err.find("exchangeWide case=11 "), std::string::npos);
  EXPECT_NE(outcome.err.find("exchangeWide case=15 "), std::string::npos);
}

TEST_F(WideOnTheCard, ACaseCountPastTheMatrixIsRefusedBeforeAnythingRuns) {
  auto a = arguments(korvel::options::ExchangeStressPattern::Wide);
  // A file name of its own, so that a package written under the usual name cannot upset the check
  // that no file exists.
  a.package = a.package.parent_path() / "refused.ipuexe";
  // One more than the matrix holds. Unlike the default count, an explicit one is not shortened but
  // refused.
  a.exchange_cases = 17;
  const auto outcome = run(a);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), "the paired 64-bit exchange matrix selects cases from 0..16");
  EXPECT_EQ(sim_, nullptr);
  EXPECT_FALSE(std::filesystem::exists(a.package));
}

}  // namespace
