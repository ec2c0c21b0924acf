// The planner memory profile: the recorded timeline, names, summary, peak
// steps and the two files with their names, numbers and failures.
#include "zaz-ozazoda/estimate/memory_profile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "support/log.h"
#include "zaz-ozazoda/graph/region_builder.h"
#include "zaz-ozazoda/estimate/tests/program_fixture.h"

namespace {

using namespace estimate_fixture;
namespace fs = std::filesystem;
namespace json = support::json;
namespace profile = zaz_ozazoda::estimate::memory_profile;
using zaz_ozazoda::compile::config::AttentionProducts;
using zaz_ozazoda::compile::config::GemmOutputPacking;
using zaz_ozazoda::compile::config::PipelineConfig;
using zaz_ozazoda::estimate::memory::MemoryPeaks;
using zaz_ozazoda::estimate::memory::MemoryUsage;
using zaz_ozazoda::graph::ComputeGraph;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::planner::candidate::Candidate;
using zaz_ozazoda::planner::error::LoweringError;

// Marks a size that overflowed or could not be worked out; saturating sums also end here.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Gives each test a directory of its own and removes it with its contents at the end of the scope,
// so files of one test cannot be counted by another.
class TempDir {
 public:
  // mkdtemp replaces the X characters inside the buffer it is given. The pattern therefore has to
  // be a writable string, and it is the final path only after the call. The check is an EXPECT
  // because gtest's fatal assertions cannot be used in a constructor.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "memory-profile-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  // The overload with an error code reports a failed removal through ec instead of throwing, which
  // in a destructor would end the process.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps the bytes as written, so the newline check and the comparison with the page
// hold exactly. A file that cannot be opened reads as empty text.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the order in which the object yields its keys. The tests compare whole vectors, so a
// reordered, missing or extra key fails them.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.as_object()) out.push_back(key);
  return out;
}

// Returns bare file names in whatever order the directory yields them, so callers compare them as
// a set. A directory that does not exist counts as empty.
std::vector<fs::path> files_in(const fs::path& directory) {
  std::vector<fs::path> out;
  if (!fs::exists(directory)) return out;
  for (const auto& entry : fs::directory_iterator(directory)) out.push_back(entry.path().filename());
  return out;
}

// Passing nullopt as the directory switches profiling off.
PipelineConfig config_for(std::uint16_t tiles, std::optional<fs::path> directory) {
  PipelineConfig config;
  config.tile_count = tiles;
  config.memory_profile_directory = std::move(directory);
  return config;
}

// Rebuilds the path that a write in this process will use. The number has to be read with
// next_number() before the write, because writing moves it on. The extension is appended, not
// replaced, so a dot inside the scope survives.
fs::path json_path(const fs::path& directory, std::string_view scope, std::uint64_t number) {
  return directory / (profile::stem(scope, static_cast<std::uint64_t>(::getpid()), number) + ".json");
}

// Two parameters, x named with markup and w in the sequence "layers", x's
// GeLU (operation 0), and on two tiles a program that computes it and copies
// the result to a value that stands for no graph value. Both steps have 80
// bytes on their busiest tile; the second has two tiles that busy.
struct SmallProgram {
  ComputeGraph graph;
  ValueId x, w, y;
  // Holds the two-tile program. Values without an owner argument land on tile 0, those with at(1)
  // on tile 1.
  ProgramFixture f{2};

  // Builds graph and program side by side. Values are numbered in creation order: 0 is x, 1 is w,
  // 2 is the GeLU result, 3 is the copy. The document test relies on these positions.
  SmallProgram() {
    // The name contains a closing script tag on purpose, so that embedding it unescaped in the
    // page would end the script early.
    x = *graph.parameter("x</script><y>", {20});
    w = *graph.parameter("w", {20});
    // Membership in the sequence gives w the group "layers" while it keeps its own name.
    EXPECT_TRUE(graph.value_sequence("layers", {w}).has_value());
    y = *graph.gelu(x);

    const MidValueId mx = f.input({20});
    const MidValueId mw = f.input({20}, {.owners = at(1)});
    const MidValueId my = f.value({20});
    const MidValueId stray = f.value({20}, {.layout = on_one_tile(MemoryClass::Ipu21Interleaved), .owners = at(1)});
    // The origins link program values to graph values, and names and parameter lifetimes are
    // looked up through them. Without them each value would be known only by its number.
    f.program.values[mx.value].origin = x;
    f.program.values[mw.value].origin = w;
    f.program.values[my.value].origin = y;
    // The graph has no value 99, so the profile has to fall back to the name "value 99".
    f.program.values[stray.value].origin = ValueId(99);
    // Ties the step to the graph's GeLU. The copy after it gets no source and so shows up as null
    // in the document.
    f.add(gelu(mx, my)).source = zaz_ozazoda::graph::OperationId(0);
    f.add(copy(my, stray));
  }

  Candidate candidate() const { return Candidate{f.program}; }
};

TEST(MemoryProfile, WithoutDirectoryNothingIsComputed) {
  TempDir dir;
  ProgramFixture broken(1);
  broken.input({4, 8}, {.layout = tiled(1, {split(4, 2)})});  // does not resolve
  // Reading the next number does not spend it, so it can be compared before and after a write to
  // see whether one was taken.
  const std::uint64_t before = profile::detail::next_number();
  // Succeeds although the program is broken: without a directory the write returns before it looks
  // at the program.
  EXPECT_TRUE(profile::write(ComputeGraph{}, config_for(1, std::nullopt), Candidate{broken.program}, "baseline"));
  EXPECT_EQ(profile::detail::next_number(), before);

  // With a directory the same program is refused, and nothing is written.
  const fs::path target = dir.path() / "profiles";
  const auto refused = profile::write(ComputeGraph{}, config_for(1, target), Candidate{broken.program}, "baseline");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<LoweringError::InvalidImplementation>());
  EXPECT_EQ(refused.error().message(), "selected operator implementation is invalid");
  // The refusal comes before a number is taken and before the directory is created, so a rejected
  // candidate leaves neither a gap nor an empty directory.
  EXPECT_EQ(profile::detail::next_number(), before);
  EXPECT_FALSE(fs::exists(target));
}

TEST(MemoryProfile, DocumentOfASmallProgram) {
  TempDir dir;
  SmallProgram p;
  // Neither of the two levels exists yet, so the write has to create the parent as well.
  PipelineConfig config = config_for(2, dir.path() / "nested" / "profiles");
  config.gemm_output_packing = GemmOutputPacking::Packed;
  config.attention_products = AttentionProducts::QkOnly;
  // Deliberately above the cap: the document has to report 586,960, the budget in effect, and not
  // this configured value.
  config.tile_memory_budget_bytes = 700'000;
  // Has to exist before the write, since the log event checked at the end is emitted during it.
  support::log::Capture capture;

  const std::uint64_t number = profile::detail::next_number();
  ASSERT_TRUE(profile::write(p.graph, config, p.candidate(), "baseline"));
  // The JSON document and its page share one number, so a write advances the counter by one, not
  // two.
  EXPECT_EQ(profile::detail::next_number(), number + 1);
  const fs::path path = json_path(*config.memory_profile_directory, "baseline", number);
  fs::path html = path;
  html.replace_extension("html");
  ASSERT_TRUE(fs::exists(path));
  ASSERT_TRUE(fs::exists(html));

  const std::string text = read(path);
  // The document is written on a single line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("x</script><y>"), std::string::npos);  // the document keeps its markup
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const json::Value& doc = *parsed;
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"version", "scope", "model", "tile_count", "budget_bytes",
                                                 "interleaved_budget_bytes", "standard_contiguous_overflow_bytes",
                                                 "fits_budget", "support_reserve_bytes", "effective_peak_bytes", "peak",
                                                 "total_peak_step", "standard_peak_step", "interleaved_peak_step",
                                                 "gemm_output_packing", "attention_products", "timeline"}));
  EXPECT_EQ(doc.find("version")->as_uint(), 3u);
  EXPECT_EQ(doc.find("scope")->as_string(), "baseline");
  // Pins only the length of the model text, so any edit of that wording has to be matched here.
  EXPECT_EQ(doc.find("model")->as_string().size(), 188u);
  EXPECT_EQ(doc.find("tile_count")->as_uint(), 2u);
  EXPECT_EQ(doc.find("budget_bytes")->as_uint(), 586'960u);
  EXPECT_EQ(doc.find("support_reserve_bytes")->as_uint(), 49'152u);
  EXPECT_EQ(doc.find("gemm_output_packing")->as_string(), "Packed");
  EXPECT_EQ(doc.find("attention_products")->as_string(), "QkOnly");

  // The peaks are those of the analysis of the candidate's program.
  auto peaks = json::from_value<MemoryPeaks>(*doc.find("peak"));
  ASSERT_TRUE(peaks);
  EXPECT_EQ(peaks->total, zaz_ozazoda::estimate::mid::analyze(p.f.program, {})->peaks.total);
  // The effective peak is the analysed peak plus the fixed support reserve: 80 + 49,152 = 49,232
  // bytes.
  EXPECT_EQ(doc.find("effective_peak_bytes")->as_uint(), peaks->total + 49'152);
  EXPECT_TRUE(doc.find("fits_budget")->as_bool());

  const json::Value& timeline = *doc.find("timeline");
  EXPECT_EQ(keys(timeline), (std::vector<std::string>{"values", "steps"}));
  const auto& values = timeline.find("values")->as_array();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(keys(values[0]),
            (std::vector<std::string>{"id", "origin", "root", "name", "group", "shape", "precision", "layout",
                                      "layout_error", "class", "storage_group", "shard_bytes", "aligned_bytes",
                                      "copies", "bytes", "tile_shards", "tile_bytes"}));
  // Pairs of name and group. They differ only for w, which belongs to a sequence; the other values
  // form a group of their own.
  const std::pair<std::string, std::string> expected_names[] = {
      {"x</script><y>", "x</script><y>"}, {"w", "layers"}, {"operation 0 result 0", "operation 0 result 0"},
      {"value 99", "value 99"}};
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(values[i].find("id")->as_uint(), i);
    EXPECT_EQ(values[i].find("name")->as_string(), expected_names[i].first);
    EXPECT_EQ(values[i].find("group")->as_string(), expected_names[i].second);
    EXPECT_TRUE(values[i].find("layout_error")->is_null());
    EXPECT_EQ(values[i].find("copies")->as_uint(), 1u);
    EXPECT_EQ(values[i].find("precision")->as_string(), "F16");
    // 20 elements of F16 at 2 bytes each.
    EXPECT_EQ(values[i].find("shard_bytes")->as_uint(), 40u);
    EXPECT_EQ(values[i].find("tile_shards")->as_array().size(), 2u);
  }
  EXPECT_EQ(values[3].find("class")->as_string(), "Ipu21Interleaved");
  // One entry per tile, zeros included. The copy lies wholly on tile 1, so tile 0 has an explicit
  // 0.
  EXPECT_EQ(values[3].find("tile_shards")->as_array(), (json::Array{0u, 40u}));

  const auto& steps = timeline.find("steps")->as_array();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(keys(steps[0]), (std::vector<std::string>{"index", "source", "operation", "execution_count", "live",
                                                      "scratch", "usage", "tile_usage", "tile_scratch",
                                                      "coarse_usage"}));
  EXPECT_EQ(steps[0].find("source")->as_uint(), 0u);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // ignores what follows "Gelu".
  EXPECT_EQ(steps[0].find("operation")->as_string().rfind("Gelu", 0), 0u);
  EXPECT_TRUE(steps[1].find("source")->is_null());
  EXPECT_EQ(steps[1].find("operation")->as_string(), "Copy Automatic Automatic");
  EXPECT_EQ(steps[1].find("execution_count")->as_uint(), 1u);
  // The parameters stay live to the end.
  EXPECT_EQ(steps[1].find("live")->as_array(), (json::Array{0u, 1u, 2u, 3u}));
  // Tile 0 holds x and the GeLU result, 40 + 40 standard bytes. Tile 1 holds w as 40 standard and
  // the copy as 40 interleaved. Both total 80.
  EXPECT_EQ(steps[1].find("tile_usage")->as_array(), (json::Array{json::Array{80u, 0u}, json::Array{40u, 40u}}));
  EXPECT_EQ(steps[1].find("usage")->find("interleaved")->as_uint(), 40u);
  // Equal peaks keep the earlier step.
  EXPECT_EQ(doc.find("total_peak_step")->as_uint(), 0u);
  EXPECT_EQ(doc.find("standard_peak_step")->as_uint(), 0u);
  // Only the copy uses interleaved memory, so this peak falls on the second step while the other
  // two stay on the first.
  EXPECT_EQ(doc.find("interleaved_peak_step")->as_uint(), 1u);
  for (const json::Value& step : steps) {
    // Tiles are [standard, interleaved] pairs; "usage" is the busiest, the later of equals.
    const auto& tiles = step.find("tile_usage")->as_array();
    ASSERT_EQ(tiles.size(), 2u);
    std::size_t busiest = 0;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      const auto total = [&](std::size_t i) {
        return tiles[i].as_array()[0].as_uint() + tiles[i].as_array()[1].as_uint();
      };
      // With >= a later tile replaces an equal one. In the second step both tiles total 80, so
      // tile 1 is reported and the usage reads 40 and 40. Peak steps resolve ties the other way
      // and keep the earliest.
      if (total(t) >= total(busiest)) busiest = t;
    }
    const json::Value& usage = *step.find("usage");
    EXPECT_EQ(usage.find("standard")->as_uint(), tiles[busiest].as_array()[0].as_uint());
    EXPECT_EQ(usage.find("interleaved")->as_uint(), tiles[busiest].as_array()[1].as_uint());
  }
  // Without scratch the coarse total is the live roots' bytes by class.
  const auto& last_values = values;
  const json::Value& coarse = *steps[1].find("coarse_usage");
  // The coarse figure adds up values wherever they lie: x on tile 0 and w on tile 1 both count,
  // unlike in the usage of a single tile.
  EXPECT_EQ(coarse.find("standard")->as_uint(),
            last_values[0].find("bytes")->as_uint() + last_values[1].find("bytes")->as_uint() +
                last_values[2].find("bytes")->as_uint() +
                steps[1].find("scratch")->find("standard")->as_uint());
  EXPECT_EQ(coarse.find("interleaved")->as_uint(),
            last_values[3].find("bytes")->as_uint() + steps[1].find("scratch")->find("interleaved")->as_uint());

  // The page embeds the document with every "<" escaped.
  const std::string page = read(html);
  EXPECT_NE(page.find("<title>Planner memory profile</title>"), std::string::npos);
  // The placeholder must be gone, which shows that the document really took its place in the page.
  EXPECT_EQ(page.find(profile::kPagePlaceholder), std::string::npos);
  EXPECT_EQ(page.find("x</script>"), std::string::npos);
  std::string escaped = text;
  // Each "<" becomes the six characters of its JSON escape, and the step of 6 moves past them. A
  // JSON parser turns the escape back, so the page sees the same names while the HTML parser finds
  // no tag.
  for (std::size_t at = 0; (at = escaped.find('<', at)) != std::string::npos; at += 6) escaped.replace(at, 1, "\\u003c");
  EXPECT_NE(page.find(escaped), std::string::npos);

  const auto events = capture.find("wrote planner memory profile");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, support::log::Level::Info);
  EXPECT_EQ(events[0].target, "zaz_ozazoda::estimate::memory_profile");
  EXPECT_EQ(events[0].field("path"), path.string());
  EXPECT_EQ(events[0].field("scope"), "baseline");
  // Log fields are text, so the numbers are converted before they are compared with the document.
  EXPECT_EQ(events[0].field("peak_step"), std::to_string(doc.find("total_peak_step")->as_uint()));
  EXPECT_EQ(events[0].field("effective_peak_bytes"), std::to_string(peaks->total + 49'152));
}

TEST(MemoryProfile, HostInputsAndUnknownOriginsStayHosts) {
  // x and w are host inputs here: nothing keeps them live after their last use.
  TempDir dir;
  SmallProgram p;
  // Replaces only the graph. The program keeps the origins set by the constructor, so x and w are
  // created again in the same order to get matching ids. The GeLU is not rebuilt, which leaves
  // value 2 without a producer.
  p.graph = ComputeGraph{};
  p.x = *p.graph.host_input("x", {20});
  p.w = *p.graph.host_input("w", {20});
  const std::uint64_t number = profile::detail::next_number();
  ASSERT_TRUE(profile::write(p.graph, config_for(2, dir.path()), p.candidate(), "local-0-candidate-1"));
  auto doc = json::parse(read(json_path(dir.path(), "local-0-candidate-1", number)));
  ASSERT_TRUE(doc);
  const auto& steps = doc->find("timeline")->find("steps")->as_array();
  // At the copy, x has had its last use and w is never read. As host inputs both drop out, and
  // only the GeLU result and the copy remain.
  EXPECT_EQ(steps[1].find("live")->as_array(), (json::Array{2u, 3u}));
  const auto& values = doc->find("timeline")->find("values")->as_array();
  EXPECT_EQ(values[2].find("name")->as_string(), "value 2");  // no graph operation produced it here
}

TEST(MemoryProfile, ProgramWithoutStepsHasNoPeakStep) {
  TempDir dir;
  ProgramFixture f(1);
  // One input and no operation: the timeline has a value to list but no step at which anything
  // could peak.
  f.input({10});
  support::log::Capture capture;
  const std::uint64_t number = profile::detail::next_number();
  ASSERT_TRUE(profile::write(ComputeGraph{}, config_for(1, dir.path()), Candidate{f.program}, "empty"));
  auto doc = json::parse(read(json_path(dir.path(), "empty", number)));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->find("timeline")->find("steps")->as_array().empty());
  EXPECT_TRUE(doc->find("total_peak_step")->is_null());
  EXPECT_TRUE(doc->find("standard_peak_step")->is_null());
  EXPECT_TRUE(doc->find("interleaved_peak_step")->is_null());
  EXPECT_EQ(doc->find("timeline")->find("values")->as_array()[0].find("name")->as_string(), "value 0");
  const auto events = capture.find("wrote planner memory profile");
  ASSERT_EQ(events.size(), 1u);
  // With no peak step the log event leaves the field out, whereas the document writes an explicit
  // null.
  EXPECT_EQ(events[0].field("peak_step"), std::nullopt);
}

TEST(MemoryProfile, FileNamesAndNumbers) {
  // The number is padded to four digits, which keeps names in order when sorted. Larger numbers
  // are written in full, so 10000 does not collide with a shorter one.
  EXPECT_EQ(profile::stem("baseline", 4242, 0), "baseline-4242-0000");
  EXPECT_EQ(profile::stem("baseline", 4242, 17), "baseline-4242-0017");
  EXPECT_EQ(profile::stem("baseline", 4242, 10000), "baseline-4242-10000");

  // Concurrent writers with one scope never share a number.
  TempDir dir;
  SmallProgram p;
  const PipelineConfig config = config_for(2, dir.path());
  const std::uint64_t before = profile::detail::next_number();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      // The threads share the graph, the configuration and the candidate's program and use the
      // same scope, so only the number keeps their file names apart. Four threads with three
      // writes each take 12 numbers.
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(profile::write(p.graph, config, p.candidate(), "same"));
    });
  }
  // The counter and the directory are read only after all writers have finished; earlier, the
  // count of 12 would not be settled.
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(profile::detail::next_number(), before + 12);
  std::set<fs::path> expected;
  for (std::uint64_t n = before; n < before + 12; ++n) {
    const fs::path json = json_path(dir.path(), "same", n);
    expected.insert(json.filename());
    // replace_extension changes the path in place, so it works on a copy and leaves the JSON path
    // as it was.
    expected.insert(fs::path(json).replace_extension("html").filename());
  }
  const auto written = files_in(dir.path());
  // Comparing whole sets catches a missing file as well as an unexpected one, such as a leftover
  // temporary file.
  EXPECT_EQ(std::set<fs::path>(written.begin(), written.end()), expected);

  // A dot in the scope does not cut the name short.
  const std::uint64_t number = profile::detail::next_number();
  ASSERT_TRUE(profile::write(p.graph, config, p.candidate(), "v1.5"));
  // Replacing the extension of the bare stem would treat everything after "v1" as the extension
  // and lose the process id and number.
  EXPECT_TRUE(fs::exists(json_path(dir.path(), "v1.5", number)));
}

TEST(MemoryProfile, WriteFailures) {
  TempDir dir;
  SmallProgram p;
  {
    // A regular file stands where the next write needs a directory, so creating "file/sub" has to
    // fail.
    std::ofstream blocker(dir.path() / "file");
  }
  const std::uint64_t before = profile::detail::next_number();
  const auto no_directory = profile::write(p.graph, config_for(2, dir.path() / "file" / "sub"), p.candidate(), "b");
  ASSERT_FALSE(no_directory);
  EXPECT_TRUE(no_directory.error().is<LoweringError::MemoryProfile>());
  EXPECT_EQ(no_directory.error().message().rfind("cannot write planner memory profile: ", 0), 0u);
  // The directory is created before a number is taken, so this failure spends none.
  EXPECT_EQ(profile::detail::next_number(), before);

  // A scope that would lead out of the directory is refused before anything is written.
  const auto escaping = profile::write(p.graph, config_for(2, dir.path()), p.candidate(), "../b");
  ASSERT_FALSE(escaping);
  EXPECT_TRUE(escaping.error().is<LoweringError::MemoryProfile>());
  EXPECT_EQ(profile::detail::next_number(), before);

  // The page cannot replace a directory of its name: the document stays, the number is spent.
  const fs::path json = json_path(dir.path(), "b", before);
  // A directory already occupies the page's name, so the document can be written but the page
  // cannot.
  fs::create_directory(fs::path(json).replace_extension("html"));
  const auto no_page = profile::write(p.graph, config_for(2, dir.path()), p.candidate(), "b");
  ASSERT_FALSE(no_page);
  EXPECT_TRUE(no_page.error().is<LoweringError::MemoryProfile>());
  EXPECT_TRUE(fs::exists(json));
  EXPECT_EQ(profile::detail::next_number(), before + 1);
}

TEST(MemoryProfile, Summary) {
  const struct {
    const char* name;
    std::uint64_t budget;
    // In order, the first three numbers are the standard, interleaved and total peaks. The last is
    // the one measured against the 424,880 bound for a single standard allocation.
    MemoryPeaks peaks;
    // In order: budget after the cap, interleaved bound, bytes by which the standard allocation
    // exceeds its bound, whether all fits, support reserve, and total peak plus reserve.
    profile::Summary expected;
  } cases[] = {
      {"budget capped", 700'000, {1000, 0, 1000, 0, 1000}, {586'960, 424'880, 0, true, 49'152, 50'152}},
      {"small budget", 100'000, {1000, 0, 1000, 0, 1000}, {100'000, 424'880, 0, true, 49'152, 50'152}},
      {"allocation one over", 586'960, {424'881, 0, 424'881, 0, 424'881}, {586'960, 424'880, 1, false, 49'152, 474'033}},
      {"allocation at the bound", 586'960, {424'880, 0, 424'880, 0, 424'880}, {586'960, 424'880, 0, true, 49'152, 474'032}},
      {"interleaved one over", 586'960, {0, 424'881, 424'881, 0, 0}, {586'960, 424'880, 0, false, 49'152, 474'033}},
      {"effective peak at the budget", 586'960, {300'000, 237'808, 537'808, 0, 100}, {586'960, 424'880, 0, true, 49'152, 586'960}},
      {"effective peak one over", 586'960, {300'000, 237'809, 537'809, 0, 100}, {586'960, 424'880, 0, false, 49'152, 586'961}},
      {"saturating", 586'960, {kMax, kMax, kMax, 0, kMax}, {586'960, 424'880, kMax - 424'880, false, 49'152, kMax}},
  };
  // The cases sit on both sides of each limit, and a value equal to a limit still fits: 537,808 +
  // 49,152 = 586,960 passes, one byte more does not. An interleaved excess clears the fit but
  // leaves the overflow at 0, since that figure covers standard memory only. In the last case the
  // sum stays at kMax instead of wrapping to a small number that would seem to fit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineConfig config;
    config.tile_memory_budget_bytes = c.budget;
    EXPECT_EQ(profile::summarize(c.peaks, config), c.expected);
  }
}

TEST(MemoryProfile, PeakStepsKeepTheEarliestOfEquals) {
  // No steps give the default result, without any step chosen.
  EXPECT_EQ(profile::peak_steps({}), profile::PeakSteps{});
  // Fills only the fields that the peak search reads; the rest of the step keeps its defaults.
  auto step = [](std::uint64_t index, MemoryUsage usage, std::vector<MemoryUsage> tiles) {
    profile::Step s;
    s.index = index;
    s.usage = usage;
    s.tile_usage = std::move(tiles);
    return s;
  };
  // Total peaks come from the usage: 10, 10, 10 and 2, so step 0 wins, and the 17 on the tile of
  // step 3 does not count. The class peaks take the largest tile: standard 10, 9, 5, 10 gives step
  // 0, and interleaved 5, 6, 7, 7 gives step 2.
  const std::vector<profile::Step> steps{
      step(0, {10, 0}, {{10, 0}, {0, 5}}),
      step(1, {4, 6}, {{4, 6}, {9, 0}}),
      step(2, {5, 5}, {{0, 7}, {5, 5}}),
      step(3, {1, 1}, {{10, 7}}),
  };
  EXPECT_EQ(profile::peak_steps(steps), (profile::PeakSteps{0, 0, 2}));
  // A step whose tiles are all empty still counts, with measure 0.
  EXPECT_EQ(profile::peak_steps(std::vector{step(5, {}, {})}), (profile::PeakSteps{5, 5, 5}));
}

TEST(MemoryProfile, NamesOfRepeatBodies) {
  ComputeGraph graph;
  const ValueId x = *graph.host_input("x", {4});
  const ValueId a = *graph.host_input("a", {4});
  const ValueId b = *graph.host_input("b", {4});
  const auto sequence = graph.value_sequence("steps", {a, b});
  ASSERT_TRUE(sequence);
  // The ids of the body arguments are known only inside the callback, so they are copied out for
  // the checks below.
  zaz_ozazoda::graph::RepeatArguments seen;
  // x is carried from one iteration to the next, and the sequence supplies one member to each of
  // the two iterations, a and then b.
  const auto results = graph.repeat(2, {x}, {}, {*sequence},
                                    [&](zaz_ozazoda::graph::RegionBuilder& body,
                                        const zaz_ozazoda::graph::RepeatArguments& arguments)
                                        -> std::expected<std::vector<ValueId>, zaz_ozazoda::graph::GraphError> {
                                      seen = arguments;
                                      auto sum = body.add(arguments.carried[0], arguments.iterated[0]);
                                      if (!sum) return std::unexpected(sum.error());
                                      return std::vector<ValueId>{*sum};
                                    });
  ASSERT_TRUE(results) << results.error().message();
  const profile::Names names = profile::names(graph);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(names.at(a), (Pair{"a", "steps"}));
  EXPECT_EQ(names.at(x), (Pair{"x", "x"}));
  // A body argument is named after the input that feeds it and joins that input's group. An
  // iterated argument stands for a different member each time, so it takes the name of the
  // sequence instead.
  EXPECT_EQ(names.at(seen.carried[0]), (Pair{"x (body argument)", "x"}));
  EXPECT_EQ(names.at(seen.iterated[0]), (Pair{"steps (body argument)", "steps"}));
  const auto& repeat = graph.operations()[0];
  const auto& inner = std::get<zaz_ozazoda::graph::Repeat>(repeat.kind).body.operations[0];
  // Built from the operation's real id, so the check does not depend on how ids are shared out
  // between the repeat and its body.
  const std::string inner_name = fmt::format("operation {} result 0", inner.id.value);
  EXPECT_EQ(names.at(inner.results[0]), (Pair{inner_name, inner_name}));
  const std::string outer_name = fmt::format("operation {} result 0", repeat.id.value);
  EXPECT_EQ(names.at((*results)[0]), (Pair{outer_name, outer_name}));

  // A sequence member that is no graph input takes no group from it; a
  // repeat input without a name is a region argument.
  ComputeGraph other;
  const ValueId y = *other.host_input("y", {4});
  const ValueId g = *other.gelu(y);
  ASSERT_TRUE(other.value_sequence("later", {g}));
  // Built by hand, with an input id the graph does not know, to reach the case where no name can
  // be found for it.
  zaz_ozazoda::graph::Operation loop{zaz_ozazoda::graph::OperationId(7), {ValueId(50)}, {}, {}};
  zaz_ozazoda::graph::Repeat body;
  // Marks the first input as carried, which pairs the unknown value 50 with body argument 51.
  body.carried_inputs = 1;
  body.body.arguments = {ValueId(51)};
  loop.kind = body;
  profile::Names extra = profile::names(other);
  EXPECT_EQ(extra.at(g), (Pair{"operation 0 result 0", "operation 0 result 0"}));
  // Adds to the names already collected, so the repeat's arguments can be looked up in the same
  // map.
  profile::visit_names({loop}, other, extra);
  EXPECT_EQ(extra.at(ValueId(51)), (Pair{"region argument (body argument)", "region argument"}));
}

TEST(MemoryProfile, UnknownShardSizesSayWhy) {
  ProgramFixture f(1);
  const MidValueId broken = f.value({4, 8}, {.layout = tiled(1, {split(4, 2)})});
  const MidValueId fine = f.value({4});
  profile::Timeline timeline;
  const std::vector<std::uint64_t> tiles{kMax};
  for (MidValueId id : {broken, fine}) {
    // Both values are reported with the same unknown size, so the timeline has to find the reason
    // itself from each value's layout and shape.
    timeline.value(zaz_ozazoda::estimate::mid::ObservedValue{.value = f.program.values[id.value],
                                                              .root = id.value,
                                                              .shard_bytes = kMax,
                                                              .aligned_bytes = 0,
                                                              .copies = 1,
                                                              .bytes = 0,
                                                              .tile_shard_bytes = tiles,
                                                              .tile_bytes = tiles});
  }
  const auto& layout = f.program.values[broken.value].tensor_type.format.layout;
  // The layout does not resolve, and its own error message is passed on unchanged.
  EXPECT_EQ(timeline.values[0].layout_error,
            layout.resolve(f.program.values[broken.value].tensor_type.shape).error().message());
  // This layout does resolve, so an unknown size can only mean that the byte count overflowed.
  EXPECT_EQ(timeline.values[1].layout_error, "shard size overflow");
}

}  // namespace
