#pragma once
// Reduction groups: independent reductions of one region moved next to each
// other, so that reductions homed on disjoint tiles can run in parallel.
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/mid/site.h"

namespace zaz_ozazoda::mid {

// The work sites of two or more reductions of one region, in program order.
struct ReductionGroup {
  std::vector<WorkSite> members;

  bool operator==(const ReductionGroup&) const = default;
};

void debug_write(std::string& out, const ReductionGroup& group);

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

}  // namespace zaz_ozazoda::mid::grouping

// {"members":[work site, ...]}; also [[work site, ...]].
template <>
struct support::json::Codec<zaz_ozazoda::mid::ReductionGroup> {
  static Value write(const zaz_ozazoda::mid::ReductionGroup& group);
  static Result<zaz_ozazoda::mid::ReductionGroup> read(const Value& v);
};
