#pragma once
// The planner memory profile: on request, a report of how the mid-level
// memory estimate of one candidate comes about. It reruns the storage
// analysis with a recording observer and writes what it saw, named after the
// graph, with the budget summary and the peak steps, as a compact JSON
// document and a self-contained HTML page that draws it.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/memory.h"
#include "zaz-ozazoda/estimate/mid.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/planner/candidate.h"
#include "zaz-ozazoda/planner/error.h"

namespace zaz_ozazoda::estimate::memory_profile {

using memory::MemoryPeaks;
using memory::MemoryUsage;

inline constexpr std::uint32_t kFormatVersion = 3;
// What the figures mean, written into every profile.
inline constexpr std::string_view kModelText =
    "Per-tile live storage using selected ownership, before address placement. Scratch remains estimated. "
    "Repeat execution counts do not multiply scratch. Exchange rows are reserved separately.";
// The page's one placeholder, replaced by the document.
inline constexpr std::string_view kPagePlaceholder = "__PROFILE_JSON__";

// One sized value, as the analysis reported it.
struct Value {
  std::uint32_t id = 0;
  std::uint32_t origin = 0;  // the graph value it derives from
  std::uint64_t root = 0;    // the value id of its storage root
  std::string name;          // empty until `write` names it
  std::string group;
  std::vector<std::uint32_t> shape;
  std::string precision;
  std::string layout;
  std::optional<std::string> layout_error;  // why the shard size is unknown
  std::string memory_class;
  std::uint32_t storage_group = 0;
  std::uint64_t shard_bytes = 0;
  std::uint64_t aligned_bytes = 0;
  std::uint32_t copies = 1;
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> tile_shards;  // per device tile
  std::vector<std::uint64_t> tile_bytes;   // per device tile

  bool operator==(const Value&) const = default;
};

// One execution step, as the analysis reported it.
struct Step {
  std::uint64_t index = 0;
  std::optional<std::uint32_t> source;
  std::string operation;  // a readable label
  std::uint64_t execution_count = 0;
  std::vector<std::uint64_t> live;  // live storage roots, ascending
  MemoryUsage scratch;
  MemoryUsage usage;  // the busiest tile
  std::vector<MemoryUsage> tile_usage;
  std::vector<MemoryUsage> tile_scratch;
  MemoryUsage coarse_usage;  // scratch plus every live root's largest bytes, tiles ignored

  bool operator==(const Step&) const = default;
};

// The observer of one profile: records every value and step in call order.
class Timeline final : public mid::MemoryObserver {
 public:
  void value(const mid::ObservedValue& value) override;
  void step(const mid::ObservedStep& step) override;

  std::vector<Value> values;  // position equals value id
  std::vector<Step> steps;
};

// The budget figures of one program's peaks.
struct Summary {
  std::uint64_t budget_bytes = 0;
  std::uint64_t interleaved_budget_bytes = memory::kLargestAllocation;
  std::uint64_t standard_contiguous_overflow_bytes = 0;
  bool fits_budget = false;
  std::uint64_t support_reserve_bytes = 0;
  std::uint64_t effective_peak_bytes = 0;  // total plus reserve, saturating

  bool operator==(const Summary&) const = default;
};

Summary summarize(const MemoryPeaks& peaks, const compile::config::PipelineConfig& config);

// The steps of largest usage: the earliest of equals; none without steps.
struct PeakSteps {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> standard;
  std::optional<std::uint64_t> interleaved;

  bool operator==(const PeakSteps&) const = default;
};

PeakSteps peak_steps(std::span<const Step> steps);

// Graph value to its display (name, group).
using Names = std::map<graph::ValueId, std::pair<std::string, std::string>>;

Names names(const graph::ComputeGraph& graph);
// Names the results of `operations` and, for repeats, their body arguments,
// then their bodies, in order.
void visit_names(const std::vector<graph::Operation>& operations, const graph::ComputeGraph& graph, Names& names);

// The whole document.
struct Profile {
  std::string scope;
  std::uint16_t tile_count = 0;
  Summary summary;
  MemoryPeaks peak;
  PeakSteps peak_steps;
  std::string gemm_output_packing;
  std::string attention_products;
  std::vector<Value> values;
  std::vector<Step> steps;
};

// Compact JSON: no whitespace, keys in their fixed order.
std::string to_json(const Profile& profile);
// The page with the document embedded; every "<" of it is escaped so that no
// text of the document can end the data block.
std::string page(std::string_view json);
// "{scope}-{pid}-{number}", the number at least four digits wide.
std::string stem(std::string_view scope, std::uint64_t process_id, std::uint64_t number);

// Writes one profile of the candidate's program into the configured profile
// directory; does nothing (and computes nothing) without one. Fails with
// `InvalidImplementation` when the program cannot be analysed and with
// `MemoryProfile` when a file cannot be written; a document written before a
// failing page stays.
std::expected<void, planner::error::LoweringError> write(const graph::ComputeGraph& graph,
                                                         const compile::config::PipelineConfig& config,
                                                         const planner::candidate::Candidate& candidate,
                                                         std::string_view scope);

namespace detail {
// The number the next profile of this process will take.
std::uint64_t next_number();
}  // namespace detail

}  // namespace zaz_ozazoda::estimate::memory_profile
