#pragma once
// From block values to storage requests: which values share storage (and at
// what byte offset), what alignment and trailing bytes each storage root
// needs, which roots must stay in separate memory elements, and when each
// root is live. `allocation_requests` turns one tile's share of that analysis
// into the requests the arena places.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/place/placement_error.h"
#include "zaz-ozazoda/tensor/layout.h"

namespace zaz_ozazoda::place {

// The step that stands for the time after a tile's last work item.
inline constexpr std::uint32_t kLastStep = 0xFFFFFFFF;

// Steps during which storage is live, both inclusive. Step 0 is before the
// tile's first work item; unseen storage has meaningless (zero) bounds.
struct Lifetime {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool seen = false;

  static Lifetime at(std::uint32_t step) { return {step, step, true}; }
  // Extends the interval to cover `step`.
  void touch(std::uint32_t step);
  // Extends the interval to cover `other` when that is seen.
  void hull(const Lifetime& other);
  bool operator==(const Lifetime&) const = default;
};

// What one access needs of a value's storage: a start alignment (0 for none)
// and bytes past the value's end that it may touch.
struct StorageAccess {
  std::uint32_t alignment = 0;
  std::uint32_t padding = 0;
  // Field by field maximum.
  void raise(const StorageAccess& other);
  bool operator==(const StorageAccess&) const = default;
};

// One unit of storage that placement gives one address.
struct AllocationRequest {
  std::optional<std::size_t> auxiliary;  // the tile's auxiliary request it stands for
  tensor::MemoryClass memory_class = tensor::MemoryClass::Ipu21Standard;
  // For a repeat sequence whose members conflict: the distance between
  // members when placed in region 1.
  std::optional<std::uint32_t> region1_stride;
  Lifetime lifetime;
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 4;
  // Storage roots this request places, each with its offset from the start.
  std::vector<std::pair<std::size_t, std::uint32_t>> assignments;
  // Roots outside the request that must not share a memory element with it.
  std::vector<std::size_t> conflicts;
  bool operator==(const AllocationRequest&) const = default;
};

// Union-find over block values that keeps each value's byte position
// relative to its parent, and after `find` relative to its root.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n);
  // The root of `x`; compresses the path and carries the offsets along.
  std::size_t find(std::size_t x);
  // Records position(a) = position(b) + delta. The root of a's set stays the
  // root (no union by rank). A contradiction is `IncompatibleAlias`.
  std::expected<void, PlacementError> union_offset(std::size_t a, std::size_t b, std::int64_t delta);
  // Relative to the root once `find` has run on `x`.
  std::int64_t offset(std::size_t x) const { return offset_[x]; }

 private:
  std::vector<std::size_t> parent_;
  std::vector<std::int64_t> offset_;
};

// One iterated binding of a repeat on one tile.
struct IteratedGroup {
  std::vector<low::BlockValueId> values;  // in iteration order; never empty
  low::BlockValueId shard;                // the binding's own shard
  std::uint16_t tile = 0;
  bool operator==(const IteratedGroup&) const = default;
};

struct TileAllocations {
  std::vector<IteratedGroup> groups;
  // Every root whose values live on this tile, with those values ascending.
  std::map<std::size_t, std::vector<low::BlockValueId>> members;
  bool operator==(const TileAllocations&) const = default;
};

struct AllocationAnalysis {
  std::vector<TileAllocations> tiles;  // one per tile of the graph
  std::vector<std::size_t> roots;      // per block value
  std::vector<std::uint32_t> offsets;  // per block value, from its root's start
  std::map<std::size_t, StorageAccess> access;
  std::map<std::size_t, Lifetime> lifetimes;
  std::map<std::size_t, std::set<std::size_t>> conflicts;  // symmetric
};

// Walks a work list and nested repeat bodies: unions what repeats bind
// together and appends one group per iterated binding.
std::expected<void, PlacementError> collect_repeat_constraints(const low::LowProgram& program,
                                                               const low::TileWorkList& work, DisjointSets& sets,
                                                               std::vector<IteratedGroup>& groups);

// Raises the per-value requirements of copies and kernels and appends the
// pairs of values that a kernel must see in separate memory.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& work,
                          std::vector<StorageAccess>& requirements,
                          std::vector<std::pair<std::size_t, std::size_t>>& pairs);

// Every member of a root must share the tile and memory class of its first.
std::expected<void, PlacementError> validate_alias_groups(const low::TileGraph& graph,
                                                          const std::map<std::size_t, std::vector<low::BlockValueId>>& members);

// One list per tile of the ids on that tile, ascending, without duplicates.
std::vector<std::vector<low::BlockValueId>> shards_by_tile(const low::TileGraph& graph,
                                                           std::span<const low::BlockValueId> ids);

// One lifetime per block value.
std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program);

// Records the steps of one work item on `tile` and advances `step`.
void touch_work(const low::LowProgram& program, const low::TileWork& item, std::uint16_t tile, std::uint32_t& step,
                std::vector<Lifetime>& lifetimes,
                const std::vector<std::vector<std::vector<low::BlockValueId>>>& phase_shards);

// The footprint of values sharing one root: the furthest end of any of them
// plus `padding`; 0 for none.
std::expected<std::uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                              std::span<const low::BlockValueId> values,
                                                              std::span<const std::uint32_t> offsets,
                                                              std::uint32_t padding);

std::expected<AllocationAnalysis, PlacementError> analyze_allocations(const low::LowProgram& program);

// The requests of one tile: its iterated groups in order, then its single
// roots ascending.
std::expected<std::vector<AllocationRequest>, PlacementError> allocation_requests(const low::LowProgram& program,
                                                                                  const AllocationAnalysis& analysis,
                                                                                  std::uint16_t tile);

void debug_write(std::string& out, const Lifetime& lifetime);
void debug_write(std::string& out, const StorageAccess& access);
void debug_write(std::string& out, const AllocationRequest& request);
void debug_write(std::string& out, const IteratedGroup& group);

}  // namespace zaz_ozazoda::place

// Objects with their keys in sorted order.
template <>
struct support::json::Codec<zaz_ozazoda::place::Lifetime> {
  static Value write(const zaz_ozazoda::place::Lifetime& v);
};
template <>
struct support::json::Codec<zaz_ozazoda::place::AllocationRequest> {
  static Value write(const zaz_ozazoda::place::AllocationRequest& v);
};
