#pragma once
// The expansion benchmark: what it costs to plan one program, cost it at mid
// level and expand it into the tile graph (with a cold and, when caching is
// on, a warm expansion cache), with the process memory at named points, the
// cache statistics, the sizes of the tile graph and how often planner
// selections repeat. Written as a JSON report.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/package/build_error.h"

namespace zaz_ozazoda::compile::benchmark {

struct ProcessMemory {
  std::uint64_t resident_bytes = 0;
  std::uint64_t peak_resident_bytes = 0;
  bool operator==(const ProcessMemory&) const = default;
};

// Snapshots by label, in byte order of the label; absent when unreadable.
using MemorySnapshots = std::map<std::string, std::optional<ProcessMemory>>;

// Entries, hits, misses.
using CacheCounts = std::array<std::uint64_t, 3>;

// Times are milliseconds. Field order is the report's key order.
struct ExpansionTiming {
  MemorySnapshots process_memory;
  CacheCounts fragment_cache{};       // the copy-shape memo, cumulative
  CacheCounts copy_geometry_cache{};  // the copy-geometry memo, cumulative
  // Heap bytes of the copy-shape memo, the copy-geometry memo and this
  // expansion's geometry analysis.
  std::array<std::uint64_t, 3> retained_cache_bytes{};
  std::uint64_t mid_operations = 0;
  std::uint64_t mid_values = 0;
  double expand_ms = 0;
  double recost_ms = 0;
  std::uint64_t low_cycles = 0;
  double tile_lists_ms = 0;
  double footprint_ms = 0;
  std::uint64_t estimated_row_bytes = 0;
  std::uint64_t maximum_transfer_chunks_per_tile = 0;
  // Views analysed, memoised copy geometries, spans of those geometries.
  std::array<std::uint64_t, 3> geometry{};
  double clone_shards_ms = 0;
  double clone_kernel_runs_ms = 0;
  std::uint64_t shards = 0;
  std::uint64_t kernels = 0;
  std::uint64_t local_copies = 0;
  std::uint64_t exchange_phases = 0;
  std::uint64_t logical_transfers = 0;
  std::uint64_t recipients = 0;
  std::uint64_t panel_mappings = 0;
  bool operator==(const ExpansionTiming&) const = default;
};

struct SelectionReuse {
  std::uint64_t occurrences = 0;  // operations carrying the label
  std::uint64_t distinct = 0;     // distinct signatures among them
  bool operator==(const SelectionReuse&) const = default;
};

struct ExpansionBenchmark {
  double planning_ms = 0;
  double mid_cost_ms = 0;
  std::uint64_t mid_cycles = 0;
  MemorySnapshots process_memory;
  ExpansionTiming baseline;
  std::optional<ExpansionTiming> warm;  // absent when caching is off
  std::map<std::string, SelectionReuse> selection_reuse;
  bool operator==(const ExpansionBenchmark&) const = default;
};

// One label's operations: how many, and their distinct signatures.
struct SelectionCount {
  std::uint64_t count = 0;
  std::set<std::string> signatures;
  bool operator==(const SelectionCount&) const = default;
};
using SelectionTable = std::map<std::string, SelectionCount>;

// Plans the program as the compile driver starts (the saved search state's
// recipe when one is configured, else the baseline), costs it at mid level
// and measures one expansion with an empty cache and, when `cached`, a
// second one with the cache the first filled.
std::expected<ExpansionBenchmark, package::PackageBuildError> benchmark_mid_expansion(
    const graph::ComputeGraph& graph, const config::PipelineConfig& config, bool cached);

// Expands `program` once with the shared cache and measures the estimates
// and the projection that follow. Logs "benchmarked mid-to-low expansion".
std::expected<ExpansionTiming, package::PackageBuildError> measure_expansion(
    const mid::MidProgram& program, bool checkpoints, std::shared_ptr<low::expand::ExpansionCache> cache);

// The resident and peak resident bytes of this process from
// "/proc/self/status"; nothing when it cannot be read or lacks either figure.
std::optional<ProcessMemory> process_memory();
// The same from another status file.
std::optional<ProcessMemory> process_memory_at(const std::filesystem::path& status);
// The same from the text of a status file.
std::optional<ProcessMemory> parse_process_memory(std::string_view status);

// Counts the copies ("copy"), sums ("sum") and other computations
// ("compute") of `operations`, descending into repeat bodies, and records the
// signature of each: the tile count, the operation's kind and its operands'
// types, owners and storage-group pattern. A value id beyond the program's
// values is a broken invariant.
void selections_in(const mid::MidProgram& program, std::span<const mid::MidOperation> operations,
                   SelectionTable& table);

// The report as JSON text: two-space indentation, no final newline.
std::string report_json(const ExpansionBenchmark& report);
// Writes the report to `path` whole or not at all.
std::expected<void, support::OsError> write_report(const std::filesystem::path& path,
                                                   const ExpansionBenchmark& report);

}  // namespace zaz_ozazoda::compile::benchmark
