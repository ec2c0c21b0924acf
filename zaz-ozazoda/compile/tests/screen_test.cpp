/*
 * Tests the step that expands a mid-level program into per-tile work and checks its exchange
 * tables against two per-tile limits, a fragment count and a byte budget. The small check
 * functions are tested on plain numbers, the whole path on little copy programs whose geometry is
 * read back from the log. Several tests first run under a roomy limit to measure a program, then
 * run it again with the limit set at that figure and one below, so they hold no fixed table sizes.
 * Later tests cover the rewrites tried when the plain program does not fit, staging at the
 * destination and then packing at the source, and the placement that follows a successful screen.
 */
#include "zaz-ozazoda/compile/screen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace zaz_ozazoda::compile::screen {
namespace {

using package::PackageBuildError;

// The largest count there is; as an expected value below it means that the estimate stopped at the
// top instead of wrapping round to a small number that would pass a budget.
constexpr std::uint64_t kMax = UINT64_MAX;

// An exact count wins over the estimate, even when it is 0. Without one the estimate is 4 x (words
// + 9 x fragments).
TEST(EstimatedRowBytes, ExactCountOrWordsAndFragmentsSaturating) {
  struct Case {
    std::optional<std::uint64_t> exact;
    std::uint64_t words;
    std::uint64_t fragments;
    std::uint64_t expected;
  };
  // The last three rows overflow at different steps: kMax - 1 words plus 90 in the sum, 9 x (kMax
  // / 9 + 1) in the product of the fragments, and kMax / 4 + 9 words, which still fits, in the
  // final multiplication by 4.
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
    // Positional initialisation: the order must stay exact count, words, fragments. The last two
    // are both 64-bit counts, so swapping them would still compile.
    const estimate::program::ProgramFootprint footprint{c.exact, c.words, c.fragments};
    EXPECT_EQ(estimated_row_bytes(footprint), c.expected) << c.words << " words, " << c.fragments << " fragments";
  }
}

// The limit is inclusive, so a limit of 0 still accepts a program without fragments. The tile is
// an optional third argument; when given, it adds the "busiest tile" suffix to the message.
TEST(TransferLimit, EqualPassesOneMoreFails) {
  EXPECT_TRUE(check_transfer_limit(16384, 16384));
  EXPECT_TRUE(check_transfer_limit(0, 0));
  const auto over = check_transfer_limit(16385, 16384);
  ASSERT_FALSE(over);
  // Compares the error as a value, amount before limit, apart from its wording, because callers
  // can tell errors apart by kind and figures while the text is checked on its own below.
  EXPECT_EQ(over.error(), PackageBuildError(PackageBuildError::ExchangeTransferLimitExceeded{16385, 16384}));
  EXPECT_EQ(over.error().message(), "exchange transfer count exceeds per-tile limit: 16385 fragments, limit 16384");
  EXPECT_EQ(check_transfer_limit(16385, 16384, 57).error().message(),
            "exchange transfer count exceeds per-tile limit: 16385 fragments, limit 16384 (busiest tile 57)");
}

// The same inclusive rule for table bytes: 81,920 of 81,920 passes and 81,921 fails, with a
// different error kind from the transfer limit.
TEST(RowBudget, EqualPassesOneMoreFails) {
  EXPECT_TRUE(check_row_budget(81920, 81920));
  const auto over = check_row_budget(81921, 81920);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{81921, 81920}));
  EXPECT_EQ(over.error().message(), "exchange tables exceed per-tile budget: 81921 bytes, limit 81920 bytes");
  EXPECT_EQ(check_row_budget(81921, 81920, 65).error().message(),
            "exchange tables exceed per-tile budget: 81921 bytes, limit 81920 bytes (busiest tile 65)");
}

// A value spread over 16 tiles retiled onto 8: every tile exchanges.
mid::MidProgram retile_program() {
  // The fixture has 16 tiles although the result lives on 8, so the expanded program is expected
  // to have 16 tile lists, not 8.
  mid::testing::ProgramFixture f(16);
  const mid::MidValueId x = f.input({64, 64}, {.tiles = 16});
  const mid::MidValueId y = f.value({64, 64}, {.tiles = 8});
  f.program.operations.push_back(mid::testing::copy_op(x, y));
  f.program.yields = {y};
  // An arbitrary mark standing for the planner's own row estimate. It has to come out in the log
  // as heuristic_row_bytes, separate from the estimate made from the expanded program.
  f.program.peak_memory.exchange_rows = 4321;
  return f.program;
}

// Measures the busiest tile's fragments under the default limit, then expects that exact number to
// pass and one less to fail, with the error and both log events agreeing on tile and amount.
TEST(ExpandAndScreen, LogsTheGeometryAndScreensAtTheLimit) {
  const mid::MidProgram program = retile_program();
  auto config = config::PipelineConfig::make(16);

  // Declared outside the block because it outlives the first capture and sets the limits of the
  // two later runs.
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
    // The two timings vary between runs, so these fields are checked for presence and not for a
    // value.
    for (const char* field : {"expansion_ms", "expansion_and_footprint_ms", "estimated_row_bytes"}) {
      EXPECT_TRUE(e.field(field)) << field;
    }
    EXPECT_EQ(e.field("heuristic_row_bytes"), "4321");
    EXPECT_EQ(e.field("fragment_limit"), "16384");
    fragments = std::stoull(*e.field("geometry_fragments_per_tile"));
  }
  // Stops the test here if nothing was exchanged: fragments - 1 would wrap to the largest 64-bit
  // number, and the run meant to be rejected would have a limit it cannot break.
  ASSERT_GT(fragments, 0u);

  config.exchange_transfer_limit_per_tile = fragments;
  EXPECT_TRUE(expand_and_screen(program, config, low::expand::ExpansionCache::make(true)));

  config.exchange_transfer_limit_per_tile = fragments - 1;
  // Started after the passing run above, so that the single geometry event expected below belongs
  // to the rejected run.
  support::log::Capture capture;
  const auto rejected = expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
  ASSERT_FALSE(rejected);
  // The rejected program still shows its geometry.
  const auto events = capture.find("screened exchange table geometry");
  ASSERT_EQ(events.size(), 1u);
  // The test does not assume which tile is busiest. It takes the tile from the geometry event and
  // requires the error to name the same one.
  const auto tile = static_cast<std::uint16_t>(std::stoul(*events[0].field("fragments_tile")));
  EXPECT_EQ(rejected.error(),
            PackageBuildError(PackageBuildError::ExchangeTransferLimitExceeded{fragments, fragments - 1, tile}));
  EXPECT_EQ(events[0].field("fragment_limit"), std::to_string(fragments - 1));
  const auto named = capture.find("screened program breaks a per-tile exchange limit");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].field("limit"), "transfer fragments");
  EXPECT_EQ(named[0].field("tile"), events[0].field("fragments_tile"));
  EXPECT_EQ(named[0].field("amount"), std::to_string(fragments));
}

// Same method as for the fragment limit, applied to the byte budget: rows passes, rows - 1 fails.
// The busiest tile is taken from the passing run, so the rejection must also name the tile that an
// independent expansion found.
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
  // Needed before rows - 1 is formed, which for 0 would wrap to a huge budget.
  ASSERT_GT(rows, 0u);
  config.exchange_table_budget_bytes = rows;
  EXPECT_TRUE(expand_and_screen(program, config, low::expand::ExpansionCache::make(true)));

  config.exchange_table_budget_bytes = rows - 1;
  support::log::Capture capture;
  const auto rejected = expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
  ASSERT_FALSE(rejected);
  const auto tile = static_cast<std::uint16_t>(std::stoul(busiest));
  EXPECT_EQ(rejected.error(), PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{rows, rows - 1, tile}));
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
  // Set before both runs, so that the diagnostic flag is the one thing that differs between them.
  program.operations[0].source = graph::OperationId(3);
  auto config = config::PipelineConfig::make(16);
  // Totals the checkpoints over all tile lists; each comparison adds 0 or 1. The expected 16 is
  // therefore a sum for the program and does not by itself show how they are spread over the
  // tiles.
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

// Row-major rows on 16 tiles gathered into AMP left panels on 4: written
// directly, every 16-element segment of a row is a transfer fragment.
mid::MidProgram panel_gather_program() {
  // The precision is left to the fixture's default. The tests that expect this copy to be staged
  // depend on it, since an F32 copy is not staged.
  mid::testing::ProgramFixture f(16);
  const mid::MidValueId x = f.input({64, 256}, {.tiles = 16});
  const mid::MidValueId y = f.value({64, 256}, {.tiles = 4, .order = tensor::ElementOrder::amp(tensor::AmpOrder::Left)});
  f.program.operations.push_back(mid::testing::copy_op(x, y));
  f.program.yields = {y};
  return f.program;
}

// Each case puts the same copy at top level and inside a repeat body, and expects both to be
// marked as staged or the program to be left alone. Besides Automatic, the
// StageLogicalThenTransform policy is staged too; DirectRetile is not.
TEST(StagedRowMajorConversions, StageOnlyAutomaticRowMajorCopiesIntoRearrangedF16Layouts) {
  using tensor::AmpOrder;
  using tensor::ElementOrder;
  using tensor::Precision;
  const ElementOrder row_major = ElementOrder::row_major();
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
  struct Case {
    ElementOrder from;
    ElementOrder to;
    Precision from_precision;
    Precision to_precision;
    mid::CopyPolicy policy;
    bool staged;
  };
  // The first row is the base case. The rows expecting false depart from it by a direct policy, an
  // unchanged order, the reverse direction, a source that is not row-major, the Output order, or
  // F32 values.
  const Case cases[] = {
      {row_major, left, Precision::f16(), Precision::f16(), mid::CopyPolicy::Automatic, true},
      {row_major, ElementOrder::amp(AmpOrder::TransposedRight), Precision::f16(), Precision::f16(),
       mid::CopyPolicy::Automatic, true},
      {row_major, ElementOrder::block_major({}), Precision::f16(), Precision::f16(),
       mid::CopyPolicy::StageLogicalThenTransform, true},
      {row_major, left, Precision::f16(), Precision::f16(), mid::CopyPolicy::DirectRetile, false},
      {row_major, row_major, Precision::f16(), Precision::f16(), mid::CopyPolicy::Automatic, false},
      {left, row_major, Precision::f16(), Precision::f16(), mid::CopyPolicy::Automatic, false},
      {ElementOrder::amp(AmpOrder::TransposedLeft), left, Precision::f16(), Precision::f16(),
       mid::CopyPolicy::Automatic, false},
      {row_major, ElementOrder::amp(AmpOrder::Output), Precision::f16(), Precision::f16(),
       mid::CopyPolicy::Automatic, false},
      {row_major, left, Precision::f32(), Precision::f32(), mid::CopyPolicy::Automatic, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << support::debug(c.from) << " -> " << support::debug(c.to) << " "
                                    << static_cast<int>(c.policy));
    mid::testing::ProgramFixture f(16);
    const mid::MidValueId x = f.input({64, 256}, {.precision = c.from_precision, .tiles = 16, .order = c.from});
    const mid::MidValueId y = f.value({64, 256}, {.precision = c.to_precision, .tiles = 4, .order = c.to});
    // A second destination like y, so that the copy in the repeat body writes a value of its own
    // instead of y again.
    const mid::MidValueId z = f.value({64, 256}, {.precision = c.to_precision, .tiles = 4, .order = c.to});
    f.program.operations.push_back(mid::testing::copy_op(x, y, {}, c.policy));
    // The same copy inside a repeat body is staged alike.
    mid::MidRegion body;
    body.arguments = {x};
    body.operations.push_back(mid::testing::copy_op(x, z, {}, c.policy));
    body.yields = {z};
    f.program.operations.push_back(mid::testing::repeat(2, 0, 1, {}, std::move(body), {x}, {}));
    const auto staged = with_staged_row_major_conversions(f.program);
    // No value means that nothing was changed, which lets a caller skip a second expansion. This
    // has to be an ASSERT, as the result is dereferenced below.
    ASSERT_EQ(staged.has_value(), c.staged);
    if (!staged) continue;
    const auto packing = mid::PackingPolicy::Staged;
    EXPECT_EQ(mid::testing::copy_of(staged->operations[0]).packing, packing);
    EXPECT_EQ(mid::testing::copy_of(staged->operations[1].repeat()->body.operations[0]).packing, packing);
    // The rewrite works on a copy: the program passed in keeps its automatic packing and can still
    // be expanded as it was.
    EXPECT_EQ(mid::testing::copy_of(f.program.operations[0]).packing, mid::PackingPolicy::Automatic);
  }
  // A copy whose packing is already decided stays as it is.
  mid::MidProgram decided = panel_gather_program();
  decided.operations[0].kind.get_if<mid::MidOperationKind::Copy>()->packing = mid::PackingPolicy::Direct;
  EXPECT_FALSE(with_staged_row_major_conversions(decided));
}

// Walks one program down through three budgets. At 81,920 it goes out directly, at direct_rows - 1
// the staged form is taken, and at staged_rows - 1 neither rewrite fits and the call fails.
TEST(ExpandAndScreen, ProgramOverTheTableBudgetIsStagedThenPacked) {
  const mid::MidProgram program = panel_gather_program();
  auto config = config::PipelineConfig::make(16);
  // Changes the shared config through the reference capture, so the budget of the latest call
  // stays set until the next one.
  const auto expand = [&](std::uint64_t budget) {
    config.exchange_table_budget_bytes = budget;
    return expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
  };
  const auto kernels = [](const low::LowProgram& low) { return low.graph->kernel_runs.size(); };
  const char* packed_event = "packed row-major sources on their tiles to meet the per-tile exchange limits";
  const char* staged_event = "staged row-major conversions to meet the per-tile exchange limits";

  // Within the budget nothing is rearranged: the rows go out as they are.
  std::uint64_t direct_rows = 0;
  std::uint64_t direct_fragments = 0;
  std::uint16_t direct_tile = 0;
  {
    support::log::Capture capture;
    const auto low = expand(81920);
    ASSERT_TRUE(low) << low.error().message();
    EXPECT_EQ(kernels(*low), 0u);
    const auto events = capture.find("screened exchange table geometry");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("packed_sources"), "false");
    direct_rows = std::stoull(*events[0].field("estimated_row_bytes"));
    direct_fragments = std::stoull(*events[0].field("geometry_fragments_per_tile"));
    direct_tile = static_cast<std::uint16_t>(std::stoul(*events[0].field("row_bytes_tile")));
    EXPECT_TRUE(capture.find(packed_event).empty());
    EXPECT_TRUE(capture.find(staged_event).empty());
  }
  ASSERT_GT(direct_rows, 0u);

  // One byte over: each of the 4 destination tiles rearranges its staged
  // rows itself, and the sources are not packed, although that would fit too.
  std::uint64_t staged_rows = 0;
  {
    support::log::Capture capture;
    const auto low = expand(direct_rows - 1);
    ASSERT_TRUE(low) << low.error().message();
    // Kernel runs tell the forms apart: none for the direct program, and here one for each of the
    // 4 destination tiles. Packing at the source would involve the 16 source tiles instead.
    EXPECT_EQ(kernels(*low), 4u);
    const auto staged = capture.find(staged_event);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].field("row_bytes_before"), std::to_string(direct_rows));
    staged_rows = std::stoull(*staged[0].field("row_bytes_after"));
    // Staging must bring a real gain, not just slip under the budget: less than a quarter of the
    // direct row bytes and, below, less than an eighth of the fragments.
    EXPECT_LT(staged_rows * 4, direct_rows);
    EXPECT_LT(std::stoull(*staged[0].field("fragments_after")) * 8, direct_fragments);
    EXPECT_TRUE(capture.find(packed_event).empty());
  }

  // Over the staged program too: the 16 source tiles pack their rows into
  // panels, which here needs more table space still, and the program's own
  // failure is returned.
  {
    support::log::Capture capture;
    const auto rejected = expand(staged_rows - 1);
    ASSERT_FALSE(rejected);
    // The error carries the plain program's bytes and tile with the current budget, not the
    // figures of the rewrite tried last.
    EXPECT_EQ(rejected.error(),
              PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{direct_rows, staged_rows - 1, direct_tile}));
    const auto packed = capture.find(packed_event);
    ASSERT_EQ(packed.size(), 1u);
    // The "before" figure is again that of the direct program, not of the staged one tried in
    // between.
    EXPECT_EQ(packed[0].field("row_bytes_before"), std::to_string(direct_rows));
    const std::uint64_t packed_rows = std::stoull(*packed[0].field("row_bytes_after"));
    // Also shows that packing would have fitted the earlier budget of direct_rows - 1, so the
    // choice of staging there was one of order and not of necessity.
    EXPECT_LT(packed_rows, direct_rows);
    EXPECT_GT(packed_rows, staged_rows);
    EXPECT_LT(std::stoull(*packed[0].field("fragments_after")), direct_fragments);
  }
}

// The screen's own events, in order, with the fields that tell the
// expansions apart; the timings differ from run to run.
std::vector<std::string> screen_events(const support::log::Capture& capture) {
  std::vector<std::string> out;
  for (const support::log::Event& e : capture.events()) {
    // Drops events from other parts of the compiler, so that the comparison covers the screen's
    // own messages and their order.
    if (e.target != "zaz_ozazoda::compile::screen") continue;
    std::string line(e.message);
    for (const char* field : {"packed_sources", "estimated_row_bytes", "row_bytes_before", "row_bytes_after",
                              "fragments_after", "amount"}) {
      // A field that an event lacks is left out, so one list of names serves the different kinds
      // of event. A geometry event gains text such as " packed_sources=false".
      if (const auto value = e.field(field)) line += fmt::format(" {}={}", field, *value);
    }
    out.push_back(std::move(line));
  }
  return out;
}

TEST(ExpandAndScreen, ExpandingTheAlternativesAheadChangesNeitherOutcomeNorLog) {
  // The planner's row estimate decides only whether the packed and staged
  // expansions start together with the plain one; at every budget the
  // program comes out and logs as when they are tried one after the other.
  mid::MidProgram sequential = panel_gather_program();
  auto config = config::PipelineConfig::make(16);
  // An estimate of 0 exceeds no budget, so this program gives the one-after-the-other behaviour
  // that serves as the reference.
  sequential.peak_memory.exchange_rows = 0;
  std::uint64_t direct_rows = 0;
  std::uint64_t packed_rows = 0;
  std::uint64_t staged_rows = 0;
  {
    support::log::Capture capture;
    // A budget of one byte rejects all three forms, so a single run logs the geometry of each, in
    // the order they are tried: direct, staged, packed.
    config.exchange_table_budget_bytes = 1;
    ASSERT_FALSE(expand_and_screen(sequential, config, low::expand::ExpansionCache::make(true)));
    const auto events = capture.find("screened exchange table geometry");
    ASSERT_EQ(events.size(), 3u);
    direct_rows = std::stoull(*events[0].field("estimated_row_bytes"));
    staged_rows = std::stoull(*events[1].field("estimated_row_bytes"));
    packed_rows = std::stoull(*events[2].field("estimated_row_bytes"));
  }
  // The strict order direct > packed > staged gives the budgets below their meaning. With 100, 60
  // and 20 they would be 100, 99, 59 and 19: direct fits, staged is taken, staged fits where
  // packed would not, and nothing fits.
  ASSERT_GT(direct_rows, packed_rows);
  ASSERT_GT(packed_rows, staged_rows);

  for (const std::uint64_t budget : {direct_rows, direct_rows - 1, packed_rows - 1, staged_rows - 1}) {
    SCOPED_TRACE(budget);
    config.exchange_table_budget_bytes = budget;
    mid::MidProgram ahead = sequential;
    // One byte over the budget is enough to have the alternatives started early. This is the one
    // difference from the reference program.
    ahead.peak_memory.exchange_rows = budget + 1;
    // Each call has its own capture, read before it goes out of scope, so the events of the two
    // runs cannot mix.
    const auto screened = [&](const mid::MidProgram& program) {
      support::log::Capture capture;
      auto low = expand_and_screen(program, config, low::expand::ExpansionCache::make(true));
      return std::pair{std::move(low), screen_events(capture)};
    };
    const auto [expected, expected_events] = screened(sequential);
    const auto [actual, actual_events] = screened(ahead);
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (expected) {
      // Successful programs are compared by their numbers of kernel runs and exchange phases, not
      // item by item; together with the equal logs this shows that the same form was chosen.
      EXPECT_EQ(actual->graph->kernel_runs.size(), expected->graph->kernel_runs.size());
      EXPECT_EQ(actual->graph->exchange_phases.size(), expected->graph->exchange_phases.size());
    } else {
      EXPECT_EQ(actual.error(), expected.error());
    }
    EXPECT_EQ(actual_events, expected_events);
  }
}

TEST(ExpandAndPlace, PlacesEveryStoredValueInTheDefaultRanges) {
  const auto placed = expand_and_place(retile_program(), config::PipelineConfig::make(16));
  ASSERT_TRUE(placed) << placed.error().message();
  const auto& [low, placement] = *placed;
  // Without this an empty placement would pass, because the loop below would check nothing.
  EXPECT_FALSE(placement.addresses.empty());
  for (const auto& [value, address] : placement.addresses) {
    // Both ranges are half-open: an address equal to start is inside, one equal to end is not.
    EXPECT_TRUE((address >= memory::kHostExchangeAperture.start && address < memory::kHostExchangeAperture.end) ||
                (address >= memory::kProgramData.start && address < memory::kProgramData.end))
        << value.value << " at " << address;
  }
}

// With a limit of 0 a single fragment is too many, and the retile program has some. The error must
// arrive as the screen's own kind, not wrapped in a placement failure.
TEST(ExpandAndPlace, ScreeningFailureIsReturnedUnchanged) {
  auto config = config::PipelineConfig::make(16);
  config.exchange_transfer_limit_per_tile = 0;
  const auto placed = expand_and_place(retile_program(), config);
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().is<PackageBuildError::ExchangeTransferLimitExceeded>());
}

}  // namespace
}  // namespace zaz_ozazoda::compile::screen
