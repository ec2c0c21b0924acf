/*
 * Reruns the memory analysis of a candidate's program with a recording observer and turns the
 * record into a JSON document and an HTML page. `write` drives it: it rebuilds and folds the
 * program, lets the analysis fill a `Timeline`, joins the recorded values to graph names through
 * their origin, adds budget figures and peak steps, and then stores both files under one stem. The
 * steps look up values recorded earlier, so the analysis has to report values before the steps
 * that use them. The state shared between calls is an atomic counter that keeps the file names of
 * one process apart.
 */
#include "zaz-ozazoda/estimate/memory_profile.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "support/arith.h"
#include "support/atomic_file.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/json.h"
#include "support/log.h"
#include "support/overloaded.h"
#include "zaz-ozazoda/mid/copy.h"

namespace zaz_ozazoda::estimate::memory_profile {

namespace {

namespace json = support::json;
using planner::error::LoweringError;
using support::sat_add;
namespace midlevel = ::zaz_ozazoda::mid;

constexpr std::string_view kTarget = "zaz_ozazoda::estimate::memory_profile";

// Numbers the profiles of this process; a number once taken is never reused.
std::atomic<std::uint64_t> g_next{0};

// Saturates, so that a usage that is already at the limit stays the largest instead of wrapping to
// a small number.
std::uint64_t total(MemoryUsage usage) { return sat_add(usage.standard, usage.interleaved); }

// The enumerator's number indexes the table of JSON names, so the table must list the names in
// enumerator order. `Timeline::step` compares the resulting text, which ties it to these
// spellings.
std::string class_name(tensor::MemoryClass memory_class) {
  return std::string(json::EnumNames<tensor::MemoryClass>::names[static_cast<std::size_t>(memory_class)]);
}

// Builds the one-line label that the page shows in its step list. A visitor without a catch-all
// makes a new operation kind a compile error here instead of an unlabelled step.
std::string operation_label(const midlevel::MidOperation& operation) {
  return std::visit(support::Overloaded{
                        [](const midlevel::MidOperationKind::Copy& copy) {
                          return fmt::format("Copy {} {}", support::debug(copy.policy), support::debug(copy.packing));
                        },
                        [](const midlevel::Compute& compute) {
                          // A kernel run is labelled by its kernel alone; the other kinds of
                          // compute print the whole variant.
                          if (const auto* kernel = std::get_if<midlevel::Compute::Kernel>(&compute.value)) {
                            return support::debug(kernel->kernel);
                          }
                          return support::debug(compute);
                        },
                        [](const midlevel::MidRepeat& repeat) { return fmt::format("Repeat {} boundary", repeat.count); },
                    },
                    operation.kind.value);
}

json::Value usage_object(MemoryUsage usage) { return json::to_value(usage); }

// Writes each tile as a bare pair, standard first, because the object form would repeat both keys
// for every tile of every step. The page reads the pairs by position, so {100, 20} has to come out
// as [100,20].
json::Value usage_pairs(const std::vector<MemoryUsage>& tiles) {
  json::Array out;
  out.reserve(tiles.size());
  for (const MemoryUsage& usage : tiles) out.push_back(json::Array{usage.standard, usage.interleaved});
  return out;
}

// An empty optional becomes an explicit null and its key stays in the document. The page tests for
// null, which a left-out key would not satisfy.
template <class T>
json::Value optional_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

// These keys are a contract with the page's script, which reads `class`, `root`, `tile_bytes` and
// others by name. Renaming one here means changing the script too.
json::Value value_json(const Value& v) {
  return json::Object{
      {"id", v.id},
      {"origin", v.origin},
      {"root", v.root},
      {"name", v.name},
      {"group", v.group},
      {"shape", json::to_value(v.shape)},
      {"precision", v.precision},
      {"layout", v.layout},
      {"layout_error", optional_value(v.layout_error)},
      {"class", v.memory_class},
      {"storage_group", v.storage_group},
      {"shard_bytes", v.shard_bytes},
      {"aligned_bytes", v.aligned_bytes},
      {"copies", v.copies},
      {"bytes", v.bytes},
      {"tile_shards", json::to_value(v.tile_shards)},
      {"tile_bytes", json::to_value(v.tile_bytes)},
  };
}

// Usage of the busiest tile and the coarse figure are objects, while the per-tile lists are pairs;
// the script relies on that difference.
json::Value step_json(const Step& s) {
  return json::Object{
      {"index", s.index},
      {"source", optional_value(s.source)},
      {"operation", s.operation},
      {"execution_count", s.execution_count},
      {"live", json::to_value(s.live)},
      {"scratch", usage_object(s.scratch)},
      {"usage", usage_object(s.usage)},
      {"tile_usage", usage_pairs(s.tile_usage)},
      {"tile_scratch", usage_pairs(s.tile_scratch)},
      {"coarse_usage", usage_object(s.coarse_usage)},
  };
}

LoweringError profile_error(std::string text) { return LoweringError::MemoryProfile{std::move(text)}; }

// A scope becomes part of a file name: it must not lead out of the directory.
bool usable_in_file_name(std::string_view scope) {
  return scope.find('/') == std::string_view::npos && scope.find('\0') == std::string_view::npos;
}

}  // namespace

// Copies the observation into a record that owns its data. Name and group stay empty because the
// observer does not know the graph; `write` fills them in afterwards.
void Timeline::value(const mid::ObservedValue& observed) {
  const midlevel::MidValue& v = observed.value;
  const tensor::Layout& layout = v.tensor_type.format.layout;
  Value record{
      .id = v.id.value,
      .origin = v.origin.value,
      .root = observed.root,
      .name = {},
      .group = {},
      .shape = v.tensor_type.shape.dims,
      .precision = support::debug(v.tensor_type.format.precision),
      .layout = support::debug(layout),
      .layout_error = std::nullopt,
      .memory_class = class_name(layout.memory_class),
      .storage_group = v.storage_group.value,
      .shard_bytes = observed.shard_bytes,
      .aligned_bytes = observed.aligned_bytes,
      .copies = observed.copies,
      .bytes = observed.bytes,
      .tile_shards = {observed.tile_shard_bytes.begin(), observed.tile_shard_bytes.end()},
      .tile_bytes = {observed.tile_bytes.begin(), observed.tile_bytes.end()},
  };
  // A saturated size has two possible causes, told apart by resolving the layout again: if that
  // fails, its message is the reason, and if it succeeds, the size itself went past 64 bits.
  if (observed.shard_bytes == support::kSaturated) {
    auto resolved = layout.resolve(v.tensor_type.shape);
    record.layout_error = resolved ? std::string("shard size overflow") : resolved.error().message();
  }
  values.push_back(std::move(record));
}

// Records one step and derives the coarse bound from the values seen so far, so each value must
// have been recorded before a step in which its root is live.
void Timeline::step(const mid::ObservedStep& observed) {
  Step record{
      .index = observed.index,
      .source = observed.operation.source ? std::optional(observed.operation.source->value) : std::nullopt,
      .operation = operation_label(observed.operation),
      .execution_count = observed.count,
      .live = {},
      .scratch = observed.scratch,
      .usage = observed.busiest,
      .tile_usage = {observed.occupancy.begin(), observed.occupancy.end()},
      .tile_scratch = {observed.tile_scratch.begin(), observed.tile_scratch.end()},
      .coarse_usage = {},
  };
  // Flags are indexed by value id, and walking them upwards gives the ascending root list.
  for (std::size_t v = 0; v < observed.live.size(); ++v) {
    if (observed.live[v]) record.live.push_back(v);
  }

  // Per live root: its largest bytes, in the class of its first value.
  struct RootUsage {
    std::uint64_t bytes = 0;
    bool standard = false;
  };
  // Values that share a root share storage, so the root counts once with its largest member:
  // members of 100 and 160 bytes add 160, not 260.
  std::map<std::uint64_t, RootUsage> roots;
  for (const Value& value : values) {
    // The root indexes the live flags on the next line, so it has to be in range first.
    KORVEL_INVARIANT(value.root < observed.live.size(), "storage root {} beyond the live flags", value.root);
    if (!observed.live[value.root]) continue;
    auto [entry, created] = roots.try_emplace(value.root);
    // Only the first member decides the class; later members can raise the bytes but not move the
    // root. A class other than this exact name counts as interleaved.
    if (created) entry->second.standard = value.memory_class == "Ipu21Standard";
    entry->second.bytes = std::max(entry->second.bytes, value.bytes);
  }
  // Starts from the scratch bytes, to which each live root is then added in its class.
  record.coarse_usage = observed.scratch;
  for (const auto& [root, usage] : roots) {
    std::uint64_t& into = usage.standard ? record.coarse_usage.standard : record.coarse_usage.interleaved;
    into = sat_add(into, usage.bytes);
  }
  steps.push_back(std::move(record));
}

// Turns the peaks into a verdict. The configured budget can lower the tile ceiling but not raise
// it: 600,000 configured bytes become 586,960.
Summary summarize(const MemoryPeaks& peaks, const compile::config::PipelineConfig& config) {
  Summary s;
  s.budget_bytes = std::min(config.tile_memory_budget_bytes, memory::kTileMemoryCeiling);
  s.interleaved_budget_bytes = memory::kLargestAllocation;
  // Zero while the largest standard allocation fits; an allocation of 430,000 bytes gives 430,000
  // - 424,880 = 5,120.
  s.standard_contiguous_overflow_bytes = support::sat_sub(peaks.maximum_standard_allocation, memory::kLargestAllocation);
  s.support_reserve_bytes = config.standard_memory_reservation_bytes;
  // The reserve counts against the whole-tile budget only, not against the limits on single
  // classes. A peak of 500,000 with a reserve of 90,000 makes 590,000, which is over the ceiling.
  s.effective_peak_bytes = sat_add(peaks.total, s.support_reserve_bytes);
  // All three limits have to hold, since a program can stay within the total and still need one
  // allocation that is too large. A saturated peak fails by itself, as the budget never exceeds
  // the ceiling.
  s.fits_budget = peaks.interleaved <= memory::kLargestAllocation &&
                  peaks.maximum_standard_allocation <= memory::kLargestAllocation &&
                  s.effective_peak_bytes <= s.budget_bytes;
  return s;
}

PeakSteps peak_steps(std::span<const Step> steps) {
  // A later step takes over only when strictly larger: ties keep the earlier one.
  auto best = [&](auto measure) -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> index;
    std::uint64_t largest = 0;
    for (const Step& step : steps) {
      const std::uint64_t m = measure(step);
      // The test for an empty index lets the first step in even when it measures 0, so a non-empty
      // list always has a peak step.
      if (!index || m > largest) {
        // Keeps the step's own index, not its position in the span; the page maps it back to a
        // position.
        index = step.index;
        largest = m;
      }
    }
    return index;
  };
  // Looks at every tile because the busiest tile need not hold the most of each class: tiles (10,
  // 50) and (40, 5) give 40 standard and 50 interleaved. Without tiles the result is 0.
  auto tile_largest = [](const Step& step, std::uint64_t MemoryUsage::*part) {
    std::uint64_t largest = 0;
    for (const MemoryUsage& usage : step.tile_usage) largest = std::max(largest, usage.*part);
    return largest;
  };
  return PeakSteps{
      .total = best([](const Step& step) { return total(step.usage); }),
      .standard = best([&](const Step& step) { return tile_largest(step, &MemoryUsage::standard); }),
      .interleaved = best([&](const Step& step) { return tile_largest(step, &MemoryUsage::interleaved); }),
  };
}

// Works in three passes whose order matters: inputs first, then sequences, which replace only the
// group of inputs already in the map, then operations. If a value is in several sequences, the
// last one gives the group.
Names names(const graph::ComputeGraph& graph) {
  Names out;
  for (const graph::GraphInput& input : graph.inputs()) out.insert_or_assign(input.value, std::pair(input.name, input.name));
  for (const graph::ValueSequence& sequence : graph.sequences()) {
    for (graph::ValueId value : sequence.values) {
      if (auto it = out.find(value); it != out.end()) it->second.second = sequence.name;
    }
  }
  visit_names(graph.operations(), graph, out);
  return out;
}

// Recurses into repeat bodies. Arguments are named before their body is visited, so a nested
// repeat finds the names of the outer arguments it takes as inputs.
void visit_names(const std::vector<graph::Operation>& operations, const graph::ComputeGraph& graph, Names& names) {
  for (const graph::Operation& operation : operations) {
    for (std::size_t i = 0; i < operation.results.size(); ++i) {
      std::string text = fmt::format("operation {} result {}", operation.id.value, i);
      names.insert_or_assign(operation.results[i], std::pair(text, text));
    }
    const auto* repeat = std::get_if<graph::Repeat>(&operation.kind);
    if (repeat == nullptr) continue;
    const std::vector<graph::ValueId>& arguments = repeat->body.arguments;
    // Body arguments follow the operation's inputs first and the iterated lists after them. With
    // two inputs, argument 2 takes position 0 of the iterated inputs.
    for (std::size_t k = 0; k < arguments.size(); ++k) {
      std::pair<std::string, std::string> source;
      if (k < operation.inputs.size()) {
        auto it = names.find(operation.inputs[k]);
        // An input that has no name yet gets a neutral text, so the argument is still labelled.
        source = it != names.end() ? it->second : std::pair<std::string, std::string>("region argument", "region argument");
      } else {
        const std::size_t position = k - operation.inputs.size();
        KORVEL_INVARIANT(position < repeat->iterated_inputs.size(), "body argument {} has no iterated list", k);
        const graph::ValueSequenceId id = repeat->iterated_inputs[position];
        KORVEL_INVARIANT(id.value < graph.sequences().size(), "value sequence {} does not exist", id.value);
        const std::string& name = graph.sequences()[id.value].name;
        source = {name, name};
      }
      // The name gains a suffix at every nesting level while the group passes through unchanged,
      // so the page can gather an input and its body arguments in one row: "w" becomes "w (body
      // argument)" in group "w".
      names.insert_or_assign(arguments[k],
                             std::pair(fmt::format("{} (body argument)", source.first), std::move(source.second)));
    }
    visit_names(repeat->body.operations, graph, names);
  }
}

// Lays the summary and peak steps out flat at the top level, where the page's script looks for
// them, and nests only the two long lists under `timeline`.
std::string to_json(const Profile& p) {
  json::Array values;
  values.reserve(p.values.size());
  for (const Value& v : p.values) values.push_back(value_json(v));
  json::Array steps;
  steps.reserve(p.steps.size());
  for (const Step& s : p.steps) steps.push_back(step_json(s));
  const json::Value document = json::Object{
      {"version", kFormatVersion},
      {"scope", p.scope},
      {"model", kModelText},
      {"tile_count", p.tile_count},
      {"budget_bytes", p.summary.budget_bytes},
      {"interleaved_budget_bytes", p.summary.interleaved_budget_bytes},
      {"standard_contiguous_overflow_bytes", p.summary.standard_contiguous_overflow_bytes},
      {"fits_budget", p.summary.fits_budget},
      {"support_reserve_bytes", p.summary.support_reserve_bytes},
      {"effective_peak_bytes", p.summary.effective_peak_bytes},
      {"peak", json::to_value(p.peak)},
      {"total_peak_step", optional_value(p.peak_steps.total)},
      {"standard_peak_step", optional_value(p.peak_steps.standard)},
      {"interleaved_peak_step", optional_value(p.peak_steps.interleaved)},
      {"gemm_output_packing", p.gemm_output_packing},
      {"attention_products", p.attention_products},
      {"timeline", json::Object{{"values", std::move(values)}, {"steps", std::move(steps)}}},
  };
  return json::dump(document);
}

// The number is padded, not cut: scope "a", process 12 and number 3 give "a-12-0003", while 12345
// keeps its five digits. The process id separates processes that write into the same directory.
std::string stem(std::string_view scope, std::uint64_t process_id, std::uint64_t number) {
  return fmt::format("{}-{}-{:04}", scope, process_id, number);
}

std::expected<void, LoweringError> write(const graph::ComputeGraph& graph,
                                         const compile::config::PipelineConfig& config,
                                         const planner::candidate::Candidate& candidate, std::string_view scope) {
  // Returns before any analysis, so a build without a profile directory pays nothing and uses up
  // no number.
  if (!config.memory_profile_directory) return {};
  const midlevel::MidProgram& source = candidate.program;

  // The candidate's program as a standalone one, its copy chains folded as
  // the planner's region check sees them.
  std::vector<midlevel::MidValueId> arguments;
  arguments.reserve(source.inputs.size());
  for (const midlevel::MidInput& input : source.inputs) arguments.push_back(input.value);
  midlevel::MidProgram program =
      estimate::mid::region_program(config.tile_count, arguments, source.operations, source.yields, source.values);
  // Has to run before the analysis, which would otherwise size intermediate copies that the
  // planner's check does not see.
  midlevel::copy::compose_region(program.operations, program.values, program.yields);
  // Parameters stay live to the end: each input takes the kind of the graph input it stands for.
  for (midlevel::MidInput& input : program.inputs) {
    // An input whose id lies outside the value table has no origin to look up and keeps its kind,
    // as does one that matches no graph input below.
    if (input.value.value >= program.values.size()) continue;
    const graph::ValueId origin = program.values[input.value.value].origin;
    const auto& inputs = graph.inputs();
    auto it = std::ranges::find_if(inputs, [&](const graph::GraphInput& g) { return g.value == origin; });
    if (it != inputs.end()) input.parameter = it->kind == graph::GraphInputKind::Parameter;
  }

  Timeline timeline;
  const auto analysis = estimate::mid::analyze_observed(program, {}, timeline);
  // The analysis' own error is not passed on; the caller learns only that the program could not be
  // analysed.
  if (!analysis) return std::unexpected(LoweringError::InvalidImplementation{});

  const Names named = names(graph);
  // Joins the records to the graph by origin, so several mid-level values derived from one graph
  // value share its name and group.
  for (Value& value : timeline.values) {
    if (auto it = named.find(graph::ValueId(value.origin)); it != named.end()) {
      value.name = it->second.first;
      value.group = it->second.second;
    } else {
      value.name = value.group = fmt::format("value {}", value.origin);
    }
  }

  // Braced initialisers are evaluated in order, so `peak_steps` reads the steps before they are
  // moved into the profile. Placing `.steps` earlier would leave it an empty list.
  Profile profile{
      .scope = std::string(scope),
      .tile_count = config.tile_count,
      .summary = summarize(analysis->peaks, config),
      .peak = analysis->peaks,
      .peak_steps = peak_steps(timeline.steps),
      .gemm_output_packing = support::debug(config.gemm_output_packing),
      .attention_products = support::debug(config.attention_products),
      .values = std::move(timeline.values),
      .steps = std::move(timeline.steps),
  };

  // Checked before the directory is created or a number is taken, so a refused scope leaves no
  // trace on disk.
  if (!usable_in_file_name(scope)) {
    return std::unexpected(profile_error(fmt::format("scope {} cannot be part of a file name", support::debug(scope))));
  }
  const std::filesystem::path& directory = *config.memory_profile_directory;
  // The error-code overload reports failure through `ec` instead of throwing. A directory that
  // already exists is not an error.
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(profile_error(support::OsError{"create " + directory.string(), ec.value()}.message()));

  // Relaxed order is enough: the increment is atomic, so each caller gets its own number, and no
  // other data is published through the counter. A write that fails later leaves a gap in the
  // numbers.
  const std::uint64_t number = g_next.fetch_add(1, std::memory_order_relaxed);
  // The extensions are appended: a dot in the scope must not cut the name short.
  const std::string name = stem(scope, static_cast<std::uint64_t>(::getpid()), number);
  const std::filesystem::path json_path = directory / (name + ".json");
  const std::filesystem::path html_path = directory / (name + ".html");

  // The same text goes into both files, so the page shows exactly what the JSON document holds.
  const std::string text = to_json(profile);
  if (auto written = support::write_file_atomic(json_path, text); !written) {
    return std::unexpected(profile_error(written.error().message()));
  }
  if (auto written = support::write_file_atomic(html_path, page(text)); !written) {
    return std::unexpected(profile_error(written.error().message()));
  }

  // Asks for the level first, so the path and field strings are built only when the message will
  // be emitted.
  if (support::log::enabled(support::log::Level::Info, kTarget)) {
    std::vector<support::log::Field> fields{{"path", json_path.string()}, {"scope", profile.scope}};
    if (profile.peak_steps.total) fields.emplace_back("peak_step", *profile.peak_steps.total);
    fields.emplace_back("effective_peak_bytes", profile.summary.effective_peak_bytes);
    support::log::emit(support::log::Level::Info, kTarget, "wrote planner memory profile", std::move(fields));
  }
  return {};
}

namespace detail {
// Reads the counter without taking a number, so a concurrent `write` may claim this one before the
// caller uses it.
std::uint64_t next_number() { return g_next.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace zaz_ozazoda::estimate::memory_profile
