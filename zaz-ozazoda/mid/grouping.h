#pragma once
// Reduction groups: independent reductions of one region moved next to each
// other, so that reductions homed on disjoint tiles can run in parallel.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/tensor/owner_map.h"

namespace zaz_ozazoda::mid {

// The work sites of two or more reductions of one region, in program order.
struct ReductionGroup {
  std::vector<WorkSite> members;

  bool operator==(const ReductionGroup&) const = default;
};

void debug_write(std::string& out, const ReductionGroup& group);

// Proposed reduction groups with result homes on pairwise disjoint tiles.
struct GroupProposal {
  std::vector<ReductionGroup> groups;                       // regions in visiting order, by first member
  std::map<ResultSite, tensor::OwnerMap> result_homes;  // result 0 of every grouped reduction

  bool operator==(const GroupProposal&) const = default;
};

void debug_write(std::string& out, const GroupProposal& proposal);

}  // namespace zaz_ozazoda::mid

namespace zaz_ozazoda::mid::grouping {

// Group key (the last member's work site) -> every member of that group.
using GroupMap = std::map<WorkSite, std::set<WorkSite>>;

// Calls `step(operations, yields)` for every region reachable from this one:
// the body of each repeat (recursively) before the region holding it.
template <class Step>
void visit_regions(std::span<const MidOperation> operations, std::span<const MidValueId> yields, Step&& step) {
  for (const MidOperation& operation : operations) {
    if (const MidRepeat* repeat = operation.repeat()) {
      visit_regions(std::span<const MidOperation>(repeat->body.operations),
                    std::span<const MidValueId>(repeat->body.yields), step);
    }
  }
  step(operations, yields);
}

// Whether the later operation writes storage the earlier one reads or
// writes, or reads storage the earlier one writes: they may not swap.
bool conflicts(std::span<const MidValue> values, const MidOperation& earlier, const MidOperation& later);

// Moves every group's members, in their order, to the place of its key; in
// this region and every repeat body.
void reorder_region(std::vector<MidOperation>& operations, const GroupMap& groups);

// Positions of the region's output reductions: sums with one result and a
// work site whose result storage is read, but only by copies, and not yielded.
std::set<std::size_t> reduction_outputs(std::span<const MidOperation> operations, std::span<const MidValueId> yields,
                                        std::span<const MidValue> values);

// Homes for result 0 of every operation, on tiles disjoint from each other:
// the first keeps its rotation when it can, each next one follows around the
// ring of tiles. None for fewer than two operations, an operation without a
// work site, or results that do not fit side by side.
std::optional<std::map<ResultSite, tensor::OwnerMap>> separate_homes(std::span<const MidOperation* const> operations,
                                                                     std::span<const MidValue> values,
                                                                     std::uint16_t tile_count);

}  // namespace zaz_ozazoda::mid::grouping

// {"members":[work site, ...]}; also [[work site, ...]].
template <>
struct support::json::Codec<zaz_ozazoda::mid::ReductionGroup> {
  static Value write(const zaz_ozazoda::mid::ReductionGroup& group);
  static Result<zaz_ozazoda::mid::ReductionGroup> read(const Value& v);
};
