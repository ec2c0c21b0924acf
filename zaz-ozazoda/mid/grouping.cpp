/*
 * Moves chosen reductions of a region next to each other, and reads and writes such choices as
 * JSON. group_reductions checks the shape of the groups, then visits every region to prove that
 * each member can move down to the last member's place. Groups that pass go into a map keyed by
 * that last member, while the set of outstanding members shrinks. Only when no error is left and
 * the set is empty does reorder_region change the program, so a refused request leaves it as it
 * was.
 */
#include "zaz-ozazoda/mid/grouping.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "support/debug.h"
#include "zaz-ozazoda/mid/rewrite.h"

namespace zaz_ozazoda::mid {

namespace {

// Also reported when a member is not a sum, is carried by more than one operation, or is listed
// out of program order.
ProgramError crosses_dependency(const ReductionGroup& group) {
  return ProgramError::invalid(fmt::format("reduction group crosses a dependency: {}", support::debug(group.members)));
}

// `{a, b}`: a sorted set in its debug form.
std::string debug_set(const std::set<WorkSite>& sites) {
  std::string out = "{";
  for (const WorkSite& site : sites) {
    // Anything longer than the opening brace means a site was already written.
    if (out.size() > 1) out += ", ";
    out += support::debug(site);
  }
  return out + "}";
}

bool is_sum(const MidOperation& operation) {
  const auto* compute = operation.kind.get_if<Compute>();
  return compute && std::holds_alternative<Compute::Sum>(compute->value);
}

}  // namespace

void debug_write(std::string& out, const ReductionGroup& group) {
  support::DebugStruct(out, "ReductionGroup").field("members", group.members).finish();
}

std::expected<void, ProgramError> MidProgram::group_reductions(std::span<const ReductionGroup> groups) {
  if (groups.empty()) return {};
  // Serves twice: a failed insert reveals a member repeated within or across groups, and what
  // remains after the visit names the members that were not found together.
  std::set<WorkSite> outstanding;
  for (const ReductionGroup& group : groups) {
    if (group.members.size() < 2) {
      return std::unexpected(ProgramError::invalid("reduction groups need distinct members and at least two reductions"));
    }
    for (const WorkSite& member : group.members) {
      if (!outstanding.insert(member).second) {
        return std::unexpected(
            ProgramError::invalid("reduction groups need distinct members and at least two reductions"));
      }
    }
  }
  // A member site carried by a second operation anywhere would be moved
  // along with the member, or lost, without having been checked.
  std::map<WorkSite, std::size_t> occurrences;
  for (const MidOperation& operation : walk_operations()) {
    if (auto site = operation.work_site(); site && outstanding.contains(*site)) ++occurrences[*site];
  }

  grouping::GroupMap group_map;
  std::optional<ProgramError> error;
  grouping::visit_regions(operations, yields, [&](std::span<const MidOperation> region, std::span<const MidValueId>) {
    std::map<WorkSite, std::size_t> positions;
    for (std::size_t p = 0; p < region.size(); ++p) {
      // With a repeated site the last position wins; the occurrence count below turns such a
      // member down anyway.
      if (auto site = region[p].work_site()) positions.insert_or_assign(std::move(*site), p);
    }
    for (const ReductionGroup& group : groups) {
      std::vector<std::size_t> at;
      for (const WorkSite& member : group.members) {
        auto found = positions.find(member);
        if (found == positions.end()) break;
        at.push_back(found->second);
      }
      // The group may belong to another region. If its members are split between regions, no visit
      // finds them all, and they stay outstanding for the error at the end.
      if (at.size() != group.members.size()) continue;
      bool passes = true;
      for (std::size_t m = 0; passes && m < at.size(); ++m) {
        // Positions must rise strictly, since the last listed member is taken as the place to move
        // to.
        passes = is_sum(region[at[m]]) && occurrences[group.members[m]] == 1 && (m == 0 || at[m - 1] < at[m]);
      }
      for (std::size_t m = 0; passes && m + 1 < at.size(); ++m) {
        // A member passes everything up to the last one, other members included. For positions 2,
        // 5 and 7, the first is checked against 3 to 7 and the second against 6 and 7. A repeat
        // blocks the move outright, as conflicts does not look at the operations inside its body.
        for (std::size_t j = at[m] + 1; passes && j <= at.back(); ++j) {
          passes = !region[j].repeat() && !grouping::conflicts(values, region[at[m]], region[j]);
        }
      }
      if (!passes) {
        error = crosses_dependency(group);
        continue;
      }
      for (const WorkSite& member : group.members) outstanding.erase(member);
      group_map.insert_or_assign(group.members.back(), std::set<WorkSite>(group.members.begin(), group.members.end()));
    }
  });
  // Tested before the outstanding set, because the members of a failed group are still in that set
  // and would give the vaguer message.
  if (error) return std::unexpected(std::move(*error));
  if (!outstanding.empty()) {
    return std::unexpected(ProgramError::invalid(
        fmt::format("reduction group has unavailable members or crosses a region: {}", debug_set(outstanding))));
  }
  grouping::reorder_region(operations, group_map);
  return {};
}

}  // namespace zaz_ozazoda::mid

namespace zaz_ozazoda::mid::grouping {

namespace {

// Covers the values named by the operation itself; reads made inside a repeat body are not
// visited.
template <class F>
void for_each_read(const MidOperation& operation, F&& f) {
  for (MidValueId id : operation.inputs) f(id);
  if (const MidRepeat* repeat = operation.repeat()) {
    for (const auto& list : repeat->iterated_inputs) {
      for (MidValueId id : list) f(id);
    }
  }
}

}  // namespace

bool conflicts(std::span<const MidValue> values, const MidOperation& earlier, const MidOperation& later) {
  // Comparing storage groups instead of value ids catches two different values that share storage.
  // Two operations that merely read the same storage do not conflict.
  const auto group = [&](MidValueId id) { return rewrite::value_of(values, id).storage_group; };
  std::set<MidValueId> earlier_writes, later_writes;
  for (MidValueId id : earlier.results) earlier_writes.insert(group(id));
  for (MidValueId id : later.results) later_writes.insert(group(id));
  bool conflict = false;
  for (MidValueId g : later_writes) conflict = conflict || earlier_writes.contains(g);
  for_each_read(later, [&](MidValueId id) { conflict = conflict || earlier_writes.contains(group(id)); });
  for_each_read(earlier, [&](MidValueId id) { conflict = conflict || later_writes.contains(group(id)); });
  return conflict;
}

void reorder_region(std::vector<MidOperation>& operations, const GroupMap& groups) {
  if (groups.empty()) return;
  // Points at the keys inside the groups map, which stays unchanged for the whole call.
  std::map<WorkSite, const WorkSite*> member_of;
  for (const auto& [key, members] : groups) {
    for (const WorkSite& member : members) member_of.emplace(member, &key);
  }
  std::vector<MidOperation> taken = std::move(operations);
  // A moved-from vector has no specified content, so it is emptied before being refilled.
  operations.clear();
  operations.reserve(taken.size());
  std::map<WorkSite, std::vector<MidOperation>> pending;
  for (MidOperation& operation : taken) {
    // Done before the operation is moved, and for a repeat that is itself no member too, since
    // groups may lie in its body.
    if (auto* repeat = operation.kind.get_if<MidRepeat>()) reorder_region(repeat->body.operations, groups);
    // Held as a separate value because it is still compared with the key after the operation has
    // been moved away.
    auto site = operation.work_site();
    auto member = site ? member_of.find(*site) : member_of.end();
    if (member == member_of.end()) {
      operations.push_back(std::move(operation));
      continue;
    }
    const WorkSite& key = *member->second;
    pending[key].push_back(std::move(operation));
    // The key is the last member, so the whole group is released here. With members A and B, the
    // order A, x, B, y becomes x, A, B, y.
    if (*site == key) {
      // Extracting removes the entry, so the final loop over pending cannot add these operations a
      // second time.
      auto node = pending.extract(key);
      std::move(node.mapped().begin(), node.mapped().end(), std::back_inserter(operations));
    }
  }
  // Members whose key never came (only with a map the check did not produce)
  // keep their place at the end rather than vanish.
  for (auto& [key, list] : pending) std::move(list.begin(), list.end(), std::back_inserter(operations));
}

}  // namespace zaz_ozazoda::mid::grouping

namespace support::json {

using zaz_ozazoda::mid::ReductionGroup;

Value Codec<ReductionGroup>::write(const ReductionGroup& group) {
  Object out;
  out.emplace_back("members", Codec<std::vector<zaz_ozazoda::mid::WorkSite>>::write(group.members));
  return out;
}

// Choices are read from documents parsed plainly, so a member given twice
// counts once, with its last value.
Result<ReductionGroup> Codec<ReductionGroup>::read(const Value& v) {
  const Value* members = nullptr;
  if (v.is_object()) {
    members = v.find("members");
    if (!members) return std::unexpected(missing_field("members"));
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    // The array form stands for the struct's fields in order, so it must hold exactly one element:
    // the member list.
    if (a.empty()) return std::unexpected(invalid_length(0, "struct ReductionGroup with 1 element"));
    if (a.size() > 1) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
    members = &a[0];
  } else {
    return std::unexpected(invalid_type(v, "struct ReductionGroup"));
  }
  // Only the form is checked here. Too few or repeated members are left for group_reductions to
  // refuse.
  auto read = Codec<std::vector<zaz_ozazoda::mid::WorkSite>>::read(*members);
  if (!read) return std::unexpected(read.error());
  return ReductionGroup{std::move(*read)};
}

}  // namespace support::json
