// Implements zaz-ozazoda/mid/grouping.h and zaz-ozazoda/mid/program.h.
#include <algorithm>
#include <utility>

#include "support/debug.h"
#include "zaz-ozazoda/mid/copy.h"
#include "zaz-ozazoda/mid/grouping.h"
#include "zaz-ozazoda/mid/rewrite.h"

namespace zaz_ozazoda::mid {

namespace {

// A value named twice is visited twice; propose_preparation_homes counts reads this way, so two
// uses by one operation are not taken for one.
template <class F>
void for_each_read(const MidOperation& operation, F&& f) {
  for (MidValueId id : operation.inputs) f(id);
  if (const MidRepeat* repeat = operation.repeat()) {
    for (const auto& list : repeat->iterated_inputs) {
      for (MidValueId id : list) f(id);
    }
  }
}

const Compute* compute_of(const MidOperation& operation) { return operation.kind.get_if<Compute>(); }

// Exactly one result is required because separate_homes gives a home to result 0 alone.
bool single_result_sum(const MidOperation& operation) {
  const Compute* compute = compute_of(operation);
  return compute && std::holds_alternative<Compute::Sum>(compute->value) && operation.results.size() == 1;
}

// Operations a run of grouped reductions may not pass: they would have to
// move, or they keep the tiles busy in ways the homes do not account for.
bool ends_run(const MidOperation& operation) {
  // Must come before the compute test, since a repeat holds no Compute and would otherwise be let
  // through.
  if (operation.repeat()) return true;
  const Compute* compute = compute_of(operation);
  if (!compute) return false;
  if (std::holds_alternative<Compute::Kernel>(compute->value)) return true;
  // A product ends the run only when one of its outputs aliases an input.
  if (const auto* product = std::get_if<Product>(&compute->value)) return !product->output_aliases.empty();
  return false;
}

std::uint16_t owner_count(const MidValue& value) { return value.tensor_type.format.layout.tiling.tile_count; }

}  // namespace

void debug_write(std::string& out, const GroupProposal& proposal) {
  support::DebugStruct(out, "GroupProposal")
      .field("groups", proposal.groups)
      .field("result_homes", proposal.result_homes)
      .finish();
}

// Grows each group greedily from the first free output reduction, in every region. A group ends at
// the size limit, at an operation that may not be passed, at a conflict, or when the next
// reduction no longer fits on separate tiles.
GroupProposal MidProgram::propose_reduction_groups(std::size_t size) const {
  GroupProposal proposal;
  if (size < 2) return proposal;
  grouping::visit_regions(operations, yields, [&](std::span<const MidOperation> region,
                                                  std::span<const MidValueId> region_yields) {
    const std::size_t n = region.size();
    if (n == 0) return;
    const std::set<std::size_t> outputs = grouping::reduction_outputs(region, region_yields, values);
    if (outputs.empty()) return;
    std::size_t i = 0;
    while (i < n) {
      if (!outputs.contains(i)) {
        ++i;
        continue;
      }
      std::vector<const MidOperation*> group{&region[i]};
      std::size_t last = i;
      for (std::size_t j = i + 1; j < n && group.size() < size; ++j) {
        const MidOperation& candidate = region[j];
        if (ends_run(candidate)) break;
        // Members move down to the last one's place, so each must be able to pass every operation
        // in between, including those that do not join the group. This is the condition
        // group_reductions tests again later.
        const bool conflict = std::ranges::any_of(
            group, [&](const MidOperation* member) { return grouping::conflicts(values, *member, candidate); });
        if (conflict) break;
        // Not an output reduction, but free of conflicts, so the members can pass it and the
        // search goes on.
        if (!outputs.contains(j)) continue;
        group.push_back(&candidate);
        // Homes are tried with the candidate included. If they do not fit, the candidate is
        // dropped and the run ends; no later, smaller reduction is tried.
        if (!grouping::separate_homes(group, values, tile_count)) {
          group.pop_back();
          break;
        }
        last = j;
      }
      if (group.size() < 2) {
        // Only this reduction is given up, so the next output can still start a group of its own.
        ++i;
        continue;
      }
      // Has a value: the group is exactly the list that separate_homes last accepted, because a
      // refused candidate was removed again.
      auto homes = grouping::separate_homes(group, values, tile_count);
      for (auto& [site, home] : *homes) proposal.result_homes.insert_or_assign(site, std::move(home));
      ReductionGroup found;
      // Every member came from reduction_outputs, which admits only operations with a work site.
      for (const MidOperation* member : group) found.members.push_back(*member->work_site());
      proposal.groups.push_back(std::move(found));
      // Continues behind the last member, so groups never overlap. With outputs at 0 and 3 and
      // harmless copies between them, the group is 0 and 3 and the search resumes at 4.
      i = last + 1;
    }
  });
  return proposal;
}

// Looks for runs of independent copies that rearrange freshly computed sums, and proposes disjoint
// homes for the sums feeding each run.
std::map<ResultSite, tensor::OwnerMap> MidProgram::propose_preparation_homes(bool same_source) const {
  std::vector<MidValueId> groups;
  groups.reserve(values.size());
  for (const MidValue& value : values) groups.push_back(value.storage_group);
  const auto group = [&](MidValueId id) { return rewrite::value_of(values, id).storage_group; };

  std::map<ResultSite, tensor::OwnerMap> answer;
  grouping::visit_regions(operations, yields, [&](std::span<const MidOperation> region,
                                                  std::span<const MidValueId> region_yields) {
    const std::size_t n = region.size();
    if (n == 0) return;
    // Counts reads per storage group over the whole region, so a read through another value of the
    // same storage counts as well.
    std::map<MidValueId, std::size_t> reads;
    // Keyed by value id, not storage group: the copy must read the very value that the sum
    // produced.
    std::map<MidValueId, const MidOperation*> producers;
    for (const MidOperation& operation : region) {
      for_each_read(operation, [&](MidValueId id) { ++reads[group(id)]; });
      if (single_result_sum(operation)) producers.insert_or_assign(operation.results[0], &operation);
    }
    std::set<MidValueId> yielded;
    for (MidValueId id : region_yields) yielded.insert(group(id));

    std::size_t x = 0;
    while (x < n) {
      const std::size_t run = copy::independent_copy_prefix<MidValueId>(region.subspan(x), same_source, groups);
      std::vector<const MidOperation*> prepared;
      for (std::size_t k = x; k < x + run; ++k) {
        const MidOperation& copy = region[k];
        const auto* kind = copy.kind.get_if<MidOperationKind::Copy>();
        // Other operations of the run are skipped without ending it; only copies through a view
        // can mark a sum for a new home.
        if (!kind || copy.inputs.empty() || !kind->mapping.view) continue;
        const MidValueId v = copy.inputs[0];
        const MidValue& value = rewrite::value_of(values, v);
        auto producer = producers.find(v);
        // The copy must be the only reader and the value must not leave the region, so that
        // nothing else depends on where the sum is placed.
        if (reads[value.storage_group] != 1 || yielded.contains(value.storage_group) ||
            value.tensor_type.format.layout.order != tensor::ElementOrder::amp(tensor::AmpOrder::TransposedLeft) ||
            producer == producers.end()) {
          continue;
        }
        prepared.push_back(producer->second);
      }
      // Gives nothing when fewer than two sums were collected or one of them lacks a work site;
      // the run then adds no homes.
      if (auto homes = grouping::separate_homes(prepared, values, tile_count)) {
        for (auto& [site, home] : *homes) answer.insert_or_assign(site, std::move(home));
      }
      // A run of length 0 still advances by one operation, or the loop would never end.
      x += std::max<std::size_t>(run, 1);
    }
  });
  return answer;
}

}  // namespace zaz_ozazoda::mid

namespace zaz_ozazoda::mid::grouping {

std::set<std::size_t> reduction_outputs(std::span<const MidOperation> operations, std::span<const MidValueId> yields,
                                        std::span<const MidValue> values) {
  const auto group = [&](MidValueId id) { return rewrite::value_of(values, id).storage_group; };
  std::set<MidValueId> consumed;
  std::set<MidValueId> read;
  // A yielded value is used outside the region, so it counts as consumed even if only copies read
  // it here.
  for (MidValueId id : yields) consumed.insert(group(id));
  for (const MidOperation& operation : operations) {
    const bool copy = operation.kind.get_if<MidOperationKind::Copy>() != nullptr;
    for_each_read(operation, [&](MidValueId id) {
      read.insert(group(id));
      // One read by anything but a copy rules the storage out, however many copies read it too.
      if (!copy) consumed.insert(group(id));
    });
  }
  std::set<std::size_t> outputs;
  for (std::size_t p = 0; p < operations.size(); ++p) {
    const MidOperation& operation = operations[p];
    if (!single_result_sum(operation) || !operation.work_site()) continue;
    const MidValueId g = group(operation.results[0]);
    // The first test drops sums that nobody reads, the second those with a use other than copying.
    if (read.contains(g) && !consumed.contains(g)) outputs.insert(p);
  }
  return outputs;
}

std::optional<std::map<ResultSite, tensor::OwnerMap>> separate_homes(std::span<const MidOperation* const> operations,
                                                                     std::span<const MidValue> values,
                                                                     std::uint16_t tile_count) {
  std::vector<std::pair<ResultSite, const MidValue*>> entries;
  for (const MidOperation* operation : operations) {
    auto site = operation->result_site(0);
    if (!site || operation->results.empty()) return std::nullopt;
    entries.emplace_back(std::move(*site), &rewrite::value_of(values, operation->results[0]));
  }
  if (entries.size() < 2) return std::nullopt;
  // Summed in 64 bits so that many 16-bit counts cannot wrap around and seem to fit.
  std::uint64_t total = 0;
  for (const auto& [site, value] : entries) total += owner_count(*value);
  if (total > tile_count) return std::nullopt;

  std::vector<bool> used(tile_count, false);
  std::map<ResultSite, tensor::OwnerMap> homes;
  std::size_t start = entries.front().second->owners.rotation;
  std::vector<std::uint16_t> tiles;
  for (const auto& [site, value] : entries) {
    const std::uint16_t n = owner_count(*value);
    const auto& embedding = value->owners.embedding;
    bool placed = false;
    // Tries each starting tile once around the ring. With a tile count of 0 nothing is placed and
    // the result is empty.
    for (std::size_t k = 0; k < tile_count && !placed; ++k) {
      std::size_t r = (start + k) % tile_count;
      // A rotation must stay within the embedding: 6 with 4 entries becomes 2.
      if (embedding && !embedding->empty() && r >= embedding->size()) r %= embedding->size();
      const tensor::OwnerMap candidate(static_cast<std::uint16_t>(r), embedding);
      if (!candidate.validate(n, tile_count)) continue;
      tiles.clear();
      bool free = true;
      for (std::uint16_t o = 0; o < n && free; ++o) {
        auto tile = candidate.tile(o, tile_count);
        free = tile && !used[*tile];
        if (free) tiles.push_back(*tile);
      }
      if (!free) continue;
      // Tiles are marked only after every owner found a free one, so a failed attempt leaves no
      // marks behind.
      for (std::uint16_t t : tiles) used[t] = true;
      homes.insert_or_assign(site, candidate);
      // The next search begins just past this home: rotation 6 with 3 owners on 8 tiles gives 1.
      start = (r + n) % tile_count;
      placed = true;
    }
    // Earlier homes are not moved to make room, so this can fail even though the total fits.
    if (!placed) return std::nullopt;
  }
  return homes;
}

}  // namespace zaz_ozazoda::mid::grouping
