/*
 * Works out what memory each tile needs, without choosing addresses. analyze_allocations joins
 * block values that share storage into sets with fixed relative offsets, then gathers alignment,
 * padding, conflicts and lifetimes under each set's root. allocation_requests turns one tile's
 * part of that analysis into requests: a strided block for each iterated group and a plain block
 * for each remaining live set. All unions must be finished before any root is used as a key, and
 * references are checked before the later passes index by them.
 */
#include "zaz-ozazoda/place/allocation.h"

#include <algorithm>
#include <limits>

#include "support/debug.h"
#include "support/error.h"
#include "zaz-ozazoda/low/storage.h"

namespace zaz_ozazoda::place {

using low::BlockValueId;
using low::TileGraph;

// Steps may arrive in any order: touching 5, 2 and 9 gives 2 to 9. An unseen lifetime holds no
// real steps, so it is replaced instead of widened.
void Lifetime::touch(std::uint32_t step) {
  if (seen) {
    first = std::min(first, step);
    last = std::max(last, step);
  } else {
    *this = at(step);
  }
}

// The result also covers any gap between the two: 2 to 4 joined with 7 to 9 gives 2 to 9. An
// unseen lifetime on the other side changes nothing.
void Lifetime::hull(const Lifetime& other) {
  if (!other.seen) return;
  if (seen) {
    first = std::min(first, other.first);
    last = std::max(last, other.last);
  } else {
    *this = other;
  }
}

// Keeps the stricter value of each field separately, so the result can take its alignment from one
// access and its padding from another.
void StorageAccess::raise(const StorageAccess& other) {
  alignment = std::max(alignment, other.alignment);
  padding = std::max(padding, other.padding);
}

// Each value starts as its own root with offset 0. An offset is relative to the parent, so it is
// relative to the root only after find has run on that value.
DisjointSets::DisjointSets(std::size_t n) : parent_(n), offset_(n, 0) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

std::size_t DisjointSets::find(std::size_t x) {
  // Iterative, so long alias chains cannot exhaust the stack; offsets are
  // made root-relative from the root's side of the path outwards.
  std::size_t root = x;
  while (parent_[root] != root) root = parent_[root];
  // Collects the nodes that do not yet hang directly from the root; those that do already have
  // root-relative offsets.
  std::vector<std::size_t> path;
  for (std::size_t y = x; parent_[y] != root && y != root; y = parent_[y]) path.push_back(y);
  // Going from the root's side, the parent's offset is final before its child adds it. If x is 4
  // past y and y is 8 past the root, x becomes 12.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const std::size_t y = *it;
    offset_[y] += offset_[parent_[y]];
    parent_[y] = root;
  }
  return root;
}

// Records that a lies delta bytes after b, so that offset(a) = offset(b) + delta. Fails if the two
// are already joined at another distance.
std::expected<void, PlacementError> DisjointSets::union_offset(std::size_t a, std::size_t b, std::int64_t delta) {
  // Both calls must come before the offsets are read, as they make offset_[a] and offset_[b]
  // relative to their roots.
  const std::size_t ra = find(a);
  const std::size_t rb = find(b);
  if (ra == rb) {
    if (offset_[b] + delta == offset_[a]) return {};
    return std::unexpected(PlacementError::IncompatibleAlias{});
  }
  parent_[rb] = ra;
  // Solves the same equation for b's old root. With both offsets 0 and delta 16 it becomes -16,
  // placing b 16 bytes before a. Offsets can therefore be negative until analyze_allocations
  // normalises them.
  offset_[rb] = offset_[a] - delta - offset_[b];
  return {};
}

namespace {

// The first value that no longer fits 32 bits.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// The operands are checked as well as the sum: two values below the limit cannot wrap a 64-bit
// addition, so the sum is then exact.
std::expected<std::uint32_t, PlacementError> add_u32(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  if (a >= kU32Limit || b >= kU32Limit || sum >= kU32Limit) return std::unexpected(PlacementError::Overflow{});
  return static_cast<std::uint32_t>(sum);
}

// Rounds up to a multiple of alignment, which must not be 0: 20 with alignment 16 gives 35 / 16 *
// 16 = 32. The sum is formed in 64 bits and checked afterwards.
std::expected<std::uint32_t, PlacementError> round_up(std::uint32_t value, std::uint32_t alignment) {
  const std::uint64_t rounded = (std::uint64_t{value} + alignment - 1) / alignment * alignment;
  if (rounded >= kU32Limit) return std::unexpected(PlacementError::Overflow{});
  return static_cast<std::uint32_t>(rounded);
}

// Zero needs its own test, because it would pass the bit test. 8 & 7 is 0, while 6 & 5 is 4.
bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Makes two values start at the same address. It checks the ids itself because it runs before
// check_references.
std::expected<void, PlacementError> unite(const TileGraph& graph, DisjointSets& sets, BlockValueId x, BlockValueId y) {
  const std::size_t n = graph.values.size();
  if (x.value >= n) return std::unexpected(PlacementError::InvalidAlias{x.value});
  if (y.value >= n) return std::unexpected(PlacementError::InvalidAlias{y.value});
  if (graph.values[x.value].tile != graph.values[y.value].tile) {
    return std::unexpected(PlacementError::IncompatibleAlias{});
  }
  return sets.union_offset(x.value, y.value, 0);
}

// Every shard that a view, copy or input names must be a block value; a
// graph that says otherwise is refused instead of read out of bounds.
std::expected<void, PlacementError> check_references(const low::LowProgram& program) {
  const TileGraph& graph = *program.graph;
  const std::size_t n = graph.values.size();
  auto check = [n](BlockValueId id) -> std::expected<void, PlacementError> {
    if (id.value >= n) return std::unexpected(PlacementError::InvalidAlias{id.value});
    return {};
  };
  for (const auto& phase : graph.exchange_phases) {
    for (const auto& exchange : phase.exchanges) {
      if (auto r = check(exchange.source.shard); !r) return r;
      for (const auto& d : exchange.destinations) {
        if (auto r = check(d.shard); !r) return r;
      }
    }
  }
  for (const auto& copy : graph.local_copies) {
    if (auto r = check(copy.operation.source.shard); !r) return r;
    if (auto r = check(copy.operation.destination.shard); !r) return r;
  }
  for (const auto& run : graph.kernel_runs) {
    for (const auto& v : run.inputs) {
      if (auto r = check(v.shard); !r) return r;
    }
    for (const auto& v : run.outputs) {
      if (auto r = check(v.shard); !r) return r;
    }
  }
  for (const auto& views : graph.value_views) {
    for (const auto& v : views) {
      if (auto r = check(v.shard); !r) return r;
    }
  }
  // Nested repeats are found through indices into this same list, so a flat walk reaches them
  // without recursion.
  for (const auto& run : program.repeat_runs) {
    for (const BlockValueId id : run.binding.bound_shards()) {
      if (auto r = check(id); !r) return r;
    }
  }
  return {};
}

const low::RepeatRun& repeat_run(const low::LowProgram& program, std::uint32_t run) {
  return low::element_at(program.repeat_runs, run, "repeat run");
}

std::expected<std::uint32_t, PlacementError> value_bytes(const low::BlockValue& value) {
  auto bytes = low::storage::shard_storage_bytes(value);
  if (!bytes) return std::unexpected(PlacementError(bytes.error()));
  return *bytes;
}

// For keys that the analysis must have filled in. A missing one is a broken invariant, not an
// error in the input, so it is not returned as a PlacementError.
template <class Map>
const typename Map::mapped_type& entry(const Map& map, const typename Map::key_type& key) {
  const auto found = map.find(key);
  KORVEL_INVARIANT(found != map.end(), "no entry found for key {}", key);
  return found->second;
}

}  // namespace

// Ties together the values that a repeat passes between its outside and its body, and records the
// iterated groups. Recurses so that repeats inside bodies are bound too.
std::expected<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                               const low::TileWorkList& work, DisjointSets& sets,
                                                               std::vector<IteratedGroup>& groups) {
  const TileGraph& graph = *program.graph;
  for (const low::TileWork& item : work.work) {
    const auto* repeat = item.get_if<low::TileWork::Repeat>();
    if (!repeat) continue;
    const low::RepeatRun& run = repeat_run(program, repeat->run);
    for (const low::RepeatCarried& carried : run.binding.carried) {
      // Joining each shard to the first puts all of them at one address, so a carried value stays
      // in place from one iteration to the next.
      const auto s = carried.shards();
      for (std::size_t i = 1; i < s.size(); ++i) {
        if (auto r = unite(graph, sets, s[0], s[i]); !r) return r;
      }
    }
    for (const low::RepeatInvariant& invariant : run.binding.invariant) {
      if (auto r = unite(graph, sets, invariant.input, invariant.argument); !r) return r;
    }
    for (const low::RepeatIterated& iterated : run.binding.iterated) {
      // Tested before front() is taken, which an empty list does not allow.
      if (iterated.members.empty()) return std::unexpected(PlacementError::IteratedStride{});
      // Only the first member shares the argument's address. The others are spaced at a common
      // stride by allocation_requests, and joining them here would put them all on top of each
      // other.
      if (auto r = unite(graph, sets, iterated.members.front(), iterated.argument); !r) return r;
      groups.push_back({iterated.members, iterated.argument, work.tile});
    }
    if (auto r = collect_repeat_constraints(program, run.body, sets, groups); !r) return r;
  }
  return {};
}

// Fills requirements per value, not per root, so that the offset of each alias can later be
// checked against its own alignment. Expects one entry in `requirements` for each block value and
// references that are already checked.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& work,
                          std::vector<StorageAccess>& requirements,
                          std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  for (const low::TileWork& item : work.work) {
    const low::TileWorkRef ref = program.resolve(item);
    if (ref.copy) {
      const low::CopyRun& copy = *ref.copy;
      requirements[copy.operation.source.shard.value].raise({copy.source_alignment, copy.source_overrun});
      requirements[copy.operation.destination.shard.value].raise(
          {copy.destination_alignment, copy.destination_overrun});
    } else if (ref.kernel) {
      const kernel::KernelRun& run = *ref.kernel;
      // A kernel without metadata adds neither alignments nor conflicts.
      if (!run.metadata) continue;
      const kernel::KernelRequirements& req = run.metadata->requirements;
      for (const auto& group : req.groups) {
        std::vector<std::size_t> shards;
        shards.reserve(group.size());
        for (const kernel::MemoryOperand& operand : group) {
          const auto& views = operand.is_input ? run.inputs : run.outputs;
          KORVEL_INVARIANT(operand.index < views.size(), "kernel constraints refer to bound operands");
          shards.push_back(views[operand.index].shard.value);
        }
        // Pairs each operand with every earlier one: three operands give (1,0), (2,0) and (2,1). A
        // shard listed twice is paired with itself, which analyze_allocations rejects.
        for (std::size_t i = 1; i < shards.size(); ++i) {
          for (std::size_t j = 0; j < i; ++j) pairs.emplace_back(shards[i], shards[j]);
        }
      }
      // Kernel operands need an alignment; none reads past its operand.
      for (std::size_t k = 0; k < std::min(run.inputs.size(), req.inputs.size()); ++k) {
        // The loop runs to the shorter of the two lists, so operands without a stated requirement
        // keep what they have.
        requirements[run.inputs[k].shard.value].raise({req.inputs[k].alignment, 0});
      }
      for (std::size_t k = 0; k < std::min(run.outputs.size(), req.outputs.size()); ++k) {
        requirements[run.outputs[k].shard.value].raise({req.outputs[k].alignment, 0});
      }
    } else if (ref.repeat) {
      collect_requirements(program, ref.repeat->body, requirements, pairs);
    }
  }
}

// Requests take the tile and memory class from the first member of a set, which is right only if
// the whole set agrees on them.
std::expected<void, PlacementError> validate_alias_groups(
    const TileGraph& graph, const std::map<std::size_t, std::vector<BlockValueId>>& members) {
  for (const auto& [root, list] : members) {
    if (list.empty()) continue;
    const low::BlockValue& first = graph.values[list.front().value];
    for (const BlockValueId m : list) {
      const low::BlockValue& v = graph.values[m.value];
      if (v.tile != first.tile ||
          v.tensor_type.format.layout.memory_class != first.tensor_type.format.layout.memory_class) {
        return std::unexpected(PlacementError::IncompatibleAlias{});
      }
    }
  }
  return {};
}

// Returns the ids by tile, sorted and without duplicates, so a shard sent by several exchanges is
// listed once.
std::vector<std::vector<BlockValueId>> shards_by_tile(const TileGraph& graph, std::span<const BlockValueId> ids) {
  std::vector<std::vector<BlockValueId>> out(graph.tile_count);
  for (const BlockValueId id : ids) {
    const std::uint16_t tile = graph.values[id.value].tile;
    // A tile number beyond the graph's count gets a slot instead of an access past the end.
    if (tile >= out.size()) out.resize(std::size_t{tile} + 1);
    out[tile].push_back(id);
  }
  for (auto& list : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

// Marks the values used by one work item and advances the tile's step counter, which is shared by
// reference with the nested calls. Items therefore get increasing steps across repeat bodies.
void touch_work(const low::LowProgram& program, const low::TileWork& item, std::uint16_t tile, std::uint32_t& step,
                std::vector<Lifetime>& lifetimes,
                const std::vector<std::vector<std::vector<BlockValueId>>>& phase_shards) {
  const low::TileWorkRef ref = program.resolve(item);
  const std::uint32_t t = step;
  if (const auto* exchange = item.get_if<low::TileWork::Exchange>()) {
    const auto& per_tile = low::element_at(phase_shards, exchange->phase.value, "exchange phase");
    // A tile past the end of the table takes no part in this phase and has nothing to mark.
    if (tile < per_tile.size()) {
      for (const BlockValueId s : per_tile[tile]) lifetimes[s.value].touch(t);
    }
  } else if (ref.copy) {
    lifetimes[ref.copy->operation.source.shard.value].touch(t);
    lifetimes[ref.copy->operation.destination.shard.value].touch(t);
  } else if (ref.kernel) {
    for (const auto& v : ref.kernel->inputs) lifetimes[v.shard.value].touch(t);
    for (const auto& v : ref.kernel->outputs) lifetimes[v.shard.value].touch(t);
  } else if (ref.repeat) {
    // Bound values are touched before and after the body, so they live through the whole repeat. A
    // repeat at step 3 with two plain items marks them at 3, runs the items at 4 and 5, and marks
    // them again at 6; the next item gets 7.
    const std::vector<BlockValueId> bound = ref.repeat->binding.bound_shards();
    for (const BlockValueId s : bound) lifetimes[s.value].touch(t);
    if (step != kLastStep) ++step;
    for (const low::TileWork& inner : ref.repeat->body.work) {
      touch_work(program, inner, tile, step, lifetimes, phase_shards);
    }
    for (const BlockValueId s : bound) lifetimes[s.value].touch(step);
  }
  // Stays at kLastStep once reached, so the counter cannot wrap and make late work look early.
  if (step != kLastStep) ++step;
}

// Each tile counts its own steps from 1, with 0 left for the inputs. Steps of different tiles are
// not comparable, which does no harm because a set of aliases stays on one tile.
std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program) {
  const TileGraph& graph = *program.graph;
  // Indexed by phase, then tile. Built once up front, since each tile that takes part in a phase
  // looks it up.
  std::vector<std::vector<std::vector<BlockValueId>>> phase_shards;
  phase_shards.reserve(graph.exchange_phases.size());
  for (const auto& phase : graph.exchange_phases) {
    std::vector<BlockValueId> ids;
    for (const auto& exchange : phase.exchanges) {
      ids.push_back(exchange.source.shard);
      for (const auto& d : exchange.destinations) ids.push_back(d.shard);
    }
    phase_shards.push_back(shards_by_tile(graph, ids));
  }

  std::vector<Lifetime> lifetimes(graph.values.size());
  for (const mid::MidInput& input : graph.inputs) {
    if (input.value.value >= graph.value_views.size()) continue;
    for (const low::ShardView& view : graph.value_views[input.value.value]) {
      // An input is live from step 0 even if its first use comes later. A parameter also stays
      // live to the end, so its memory is not reused.
      Lifetime& l = lifetimes[view.shard.value];
      if (!l.seen) l = Lifetime::at(0);
      l.first = 0;
      if (input.parameter) l.last = kLastStep;
    }
  }
  for (const low::TileWorkList& list : program.tiles) {
    std::uint32_t step = 1;
    for (const low::TileWork& item : list.work) touch_work(program, item, list.tile, step, lifetimes, phase_shards);
  }
  for (const mid::MidValueId value : graph.yields) {
    if (value.value >= graph.value_views.size()) continue;
    for (const low::ShardView& view : graph.value_views[value.value]) {
      Lifetime& l = lifetimes[view.shard.value];
      // A yielded value that no work touched is live at the last step alone; a touched one keeps
      // its start and is extended to the end.
      if (!l.seen) {
        l.first = kLastStep;
        l.seen = true;
      }
      l.last = kLastStep;
    }
  }
  for (std::size_t v = 0; v < lifetimes.size(); ++v) {
    // A value with storage that nothing uses still gets step 0 and so a request. An unmaterialized
    // one stays unseen and adds nothing to its set's lifetime.
    if (!lifetimes[v].seen &&
        !std::holds_alternative<low::ShardDefinition::Unmaterialized>(graph.values[v].definition.kind)) {
      lifetimes[v] = Lifetime::at(0);
    }
  }
  return lifetimes;
}

// Size from the start of the set to its furthest padded end. With 64 bytes at offset 0, 32 bytes
// at offset 48 and padding 8, the ends are 72 and 88, so it returns 88.
std::expected<std::uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                              std::span<const BlockValueId> values,
                                                              std::span<const std::uint32_t> offsets,
                                                              std::uint32_t padding) {
  std::uint32_t footprint = 0;
  for (const BlockValueId v : values) {
    auto bytes = value_bytes(low::element_at(program.graph->values, v.value, "block value"));
    if (!bytes) return std::unexpected(bytes.error());
    auto end = add_u32(low::element_at(offsets, v.value, "block value offset"), *bytes);
    if (!end) return end;
    auto padded = add_u32(*end, padding);
    if (!padded) return padded;
    footprint = std::max(footprint, *padded);
  }
  return footprint;
}

// The passes depend on each other: aliases and repeat bindings build the sets, then requirements,
// offsets, conflicts and lifetimes are folded onto the roots.
std::expected<AllocationAnalysis, PlacementError> analyze_allocations(const low::LowProgram& program) {
  const TileGraph& graph = *program.graph;
  const std::size_t n = graph.values.size();

  DisjointSets sets(n);
  for (std::size_t v = 0; v < n; ++v) {
    const auto step = graph.values[v].definition.alias_step();
    if (!step) continue;
    const std::uint32_t source = step->next.value;
    // The bound is tested first, so the source's tile is read only for a valid id.
    if (source >= n || graph.values[source].tile != graph.values[v].tile) {
      return std::unexpected(PlacementError::InvalidAlias{source});
    }
    // Joining each value to its direct source is enough; find adds up the shifts along a longer
    // chain.
    if (auto r = sets.union_offset(v, source, step->shift); !r) return std::unexpected(r.error());
  }

  std::vector<IteratedGroup> groups;
  for (const low::TileWorkList& list : program.tiles) {
    if (auto r = collect_repeat_constraints(program, list, sets, groups); !r) return std::unexpected(r.error());
  }
  // The passes below index by shard without checks and rely on this.
  if (auto r = check_references(program); !r) return std::unexpected(r.error());

  std::vector<StorageAccess> requirements(n);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (const low::TileWorkList& list : program.tiles) collect_requirements(program, list, requirements, pairs);

  for (const auto& phase : graph.exchange_phases) {
    for (const auto& exchange : phase.exchanges) {
      for (const auto& d : exchange.destinations) {
        // Across tiles the two ends are in different memories. On one tile they are recorded as a
        // pair that must not share an allocation.
        if (graph.values[exchange.source.shard.value].tile == graph.values[d.shard.value].tile) {
          pairs.emplace_back(exchange.source.shard.value, d.shard.value);
        }
      }
    }
  }

  AllocationAnalysis analysis;
  for (std::size_t v = 0; v < n; ++v) {
    const std::size_t r = sets.find(v);
    // Creates an entry for every root, which is why allocation_requests may treat a missing one as
    // a broken invariant.
    StorageAccess& access = analysis.access[r];
    access.raise(requirements[v]);
    if (std::holds_alternative<low::ShardDefinition::ShiftedAlias>(graph.values[v].definition.kind)) {
      // A shifted view must not move its storage across an element boundary
      // that the unshifted one respects.
      access.alignment = std::max<std::uint32_t>(access.alignment, 32768);
    }
  }

  std::map<std::size_t, std::vector<BlockValueId>> members;
  analysis.roots.resize(n);
  for (std::size_t v = 0; v < n; ++v) {
    analysis.roots[v] = sets.find(v);
    members[analysis.roots[v]].push_back(BlockValueId(static_cast<std::uint32_t>(v)));
  }

  analysis.offsets.assign(n, 0);
  for (const auto& [root, list] : members) {
    // Moves each set so that its lowest member is at 0: offsets of -16 and 0 become 0 and 16. The
    // root itself need not be the lowest.
    std::int64_t base = std::numeric_limits<std::int64_t>::max();
    for (const BlockValueId m : list) base = std::min(base, sets.offset(m.value));
    for (const BlockValueId m : list) {
      const std::int64_t o = sets.offset(m.value) - base;
      if (o < 0 || static_cast<std::uint64_t>(o) >= kU32Limit) return std::unexpected(PlacementError::Overflow{});
      analysis.offsets[m.value] = static_cast<std::uint32_t>(o);
      // An alias must meet its own alignment inside the set: 8 at offset 12 leaves 4 and is
      // refused. The floor of 1 keeps the division valid when no alignment was asked for.
      const std::uint32_t align = std::max<std::uint32_t>(requirements[m.value].alignment, 1);
      if (static_cast<std::uint64_t>(o) % align != 0) return std::unexpected(PlacementError::IncompatibleAlias{});
    }
  }

  if (auto r = validate_alias_groups(graph, members); !r) return std::unexpected(r.error());

  for (const auto& [a, b] : pairs) {
    const std::size_t ra = analysis.roots[a];
    const std::size_t rb = analysis.roots[b];
    // Values of one set have fixed relative positions, so they cannot be placed apart.
    if (ra == rb) return std::unexpected(PlacementError::IncompatibleAlias{});
    // Stored in both directions, so a lookup from either root finds the conflict; the sets absorb
    // repeated pairs.
    analysis.conflicts[ra].insert(rb);
    analysis.conflicts[rb].insert(ra);
  }

  const std::vector<Lifetime> lifetimes = collect_lifetimes(program);
  for (std::size_t v = 0; v < n; ++v) {
    // Storage is needed while any of its aliases is live, so the root takes the hull over all of
    // them.
    analysis.lifetimes[analysis.roots[v]].hull(lifetimes[v]);
  }

  analysis.tiles.resize(graph.tile_count);
  auto tile_entry = [&analysis](std::uint16_t tile) -> TileAllocations& {
    // A value on a tile beyond the count still gets its entry.
    if (tile >= analysis.tiles.size()) analysis.tiles.resize(std::size_t{tile} + 1);
    return analysis.tiles[tile];
  };
  // Moves the lists out of `members`, which must not be read after this loop.
  for (auto& [root, list] : members) {
    tile_entry(graph.values[list.front().value].tile).members.emplace(root, std::move(list));
  }
  for (IteratedGroup& group : groups) tile_entry(group.tile).groups.push_back(std::move(group));
  return analysis;
}

// Produces the requests of one tile. Roots that belong to iterated groups are handled first and
// then skipped, so each root appears in one request at most.
std::expected<std::vector<AllocationRequest>, PlacementError> allocation_requests(const low::LowProgram& program,
                                                                                  const AllocationAnalysis& analysis,
                                                                                  std::uint16_t tile) {
  const TileGraph& graph = *program.graph;
  const TileAllocations& allocations = low::element_at(analysis.tiles, tile, "tile allocations");
  auto memory_class = [&graph](BlockValueId v) { return graph.values[v.value].tensor_type.format.layout.memory_class; };

  std::set<std::size_t> group_roots;
  for (const IteratedGroup& group : allocations.groups) {
    for (const BlockValueId v : group.values) {
      // A root can take only one stride position. Finding it again, in this group or another,
      // would demand two addresses for the same storage.
      if (!group_roots.insert(analysis.roots[v.value]).second) {
        return std::unexpected(PlacementError::IteratedOverlap{});
      }
    }
  }

  // Static, so the reference returned for a root without conflicts stays valid.
  static const std::set<std::size_t> kNoConflicts;
  auto conflicts_of = [&analysis](std::size_t root) -> const std::set<std::size_t>& {
    const auto found = analysis.conflicts.find(root);
    return found == analysis.conflicts.end() ? kNoConflicts : found->second;
  };

  std::vector<AllocationRequest> requests;
  for (const IteratedGroup& group : allocations.groups) {
    KORVEL_INVARIANT(!group.values.empty(), "iterated group without values");
    std::vector<std::size_t> rs;
    rs.reserve(group.values.size());
    for (const BlockValueId v : group.values) rs.push_back(analysis.roots[v.value]);
    const std::set<std::size_t> in_group(rs.begin(), rs.end());
    const tensor::MemoryClass group_class = memory_class(group.values.front());

    // True when two members of the group conflict with each other, so that the spacing inside the
    // block has to separate them.
    bool internal = false;
    for (const std::size_t a : rs) {
      for (const std::size_t r : conflicts_of(a)) internal = internal || in_group.contains(r);
    }

    std::uint32_t align = 0;
    for (const std::size_t r : rs) {
      std::uint32_t term = entry(analysis.access, r).alignment;
      if (internal) {
        const auto& ms = entry(allocations.members, r);
        const bool interleaved = memory_class(ms.front()) == tensor::MemoryClass::Ipu21Interleaved;
        // The stride is rounded to this alignment below, so each member starts on its own
        // boundary. A footprint of 20000 with 16384 gives a stride of 32768.
        term = std::max<std::uint32_t>(term, interleaved ? 32768 : 16384);
      }
      align = std::max(align, term);
    }
    // Raises small alignments, including 0, to the minimum of 4.
    if (align < 5) align = 4;

    std::uint32_t stride = 0;
    // Equal spacing has to fit the largest member, so the stride comes from the maximum footprint.
    for (const std::size_t r : rs) {
      auto footprint = allocation_bytes(program, entry(allocations.members, r), analysis.offsets,
                                        entry(analysis.access, r).padding);
      if (!footprint) return std::unexpected(footprint.error());
      stride = std::max(stride, *footprint);
    }
    if (!is_power_of_two(align)) return std::unexpected(PlacementError::Overflow{});
    auto rounded = round_up(stride, align);
    if (!rounded) return std::unexpected(rounded.error());
    stride = *rounded;

    // Formed in 64 bits. Three members with stride 32 need 96 bytes and are placed at 0, 32 and
    // 64.
    const std::uint64_t total = std::uint64_t{stride} * rs.size();
    if (rs.size() >= kU32Limit || total >= kU32Limit) return std::unexpected(PlacementError::Overflow{});

    AllocationRequest request;
    request.memory_class = group_class;
    request.bytes = static_cast<std::uint32_t>(total);
    request.alignment = align;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      const auto found = analysis.lifetimes.find(rs[i]);
      // The block is requested as a whole, so it stays live from the first use of any member to
      // the last use of any other.
      if (found != analysis.lifetimes.end()) request.lifetime.hull(found->second);
      request.assignments.emplace_back(rs[i], static_cast<std::uint32_t>(i * stride));
    }
    for (const std::size_t r : rs) {
      for (const std::size_t c : conflicts_of(r)) {
        // Conflicts inside the group are met by the stride; only those with other allocations are
        // passed on. A root that conflicts with two members is listed twice.
        if (!in_group.contains(c)) request.conflicts.push_back(c);
      }
    }
    if (internal) {
      // A second, wider stride, set only for groups with internal conflicts: 16384 becomes 32768,
      // and a stride already a multiple of 32768 stays the same.
      auto r1 = round_up(stride, 32768);
      if (!r1) return std::unexpected(r1.error());
      request.region1_stride = *r1;
    }
    requests.push_back(std::move(request));
  }

  for (const auto& [root, ms] : allocations.members) {
    if (group_roots.contains(root)) continue;
    const auto found = analysis.lifetimes.find(root);
    // Sets whose members were all left unseen need no memory.
    if (found == analysis.lifetimes.end() || !found->second.seen) continue;
    StorageAccess access;
    if (const auto a = analysis.access.find(root); a != analysis.access.end()) access = a->second;
    auto bytes = allocation_bytes(program, ms, analysis.offsets, access.padding);
    if (!bytes) return std::unexpected(bytes.error());
    AllocationRequest request;
    request.memory_class = memory_class(ms.front());
    request.lifetime = found->second;
    request.bytes = *bytes;
    request.alignment = access.alignment < 5 ? 4 : access.alignment;
    // The root stands for the whole set, whose start is at 0 in this request. Members are found by
    // adding their entries in analysis.offsets, and the root's own entry may not be 0.
    request.assignments.emplace_back(root, 0);
    const auto& conflicts = conflicts_of(root);
    request.conflicts.assign(conflicts.begin(), conflicts.end());
    requests.push_back(std::move(request));
  }
  return requests;
}

void debug_write(std::string& out, const Lifetime& lifetime) {
  support::DebugStruct(out, "Lifetime")
      .field("first", lifetime.first)
      .field("last", lifetime.last)
      .field("seen", lifetime.seen)
      .finish();
}

void debug_write(std::string& out, const StorageAccess& access) {
  support::DebugStruct(out, "StorageAccess").field("alignment", access.alignment).field("padding", access.padding).finish();
}

// Uses the same field names as the JSON form below, including "class" for memory_class.
void debug_write(std::string& out, const AllocationRequest& request) {
  support::DebugStruct(out, "AllocationRequest")
      .field("auxiliary", request.auxiliary)
      .field("class", request.memory_class)
      .field("region1_stride", request.region1_stride)
      .field("lifetime", request.lifetime)
      .field("bytes", request.bytes)
      .field("alignment", request.alignment)
      .field("assignments", request.assignments)
      .field("conflicts", request.conflicts)
      .finish();
}

void debug_write(std::string& out, const IteratedGroup& group) {
  support::DebugStruct(out, "IteratedGroup")
      .field("values", group.values)
      .field("shard", group.shard)
      .field("tile", group.tile)
      .finish();
}

}  // namespace zaz_ozazoda::place

namespace support::json {

Value Codec<zaz_ozazoda::place::Lifetime>::write(const zaz_ozazoda::place::Lifetime& v) {
  return Object{{"first", v.first}, {"last", v.last}, {"seen", v.seen}};
}

Value Codec<zaz_ozazoda::place::AllocationRequest>::write(const zaz_ozazoda::place::AllocationRequest& v) {
  Array assignments;
  // Each assignment is written as a two-element array of root and offset.
  for (const auto& [root, offset] : v.assignments) assignments.push_back(Array{root, offset});
  Array conflicts;
  for (const std::size_t c : v.conflicts) conflicts.push_back(c);
  // An absent value is written as null, so the key is present either way.
  auto optional = [](const auto& o) { return o ? Value(*o) : Value(nullptr); };
  return Object{{"alignment", v.alignment},
                {"assignments", std::move(assignments)},
                {"auxiliary", optional(v.auxiliary)},
                {"bytes", v.bytes},
                {"class", to_value(v.memory_class)},
                {"conflicts", std::move(conflicts)},
                {"lifetime", to_value(v.lifetime)},
                {"region1_stride", optional(v.region1_stride)}};
}

}  // namespace support::json
