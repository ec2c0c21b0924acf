#include "zaz-ozazoda/compile/screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/log.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace zaz_ozazoda::compile::screen {
namespace {

using package::PackageBuildError;

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(EstimatedRowBytes, ExactCountOrWordsAndFragmentsSaturating) {
  struct Case {
    std::optional<std::uint64_t> exact;
    std::uint64_t words;
    std::uint64_t fragments;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 7, 10, 388},  // 4 x (7 + 90)
      {1234, 7, 10, 1234},
      {0, 7, 10, 0},
      {std::nullopt, 0, 0, 0},
      {std::nullopt, kMax - 1, 10, kMax},
      {std::nullopt, 0, kMax / 9 + 1, kMax},
      {std::nullopt, kMax / 4, 1, kMax},
  };
  for (const Case& c : cases) {
    const estimate::program::ProgramFootprint footprint{c.exact, c.words, c.fragments};
    EXPECT_EQ(estimated_row_bytes(footprint), c.expected) << c.words << " words, " << c.fragments << " fragments";
  }
}

TEST(TransferLimit, EqualPassesOneMoreFails) {
  EXPECT_TRUE(check_transfer_limit(16384, 16384));
  EXPECT_TRUE(check_transfer_limit(0, 0));
  const auto over = check_transfer_limit(16385, 16384);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), PackageBuildError(PackageBuildError::ExchangeTransferLimitExceeded{16385, 16384}));
  EXPECT_EQ(over.error().message(), "exchange transfer count exceeds per-tile limit: 16385 fragments, limit 16384");
}

TEST(RowBudget, EqualPassesOneMoreFails) {
  EXPECT_TRUE(check_row_budget(81920, 81920));
  const auto over = check_row_budget(81921, 81920);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{81921, 81920}));
  EXPECT_EQ(over.error().message(), "exchange tables exceed per-tile budget: 81921 bytes, limit 81920 bytes");
}

// A value spread over 16 tiles retiled onto 8: every tile exchanges.
mid::MidProgram retile_program() {
  mid::testing::ProgramFixture f(16);
  const mid::MidValueId x = f.input({64, 64}, {.tiles = 16});
  const mid::MidValueId y = f.value({64, 64}, {.tiles = 8});
  f.program.operations.push_back(mid::testing::copy_op(x, y));
  f.program.yields = {y};
  f.program.peak_memory.exchange_rows = 4321;
  return f.program;
}

TEST(ExpandAndScreen, LogsTheGeometryAndScreensAtTheLimit) {
  const mid::MidProgram program = retile_program();
  auto config = config::PipelineConfig::make(16);

  std::uint64_t fragments = 0;
  {
    support::log::Capture capture;
    const auto low = expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
    ASSERT_TRUE(low) << low.error().message();
    EXPECT_EQ(low->tiles.size(), 16u);
    EXPECT_FALSE(low->graph->exchange_phases.empty());
    const auto events = capture.find("screened exchange table geometry");
    ASSERT_EQ(events.size(), 1u);
    const support::log::Event& e = events[0];
    EXPECT_EQ(e.target, "zaz_ozazoda::compile::screen");
    EXPECT_EQ(e.level, support::log::Level::Info);
    for (const char* field : {"expansion_ms", "expansion_and_footprint_ms", "estimated_row_bytes"}) {
      EXPECT_TRUE(e.field(field)) << field;
    }
    EXPECT_EQ(e.field("heuristic_row_bytes"), "4321");
    EXPECT_EQ(e.field("fragment_limit"), "16384");
    fragments = std::stoull(*e.field("geometry_fragments_per_tile"));
  }
  ASSERT_GT(fragments, 0u);

  config.exchange_transfer_limit_per_tile = fragments;
  EXPECT_TRUE(expand_and_screen(program, config, low::expand::ExpansionCache::make(true)));

  config.exchange_transfer_limit_per_tile = fragments - 1;
  support::log::Capture capture;
  const auto rejected = expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(),
            PackageBuildError(PackageBuildError::ExchangeTransferLimitExceeded{fragments, fragments - 1}));
  // The rejected program still shows its geometry.
  const auto events = capture.find("screened exchange table geometry");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("fragment_limit"), std::to_string(fragments - 1));
  const auto named = capture.find("screened program breaks a per-tile exchange limit");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].field("limit"), "transfer fragments");
  EXPECT_EQ(named[0].field("tile"), events[0].field("fragments_tile"));
  EXPECT_EQ(named[0].field("amount"), std::to_string(fragments));
}

TEST(ExpandAndScreen, ScreensTheEstimatedRowsAgainstTheTableBudgetNamingTheTile) {
  const mid::MidProgram program = retile_program();
  auto config = config::PipelineConfig::make(16);
  std::uint64_t rows = 0;
  std::string busiest;
  {
    support::log::Capture capture;
    ASSERT_TRUE(expand_and_screen(program, config, low::expand::ExpansionCache::make(true)));
    const auto events = capture.find("screened exchange table geometry");
    ASSERT_EQ(events.size(), 1u);
    rows = std::stoull(*events[0].field("estimated_row_bytes"));
    busiest = *events[0].field("row_bytes_tile");
    EXPECT_EQ(events[0].field("row_budget"), "81920");
    EXPECT_TRUE(capture.find("screened program breaks a per-tile exchange limit").empty());
  }
  ASSERT_GT(rows, 0u);
  config.exchange_table_budget_bytes = rows;
  EXPECT_TRUE(expand_and_screen(program, config, low::expand::ExpansionCache::make(true)));

  config.exchange_table_budget_bytes = rows - 1;
  support::log::Capture capture;
  const auto rejected = expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{rows, rows - 1}));
  const auto named = capture.find("screened program breaks a per-tile exchange limit");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].level, support::log::Level::Warn);
  EXPECT_EQ(named[0].field("limit"), "exchange table bytes");
  EXPECT_EQ(named[0].field("tile"), busiest);
  EXPECT_EQ(named[0].field("amount"), std::to_string(rows));
  EXPECT_EQ(named[0].field("maximum"), std::to_string(rows - 1));
}

TEST(ExpandAndScreen, CheckpointsReachTheTileLists) {
  mid::MidProgram program = retile_program();
  program.operations[0].source = graph::OperationId(3);
  auto config = config::PipelineConfig::make(16);
  const auto count_checkpoints = [](const low::LowProgram& low) {
    std::size_t n = 0;
    for (const auto& list : low.tiles) {
      for (const auto& item : list.work) n += item.get_if<low::TileWork::Checkpoint>() != nullptr;
    }
    return n;
  };
  const auto plain = expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(count_checkpoints(*plain), 0u);
  config.diagnostic_checkpoints = true;
  const auto checked = expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(count_checkpoints(*checked), 16u);
}

TEST(ExpandAndPlace, PlacesEveryStoredValueInTheDefaultRanges) {
  const auto placed = expand_and_place(retile_program(), config::PipelineConfig::make(16));
  ASSERT_TRUE(placed) << placed.error().message();
  const auto& [low, placement] = *placed;
  EXPECT_FALSE(placement.addresses.empty());
  for (const auto& [value, address] : placement.addresses) {
    EXPECT_TRUE((address >= 0x50000 && address < 0x58000) || (address >= 0x586e0 && address < 0xe7bb0))
        << value.value << " at " << address;
  }
}

TEST(ExpandAndPlace, ScreeningFailureIsReturnedUnchanged) {
  auto config = config::PipelineConfig::make(16);
  config.exchange_transfer_limit_per_tile = 0;
  const auto placed = expand_and_place(retile_program(), config);
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().is<PackageBuildError::ExchangeTransferLimitExceeded>());
}

}  // namespace
}  // namespace zaz_ozazoda::compile::screen
