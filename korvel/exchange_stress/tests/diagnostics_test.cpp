/*
 * Checks the two text reports on exchange rows. static_diagnostic describes one case of a
 * StressPackage, with its transfers and decoded programs, while inspect_exchange_rows works from a
 * packaged application, finds rows through its debug regions and summarises their instruction
 * counts and longest entries. Expected texts take event counts and renderings from the same
 * decoder the reports are compared against, so these tests fix layout, selection and order and
 * leave decoding itself aside. The refused inputs show that a bad row or region yields an error
 * instead of a partial report.
 */
#include <gtest/gtest.h>

#include "ipu-exchange/decoder.h"
#include "korvel/exchange_stress/random_cases.h"
#include "korvel/exchange_stress/inspect.h"
#include "support/debug.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace korvel::exchange_stress {
namespace {
namespace tile_memory = zaz_ozazoda::memory;

constexpr std::uint32_t kEnd = 0x43A00000;

// Segment data is stored lowest byte first, so 0x43A00000 becomes 00 00 A0 43.
std::vector<std::uint8_t> le(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

// A package holding each row as an exact segment of its tile, named by an
// "exchange row" region.
ipu_package::Application with_rows(const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& rows) {
  ipu_package::Application app;
  std::uint32_t address = 0x60000;
  for (const auto& [tile, words] : rows) {
    // Rows of the same tile must share one image, so an existing one is looked up before another
    // is added.
    auto image = std::ranges::find_if(app.tiles, [&](const auto& i) { return i.physical_tile == tile; });
    if (image == app.tiles.end()) {
      app.tiles.push_back({.physical_tile = tile});
      // push_back may move the vector's storage, which leaves the old iterator unusable; it is
      // taken again from the end, where the new image sits.
      image = app.tiles.end() - 1;
    }
    const auto size = static_cast<std::uint32_t>(4 * words.size());
    image->segments.push_back({.address = address, .memory_size = size, .flags = 3, .data = le(words)});
    app.debug_regions.push_back({"exchange row", tile, address, size});
    // Rows start 0x100 bytes apart, the first at 0x60000 and the second at 0x60100. A row of more
    // than 64 words would run into the next one.
    address += 0x100;
  }
  return app;
}

std::string decoded(const std::vector<std::uint32_t>& words, std::uint32_t address) {
  return ipu_exchange::diagnose_plan_program(words, address).value().render();
}

TEST(StressDiagnostic, ACaseShowsItsTransfersAndDecodedRows) {
  BuildOptions o{.seed = 3, .active_tiles = 4, .cases = 2, .max_words = 8, .max_transfers = 2, .max_compute_delay = 4};
  auto built = build_programs(o);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // The application stays empty because the diagnostic needs just the transfers and rows.
  StressPackage package{.application = {},
                        .transfers = built->transfers,
                        .rows = built->rows,
                        .expected = {},
                        .active_tiles = 4};
  const auto text = package.static_diagnostic(1);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const StressRow& block = package.rows[1];
  std::string expected = fmt::format("exchangeCase=1 row=0x{:x}..0x{:x}\ntransfers:\n", block.start, block.end);
  bool first = true;
  for (const Transfer& t : package.transfers) {
    if (t.case_ != 1) continue;
    // The newline goes in front of each transfer but the first, so the section ends without one
    // and the text "\nprograms:\n" closes its last line.
    expected += first ? "" : "\n";
    first = false;
    expected += fmt::format("source={} address=0x{:x} destinations={} addresses={} words={} requestedOffset={} "
                            "encodedOffset={} sender={}..{} receivers=[",
                            t.source, t.source_address, support::debug(t.destinations),
                            support::debug(t.destination_addresses), t.word_count, t.requested_offset, t.offset,
                            t.timing.send_start, t.timing.send_end);
    for (std::size_t k = 0; k < t.timing.payloads.size(); ++k) {
      const auto& p = t.timing.payloads[k];
      expected += fmt::format("{}ScheduledPayloadTiming {{ start: {}, end: {}, horizon: {} }}", k ? ", " : "", p.start,
                              p.end, p.horizon);
    }
    expected += "]";
  }
  expected += "\nprograms:\n";
  for (const auto& [tile, words] : block.programs) {
    // Decoding starts from the block's own address, so the rendering must be made with the same
    // start to match.
    const auto d = ipu_exchange::diagnose_plan_program(words, block.start).value();
    expected += fmt::format("tile={} words={} events={}\n{}", tile, words.size(), d.horizon, d.render());
  }
  EXPECT_EQ(*text, expected);

  // With two cases the valid numbers are 0 and 1, which makes 2 the first one refused.
  const auto beyond = package.static_diagnostic(2);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "exchange diagnostic case 2 is out of range");
}

TEST(StressDiagnostic, ACaseWithoutTransfersHasAnEmptyTransferSection) {
  // The first block has no case number and the second has case 0. Asking for case 0 must therefore
  // pick the block by its case and not by its position, or tile 9 would show up in place of tile
  // 3.
  const std::vector<std::uint32_t> row = {0x40A00004, 0x78000000, kEnd};
  StressPackage package;
  package.rows = {StressRow{.case_ = {},
                            .programs = {{9, row}},
                            .start = tile_memory::kExecutableRegion.start,
                            .end = tile_memory::kExecutableRegion.start + 0xc},
                  StressRow{.case_ = 0, .programs = {{3, row}}, .start = 0x5C010, .end = 0x5C01C}};
  const auto d = ipu_exchange::diagnose_plan_program(row, 0x5C010).value();
  // With no transfers, the newline after "transfers:" and the one before "programs:" meet and
  // leave an empty line.
  EXPECT_EQ(package.static_diagnostic(0).value(),
            fmt::format("exchangeCase=0 row=0x5c010..0x5c01c\ntransfers:\n\nprograms:\ntile=3 words=3 events={}\n{}",
                        d.horizon, d.render()));

  // A row the decoder refuses ends the diagnostic.
  package.rows[1].programs[3] = {0x40A00004, 0xF0000000};
  // 0xF0000000 opens a two-word instruction, and as the last word of the row it has no second word
  // to go with it.
  const auto refused = package.static_diagnostic(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "exchange schedule is not encodable: truncated SENDPICP payload");
}

TEST(StressInspection, APackageWithoutRowsGivesTheEmptySummary) {
  EXPECT_EQ(inspect_exchange_rows({}, 3).value(),
            "exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[0, 0, 0, 0, 0, 0] "
            "longest=[]\n");
}

TEST(StressInspection, CountsSendsButNotDelaysAndShowsTheChosenTile) {
  const std::vector<std::uint32_t> send = {0x40A00004, 0x78000000, kEnd};
  // Two standalone controls and one word the decoder does not know give the counts 2 and 1. The
  // end word is in no column, just as the delay in the row above is not.
  const std::vector<std::uint32_t> controls = {0x60000010, 0x64000000, 0x12345678, kEnd};
  const auto app = with_rows({{7, send}, {2, controls}});
  const auto send_events = ipu_exchange::diagnose_plan_program(send, 0x60000).value().horizon;
  // This row is the second one added, so it is decoded at 0x60100, which the summary prints as
  // 393472.
  const auto control_events = ipu_exchange::diagnose_plan_program(controls, 0x60100).value().horizon;
  // Each entry holds words, events, tile, address and the six counts. The four-word row of tile 2
  // comes before the three-word row of tile 7 although it was added later.
  const std::string summary = fmt::format(
      "exchangeRows=2 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[1, 0, 0, 0, 2, 1] "
      "longest=[(4, {}, 2, 393472, [0, 0, 0, 0, 2, 1]), (3, {}, 7, 393216, [1, 0, 0, 0, 0, 0])]\n",
      control_events, send_events);
  EXPECT_EQ(inspect_exchange_rows(app, std::nullopt).value(), summary);
  EXPECT_EQ(inspect_exchange_rows(app, 5).value(), summary);  // no such tile: no detail
  EXPECT_EQ(inspect_exchange_rows(app, 7).value(),
            summary + fmt::format("tile=7 row=0x60000 words=3 events={} counts=[1, 0, 0, 0, 0, 0]\n{}", send_events,
                                  decoded(send, 0x60000)));
}

TEST(StressInspection, OnlyTheSixteenLongestRowsAreListedLongestFirst) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> rows;
  // Row n belongs to tile n and has n words including the end word, so every length from 1 to 18
  // occurs once.
  for (std::uint32_t n = 1; n <= 18; ++n) {
    std::vector<std::uint32_t> words(n, 0x40A00000);
    words.back() = kEnd;
    rows.push_back({n, words});
  }
  // Two rows as long as the longest: the one with more events comes first.
  rows.push_back({100, std::vector<std::uint32_t>(17, 0x40A00000)});
  rows.back().second.push_back(kEnd);
  rows.push_back({101, std::vector<std::uint32_t>(17, 0x40A00000)});
  // A larger delay in the first word raises the event count while the length stays at 18 words,
  // which puts tile 101 ahead of tile 100.
  rows.back().second[0] = 0x40A000FF;
  rows.back().second.push_back(kEnd);
  const std::string text = inspect_exchange_rows(with_rows(rows), std::nullopt).value();
  ASSERT_TRUE(text.starts_with("exchangeRows=20 ")) << text;
  const auto listed = text.substr(text.find("longest=[") + 9);
  EXPECT_TRUE(listed.starts_with("(18, ")) << listed;
  EXPECT_NE(listed.find(", 101, "), std::string::npos);
  EXPECT_LT(listed.find(", 101, "), listed.find(", 100, "));
  // Tiles 100 and 18 hold the same words, so neither length nor events separates them; the one
  // with the higher tile number and address is expected first.
  EXPECT_LT(listed.find(", 100, "), listed.find(", 18, "));
  std::size_t entries = 0;
  // The search first finds the opening bracket at position 0 and then each separator between
  // entries, so the count is the separators plus one.
  for (std::size_t at = listed.find("(", 0); at != std::string::npos; at = listed.find("), (", at + 1)) ++entries;
  // Three rows of 18 words and those of 17 down to 5 words make 3 + 13 = 16, which leaves out the
  // lengths 1 to 4.
  EXPECT_EQ(entries, 16u);
  EXPECT_EQ(listed.find(", 3, 394"), std::string::npos);  // the short rows are left out
}

TEST(StressInspection, RegionsThatDoNotMatchThePackageAreRefused) {
  auto missing = with_rows({{4, {kEnd}}});
  // The region now names tile 5 while the sole image is that of tile 4.
  missing.debug_regions[0].physical_tile = 5;
  auto inexact = with_rows({{4, {0x40A00000, kEnd}}});
  // The segment has 8 bytes. A region of 4 bytes at the same address lies inside it, but address
  // and size must both agree for a match.
  inexact.debug_regions[0].size = 4;
  const auto truncated = with_rows({{4, {0x40A00000, 0xF0000000}}});
  const struct {
    const char* name;
    ipu_package::Application app;
    std::string message;
  } cases[] = {
      {"missing tile", missing, "exchange debug region refers to a missing tile"},
      {"no exact segment", inexact, "exchange debug region has no exact package segment"},
      {"undecodable row", truncated, "exchange schedule is not encodable: truncated SENDPICP payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = inspect_exchange_rows(c.app, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace korvel::exchange_stress
