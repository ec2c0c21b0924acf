/*
 * Exercises the expansion benchmark from its small parts up to complete runs. The first tests feed
 * hand-written status text to the memory parser and hand-built programs to the selection counter,
 * so the expected figures can be worked out by eye. The middle ones fill in a report by hand, then
 * check its JSON text, its key order and its writing to disk. The last ones plan and expand a
 * small real graph with and without caching and compare the runs with each other. Each test builds
 * its own state, so none depends on another having run.
 */
#include "zaz-ozazoda/compile/benchmark.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/mid/tests/fixture.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/planner/checkpoint.h"
#include "support/log.h"
#include <unistd.h>

namespace zaz_ozazoda::compile::benchmark {
namespace {

namespace fs = std::filesystem;
using mid::MidValueId;

TEST(ProcessMemory, ReadsResidentAndPeakInBytes) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<ProcessMemory> expected;
  };
  // The expected pair is resident bytes first, then peak bytes, while the order of the lines in
  // the text does not matter: "plain" gives the peak first. Figures are taken as kibibytes even
  // with no unit after them, so "VmHWM: 4" reads as 4096. One unreadable figure makes the result
  // absent, not half filled. The overflow pair sits on the exact edge: 18014398509481984 is 2^54,
  // and times 1024 that is 2^64, one more than 64 bits hold; one kibibyte less still fits.
  const std::vector<Case> cases = {
      {"plain", "Name:\tx\nVmHWM:\t   2048 kB\nVmRSS:\t   1024 kB\n", ProcessMemory{1024 * 1024, 2048 * 1024}},
      {"carriage returns and no final newline", "VmRSS: 1 kB\r\nVmHWM: 2 kB", ProcessMemory{1024, 2048}},
      {"leading plus", "VmRSS: +3 kB\nVmHWM: 4\n", ProcessMemory{3 * 1024, 4 * 1024}},
      {"a later line stands in for one that does not read",
       "VmRSS: x kB\nVmRSS: 5 kB\nVmHWM: 6 kB\n",
       ProcessMemory{5 * 1024, 6 * 1024}},
      {"the key must begin the line", " VmRSS: 1 kB\nVmHWM: 2 kB\n", std::nullopt},
      {"missing peak", "VmRSS: 1 kB\n", std::nullopt},
      {"lone plus", "VmRSS: + kB\nVmHWM: 2 kB\n", std::nullopt},
      {"no word", "VmRSS:\nVmHWM: 2 kB\n", std::nullopt},
      {"sign and digits only", "VmRSS: 12a kB\nVmHWM: 2 kB\n", std::nullopt},
      {"negative", "VmRSS: -1 kB\nVmHWM: 2 kB\n", std::nullopt},
      {"overflows in bytes", "VmRSS: 18014398509481984 kB\nVmHWM: 2 kB\n", std::nullopt},
      {"largest that fits", "VmRSS: 18014398509481983 kB\nVmHWM: 0 kB\n",
       ProcessMemory{18014398509481983ull * 1024, 0}},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_process_memory(c.status), c.expected) << c.name;
}

TEST(ProcessMemory, UnreadableStatusIsAbsent) {
  // A status file that cannot be opened gives an absent result, as unreadable text does.
  EXPECT_EQ(process_memory_at("/nonexistent/korvel/status"), std::nullopt);
  const auto own = process_memory();
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->resident_bytes, 0u);
  // The peak need only reach half the resident figure, which leaves room for the two counters to
  // disagree: 100 MiB resident would still pass with a peak of 50 MiB.
  EXPECT_GE(own->peak_resident_bytes, own->resident_bytes / 2);
}

// Values in groups of their own unless told otherwise.
struct Selections {
  mid::testing::ProgramFixture f{16};
  SelectionTable table;
  // Reads the program's operations at the time of the call and adds to the table, so a test must
  // put its operations in place first.
  void run() { selections_in(f.program, f.program.operations, table); }
};

// Builds one kernel, one copy outside the repeat and two copies inside its body, so the counts
// show whether the walk goes into the body and whether the repeat adds a label of its own.
TEST(SelectionsIn, LabelsCountRepeatBodiesButNotRepeats) {
  Selections s;
  auto& f = s.f;
  const MidValueId a = f.input({16, 16}, {.tiles = 16});
  const MidValueId b = f.value({16, 16}, {.tiles = 16});
  const MidValueId c = f.value({16, 16}, {.tiles = 8});
  f.program.operations.push_back(mid::testing::kernel(kernel::TileKernelSpec::Gelu{}, {a}, {b},
                                                      {mid::OperandIndexing::Elementwise{0}}));
  f.program.operations.push_back(mid::testing::copy_op(b, c));
  // A repeat of two copies.
  const MidValueId arg = f.value({16, 16}, {.tiles = 8});
  const MidValueId mid_value = f.value({16, 16}, {.tiles = 16});
  const MidValueId back = f.value({16, 16}, {.tiles = 8});
  const MidValueId out = f.value({16, 16}, {.tiles = 8});
  mid::MidRegion body;
  body.arguments = {arg};
  body.operations = {mid::testing::copy_op(arg, mid_value), mid::testing::copy_op(mid_value, back)};
  body.yields = {back};
  f.program.operations.push_back(mid::testing::repeat(2, 1, 0, {}, body, {c}, {out}));
  s.run();
  // Exactly two labels also rules out one for the repeat itself.
  ASSERT_EQ(s.table.size(), 2u);  // no "sum"
  EXPECT_EQ(s.table.at("compute").count, 1u);
  // One copy outside and two in the body make 3; the body is counted once, however often it would
  // run.
  EXPECT_EQ(s.table.at("copy").count, 3u);
  // Retiling one way and back are different selections; the first copy
  // retiles like the one into the repeat body.
  EXPECT_EQ(s.table.at("copy").signatures.size(), 2u);
  EXPECT_TRUE(s.table.at("copy").signatures.begin()->starts_with("16|"));
}

TEST(SelectionsIn, StorageGroupsCountOnlyByTheirPattern) {
  Selections s;
  auto& f = s.f;
  // Two kernels over values that differ only in their group ids, and a third
  // whose result shares its input's group.
  std::vector<MidValueId> v;
  for (int i = 0; i < 6; ++i) v.push_back(f.value({16, 16}, {.tiles = 16}));
  // 40 and 41 differ from each other, so this input and output lie in separate groups just as v[0]
  // and v[1] do.
  f[v[2]].storage_group = MidValueId(40);
  f[v[3]].storage_group = MidValueId(41);
  f[v[5]].storage_group = v[4];
  const auto gelu = [&](MidValueId in, MidValueId out) {
    return mid::testing::kernel(kernel::TileKernelSpec::Gelu{}, {in}, {out}, {mid::OperandIndexing::Elementwise{0}});
  };
  f.program.operations = {gelu(v[0], v[1]), gelu(v[2], v[3]), gelu(v[4], v[5])};
  s.run();
  EXPECT_EQ(s.table.at("compute").count, 3u);
  // The first two kernels have the same pattern, input and output apart, and share a signature
  // although their ids differ. The third has both in one group and gets its own.
  EXPECT_EQ(s.table.at("compute").signatures.size(), 2u);
}

// A sum is held in the same Compute type as other calculations, yet it must be filed under "sum"
// and leave no "compute" entry behind.
TEST(SelectionsIn, SumsHaveTheirOwnLabel) {
  Selections s;
  auto& f = s.f;
  const MidValueId partials = f.input({8, 16, 32}, {.tiles = 8});
  const MidValueId sum = f.value({16, 32});
  f.program.operations.push_back(mid::testing::operation(
      mid::Compute(mid::Compute::Sum{0, *mid::ReductionStaging::batched(2)}), {partials}, {sum}));
  s.run();
  ASSERT_EQ(s.table.size(), 1u);
  EXPECT_EQ(s.table.at("sum").count, 1u);
  EXPECT_EQ(s.table.at("sum").signatures.size(), 1u);
}

// Labels appear when an operation is met, so a program with none yields no entries with a count of
// zero.
TEST(SelectionsIn, EmptyProgramLeavesTheTableEmpty) {
  Selections s;
  s.run();
  EXPECT_TRUE(s.table.empty());
}

// Returns the keys in the order the parsed object holds them, which lets the callers check order
// as well as presence.
std::vector<std::string> keys(const support::json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.as_object()) out.push_back(key);
  return out;
}

// Order matters here: baseline and warm are both compared with this list element by element, so a
// new timing field must be added at the place where the report writes it.
const std::vector<std::string> kTimingKeys = {
    "process_memory", "fragment_cache", "copy_geometry_cache", "retained_cache_bytes", "mid_operations",
    "mid_values", "expand_ms", "recost_ms", "low_cycles", "tile_lists_ms", "footprint_ms", "estimated_row_bytes",
    "maximum_transfer_chunks_per_tile", "geometry", "clone_shards_ms", "clone_kernel_runs_ms", "shards", "kernels",
    "local_copies", "exchange_phases", "logical_transfers", "recipients", "panel_mappings"};

TEST(ReportJson, KeysInOrderLabelsInByteOrder) {
  ExpansionBenchmark report;
  report.planning_ms = 1.5;
  report.mid_cycles = 42;
  // The labels are listed out of byte order on purpose, here and in the two tables below, so that
  // the sorted output cannot come from mere insertion order.
  report.process_memory = {{"start", ProcessMemory{1, 2}}, {"mid", std::nullopt}, {"after_mid_drop", std::nullopt}};
  report.baseline.process_memory = {{"start", std::nullopt}, {"expanded", ProcessMemory{3, 4}},
                                    {"footprint", std::nullopt}, {"tile_lists", std::nullopt},
                                    {"after_plan_drop", std::nullopt}};
  report.baseline.fragment_cache = {1, 2, 3};
  report.selection_reuse = {{"sum", {1, 1}}, {"compute", {4, 2}}, {"copy", {3, 3}}};

  const std::string text = report_json(report);
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_TRUE(text.starts_with("{\n  \"planning_ms\": 1.5,\n  \"mid_cost_ms\": 0.0,\n  \"mid_cycles\": 42,\n"))
      << text;
  const auto parsed = support::json::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(keys(*parsed), (std::vector<std::string>{"planning_ms", "mid_cost_ms", "mid_cycles", "process_memory",
                                                     "baseline", "warm", "selection_reuse"}));
  const auto& top = parsed->as_object();
  // The numeric indexes follow the key order asserted just above: 3 is process_memory, 4 baseline,
  // 5 warm and 6 selection_reuse.
  EXPECT_EQ(keys(top[3].second), (std::vector<std::string>{"after_mid_drop", "mid", "start"}));
  // A snapshot without a reading keeps its label with a null value instead of being dropped.
  EXPECT_TRUE(top[3].second.as_object()[0].second.is_null());
  EXPECT_EQ(keys(top[4].second), kTimingKeys);
  EXPECT_EQ(keys(top[4].second.as_object()[0].second),
            (std::vector<std::string>{"after_plan_drop", "expanded", "footprint", "start", "tile_lists"}));
  // A report without a warm run still has the key, so readers find the same top-level layout
  // either way.
  EXPECT_TRUE(top[5].second.is_null());
  EXPECT_EQ(keys(top[6].second), (std::vector<std::string>{"compute", "copy", "sum"}));
  EXPECT_NE(text.find("\"compute\": {\n      \"occurrences\": 4,\n      \"distinct\": 2\n    }"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"fragment_cache\": [\n      1,\n      2,\n      3\n    ]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"expanded\": {\n        \"resident_bytes\": 3,\n        \"peak_resident_bytes\": 4\n"),
            std::string::npos)
      << text;

  report.warm = report.baseline;
  const auto warm = support::json::parse(report_json(report));
  ASSERT_TRUE(warm);
  EXPECT_EQ(keys(warm->as_object()[5].second), kTimingKeys);
}

TEST(WriteReport, WholeReportOrNothing) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("korvel-benchmark-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ExpansionBenchmark report;
  report.mid_cycles = 7;
  const fs::path path = dir / "report.json";
  ASSERT_TRUE(write_report(path, report));
  // Binary mode keeps line endings as they are, so the comparison below is byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), report_json(report));
  // The parent directory does not exist; the write must fail without creating it.
  EXPECT_FALSE(write_report(dir / "missing" / "report.json", report));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

// x (host input) times w (a parameter), then GeLU, on 16 tiles; both handed on.
struct BenchmarkGraph {
  graph::ComputeGraph graph;
  config::PipelineConfig config = config::PipelineConfig::make(16);

  BenchmarkGraph() {
    const graph::ValueId x = *graph.host_input("x", {64, 128});
    const graph::ValueId w = *graph.parameter("w", {128, 64});
    const graph::ValueId h = *graph.gemm(x, w);
    const graph::ValueId g = *graph.gelu(h);
    // Handed on too, the product is copied into its canonical layout, which
    // the copy memos count.
    (void)graph.set_outputs({g, h});
    // x is pinned to a canonical layout over 16 tiles, the same count the configuration is made
    // with, while w below is given a precision and no layout.
    config.inputs[x] = tensor::TensorFormat{
        tensor::Precision::f16(),
        *planner::build::canonical(*graph.value_shape(x), tensor::Precision::f16(), 16, false)};
    config.automatic_inputs[w] = tensor::Precision::f16();
  }
};

TEST(BenchmarkMidExpansion, CachedAndUncachedRuns) {
  const BenchmarkGraph f;
  // One capture spans both benchmark calls, so its event counts add up: one expansion without
  // caching, then a cold and a warm one, which makes 3.
  support::log::Capture capture;
  const auto uncached = benchmark_mid_expansion(f.graph, f.config, false);
  ASSERT_TRUE(uncached) << uncached.error().message();
  EXPECT_FALSE(uncached->warm.has_value());
  // With caching off the counters must stay at zero, not merely low.
  EXPECT_EQ(uncached->baseline.fragment_cache, (CacheCounts{0, 0, 0}));
  EXPECT_EQ(uncached->baseline.copy_geometry_cache, (CacheCounts{0, 0, 0}));
  EXPECT_GT(uncached->mid_cycles, 0u);
  EXPECT_GT(uncached->baseline.shards, 0u);
  EXPECT_GT(uncached->baseline.mid_operations, 0u);
  EXPECT_EQ(uncached->process_memory.size(), 3u);
  EXPECT_EQ(uncached->baseline.process_memory.size(), 5u);
  EXPECT_TRUE(uncached->selection_reuse.contains("compute"));
  EXPECT_EQ(capture.find("benchmarked mid-to-low expansion").size(), 1u);

  const auto cached = benchmark_mid_expansion(f.graph, f.config, true);
  ASSERT_TRUE(cached) << cached.error().message();
  ASSERT_TRUE(cached->warm.has_value());
  const ExpansionTiming& cold = cached->baseline;
  const ExpansionTiming& warm = *cached->warm;
  EXPECT_EQ(capture.find("benchmarked mid-to-low expansion").size(), 3u);
  // The counters accumulate over both expansions.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(warm.fragment_cache[i], cold.fragment_cache[i]) << i;
    EXPECT_GE(warm.copy_geometry_cache[i], cold.copy_geometry_cache[i]) << i;
  }
  // Stops here if the cold run left this counter at zero, since the cache comparisons below would
  // then say little.
  ASSERT_GT(cold.fragment_cache[2], 0u);
  EXPECT_GT(warm.fragment_cache[1], cold.fragment_cache[1]);
  EXPECT_GT(warm.copy_geometry_cache[1], cold.copy_geometry_cache[1]);
  // Both expansions build the same graph.
  EXPECT_EQ(warm.shards, cold.shards);
  EXPECT_EQ(warm.low_cycles, cold.low_cycles);
  // Caching may change the time taken but not the result, so the cached run must match the
  // uncached one in shards and in selections.
  EXPECT_EQ(cold.shards, uncached->baseline.shards);
  EXPECT_EQ(cached->selection_reuse, uncached->selection_reuse);
}

TEST(BenchmarkMidExpansion, SearchStateThatCannotBeLoadedFails) {
  BenchmarkGraph f;
  f.config.load_search_state = "/nonexistent/korvel/state.json";
  const auto report = benchmark_mid_expansion(f.graph, f.config, true);
  ASSERT_FALSE(report);
  // Loads the same path directly to get the expected error, which shows that the benchmark hands
  // the planner's error on unchanged without the test spelling out its wording.
  auto direct = planner::checkpoint::State::load(f.graph, f.config, std::nullopt);
  ASSERT_FALSE(direct);
  EXPECT_EQ(report.error(), direct.error());
}

}  // namespace
}  // namespace zaz_ozazoda::compile::benchmark
