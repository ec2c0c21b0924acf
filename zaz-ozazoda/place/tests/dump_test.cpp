/*
 * Tests the JSON files that record a tile's requests and arena: their text, their names and when
 * they are written. document() builds the content, file_name() derives the name from it, write()
 * stores it, and capture() first asks two environment variables whether to write. The last two
 * tests go through place_with_auxiliary to check that placement reaches the dump. The variables
 * belong to the whole process, so the fixture clears them before and after each test.
 */
#include "zaz-ozazoda/place/dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log.h"
#include "support/siphash.h"
#include "zaz-ozazoda/place/driver.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::place::dump {
namespace {

namespace fs = std::filesystem;

// A fresh directory and a clean environment for every test.
class PlacementDump : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, the counter the tests
    // within one process.
    root_ = fs::temp_directory_path() / fmt::format("placement-dump-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::unsetenv(kDirectoryVariable);
    ::unsetenv(kAllVariable);
  }
  void TearDown() override {
    ::unsetenv(kDirectoryVariable);
    ::unsetenv(kAllVariable);
    fs::remove_all(root_);
  }
  std::vector<fs::path> files(const fs::path& directory) const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing directory, and tests ask for one that may not have
    // been created.
    if (!fs::exists(directory)) return out;
    for (const auto& entry : fs::directory_iterator(directory)) out.push_back(entry.path());
    return out;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
  static inline int counter_ = 0;
};

Arena sample_arena() {
  Arena arena = Arena::create(default_base_ranges(), 0x1000);
  // Root numbers become text keys in the JSON and sort as text, so "10" comes before "9" in the
  // expected document.
  arena.assigned_root_spans[9] = {0x60000, 0x60040};
  arena.assigned_root_spans[10] = {0x60040, 0x60080};
  return arena;
}

std::vector<AllocationRequest> sample_requests() {
  AllocationRequest r;
  r.lifetime = {1, 2, true};
  r.bytes = 64;
  r.alignment = 4;
  r.assignments = {{9, 0}};
  return {r};
}

TEST_F(PlacementDump, DocumentTextAndName) {
  const std::string text = support::json::dump_pretty(document(7, sample_requests(), sample_arena(), false));
  // 213 is the length of the literal below, which stops in the middle of a key; the two have to
  // change together.
  EXPECT_EQ(text.substr(0, 213),
            "{\n"
            "  \"assigned_root_spans\": {\n"
            "    \"10\": [\n"
            "      393280,\n"
            "      393344\n"
            "    ],\n"
            "    \"9\": [\n"
            "      393216,\n"
            "      393280\n"
            "    ]\n"
            "  },\n"
            "  \"host_scratch_range\": [\n"
            "    327680,\n"
            "    360448\n"
            "  ],\n"
            "  \"interleaved_offset\": 4096,\n"
            "  \"pl");
  for (const char* part : {"\"placed\": false,", "\"region0_element_bytes\": 16384,", "\"region1_element_bytes\": 32768,",
                           "\"region_boundary\": 524288,", "\"auxiliary\": null,", "\"region1_stride\": null",
                           "\"conflicts\": [],", "\"tile\": 7,"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(text.ends_with("  \"version\": 1\n}"));

  // The hash covers the length of the text as 8 little-endian bytes and then the text itself. Its
  // 16 hex digits go into the name, so one more space at the end already gives another file.
  std::vector<std::uint8_t> message;
  support::put_le(message, static_cast<std::uint64_t>(text.size()));
  message.insert(message.end(), text.begin(), text.end());
  EXPECT_EQ(file_name(7, text), fmt::format("tile-7-{:016x}.json", support::siphash13(message)));
  EXPECT_EQ(file_name(7, "x").size(), std::string("tile-7-0123456789abcdef.json").size());
  EXPECT_NE(file_name(7, text), file_name(7, text + " "));
}

// The variables are read on each capture, so changing them between calls takes effect. Without a
// directory nothing is written, even with kAllVariable set. With a directory, failed tiles are
// written and missing parents created; placed tiles follow once kAllVariable is set, for which an
// empty value is enough.
TEST_F(PlacementDump, EnvironmentDecidesWhatIsWritten) {
  const fs::path directory = root_ / "missing" / "parents";
  capture(1, sample_requests(), sample_arena(), false);
  ::setenv(kAllVariable, "", 1);
  capture(1, sample_requests(), sample_arena(), true);
  EXPECT_FALSE(fs::exists(directory));  // unset directory: nothing at all
  ::unsetenv(kAllVariable);

  ::setenv(kDirectoryVariable, directory.c_str(), 1);
  capture(1, sample_requests(), sample_arena(), true);
  EXPECT_TRUE(files(directory).empty());
  capture(1, sample_requests(), sample_arena(), false);
  const auto failing = files(directory);
  ASSERT_EQ(failing.size(), 1u);
  const std::string text = read(failing[0]);
  EXPECT_EQ(failing[0].filename().string(), file_name(1, text));
  EXPECT_TRUE(text.ends_with("}"));

  ::setenv(kAllVariable, "", 1);
  capture(1, sample_requests(), sample_arena(), true);
  // The two documents differ in their placed field, so they have different hashes and names and
  // lie side by side.
  EXPECT_EQ(files(directory).size(), 2u);
}

// The name follows from the content, so the second write meets a file of the same name and must
// accept it without a warning. Leaving out the requests changes the content and adds a second
// file.
TEST_F(PlacementDump, IdenticalDumpLeavesOneFileSilently) {
  support::log::Capture log;
  write(root_, 2, sample_requests(), sample_arena(), false);
  write(root_, 2, sample_requests(), sample_arena(), false);
  EXPECT_EQ(files(root_).size(), 1u);  // no temporary file left behind either
  EXPECT_TRUE(log.events().empty());
  write(root_, 2, {}, sample_arena(), false);
  EXPECT_EQ(files(root_).size(), 2u);
}

TEST_F(PlacementDump, UnwritableDirectoryWarnsAndPlacementGoesOn) {
  // A regular file where the directory should be makes the write fail. The placement succeeds, so
  // kAllVariable has to be set for a dump to be tried at all.
  const fs::path blocker = root_ / "file";
  std::ofstream(blocker) << "x";
  ::setenv(kDirectoryVariable, blocker.c_str(), 1);
  ::setenv(kAllVariable, "1", 1);

  low::TileGraph graph;
  fixture::add_bytes(graph, 64, 0);
  graph.tile_count = 1;
  const auto program = fixture::project(std::move(graph));
  const std::vector<std::vector<AuxiliaryRequest>> none;
  support::log::Capture log;
  const auto placement = place_with_auxiliary(program, default_base_ranges(), 0, none);
  ASSERT_TRUE(placement) << placement.error().message();
  const auto warnings = log.find("could not dump placement constraints");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, support::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "zaz_ozazoda::place::dump");
  EXPECT_EQ(warnings[0].field("tile"), "0");
  EXPECT_FALSE(warnings[0].field("error").value_or("").empty());
  EXPECT_EQ(read(blocker), "x");
}

TEST_F(PlacementDump, PlacementDumpsOnlyItsFailingTile) {
  ::setenv(kDirectoryVariable, root_.c_str(), 1);
  low::TileGraph graph;
  fixture::add_bytes(graph, 64, 0);
  fixture::add_bytes(graph, 0x60000, 1);
  fixture::add_bytes(graph, 0x60000, 1);  // both live at step 0: cannot fit
  const auto program = fixture::project(std::move(graph));
  const std::vector<std::vector<AuxiliaryRequest>> none;
  const auto placement = place_with_auxiliary(program, default_base_ranges(), 0, none);
  ASSERT_FALSE(placement);
  EXPECT_TRUE(placement.error().is<PlacementError::OutOfMemory>());
  const auto written = files(root_);
  // Tile 0 fits and kAllVariable is unset, so it leaves no file.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].filename().string().starts_with("tile-1-"));
}

}  // namespace
}  // namespace zaz_ozazoda::place::dump
