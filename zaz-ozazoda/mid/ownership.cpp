/*
 * Turns owner choices for inputs, operators and named results into an owner map for every value,
 * then makes the operations agree with those maps. apply_ownership settles one home map per
 * storage group, combines it with each value's own rotation and stores the outcome. bind_owners
 * then rebuilds the operation lists, with append_owner_copy adding a copy ahead of a computation
 * whose input lives elsewhere, or at the end of a repeat body whose yield does. The JSON codec at
 * the end carries the choices themselves.
 */
#include "zaz-ozazoda/mid/ownership.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "support/debug.h"
#include "support/error.h"
#include "zaz-ozazoda/graph/id_map_json.h"
#include "zaz-ozazoda/mid/rewrite.h"

namespace zaz_ozazoda::mid {

using tensor::OwnerMap;

namespace {

// Rotations wrap around at this count.
std::size_t domain(const OwnerMap& map, std::uint16_t tiles) {
  return map.embedding ? map.embedding->size() : tiles;
}

std::uint16_t owner_count(const MidValue& value) { return value.tensor_type.format.layout.tiling.tile_count; }

}  // namespace

// An identity mapping returns early and adds no entries. Otherwise each listed input and operator
// without a choice first gets a default map, because a default placement also changes under the
// new tile numbering and must be remapped with the rest. Result choices are remapped only where
// they already exist.
std::expected<void, tensor::LayoutError> OwnerChoices::remap_tiles(std::span<const graph::ValueId> input_ids,
                                                                   std::span<const graph::OperationId> operation_ids,
                                                                   std::span<const std::uint16_t> mapping,
                                                                   std::uint16_t tile_count) {
  bool identity = mapping.size() == tile_count;
  for (std::size_t t = 0; identity && t < mapping.size(); ++t) identity = mapping[t] == t;
  if (identity) return {};
  for (graph::ValueId id : input_ids) inputs.try_emplace(id);
  for (graph::OperationId id : operation_ids) operators.try_emplace(id);
  std::vector<OwnerMap*> maps;
  maps.reserve(inputs.size() + operators.size() + results.size());
  for (auto& [id, map] : inputs) maps.push_back(&map);
  for (auto& [id, map] : operators) maps.push_back(&map);
  for (auto& [site, map] : results) maps.push_back(&map);
  return tensor::remap_owners(std::span<OwnerMap* const>(maps), mapping, tile_count);
}

void debug_write(std::string& out, const OwnerChoices& choices) {
  support::DebugStruct(out, "OwnerChoices")
      .field("inputs", choices.inputs)
      .field("operators", choices.operators)
      .field("results", choices.results)
      .finish();
}

// Input choices are settled first. Result choices must match the home of any input storage they
// share, and operator choices reach only groups that hold no input and have no result choice. A
// failure in bind_owners, the last step, is returned after the new owners have been stored in
// values.
std::expected<void, ProgramError> MidProgram::apply_ownership(const OwnerChoices& choices) {
  using ownership::agree;
  using ownership::canonical;
  const std::uint16_t tiles = tile_count;
  std::set<graph::ValueId> known_inputs;
  std::set<MidValueId> input_groups;
  std::map<MidValueId, OwnerMap> homes;
  std::map<MidValueId, OwnerMap> result_homes;

  for (const MidInput& input : inputs) {
    const MidValue& value = rewrite::value_of(values, input.value);
    known_inputs.insert(value.origin);
    input_groups.insert(value.storage_group);
    if (auto choice = choices.inputs.find(value.origin); choice != choices.inputs.end()) {
      if (auto agreed = agree(homes, value.storage_group, canonical(choice->second, tiles)); !agreed) return agreed;
    }
  }
  for (const auto& [id, map] : choices.inputs) {
    if (!known_inputs.contains(id)) {
      return std::unexpected(ProgramError::invalid(fmt::format("owner choice names unknown input {}", support::debug(id))));
    }
  }

  std::map<ResultSite, MidValueId> result_index;
  for (auto& [site, id] : named_results()) result_index.insert_or_assign(std::move(site), id);

  for (const auto& [site, choice] : choices.results) {
    auto found = result_index.find(site);
    if (found == result_index.end()) {
      return std::unexpected(
          ProgramError::invalid(fmt::format("owner choice is unavailable at {}", support::debug(site))));
    }
    const MidValue& value = rewrite::value_of(values, found->second);
    if (auto valid = choice.validate(owner_count(value), tiles); !valid) {
      return std::unexpected(ProgramError::layout(valid.error()));
    }
    const auto d = static_cast<std::int64_t>(domain(choice, tiles));
    // The choice says where this result should start, but a home serves the whole group, so the
    // value's own rotation is taken out. With a domain of 16, a choice of 2 and a value rotation
    // of 5, the remainder is -3, which wraps to 13; the last loop adds 5 back and gets 18 % 16 =
    // 2.
    std::int64_t rotation = (std::int64_t{choice.rotation} - value.owners.rotation) % d;
    if (rotation < 0) rotation += d;
    const OwnerMap entry = canonical(OwnerMap(static_cast<std::uint16_t>(rotation), choice.embedding), tiles);
    if (input_groups.contains(value.storage_group)) {
      auto home = homes.find(value.storage_group);
      // A result cannot move an input's storage: its derived home must equal the input's chosen
      // one or, where none was chosen, rotation 0 with the value's present embedding.
      const OwnerMap expected =
          home != homes.end() ? home->second : canonical(OwnerMap(0, value.owners.embedding), tiles);
      if (entry != expected) {
        return std::unexpected(ProgramError::invalid(fmt::format(
            "result {} shares input storage; choose the input's home consistently", support::debug(site))));
      }
    }
    if (auto agreed = agree(result_homes, value.storage_group, entry); !agreed) return agreed;
  }
  // Merged only after the loop, so that each result is checked against the homes of inputs and not
  // against those of other results.
  for (auto& [group, home] : result_homes) homes.insert_or_assign(group, home);

  if (!choices.operators.empty()) {
    for (const MidOperation& operation : walk_operations()) {
      if (operation.repeat() || !operation.source) continue;
      auto choice = choices.operators.find(*operation.source);
      if (choice == choices.operators.end()) continue;
      const OwnerMap& domain_map = choice->second;
      for (MidValueId result : operation.results) {
        const MidValue& value = rewrite::value_of(values, result);
        if (input_groups.contains(value.storage_group) || result_homes.contains(value.storage_group)) continue;
        if (auto valid = domain_map.validate(1, tiles); !valid) return std::unexpected(ProgramError::layout(valid.error()));
        OwnerMap entry(domain_map.rotation, domain_map.embedding);
        // A value with an embedding of its own is fitted into the chosen domain. Only the
        // resulting embedding is kept, with rotation 0, because the last loop adds the value's
        // rotation anyway.
        if (canonical(value.owners, tiles).embedding) {
          auto placed = value.owners.in_domain(domain_map, tiles);
          if (!placed) {
            return std::unexpected(ProgramError::invalid("family owners exceed the chosen working domain"));
          }
          entry = OwnerMap(0, placed->embedding);
        }
        if (auto agreed = agree(homes, value.storage_group, canonical(std::move(entry), tiles)); !agreed) {
          return agreed;
        }
      }
    }
  }

  // New maps are collected apart from values, so a failed validation returns before any value has
  // changed. A value whose group has no home keeps its own map in canonical form.
  std::vector<OwnerMap> owners;
  owners.reserve(values.size());
  for (const MidValue& value : values) {
    OwnerMap map = value.owners;
    if (auto home = homes.find(value.storage_group); home != homes.end()) {
      const OwnerMap& h = home->second;
      if (auto valid = h.validate(1, tiles); !valid) return std::unexpected(ProgramError::layout(valid.error()));
      const std::size_t d = domain(h, tiles);
      map = OwnerMap(static_cast<std::uint16_t>((std::size_t{h.rotation} + value.owners.rotation) % d), h.embedding);
    }
    if (auto valid = map.validate(owner_count(value), tiles); !valid) {
      return std::unexpected(ProgramError::layout(valid.error()));
    }
    owners.push_back(canonical(std::move(map), tiles));
  }
  for (std::size_t i = 0; i < values.size(); ++i) values[i].owners = std::move(owners[i]);

  return ownership::bind_owners(operations, values);
}

}  // namespace zaz_ozazoda::mid

namespace zaz_ozazoda::mid::ownership {

namespace {

// The results that input `k` of a computation must live with.
std::vector<std::size_t> tied_results(const Compute& compute, std::size_t k) {
  // Both operands of a product are tied to result 0. A kernel operand is tied to the result it is
  // read against, or to result 0 if it is read through a local window; inputs past the operand
  // list are tied only by an alias. A Sum ties nothing. An index may appear twice, which only
  // repeats a comparison.
  std::vector<std::size_t> tied;
  const std::vector<OutputAlias>* aliases = nullptr;
  if (const auto* product = std::get_if<Product>(&compute.value)) {
    if (k < 2) tied.push_back(0);
    aliases = &product->output_aliases;
  } else if (const auto* call = std::get_if<Compute::Kernel>(&compute.value)) {
    if (k < call->operands.size()) {
      const auto* elementwise = std::get_if<OperandIndexing::Elementwise>(&call->operands[k].value);
      tied.push_back(elementwise ? elementwise->result : 0);
    }
    aliases = &call->output_aliases;
  }
  if (aliases) {
    for (const OutputAlias& alias : *aliases) {
      if (alias.input == k) tied.push_back(alias.result);
    }
  }
  return tied;
}

MidValueId result_at(const MidOperation& operation, std::size_t index) {
  KORVEL_INVARIANT(index < operation.results.size(), "operation ties an input to result {} of {}", index,
                   operation.results.size());
  return operation.results[index];
}

// Results tied to one input must already share an owner map, as the input can be in only one home.
// An input that lives elsewhere is replaced by an owner copy appended to out, the list being
// rebuilt, so the copy lands before the operation.
std::expected<void, ProgramError> bind_compute(MidOperation& operation, const Compute& compute,
                                               std::vector<MidValue>& values, std::vector<MidOperation>& out) {
  for (std::size_t k = 0; k < operation.inputs.size(); ++k) {
    const std::vector<std::size_t> tied = tied_results(compute, k);
    if (tied.empty()) continue;
    // Held by value because append_owner_copy grows values and could invalidate a reference.
    const OwnerMap home = rewrite::value_of(values, result_at(operation, tied[0])).owners;
    for (std::size_t r : tied) {
      if (rewrite::value_of(values, result_at(operation, r)).owners != home) {
        return std::unexpected(ProgramError::invalid(fmt::format(
            "operation {} requires incompatible homes for input {}", support::debug(operation.source), k)));
      }
    }
    if (rewrite::value_of(values, operation.inputs[k]).owners == home) continue;
    std::optional<LocalSite> site;
    if (operation.site) site = operation.site->child("owner.copy").at(static_cast<std::uint32_t>(k));
    operation.inputs[k] = append_owner_copy(operation.source, std::move(site), operation.inputs[k], home, values, out);
  }
  return {};
}

// Body arguments take over the owners of the values they stand for before the body is bound, since
// binding compares against them, and yields are checked only afterwards. Mismatched list members
// or repeat results are errors; copies are inserted only for yields and inside the body.
std::expected<void, ProgramError> bind_repeat(MidOperation& operation, MidRepeat& repeat,
                                              std::vector<MidValue>& values) {
  std::vector<MidValueId> outer(operation.inputs.begin(), operation.inputs.end());
  // One argument serves every iteration, so the first entry stands for its list here; a check
  // below requires the other entries to have the same owners.
  for (const auto& list : repeat.iterated_inputs) {
    if (!list.empty()) outer.push_back(list.front());
  }
  const std::size_t bound = std::min(outer.size(), repeat.body.arguments.size());
  for (std::size_t i = 0; i < bound; ++i) {
    const MidValue& from = rewrite::value_of(values, outer[i]);
    const OwnerMap owners = from.owners;
    const MidValueId group = from.storage_group;
    MidValue& argument = values[rewrite::value_of(values, repeat.body.arguments[i]).id.value];
    argument.owners = owners;
    argument.storage_group = group;
  }
  for (const auto& list : repeat.iterated_inputs) {
    for (MidValueId member : list) {
      if (rewrite::value_of(values, member).owners != rewrite::value_of(values, list.front()).owners) {
        return std::unexpected(ProgramError::invalid("Repeat sequence members require one owner assignment"));
      }
    }
  }
  // Result k is the final state of carried input k. Carried inputs come first, so with one result
  // for each of them the invariant inputs are not compared.
  for (std::size_t k = 0; k < std::min(operation.results.size(), operation.inputs.size()); ++k) {
    if (rewrite::value_of(values, operation.results[k]).owners !=
        rewrite::value_of(values, operation.inputs[k]).owners) {
      return std::unexpected(ProgramError::invalid("Repeat results and carried inputs require the same owners"));
    }
  }
  if (auto bound_body = bind_owners(repeat.body.operations, values); !bound_body) return bound_body;
  auto& yields = repeat.body.yields;
  for (std::size_t k = 0; k < std::min(yields.size(), operation.inputs.size()); ++k) {
    const OwnerMap home = rewrite::value_of(values, operation.inputs[k]).owners;
    // The next iteration reads yield k through argument k, which has the owners of input k, so a
    // yield made elsewhere is copied home at the end of the body.
    if (rewrite::value_of(values, yields[k]).owners == home) continue;
    const LocalSite base = operation.site ? *operation.site : LocalSite::from("repeat");
    yields[k] = append_owner_copy(operation.source, base.child("owner.yield").at(static_cast<std::uint32_t>(k)),
                                  yields[k], home, values, repeat.body.operations);
  }
  return {};
}

}  // namespace

// Drops an embedding that spells out the identity over all tiles, so that equal placements compare
// equal. With 4 tiles, {0, 1, 2, 3} is dropped, while {0, 1} stays because it limits the domain to
// two tiles. The rotation is kept.
OwnerMap canonical(OwnerMap map, std::uint16_t tiles) {
  if (map.embedding && map.embedding->size() == tiles) {
    bool identity = true;
    for (std::size_t t = 0; identity && t < tiles; ++t) identity = (*map.embedding)[t] == t;
    if (identity) map.embedding.reset();
  }
  return map;
}

// The first map given for a group becomes its home and later ones must equal it exactly, so
// callers pass maps through canonical first.
std::expected<void, ProgramError> agree(std::map<MidValueId, OwnerMap>& homes, MidValueId group,
                                        const OwnerMap& owners) {
  auto [home, inserted] = homes.try_emplace(group, owners);
  if (inserted) return {};
  const bool equal = home->second == owners;
  home->second = owners;
  if (!equal) {
    return std::unexpected(ProgramError::invalid(
        fmt::format("inconsistent owner choices for shared storage group {}", support::debug(group))));
  }
  return {};
}

// The copy keeps the original's type but gets a storage group of its own, as it lives under
// different owners. Its id is the position where it is appended, so 12 existing values give id 12.
// Callers must not use references into values across this call, since the append may reallocate.
MidValueId append_owner_copy(std::optional<graph::OperationId> source, std::optional<LocalSite> site,
                             MidValueId value, OwnerMap owners, std::vector<MidValue>& values,
                             std::vector<MidOperation>& operations) {
  const MidValueId id(static_cast<std::uint32_t>(values.size()));
  MidValue copy = rewrite::value_of(values, value);
  copy.owners = std::move(owners);
  copy.id = id;
  copy.storage_group = id;
  values.push_back(std::move(copy));
  MidOperation operation;
  operation.source = source;
  operation.site = std::move(site);
  operation.inputs = {value};
  operation.results = {id};
  operation.kind = MidOperationKind::Copy{CoordinateMapping{}, true, CopyPolicy::Automatic, PackingPolicy::Automatic};
  operations.push_back(std::move(operation));
  return id;
}

// The list is moved out and rebuilt because copies must stand ahead of the operations that read
// them. On an error, operations holds only what had been rebuilt up to then.
std::expected<void, ProgramError> bind_owners(std::vector<MidOperation>& operations, std::vector<MidValue>& values) {
  std::vector<MidOperation> taken = std::move(operations);
  operations.clear();
  operations.reserve(taken.size());
  for (MidOperation& operation : taken) {
    if (auto* repeat = operation.kind.get_if<MidRepeat>()) {
      if (auto bound = bind_repeat(operation, *repeat, values); !bound) return bound;
    } else if (const auto* compute = operation.kind.get_if<Compute>()) {
      if (auto bound = bind_compute(operation, *compute, values, operations); !bound) return bound;
    }
    operations.push_back(std::move(operation));
  }
  return {};
}

}  // namespace zaz_ozazoda::mid::ownership

namespace support::json {

using zaz_ozazoda::mid::OwnerChoices;

Value Codec<OwnerChoices>::write(const OwnerChoices& choices) {
  Object out;
  out.emplace_back("inputs", Codec<decltype(choices.inputs)>::write(choices.inputs));
  out.emplace_back("operators", Codec<decltype(choices.operators)>::write(choices.operators));
  out.emplace_back("results", Codec<decltype(choices.results)>::write(choices.results));
  return out;
}

namespace {
// An absent member leaves the default in place, and into is assigned only after a successful read.
template <class M>
Result<void> read_member(const Value* v, M& into) {
  if (!v) return {};
  auto read = Codec<M>::read(*v);
  if (!read) return std::unexpected(read.error());
  into = std::move(*read);
  return {};
}
}  // namespace

// Choices are read from documents parsed plainly, so a member given twice
// counts once, with its last value.
Result<OwnerChoices> Codec<OwnerChoices>::read(const Value& v) {
  const Value *inputs = nullptr, *operators = nullptr, *results = nullptr;
  if (v.is_object()) {
    inputs = v.find("inputs");
    operators = v.find("operators");
    results = v.find("results");
  } else if (v.is_array()) {
    // Array form is positional, in the order that write uses for the members. A shorter array
    // leaves the trailing choices empty, so [] is accepted, while four elements are an error.
    const auto& a = v.as_array();
    if (a.size() > 3) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
    if (a.size() > 0) inputs = &a[0];
    if (a.size() > 1) operators = &a[1];
    if (a.size() > 2) results = &a[2];
  } else {
    return std::unexpected(invalid_type(v, "struct OwnerChoices"));
  }
  OwnerChoices choices;
  if (auto r = read_member(inputs, choices.inputs); !r) return std::unexpected(r.error());
  if (auto r = read_member(operators, choices.operators); !r) return std::unexpected(r.error());
  if (auto r = read_member(results, choices.results); !r) return std::unexpected(r.error());
  return choices;
}

}  // namespace support::json
