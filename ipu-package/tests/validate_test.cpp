/*
 * Runs Application::validate() against a table of small edits to a valid application and compares
 * the exact message, or the word valid when the edit must be accepted. The accepted edits mark the
 * limits of a rule, such as an empty segment at the end of tile memory. Some edits break two rules
 * at once, which pins the order of the checks. The batch boundary check is also called directly,
 * since it can be used without an application.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"

namespace ipu_package {
namespace {

using testing::binding;
using testing::segment;
using testing::small_application;
using testing::tile;
namespace tile_memory = testing::tile_memory;

// Folds success and failure into one string, so a table entry can expect acceptance and rejection
// in the same way.
std::string failure(const Application& app) {
  auto r = app.validate();
  if (r) return "valid";
  return r.error().message();
}

// One table row. The edit works in place on a fresh application, so rows do not affect one
// another.
struct Case {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  std::function<void(Application&)> edit;
  // The full error text, or valid. Changing a message in validate() therefore means changing its
  // rows here.
  std::string expected;
};

class Validate : public ::testing::TestWithParam<Case> {};

TEST_P(Validate, ReportsTheFirstBrokenRule) {
  Application app = small_application();
  // The unedited application must pass first; otherwise an error could come from the fixture
  // instead of the edit.
  ASSERT_EQ(failure(app), "valid");
  GetParam().edit(app);
  EXPECT_EQ(failure(app), GetParam().expected);
}

// Prefix of the range message; the rows append the tile number and the computed bounds.
const std::string kSegment = "invalid package: invalid segment on tile ";
// Symbols and regions share this one message, so these rows cannot tell which of the debug rules
// failed.
const std::string kDebug = "invalid package: invalid package debug map";

// Tile memory ends are exclusive: a segment of 0x20 bytes starting 16 below the end stops at
// 0xe8010, past 0xe8000, and is rejected, while an empty one at the end itself passes. The name
// generator at the bottom puts the row's name into the test name instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Rules, Validate,
    ::testing::Values(
        Case{"NoTilesEvenIfEverythingElseIsEmpty", [](Application& a) { a = Application{}; },
             "invalid package: application has no tiles"},
        Case{"UnalignedConfigWrite", [](Application& a) { a.device_config_writes.push_back({0x102, 0}); },
             "invalid package: unaligned or duplicate device configuration write"},
        Case{"DuplicateConfigWrite", [](Application& a) { a.device_config_writes.push_back({0x100, 9}); },
             "invalid package: unaligned or duplicate device configuration write"},
        Case{"ConfigWritesComeBeforeTiles",
             [](Application& a) {
               // A repeated tile is a fault as well, but the configuration write is the one
               // reported, which shows that writes are checked before tiles.
               a.tiles.push_back(tile(0));
               a.device_config_writes.push_back({0x101, 0});
             },
             "invalid package: unaligned or duplicate device configuration write"},
        Case{"DuplicateTile", [](Application& a) { a.tiles.push_back(tile(7)); },
             "invalid package: duplicate physical tile 7"},
        Case{"EmptySegmentAtWindowEndPasses",
             [](Application& a) { a.tiles[0].segments.push_back(segment(tile_memory::kTileMemoryEnd, 0)); },
             "valid"},
        Case{"SegmentBelowWindowShowsComputedEnd",
             [](Application& a) {
               // Index 1 is physical tile 7, which is the number the message shows. Starting at
               // 0x4bff0 with 0x20 bytes, the segment ends inside the window at 0x4c010, so only
               // its start is wrong.
               a.tiles[1].segments.push_back(segment(tile_memory::kTileMemoryStart - 16, 0x20, {1}));
             },
             kSegment + "7: address=0x4bff0 end=0x4c010 memory_size=32 data_size=1"},
        Case{"SegmentPastWindow",
             [](Application& a) { a.tiles[0].segments.push_back(segment(tile_memory::kTileMemoryEnd - 16, 0x20)); },
             kSegment + "0: address=0xe7ff0 end=0xe8010 memory_size=32 data_size=0"},
        Case{"DataLongerThanMemorySize",
             [](Application& a) { a.tiles[0].segments.push_back(segment(0x60000, 2, {1, 2, 3})); },
             kSegment + "0: address=0x60000 end=0x60002 memory_size=2 data_size=3"},
        Case{"SegmentOverflowBeatsRangeMessage",
             [](Application& a) { a.tiles[0].segments.push_back(segment(0xfffffff0, 0x20)); },
             "invalid package: segment address overflow"},
        Case{"TouchingSegmentsPass",
             [](Application& a) { a.tiles[0].segments.push_back(segment(0x4c018, 8)); }, "valid"},
        Case{"OverlapNamesLowerRangeFirst",
             [](Application& a) {
               // Listed higher range first: the message still names the lower one first.
               a.tiles[0].segments = {segment(0x60000, 0x100), segment(0x5ff08, 0x100)};
             },
             "invalid package: overlapping segments on tile 0: 0x5ff08..0x60008 and 0x60000..0x60100"},
        Case{"EmptySegmentInsideAnotherPasses",
             [](Application& a) { a.tiles[0].segments.push_back(segment(0x4c014, 0)); }, "valid"},
        Case{"ProfilePlanForUnknownTile", [](Application& a) { a.profile_tiles.push_back({3, {}}); },
             "invalid package: invalid tile profile plan"},
        Case{"ProfilePlanTwice",
             [](Application& a) {
               // Both plans are empty and name a known tile, so the repetition is the only broken
               // rule.
               a.profile_tiles.push_back({7, {}});
               a.profile_tiles.push_back({7, {}});
             },
             "invalid package: invalid tile profile plan"},
        Case{"ProfileStepsOutOfOrder",
             [](Application& a) {
               // Two default steps for tile 0; their indices are set below to 0 and 2, so the
               // second differs from its position 1.
               TileProfilePlan plan{0, {{}, {}}};
               plan.steps[0].index = 0;
               plan.steps[1].index = 2;
               a.profile_tiles.push_back(plan);
             },
             "invalid package: invalid tile profile plan"},
        Case{"EmptySymbolName", [](Application& a) { a.debug_symbols.push_back({"", 0x4c010}); }, kDebug},
        Case{"EveryTileRegionNeedsNoImage",
             [](Application& a) { a.debug_regions.push_back({"runtime", kEveryTile, 0x4c010, 16}); }, "valid"},
        Case{"RegionForTileWithoutImage",
             [](Application& a) { a.debug_regions.push_back({"code", 3, 0x4c010, 16}); }, kDebug},
        Case{"EmptyRegion", [](Application& a) { a.debug_regions.push_back({"code", 0, 0x4c010, 0}); }, kDebug},
        Case{"RegionOverflow",
             [](Application& a) { a.debug_regions.push_back({"code", 0, 0xfffffff0, 0x20}); }, kDebug},
        Case{"OutputNamedLikeInput",
             [](Application& a) { a.outputs.push_back(binding("input.0", {})); },
             "invalid package: empty or duplicate binding input.0"},
        Case{"EmptyBindingName", [](Application& a) { a.weights.push_back(binding("", {})); },
             "invalid package: empty or duplicate binding "},
        Case{"BindingRangeOverflow",
             [](Application& a) { a.weights.push_back(binding("w", {{0, 0x60000, ~0ull - 2, 4}})); },
             "invalid package: binding w file range overflows"},
        Case{"SliceTooLarge",
             [](Application& a) { a.weights.push_back(binding("w", {{0, 0x60000, 0, 0x100000000ull}})); },
             "invalid package: binding w slice is too large"},
        Case{"SliceAddressOverflow",
             [](Application& a) { a.weights.push_back(binding("w", {{0, 0xfffffff0, 0, 0x20}})); },
             "invalid package: binding address overflow"},
        Case{"EmptySliceAtWindowEndPasses",
             [](Application& a) { a.weights.push_back(binding("w", {{0, tile_memory::kTileMemoryEnd, 0, 0}})); },
             "valid"},
        Case{"SliceOnUnknownTile",
             [](Application& a) { a.weights.push_back(binding("w", {{3, 0x60000, 0, 4}})); },
             "invalid package: binding w references invalid tile memory"},
        Case{"DuplicatePage", [](Application& a) { a.host_exchange.pages.push_back({1, 8}); },
             "invalid package: invalid host page table"},
        Case{"AttachedMissingPage", [](Application& a) { a.host_exchange.attached_pages.push_back(9); },
             "invalid package: invalid host page table"},
        Case{"NoCallsSkipsCommandWord",
             [](Application& a) {
               // With no calls, validation returns before it looks up the command page, so the
               // missing page 42 does no harm.
               a.host_exchange.calls.clear();
               a.host_exchange.command_page = 42;
             },
             "valid"},
        Case{"CommandWordPastPage", [](Application& a) { a.host_exchange.command_offset = 4093; },
             "invalid package: invalid host startup protocol"},
        Case{"CommandOffsetNearTop", [](Application& a) { a.host_exchange.command_offset = ~0ull - 3; },
             "invalid package: invalid host startup protocol"},
        Case{"NoInvocationsBeforeBatchEnds",
             [](Application& a) {
               // The boundaries {2, 2} are invalid too; the message about invocations shows that
               // the count is checked first.
               a.host_exchange.calls[0].invocations = 0;
               a.host_exchange.calls[0].input_batch_ends = {2, 2};
             },
             "invalid package: host call run has no invocations"},
        Case{"RepeatedBoundary", [](Application& a) { a.host_exchange.calls[0].input_batch_ends = {1, 1}; },
             "invalid package: host call run has invalid input batch boundary 1"},
        Case{"BatchesCoverTooFew",
             [](Application& a) {
               auto& c = a.host_exchange.calls[0];
               // Four copies of one slice, so the single boundary 3 is in range and rising but
               // leaves the last slice outside the batches.
               c.inputs.resize(4, c.inputs[0]);
               c.input_batch_ends = {3};
             },
             "invalid package: host call run input batches cover 3 of 4 slices"},
        Case{"OutputBoundaryPastSlices", [](Application& a) { a.host_exchange.calls[0].output_batch_ends = {1}; },
             "invalid package: host call run has invalid output batch boundary 1"},
        Case{"MissingPage", [](Application& a) { a.host_exchange.calls[0].inputs[1].page = 5; },
             "invalid package: host call run references missing page"},
        Case{"SlicePastPage", [](Application& a) { a.host_exchange.calls[0].inputs[1].page_offset = (1 << 20) - 8; },
             "invalid package: host call run has an invalid slice range"},
        Case{"DataOffsetOverflow", [](Application& a) { a.host_exchange.calls[0].inputs[0].data_offset = ~0ull; },
             "invalid package: host call run has an invalid slice range"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the check on its own, with a HostCall that supplies nothing but the name for messages. Its
// slice lists and invocation count play no part; boundaries and slice count come as arguments.
TEST(ValidateHostBatchEnds, EmptyListWithoutSlicesPasses) {
  HostCall call;
  call.name = "initialize";
  // No boundaries and no slices agree, since the covered count starts at 0.
  EXPECT_TRUE(validate_host_batch_ends(call, "input", {}, 0));
  // The first 2 is accepted and becomes the previous boundary. The second is not greater, so it
  // would close an empty batch and is reported, before the missing coverage of all 4 slices is
  // noticed.
  std::vector<std::uint32_t> ends{2, 2};
  auto r = validate_host_batch_ends(call, "output", ends, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid package: host call initialize has invalid output batch boundary 2");
  EXPECT_TRUE(r.error().is<PackageError::Invalid>());
  // The error arises from the check itself and wraps no lower-level error, so there is no cause.
  EXPECT_EQ(r.error().cause(), nullptr);
}

}  // namespace
}  // namespace ipu_package
