/*
 * Splices a one-yield fragment into the value and operation lists of a program. append_fragment
 * first binds the fragment's inputs and its yield to existing program values, filling two tables:
 * fragment value to program value, and fragment storage group to program group with its owners.
 * Values left unbound then get new ids and owners from those tables, and remap_operations rewrites
 * a copy of the fragment's operations. The caller's lists change only in the last two statements,
 * after every check has passed.
 */
#include "zaz-ozazoda/mid/fragment.h"

#include <algorithm>
#include <limits>

namespace zaz_ozazoda::mid::fragment {
namespace {

using tensor::OwnerMap;

// Where the values of one fragment storage group live in the program.
struct GroupBinding {
  MidValueId group;
  // Owners before a value's own rotation is added; append_fragment passes that rotation to shifted
  // for each new value of the group.
  OwnerMap owners;
};

// Compares what the embeddings hold. Two absent embeddings are equal, an absent and a present one
// are not.
bool same_embedding(const OwnerMap& a, const OwnerMap& b) {
  if (!a.embedding || !b.embedding) return !a.embedding && !b.embedding;
  return *a.embedding == *b.embedding;
}

// Leaves the id as it was when it is out of range or has no mapping.
bool remap(MidValueId& id, std::span<const std::optional<MidValueId>> mapping) {
  if (id.value >= mapping.size() || !mapping[id.value]) return false;
  id = *mapping[id.value];
  return true;
}

bool remap_all(std::vector<MidValueId>& ids, std::span<const std::optional<MidValueId>> mapping) {
  return std::all_of(ids.begin(), ids.end(), [&](MidValueId& id) { return remap(id, mapping); });
}

}  // namespace

bool remap_operations(std::vector<MidOperation>& operations, std::span<const std::optional<MidValueId>> mapping,
                      std::optional<graph::OperationId> operation) {
  for (MidOperation& op : operations) {
    // Without an operation the existing sources stay, so the call only renumbers.
    if (operation) op.source = operation;
    if (!remap_all(op.inputs, mapping) || !remap_all(op.results, mapping)) return false;
    if (auto* repeat = op.kind.get_if<MidRepeat>()) {
      for (auto& list : repeat->iterated_inputs) {
        if (!remap_all(list, mapping)) return false;
      }
      if (!remap_all(repeat->body.arguments, mapping) || !remap_all(repeat->body.yields, mapping)) return false;
      // Repeat bodies use the same value numbering as the region around them, so the same mapping
      // serves at every depth.
      if (!remap_operations(repeat->body.operations, mapping, operation)) return false;
    }
  }
  return true;
}

bool append_fragment(const MidProgram& fragment, std::span<const MidValueId> operands, MidValueId result,
                     const OwnerMap& default_owners, graph::OperationId operation, std::uint16_t tile_count,
                     std::vector<MidValue>& values, std::vector<MidOperation>& region) {
  // A fragment may be built for fewer tiles than the program has, but not for more.
  if (tile_count == 0 || fragment.tile_count > tile_count) return false;
  if (fragment.inputs.size() != operands.size() || fragment.yields.size() != 1) return false;
  // Must come before the binding below, which uses the fragment's value and group ids as indices
  // without a range check of its own.
  if (!fragment.validate()) return false;

  const std::size_t fragment_count = fragment.values.size();
  // Indexed by fragment value id. The groups table has the same size because a storage group is
  // named by a value id.
  std::vector<std::optional<MidValueId>> mapping(fragment_count);
  std::vector<std::optional<GroupBinding>> groups(fragment_count);
  std::vector<std::pair<MidValueId, MidValueId>> aliases;
  const bool result_is_operand = std::find(operands.begin(), operands.end(), result) != operands.end();

  // Ties fragment value f to program value p, and f's storage group to p's. It writes only to the
  // local tables, so a refusal midway costs the caller nothing.
  auto bind = [&](MidValueId f, MidValueId p, bool yielded) -> bool {
    if (p.value >= values.size()) return false;
    const MidValue& program_value = values[p.value];
    const MidValue& fragment_value = fragment.values[f.value];
    if (program_value.id != p || program_value.tensor_type != fragment_value.tensor_type) return false;
    if (program_value.storage_group.value >= values.size()) return false;
    if (!program_value.owners.validate(program_value.tensor_type.format.layout.tiling.tile_count, tile_count)) {
      return false;
    }
    // The operation's result must be a value of its own.
    if (yielded && result_is_operand) return false;
    if (const auto& q = mapping[f.value]) {
      if (*q == p) return true;
      if (!yielded) return false;  // one fragment input bound to two different operands
      // The fragment yields one of its own inputs, so no operation writes the result. The pair is
      // kept and becomes a copy from operand to result further down.
      if (std::find(aliases.begin(), aliases.end(), std::pair{*q, p}) == aliases.end()) aliases.emplace_back(*q, p);
      return true;
    }
    const OwnerMap& owners = program_value.owners;
    std::uint64_t domain = tile_count;
    if (owners.embedding) {
      // Keeps the domain within 16 bits, so the cast of the shift loses nothing.
      if (owners.embedding->size() >= 65536) return false;
      domain = owners.embedding->size();
    }
    if (domain == 0) return false;
    const std::int64_t difference =
        static_cast<std::int64_t>(owners.rotation) - static_cast<std::int64_t>(fragment_value.owners.rotation);
    const auto d = static_cast<std::int64_t>(domain);
    // The remainder of a negative number is negative in C++, hence the second step. Program
    // rotation 2, fragment rotation 5 and domain 8 give -3, then 5; adding 5 to the fragment's 5
    // gives 10, which is 2 again modulo 8.
    const auto shift = static_cast<std::uint16_t>(((difference % d) + d) % d);
    auto& binding = groups[fragment_value.storage_group.value];
    // Fragment values sharing a group must land in one program group with one shift and equal
    // embeddings, or a single binding could not describe them.
    if (!binding) {
      binding = GroupBinding{program_value.storage_group, OwnerMap{shift, owners.embedding}};
    } else if (binding->group != program_value.storage_group || binding->owners.rotation != shift ||
               !same_embedding(binding->owners, owners)) {
      return false;
    }
    mapping[f.value] = p;
    return true;
  };

  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (!bind(fragment.inputs[i].value, operands[i], false)) return false;
  }
  // Comes after the inputs, so that a yielded input is already mapped and is seen as an alias.
  if (!bind(fragment.yields[0], result, true)) return false;

  // New values take the next program ids in fragment order.
  std::vector<MidValueId> fresh;
  for (std::size_t f = 0; f < fragment_count; ++f) {
    if (mapping[f]) continue;
    // An id must equal the value's index in the final list. With 10 program values the first two
    // unbound fragment values get 10 and 11.
    const std::uint64_t next = values.size() + fresh.size();
    if (next > std::numeric_limits<std::uint32_t>::max()) return false;
    const MidValueId id(static_cast<std::uint32_t>(next));
    mapping[f] = id;
    fresh.push_back(MidValueId(static_cast<std::uint32_t>(f)));
    const MidValue& fragment_value = fragment.values[f];
    auto& binding = groups[fragment_value.storage_group.value];
    // A group already bound by an operand, the result or an earlier new value keeps that binding.
    if (binding) continue;
    OwnerMap owners = default_owners;
    if (const auto& embedding = fragment_value.owners.embedding) {
      owners.embedding = embedding;
      // The default rotation may lie beyond a smaller embedding: rotation 9 with 4 entries becomes
      // 1.
      if (!embedding->empty() && owners.rotation >= embedding->size()) {
        owners.rotation = static_cast<std::uint16_t>(owners.rotation % embedding->size());
      }
    }
    // A new group is named after the first new value that belongs to it.
    binding = GroupBinding{id, std::move(owners)};
  }

  std::vector<MidValue> created;
  created.reserve(fresh.size());
  // Follows the order in which ids were given out, so each value lands at its own id when
  // appended.
  for (MidValueId f : fresh) {
    const MidValue& fragment_value = fragment.values[f.value];
    const GroupBinding& binding = *groups[fragment_value.storage_group.value];
    auto owners = binding.owners.shifted(fragment_value.owners.rotation, tile_count);
    if (!owners || !owners->validate(fragment_value.tensor_type.format.layout.tiling.tile_count, tile_count)) {
      return false;
    }
    created.push_back(MidValue{fragment_value.tensor_type, std::move(*owners), *mapping[f.value],
                               values[result.value].origin, binding.group});
  }

  std::vector<MidOperation> spliced = fragment.operations;
  if (!remap_operations(spliced, mapping, operation)) return false;
  for (const auto& [from, to] : aliases) {
    MidOperation alias;
    alias.source = operation;
    alias.inputs = {from};
    alias.results = {to};
    alias.kind = MidOperationKind::Copy{.mapping = {}, .reuse_local = true};
    spliced.push_back(std::move(alias));
  }

  values.insert(values.end(), std::make_move_iterator(created.begin()), std::make_move_iterator(created.end()));
  region.insert(region.end(), std::make_move_iterator(spliced.begin()), std::make_move_iterator(spliced.end()));
  return true;
}

}  // namespace zaz_ozazoda::mid::fragment
