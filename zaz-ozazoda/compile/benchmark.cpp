/*
 * Measures how long it takes to plan a program, cost it and expand it to the low level, and how
 * much memory the process holds along the way. A run plans from a saved search state or a
 * baseline, tallies how often equal operations recur, then expands the program once, and a second
 * time through the same cache when caching is on. Timings, counts and memory snapshots gather in a
 * report that is turned into JSON and written to disk. Errors from planning, costing or expansion
 * end the run, while an unreadable memory figure only leaves its snapshot empty.
 */
#include "zaz-ozazoda/compile/benchmark.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/atomic_file.h"
#include "support/debug.h"
#include "support/json.h"
#include "support/log.h"
#include "zaz-ozazoda/compile/screen.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/estimate/geometry_analysis.h"
#include "zaz-ozazoda/estimate/mid.h"
#include "zaz-ozazoda/estimate/program.h"
#include "zaz-ozazoda/low/expand/expand.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/checkpoint.h"

namespace zaz_ozazoda::compile::benchmark {
namespace {

constexpr const char* kTarget = "zaz_ozazoda::compile::benchmark";

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time cannot distort or reverse an interval.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The order is entries, hits, misses. The report writes these as a bare array, so readers depend
// on the positions.
CacheCounts counts(const low::expand::cache::MemoStats& stats) {
  return {static_cast<std::uint64_t>(stats.entries), stats.hits, stats.misses};
}

// The first word after a status key as a count of KiB, in bytes.
std::optional<std::uint64_t> kib_value(std::string_view rest) {
  const std::size_t begin = rest.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(begin);
  // When nothing follows the figure, find_first_of gives npos and the word runs to the end of the
  // line.
  std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
  // from_chars does not accept a leading plus, so it is dropped first.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be digits. For " 2048 kB" the word is "2048" and the result is 2097152
  // bytes, while "2048kB" stops at the k and gives nothing.
  if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  // Refuses a figure whose product with 1024 would wrap around.
  if (value > UINT64_MAX / 1024) return std::nullopt;
  return value * 1024;
}

// Keys match at the start of a line and are passed with their colon, so a longer field name that
// begins the same way is not taken for them.
std::optional<std::uint64_t> status_value(std::string_view status, std::string_view key) {
  while (!status.empty()) {
    const std::size_t newline = status.find('\n');
    std::string_view line = status.substr(0, newline);
    // The last line may lack a newline. Dropping all that remains then empties status and ends the
    // loop.
    status.remove_prefix(newline == std::string_view::npos ? status.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    // A line whose figure does not read is passed over for a later one.
    if (auto value = kib_value(line.substr(key.size()))) return value;
  }
  return std::nullopt;
}

// The program, as the compile driver would start from it.
std::expected<mid::MidProgram, package::PackageBuildError> plan_program(const graph::ComputeGraph& graph,
                                                                        const config::PipelineConfig& config) {
  const estimate::cycles::Ipu21CostModel model;
  if (config.load_search_state) {
    auto state = planner::checkpoint::State::load(graph, config, std::nullopt);
    if (!state) return std::unexpected(std::move(state.error()));
    // The candidate is built with the inputs stored in the state, not those in config. As config
    // is const, the change goes into a copy.
    config::PipelineConfig options = config;
    options.inputs = state->inputs;
    // This cache starts empty and goes when planning returns, so it is separate from the expansion
    // cache that the measurements share.
    planner::cache::FragmentCache fragments;
    auto candidate = planner::build::build_candidate(graph, options, model, fragments, state->recipe);
    if (!candidate) return std::unexpected(package::PackageBuildError(std::move(candidate.error())));
    return std::move(candidate->program);
  }
  auto program = planner::build_baseline(graph, config, model);
  if (!program) return std::unexpected(package::PackageBuildError(std::move(program.error())));
  return std::move(*program);
}

const mid::MidValue& value_of(const mid::MidProgram& program, mid::MidValueId id) {
  KORVEL_INVARIANT(id.value < program.values.size(), "value {} beyond the program's {} values", id.value,
                   program.values.size());
  return program.values[id.value];
}

// Operands by type, owners and the order in which their storage groups first
// appear, so that equal aliasing gives equal text whatever the group ids.
std::string operand_signature(const mid::MidProgram& program, const mid::MidOperation& operation) {
  // Position in this list is the group's number in the text. Storage groups 7, 9, 7 are written as
  // 0, 1, 0, and so are 4, 2, 4. Inputs and results share the list, so a result that reuses an
  // input's storage shows the same number.
  std::vector<mid::MidValueId> groups;
  std::string out = "[";
  bool first = true;
  const auto add = [&](mid::MidValueId id) {
    const mid::MidValue& value = value_of(program, id);
    std::size_t group = 0;
    while (group < groups.size() && groups[group] != value.storage_group) ++group;
    // A group not seen before has stopped the search at groups.size(), which is the index it takes
    // here.
    if (group == groups.size()) groups.push_back(value.storage_group);
    if (!first) out += ", ";
    first = false;
    out += fmt::format("({}, {}, {})", support::debug(value.tensor_type), support::debug(value.owners), group);
  };
  for (const mid::MidValueId id : operation.inputs) add(id);
  for (const mid::MidValueId id : operation.results) add(id);
  out += "]";
  return out;
}

// A snapshot that could not be taken keeps its label with a null value, so it can be told apart
// from a reading of zero.
support::json::Value memory_json(const MemorySnapshots& snapshots) {
  support::json::Object object;
  for (const auto& [label, snapshot] : snapshots) {
    if (!snapshot) {
      object.emplace_back(label, nullptr);
      continue;
    }
    object.emplace_back(label, support::json::Object{{"resident_bytes", snapshot->resident_bytes},
                                                      {"peak_resident_bytes", snapshot->peak_resident_bytes}});
  }
  return object;
}

template <std::size_t N>
support::json::Value array_json(const std::array<std::uint64_t, N>& values) {
  support::json::Array array;
  for (const std::uint64_t v : values) array.emplace_back(v);
  return array;
}

support::json::Value timing_json(const ExpansionTiming& t) {
  return support::json::Object{
      {"process_memory", memory_json(t.process_memory)},
      {"fragment_cache", array_json(t.fragment_cache)},
      {"copy_geometry_cache", array_json(t.copy_geometry_cache)},
      {"retained_cache_bytes", array_json(t.retained_cache_bytes)},
      {"mid_operations", t.mid_operations},
      {"mid_values", t.mid_values},
      {"expand_ms", t.expand_ms},
      {"recost_ms", t.recost_ms},
      {"low_cycles", t.low_cycles},
      {"tile_lists_ms", t.tile_lists_ms},
      {"footprint_ms", t.footprint_ms},
      {"estimated_row_bytes", t.estimated_row_bytes},
      {"maximum_transfer_chunks_per_tile", t.maximum_transfer_chunks_per_tile},
      {"geometry", array_json(t.geometry)},
      {"clone_shards_ms", t.clone_shards_ms},
      {"clone_kernel_runs_ms", t.clone_kernel_runs_ms},
      {"shards", t.shards},
      {"kernels", t.kernels},
      {"local_copies", t.local_copies},
      {"exchange_phases", t.exchange_phases},
      {"logical_transfers", t.logical_transfers},
      {"recipients", t.recipients},
      {"panel_mappings", t.panel_mappings},
  };
}

}  // namespace

// Both figures are required. One without the other gives no snapshot at all.
std::optional<ProcessMemory> parse_process_memory(std::string_view status) {
  const auto resident = status_value(status, "VmRSS:");
  const auto peak = status_value(status, "VmHWM:");
  if (!resident || !peak) return std::nullopt;
  return ProcessMemory{*resident, *peak};
}

std::optional<ProcessMemory> process_memory_at(const std::filesystem::path& status) {
  std::ifstream in(status, std::ios::binary);
  if (!in) return std::nullopt;
  // The stream is read to its end without asking for a size, because files under /proc report a
  // size of zero. An empty file leaves text empty, and the parser then returns nothing.
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_process_memory(text.str());
}

std::optional<ProcessMemory> process_memory() { return process_memory_at("/proc/self/status"); }

// Adds to the table rather than clearing it, which lets the recursion into repeat bodies share one
// tally. A repeat is not counted itself, and its body is counted once, however often it would run.
void selections_in(const mid::MidProgram& program, std::span<const mid::MidOperation> operations,
                   SelectionTable& table) {
  for (const mid::MidOperation& operation : operations) {
    std::string_view label;
    if (const mid::MidRepeat* repeat = operation.repeat()) {
      selections_in(program, repeat->body.operations, table);
      continue;
    }
    if (operation.kind.get_if<mid::MidOperationKind::Copy>()) {
      label = "copy";
    } else if (const auto* compute = operation.kind.get_if<mid::Compute>();
               compute && std::holds_alternative<mid::Compute::Sum>(compute->value)) {
      label = "sum";
    } else {
      label = "compute";
    }
    SelectionCount& entry = table[std::string(label)];
    entry.count += 1;
    // Operations count as the same selection when tile count, kind and operand signature all
    // agree. The set keeps one copy of each text, so its size is the number of distinct
    // selections.
    entry.signatures.insert(fmt::format("{}|{}|{}", program.tile_count, support::debug(operation.kind),
                                        operand_signature(program, operation)));
  }
}

// The cache must not be null, since its statistics are read directly. It belongs to the caller too
// and keeps what this run adds to it, which is how a later call can start warm.
std::expected<ExpansionTiming, package::PackageBuildError> measure_expansion(
    const mid::MidProgram& program, bool checkpoints, std::shared_ptr<low::expand::ExpansionCache> cache) {
  ExpansionTiming timing;
  timing.process_memory["start"] = process_memory();
  // The tile graph, its projection and the analysis live until the end of
  // this block, before the last snapshot.
  {
    // One analysis object serves the expansion, the cycle count and the footprint, so work it
    // retains from one stage is open to the next. The later timings are therefore not those of a
    // stage run alone.
    estimate::geometry::GeometryAnalysis analysis;

    auto start = Clock::now();
    auto expanded = low::expand::expand_tiles_analyzed(program, checkpoints, cache, analysis);
    if (!expanded) return std::unexpected(package::PackageBuildError(std::move(expanded.error())));
    timing.expand_ms = ms_since(start);
    // The projection below takes the graph as a shared pointer, so ownership moves into one here.
    std::shared_ptr<const low::TileGraph> graph = std::move(*expanded);
    timing.process_memory["expanded"] = process_memory();

    start = Clock::now();
    const auto cycles = estimate::program::program_cycles_analyzed(*graph, std::nullopt, analysis);
    if (!cycles) return std::unexpected(package::PackageBuildError(cycles.error()));
    timing.recost_ms = ms_since(start);
    timing.low_cycles = cycles->cycles;

    start = Clock::now();
    const auto footprint = estimate::program::program_footprint_analyzed(*graph, analysis);
    if (!footprint) return std::unexpected(package::PackageBuildError(footprint.error()));
    timing.footprint_ms = ms_since(start);
    timing.process_memory["footprint"] = process_memory();

    start = Clock::now();
    const low::LowProgram projected = low::LowProgram::project(graph, checkpoints);
    timing.tile_lists_ms = ms_since(start);
    timing.process_memory["tile_lists"] = process_memory();

    {
      start = Clock::now();
      // The copy is made only to time it. The interval is read before the block closes, so freeing
      // the vector is not part of the figure.
      const std::vector<low::BlockValue> shards = graph->values;
      timing.clone_shards_ms = ms_since(start);
    }
    {
      start = Clock::now();
      const std::vector<kernel::KernelRun> runs = graph->kernel_runs;
      timing.clone_kernel_runs_ms = ms_since(start);
    }

    // Read while the analysis is still alive, because its own retained bytes form the third entry.
    const auto [shape_bytes, geometry_bytes] = cache->retained_bytes();
    timing.retained_cache_bytes = {shape_bytes, geometry_bytes, analysis.retained_bytes()};
    // The counters are taken as the cache holds them now. This function neither resets them nor
    // subtracts their values at the start.
    timing.fragment_cache = counts(cache->stats());
    timing.copy_geometry_cache = counts(cache->geometry_stats());
    timing.estimated_row_bytes = screen::estimated_row_bytes(*footprint);
    timing.maximum_transfer_chunks_per_tile = footprint->fragments_per_tile;
    timing.mid_operations = program.operations.size();
    timing.mid_values = program.values.size();
    timing.geometry = {analysis.traversal_count(), analysis.copy_count(), analysis.copy_span_count()};
    timing.shards = graph->values.size();
    timing.kernels = graph->kernel_runs.size();
    timing.local_copies = graph->local_copies.size();
    timing.exchange_phases = graph->exchange_phases.size();
    for (const low::ExchangePhase& phase : graph->exchange_phases) {
      // An exchange counts once as a logical transfer and once per destination as recipients. One
      // exchange sent to three destinations adds 1 and 3.
      timing.logical_transfers += phase.exchanges.size();
      for (const low::LogicalExchange& exchange : phase.exchanges) {
        timing.recipients += exchange.destinations.size();
        if (exchange.span_order(graph->values) == storage::movement::CopyOrder::Panels) ++timing.panel_mappings;
      }
    }
  }
  // The program and the expansion cache belong to the caller and are still held here, so this
  // snapshot includes them.
  timing.process_memory["after_plan_drop"] = process_memory();
  KORVEL_EVENT(Info, kTarget, "benchmarked mid-to-low expansion", {"expand_ms", timing.expand_ms},
               {"tile_lists_ms", timing.tile_lists_ms});
  return timing;
}

std::expected<ExpansionBenchmark, package::PackageBuildError> benchmark_mid_expansion(
    const graph::ComputeGraph& graph, const config::PipelineConfig& config, bool cached) {
  ExpansionBenchmark report;
  report.process_memory["start"] = process_memory();

  auto start = Clock::now();
  // Held in an optional so that the program can be destroyed before the last snapshot, while the
  // function is still running.
  std::optional<mid::MidProgram> program;
  {
    // The inner block destroys the leftover planning result before the clock and the memory are
    // read, so its teardown counts towards planning_ms and not towards the "mid" snapshot.
    auto planned = plan_program(graph, config);
    if (!planned) return std::unexpected(std::move(planned.error()));
    program = std::move(*planned);
  }
  report.planning_ms = ms_since(start);
  report.process_memory["mid"] = process_memory();

  start = Clock::now();
  {
    // The analysis also goes before the clock is read. Only its cycle count outlives the block.
    const auto analysis = estimate::mid::analyze(*program, {});
    if (!analysis) return std::unexpected(package::PackageBuildError::invalid("cannot cost benchmark mid program"));
    report.mid_cycles = analysis->cycles;
  }
  report.mid_cost_ms = ms_since(start);

  const auto cache = low::expand::ExpansionCache::make(cached);
  SelectionTable selections;
  // Tallied before the expansions are measured, and outside the timed intervals, so this walk adds
  // nothing to the timings.
  selections_in(*program, program->operations, selections);

  // This run has to come first, since it meets the new cache. The second run repeats the same
  // program and checkpoint setting, so the cache contents are what differs between the two.
  auto baseline = measure_expansion(*program, config.diagnostic_checkpoints, cache);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  report.baseline = std::move(*baseline);
  if (cached) {
    auto warm = measure_expansion(*program, config.diagnostic_checkpoints, cache);
    if (!warm) return std::unexpected(std::move(warm.error()));
    report.warm = std::move(*warm);
  }

  // The selection table owns its strings and the timings hold plain figures, so nothing used below
  // refers to the program once it is gone.
  program.reset();
  report.process_memory["after_mid_drop"] = process_memory();
  for (const auto& [label, entry] : selections) {
    // Five copies with two different signatures give 5 occurrences and 2 distinct, so three of
    // them repeat an earlier one.
    report.selection_reuse[label] = SelectionReuse{entry.count, entry.signatures.size()};
  }
  return report;
}

std::string report_json(const ExpansionBenchmark& report) {
  support::json::Object selection;
  for (const auto& [label, reuse] : report.selection_reuse) {
    selection.emplace_back(label,
                           support::json::Object{{"occurrences", reuse.occurrences}, {"distinct", reuse.distinct}});
  }
  // The "warm" key is written even when there was no second run, with null as its value, so the
  // document keeps the same top-level keys.
  const support::json::Value document = support::json::Object{
      {"planning_ms", report.planning_ms},
      {"mid_cost_ms", report.mid_cost_ms},
      {"mid_cycles", report.mid_cycles},
      {"process_memory", memory_json(report.process_memory)},
      {"baseline", timing_json(report.baseline)},
      {"warm", report.warm ? timing_json(*report.warm) : support::json::Value(nullptr)},
      {"selection_reuse", std::move(selection)},
  };
  return support::json::dump_pretty(document);
}

std::expected<void, support::OsError> write_report(const std::filesystem::path& path,
                                                   const ExpansionBenchmark& report) {
  return support::write_file_atomic(path, report_json(report));
}

}  // namespace zaz_ozazoda::compile::benchmark
