// Tile-program packages: the aperture split, the rows and routines a program
// needs, the checks on the caller's programs and data, and whole packages.
#include "zaz-ozazoda/package/tile_program.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu-elf/toolchain.h"
#include "ipu-target/ipu21/topology.h"
#include "support/log.h"

namespace zaz_ozazoda::package::tile_program {
namespace {

using tile::TileProgram;
using tile::TileStep;
using ::testing::HasSubstr;

constexpr memory::AddressRange kAperture = memory::kHostExchangeAperture;

// The address and length define the range the row occupies: four bytes a word. A row of one word
// is just the terminator and is marked inactive. At least one word is required, because back() on
// an empty row is undefined.
TileStep exchange_step(std::uint32_t address, std::size_t words) {
  // A row of no-op entries ended as every row is.
  std::vector<std::uint32_t> row(words, 0);
  row.back() = 0x43A00000;
  return {TileStep::Exchange{.words = std::move(row), .address = address, .active = words > 1}, std::nullopt, std::nullopt};
}

// A call for which only the symbol matters to these tests; its lists are left empty.
TileStep call_step(std::string symbol) {
  return {TileStep::Compute{std::move(symbol), {}, {}, storage::TileAddress::absolute(0x90000)}, std::nullopt,
          std::nullopt};
}

// Programs and data use logical tile numbers while images and bindings use physical ones, so
// expectations on a package must be converted.
std::uint16_t physical(std::uint16_t logical) { return ipu_target::ipu21::fabric::d600_physical(logical); }

// Bytes outside the aperture keep their address and input order. Bytes inside are merged per tile
// into pieces widened to word boundaries with zeros. Tile 5 starts two bytes early: 1 and 2 stay
// outside, and the ten left are padded to twelve. Tile 2 has two bytes at the end - 2, so its
// piece begins at end - 4 with two zeros in front.
TEST(SplitApertureData, CutsAtTheApertureEdgesAndMergesPerTile) {
  const std::vector<TileProgramData> data = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, kAperture.start - 2, 5},
      {{0xaa, 0xbb, 0xcc, 0xdd}, kAperture.end - 2, 2},
      {{1, 2, 3, 4}, kAperture.start + 0x10, 4},
      {{9, 9}, kAperture.start + 0x12, 4},
      {{7}, 0x90000, 4},
  };
  const auto split = split_aperture_data(data);
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(split->outside, (std::vector<TileProgramData>{
                                {{1, 2}, kAperture.start - 2, 5},
                                {{0xcc, 0xdd}, kAperture.end, 2},
                                {{7}, 0x90000, 4},
                            }));
  // On tile 4 the later piece wins: 9, 9 at offset 0x12 replace the 3, 4 written from offset 0x10,
  // leaving 1, 2, 9, 9. The result is ordered by tile, not by input.
  EXPECT_EQ(split->aperture, (std::vector<TileProgramData>{
                                 {{0, 0, 0xaa, 0xbb}, kAperture.end - 4, 2},
                                 {{1, 2, 9, 9}, kAperture.start + 0x10, 4},
                                 {{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0}, kAperture.start, 5},
                             }));
}

// Two bytes from 0xffffffff would end at 2^32 + 1, beyond what a 32-bit end can hold.
TEST(SplitApertureData, PieceEndingPastTheAddressSpaceFails) {
  const std::vector<TileProgramData> data = {{{1, 2}, 0xffffffff, 0}};
  const auto split = split_aperture_data(data);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), PackageBuildError::invalid("tile data range overflow"));
}

// Three rows start at 0x90000 with 2, 4 and 3 words. The longest one wins although it is neither
// first nor last: 0x90000 + 4 * 4 = 0x90010. It sits in a repeat body, which must be searched too,
// and the compute step adds no row.
TEST(CollectExchangeRows, KeepsTheFurthestEndPerStartThroughRepeats) {
  const std::vector<TileStep> steps = {
      exchange_step(0x90000, 2),
      {TileStep::Repeat{{}, {exchange_step(0x90000, 4), exchange_step(0x91000, 1)}, 2}, std::nullopt, std::nullopt},
      exchange_step(0x90000, 3),
      call_step("static_copy_u32"),
  };
  std::map<std::uint32_t, std::uint32_t> rows;
  ASSERT_TRUE(collect_exchange_rows(steps, rows));
  EXPECT_EQ(rows, (std::map<std::uint32_t, std::uint32_t>{{0x90000, 0x90010}, {0x91000, 0x91004}}));

  rows.clear();
  // Two words are eight bytes, so the end would be 0x100000004.
  const std::vector<TileStep> past_end = {exchange_step(0xfffffffc, 2)};
  const auto overflow = collect_exchange_rows(past_end, rows);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), PackageBuildError::invalid("exchange row range overflow"));
}

// Names come out in step order, with a repeat body visited where it stands; b_routine before
// a_routine shows that nothing is sorted here.
TEST(CollectComputeSymbols, NamesCallsAndTheSamplerInStepOrder) {
  TileStep sampled = exchange_step(0x90000, 1);
  // An exchange step makes no call of its own, but asking for a cycle sample after it requires the
  // sampler routine.
  sampled.sample_after = 0x90100;
  const std::vector<TileStep> steps = {
      call_step("b_routine"),
      {TileStep::Repeat{{}, {call_step("a_routine")}, 2}, std::nullopt, std::nullopt},
      sampled,
  };
  std::vector<std::string> names;
  collect_compute_symbols(names, steps);
  EXPECT_EQ(names, (std::vector<std::string>{"b_routine", "a_routine", "tavrin_static_sample_cycle"}));
}

// The result is sorted and free of duplicates. The copy routine is added either by the flag or by
// a program that calls it, and calls from two tiles still give one name.
TEST(RuntimeRoutines, KeepsTheApertureCopyOnlyWhenSomethingNeedsIt) {
  const std::vector<std::string> base = {"tavrin_static_complete", "tavrin_static_host_run",
                                         "tavrin_static_repeat_call", "tavrin_static_worker_barrier"};
  EXPECT_EQ(runtime_routines({}, false), base);
  auto with_copy = base;
  with_copy.push_back("static_copy_u32");
  std::ranges::sort(with_copy);
  EXPECT_EQ(runtime_routines({}, true), with_copy);
  const std::vector<TileProgram> calling = {{{call_step("static_copy_u32")}, 0}, {{call_step("static_copy_u32")}, 1}};
  EXPECT_EQ(runtime_routines(calling, false), with_copy);
}

// The stand-in runtime through a kernel cache of the suite's own.
class TileProgramPackage : public ::testing::Test {
 protected:
  // Set once for the suite rather than per test, so the tests share compiled artifacts. The
  // variable must be in place before the first build.
  static void SetUpTestSuite() {
    // A pointer, because the suite hooks are static and the path is made and destroyed by them
    // rather than during static initialization.
    cache_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                       fmt::format("tile-program-package-{}", ::getpid()));
    ::setenv("IPU_KERNEL_CACHE", cache_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::filesystem::remove_all(*cache_);
    delete cache_;
  }

  // Goes through the full package build, including compilation of the runtime source. Outputs
  // default to none, for tests that read nothing back.
  std::expected<ipu_package::Application, PackageBuildError> build(
      const std::vector<TileProgram>& programs, const std::vector<TileProgramData>& data,
      const std::vector<ipu_package::Binding>& outputs = {}) {
    return build_tile_program_package(programs, data, outputs, ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR),
                                      std::filesystem::path(KORVEL_STAND_IN_DEVICE_DIR) / "static_runtime.S");
  }

  // Programs for logical tiles 0 to count - 1 in order, which is the form the builder demands; a
  // test then fills in the steps of the tiles it cares about.
  static std::vector<TileProgram> empty_programs(std::size_t count) {
    std::vector<TileProgram> programs;
    for (std::size_t t = 0; t < count; ++t) programs.push_back({{}, static_cast<std::uint16_t>(t)});
    return programs;
  }

  static std::filesystem::path* cache_;
};
std::filesystem::path* TileProgramPackage::cache_ = nullptr;

TEST_F(TileProgramPackage, RefusesProgramsAndDataItCannotPlace) {
  struct Case {
    const char* name;
    std::vector<TileProgram> programs;
    std::vector<TileProgramData> data;
    std::string message;
  };
  const std::string order = "finalized tile programs must be an ordered prefix of D600 logical tiles";
  const std::string payload = "tile-program data has an invalid tile or empty payload";
  // The device has 1472 tiles, numbered from 0, so 1473 programs are one too many and tile 1472 is
  // the first invalid one. In the shared-byte case, 0x11 bytes from 0x90000 end at 0x90011, one
  // past the row's start at 0x90010. The last case hides the row in a repeat body, where the
  // overlap must still be found.
  std::vector<Case> cases = {
      {"gap in the tiles", {{{}, 0}, {{}, 2}}, {}, order},
      {"more programs than tiles", empty_programs(1473), {}, order},
      {"empty piece", {}, {{{}, 0x90000, 0}}, payload},
      {"tile past the device", {}, {{{1}, 0x90000, 1472}}, payload},
      {"one byte shared with a row",
       {{{exchange_step(0x90010, 2)}, 0}},
       {{std::vector<std::uint8_t>(0x11, 1), 0x90000, 0}},
       "tile 0 data at 0x90000..0x90011 overlaps exchange row 0x90010..0x90018"},
      {"row inside a repeat", {{{TileStep{TileStep::Repeat{{}, {exchange_step(0x90000, 1)}, 2}, {}, {}}}, 0}},
       {{{1}, 0x90003, 0}}, "tile 0 data at 0x90003..0x90004 overlaps exchange row 0x90000..0x90004"},
  };
  for (const auto& c : cases) {
    const auto built = build(c.programs, c.data);
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error(), PackageBuildError::invalid(c.message)) << c.name;
  }
}

TEST_F(TileProgramPackage, DataInTheRuntimeStateIsRefused) {
  // The eight bytes straddle the aperture's end. Four belong to the aperture and can be moved, but
  // the other four keep their address just past it, which is in the runtime state.
  const auto built = build({}, {{{1, 2, 3, 4, 5, 6, 7, 8}, kAperture.end - 4, 3}});
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().message(), HasSubstr("tile-local data or exchange rows"));
}

// One whole package: a row right after its tile's data, overlapping aperture
// pieces, a piece across the aperture's start, and a caller's readback.
TEST_F(TileProgramPackage, BuildsAroundTheCallersDataAndRows) {
  auto programs = empty_programs(6);
  // The data below ends at 0x90010, exactly where this row starts. Ranges that touch do not
  // overlap, so the build must accept them.
  programs[3].steps = {exchange_step(0x90010, 2)};
  const std::vector<TileProgramData> data = {
      {std::vector<std::uint8_t>(0x10, 7), 0x90000, 3},
      {{1, 2, 3, 4}, kAperture.start + 0x10, 4},
      {{9, 9}, kAperture.start + 0x12, 4},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, kAperture.start - 2, 5},
  };
  // Three u32 values, twelve bytes, read from the aperture's start on tile 5. The request names
  // the aperture address even though the initial bytes are stored elsewhere in the image.
  const std::vector<ipu_package::Binding> readback = {
      {"piece", "u32", {3}, {{physical(5), kAperture.start, 0, 12}}},
  };
  const auto before = programs;
  const auto app = build(programs, data, readback);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(programs, before);
  // Only six programs were given; the remaining tiles still get images, so the whole device is
  // covered.
  EXPECT_EQ(app->tiles.size(), 1472u);

  ASSERT_EQ(app->inputs.size(), 1u);
  EXPECT_EQ(app->inputs[0],
            (ipu_package::Binding{"run-gate", "u32", {1}, {{physical(0), memory::kStartCycleWord, 0, 4}}}));
  std::vector<std::string> names;
  for (const auto& output : app->outputs) names.push_back(output.name);
  // The caller's bindings come first, followed by the two the builder adds.
  EXPECT_EQ(names, (std::vector<std::string>{"piece", "run-finish", "completion"}));
  // "run" returns the planned outputs end to end; "completion" is not planned.
  const auto finish = app->output_binding("run-finish");
  ASSERT_TRUE(finish);
  // The caller's piece takes bytes 0 to 11 of the returned data, so the finish cycle begins at 12.
  EXPECT_EQ(finish->offset, 12u);
  EXPECT_EQ(finish->binding->slices,
            (std::vector<ipu_package::RegionSlice>{{physical(0), memory::kEndCycleWord, 0, 4}}));

  // Looks up an image by physical number, because its position in the package need not match the
  // logical tile.
  const auto segments_of = [&](std::uint16_t logical) {
    const auto image = std::ranges::find(app->tiles, std::uint32_t{physical(logical)}, &ipu_package::TileImage::physical_tile);
    EXPECT_NE(image, app->tiles.end());
    return image->segments;
  };
  const auto find = [](const std::vector<ipu_package::Segment>& segments, auto&& match) {
    return std::ranges::find_if(segments, match) != segments.end();
  };
  const auto tile5 = segments_of(5);
  // The two bytes below the aperture stay at their own address as ordinary data.
  EXPECT_TRUE(
      find(tile5, [](const auto& s) { return s == ipu_package::Segment{kAperture.start - 2, 2, 3, {1, 2}}; }));
  // The other ten bytes, padded to twelve, are stored at or above kMovedDataStart instead of in
  // the aperture. Just the lower bound is checked, since the exact place is the builder's choice.
  EXPECT_TRUE(find(tile5, [](const auto& s) {
    return s.address >= kMovedDataStart && s.data == std::vector<std::uint8_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0};
  }));
  const auto tile4 = segments_of(4);
  // The overlapping pieces arrive already merged, as one segment rather than two competing ones.
  EXPECT_TRUE(find(tile4, [](const auto& s) {
    return s.address >= kMovedDataStart && s.data == std::vector<std::uint8_t>{1, 2, 9, 9};
  }));
}

TEST_F(TileProgramPackage, EmptyBuildReusesTheCompiledRuntime) {
  // A refused build still compiles the runtime first.
  ASSERT_FALSE(build({{{exchange_step(0x90000, 1)}, 0}}, {{{1}, 0x90000, 0}}));
  // Capturing starts after the refused build, so the cache message found at the end can only come
  // from the second one.
  support::log::Capture capture;
  const auto app = build({}, {});
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->tiles.size(), 1472u);
  std::vector<std::string> names;
  for (const auto& output : app->outputs) names.push_back(output.name);
  EXPECT_EQ(names, (std::vector<std::string>{"run-finish", "completion"}));
  ASSERT_EQ(app->inputs.size(), 1u);
  EXPECT_EQ(app->inputs[0].name, "run-gate");
  EXPECT_FALSE(capture.find("using cached kernel artifact").empty());
}

}  // namespace
}  // namespace zaz_ozazoda::package::tile_program
