/*
 * Places one tile's storage requests at concrete addresses, one after another and without revising
 * earlier choices. For each request, `allocate_requests` brings the arena's free ranges in line
 * with what is live, `Arena::allocate` picks a start, and the chosen piece is cut out of the free
 * list. `record` and `assign_request` then store the span and turn it into an address per block
 * value. Candidate starts come from `domains`, and `sweep` moves them past memory elements held by
 * conflicting roots. When nothing fits, the error describes what was live beside the failed
 * request.
 */
#include "zaz-ozazoda/place/arena.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "support/debug.h"
#include "support/error.h"
#include "support/log.h"

namespace zaz_ozazoda::place {

using memory::AddressRange;

namespace {

// One past the largest 32-bit address. It is 64 bits wide so that sums and products can be
// compared with it before they are narrowed.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
constexpr const char* kTarget = "zaz_ozazoda::place";

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool in_host_scratch(AddressRange r) { return r.start >= memory::kHostExchangeAperture.start && r.end <= memory::kHostExchangeAperture.end; }

// Finds the aligned starts at which `size` bytes fit between `lowest` and `limit`. The larger
// alignment stands for both, which holds for powers of two because the larger is a multiple of the
// smaller. With lowest 100, limit 200, alignments 8 and 16 and size 40, the starts run from 112 to
// 160.
std::optional<Domain> make_domain(std::uint64_t lowest, std::uint64_t limit, std::uint32_t minimum_alignment,
                                  std::uint32_t request_alignment, std::uint64_t size) {
  const std::uint64_t alignment = std::max<std::uint64_t>(minimum_alignment, request_alignment);
  if (!is_power_of_two(alignment)) return std::nullopt;
  const std::uint64_t start = (lowest + alignment - 1) / alignment * alignment;
  if (start >= kU32Limit) return std::nullopt;
  // Must come before the subtraction below, which is unsigned and would wrap to a huge highest
  // start.
  if (size > limit) return std::nullopt;
  const std::uint64_t highest = (limit - size) / alignment * alignment;
  if (start > highest) return std::nullopt;
  return Domain{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(highest),
                static_cast<std::uint32_t>(alignment), static_cast<std::uint32_t>(size)};
}

// Conflicting roots with no recorded span are skipped, so a conflict takes effect when the later
// of the two is placed; this relies on conflicts being listed on both sides. Expiry in
// `allocate_requests` leaves the recorded spans alone, so a conflict holds even between requests
// that are live at different times. `sweep` passes over the result once and needs it in ascending
// order, hence the merge.
std::vector<AddressRange> blocked_spans(const Arena& arena, const AllocationRequest& request) {
  std::vector<AddressRange> spans;
  for (const std::size_t key : request.conflicts) {
    const auto found = arena.assigned_root_spans.find(key);
    if (found == arena.assigned_root_spans.end()) continue;
    for (const AddressRange part : element_spans(found->second)) spans.push_back(part);
  }
  return memory::merge_ranges(std::move(spans));
}

// First fit inside one domain around the blocked element spans.
std::optional<std::uint32_t> sweep(const Domain& domain, const std::vector<AddressRange>& blocked) {
  // Starts aligned and only moves up to aligned addresses. With alignment 16, 32 bytes and a
  // blocked span 16 to 40, a start of 0 would reach 32 and overlap, so it moves to 48.
  std::uint64_t start = domain.lowest_start;
  for (const AddressRange span : blocked) {
    if (start >= span.end) continue;
    if (start + domain.bytes >= kU32Limit) return std::nullopt;
    if (span.start >= start + domain.bytes) continue;
    start = (std::uint64_t{span.end} + domain.alignment - 1) / domain.alignment * domain.alignment;
    if (start >= kU32Limit) return std::nullopt;
  }
  // One check after the loop is enough, because the start does not decrease on the way.
  if (start > domain.highest_start) return std::nullopt;
  return static_cast<std::uint32_t>(start);
}

std::string ranges_text(const std::vector<AddressRange>& ranges) { return support::debug(ranges); }

// Calls `part(lowest, limit, region1)` for each part of the free `range` a
// request of `request`'s class may take: a standard request either region's
// part (it never straddles them), an interleaved one only region 1 above the
// interleaved offset, and no request the host scratch window when it is live
// at load or at the end.
template <class Part>
void for_each_usable_part(const AllocationRequest& request, AddressRange range, std::uint32_t interleaved_offset,
                          Part&& part) {
  if (in_host_scratch(range) && (request.lifetime.first == 0 || request.lifetime.last == kLastStep)) return;
  const bool standard = request.memory_class == tensor::MemoryClass::Ipu21Standard;
  // For a range wholly in region 1 the limit here lies below the lowest start, and the region 1
  // call below is reversed in the same way for a range in region 0. Every callback must therefore
  // tolerate empty or reversed parts, as `make_domain` and `widest` do.
  if (standard) part(range.start, std::min<std::uint64_t>(range.end, memory::kRegion1Start), false);
  const std::uint64_t floor = standard ? memory::kRegion1Start
                                       : std::uint64_t{memory::kRegion1Start} + interleaved_offset;
  part(std::max<std::uint64_t>(range.start, floor), range.end, true);
}

}  // namespace

// The host window is a range of its own, which is how `in_host_scratch` and `unused_ranges`
// recognise it.
std::vector<AddressRange> default_base_ranges() { return {memory::kHostExchangeAperture, memory::kProgramData}; }

// One free range can yield two domains, one per region. Each carries the index of its range in
// `free`, so the caller can cut the chosen piece from the right one.
std::vector<std::pair<std::size_t, Domain>> domains(const AllocationRequest& request,
                                                    std::span<const AddressRange> free,
                                                    std::uint32_t interleaved_offset) {
  std::vector<std::pair<std::size_t, Domain>> out;
  const bool strided = request.region1_stride.has_value();
  for (std::size_t i = 0; i < free.size(); ++i) {
    const auto add = [&](std::uint64_t lowest, std::uint64_t limit, bool region1) {
      std::uint64_t size = request.bytes;
      // In region 1 the members of a strided request sit a full stride apart, so the size comes
      // from their count and not from `bytes`: three members at stride 64 take 192. Bounding the
      // count first keeps the product within 64 bits.
      if (region1 && strided) {
        const std::uint64_t count = request.assignments.size();
        if (count >= kU32Limit) return;
        size = count * *request.region1_stride;
        if (size >= kU32Limit) return;
      }
      // A strided request starts on an element boundary in either region. From the middle of an
      // element, a member that fills its stride would spill into the element of the next one.
      const std::uint32_t element = region1 ? memory::kRegion1ElementBytes : memory::kRegion0ElementBytes;
      if (auto d = make_domain(lowest, limit, strided ? element : 1, request.alignment, size)) out.emplace_back(i, *d);
    };
    for_each_usable_part(request, free[i], interleaved_offset, add);
  }
  return out;
}

// Widens a range to the whole memory elements it touches, since sharing part of an element is
// already a conflict. If elements were 16 bytes, 20 to 40 would become 16 to 48. The range is
// split at the start of region 1 because each region has its own element size, and an empty part
// adds nothing.
std::vector<AddressRange> element_spans(AddressRange range) {
  std::vector<AddressRange> out;
  auto widen = [&out](std::uint64_t start, std::uint64_t end, std::uint64_t element) {
    if (start >= end) return;
    const std::uint64_t lo = start / element * element;
    // The rounded end can reach 2^32, which does not fit the 32-bit field, so it is capped one
    // below.
    const std::uint64_t hi = std::min<std::uint64_t>((end + element - 1) / element * element, kU32Limit - 1);
    out.push_back({static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)});
  };
  widen(range.start, std::min(range.end, memory::kRegion1Start), memory::kRegion0ElementBytes);
  widen(std::max(range.start, memory::kRegion1Start), range.end, memory::kRegion1ElementBytes);
  return out;
}

// `base` stays as given while `free` shrinks; the lifetime-aware mode rebuilds `free` from it and
// `unused_ranges` measures against it.
Arena Arena::create(std::vector<AddressRange> base, std::uint32_t interleaved_offset) {
  Arena arena;
  arena.base = std::move(base);
  arena.free = arena.base;
  arena.interleaved_offset = interleaved_offset;
  return arena;
}

// Chooses a place without taking it; the caller must cut the range and call `record`. The lowest
// start over all domains wins, so region 0 is preferred to region 1, and the range index settles
// ties. The candidate's end cannot overflow, because a domain's highest start already leaves room
// for its bytes.
std::optional<Candidate> Arena::allocate(const AllocationRequest& request) const {
  const std::vector<AddressRange> blocked = blocked_spans(*this, request);
  std::optional<Candidate> best;
  auto key = [](const Candidate& c) { return std::tuple(c.start >= memory::kRegion1Start, c.start, c.range); };
  for (const auto& [range, domain] : domains(request, free, interleaved_offset)) {
    const auto start = sweep(domain, blocked);
    if (!start) continue;
    const Candidate candidate{range, *start, *start + domain.bytes};
    if (!best || key(candidate) < key(*best)) best = candidate;
  }
  return best;
}

void Arena::record(const AllocationRequest& request, std::uint32_t start, std::uint32_t end) {
  if (request.auxiliary) auxiliary_starts[*request.auxiliary] = start;
  // Each root gets the span of the whole request, not just its own part, so a later request that
  // conflicts with one member keeps clear of all of them.
  for (const auto& [root, offset] : request.assignments) assigned_root_spans[root] = {start, end};
  active.push_back({request.lifetime.last, start, end - start});
  allocated.push_back({start, end});
  if (lifetime_aware) lifetimes.push_back({request.lifetime, start, end});
}

// Reports bytes that no request has been given at any time, which differs from `free`: storage
// that expired counts as used here.
std::vector<AddressRange> Arena::unused_ranges() const {
  const std::vector<AddressRange> taken = memory::merge_ranges(allocated);
  std::vector<AddressRange> out;
  for (const AddressRange range : base) {
    if (range == memory::kHostExchangeAperture) continue;
    for (const AddressRange part : memory::uncovered_ranges(range.start, range.end, taken)) out.push_back(part);
  }
  return out;
}

// Gives every value of every root its address: the root's base plus the value's offset within the
// root. In region 1 a strided request ignores the assignment offset and uses the member's
// position, so with stride 64 the third root begins 128 bytes after the start. On overflow,
// addresses written before the failure stay in the map.
std::expected<void, PlacementError> assign_request(const AllocationRequest& request, std::uint32_t start,
                                                   const RootMembers& members, std::span<const std::uint32_t> offsets,
                                                   AddressMap& addresses) {
  for (std::size_t h = 0; h < request.assignments.size(); ++h) {
    const auto& [root, offset] = request.assignments[h];
    std::uint64_t base = 0;
    if (start >= memory::kRegion1Start && request.region1_stride) {
      if (h >= kU32Limit) return std::unexpected(PlacementError::Overflow{});
      base = std::uint64_t{start} + h * std::uint64_t{*request.region1_stride};
    } else {
      base = std::uint64_t{start} + offset;
    }
    if (base >= kU32Limit) return std::unexpected(PlacementError::Overflow{});
    const auto found = members.find(root);
    KORVEL_INVARIANT(found != members.end(), "no entry found for key {}", root);
    for (const low::BlockValueId v : found->second) {
      KORVEL_INVARIANT(v.value < offsets.size(), "block value {} has no offset", v.value);
      const std::uint64_t address = base + offsets[v.value];
      if (address >= kU32Limit) return std::unexpected(PlacementError::Overflow{});
      addresses[v] = static_cast<std::uint32_t>(address);
    }
  }
  return {};
}

namespace {

// A value by what a user can recognise: a program input by its name.
std::string held_value_name(const low::TileGraph& graph, const RootMembers& members, std::size_t root) {
  // The first member defined as a program value decides the name. A root without members is
  // "scratch"; one whose members all have other definitions is "staging".
  const auto found = members.find(root);
  if (found == members.end() || found->second.empty()) return "scratch";
  for (const low::BlockValueId v : found->second) {
    if (v.value >= graph.values.size()) continue;
    const auto* value = std::get_if<low::ShardDefinition::Value>(&graph.values[v.value].definition.kind);
    if (value == nullptr) continue;
    for (const auto& input : graph.inputs)
      if (input.value == value->value) return input.name;
    return fmt::format("intermediate value {}", value->value.value);
  }
  return "staging";
}

// The failure of `requests[failed]`, with what the tile held beside it: the
// requests placed before it whose lifetimes meet its own.
PlacementError out_of_memory(const low::TileGraph& graph, std::uint16_t tile,
                             std::span<const AllocationRequest> requests, std::size_t failed,
                             const RootMembers& members, const Arena& arena) {
  const AllocationRequest& request = requests[failed];
  PlacementError::OutOfMemory e{tile, request.memory_class, request.bytes};
  // What is taken while the request would live: the tile's memory less what
  // is free for it (values placed apart in time may share addresses).
  // The largest free range counts only what the request's class may use: a
  // free range in region 0 is no room for an interleaved value.
  std::uint64_t free_bytes = 0;
  for (const AddressRange range : arena.free) {
    const auto widest = [&](std::uint64_t lowest, std::uint64_t limit, bool) {
      // Alignment and conflicts are not considered, so the largest free range can be reported as
      // big enough for a request that still failed.
      if (limit > lowest) e.largest_free = std::max(e.largest_free, static_cast<std::uint32_t>(limit - lowest));
    };
    for_each_usable_part(request, range, arena.interleaved_offset, widest);
    free_bytes += range.end - range.start;
  }
  for (const AddressRange range : arena.base) e.held_bytes += range.end - range.start;
  e.held_bytes = e.held_bytes > free_bytes ? e.held_bytes - free_bytes : 0;
  std::vector<std::size_t> held;  // indices into `requests` of values placed and live beside it
  for (std::size_t j = 0; j < failed; ++j) {
    const AllocationRequest& placed = requests[j];
    // Both ends of a lifetime are inclusive, so a value last used at step 5 does meet one first
    // used at step 5.
    if (placed.lifetime.first > request.lifetime.last || request.lifetime.first > placed.lifetime.last) continue;
    held.push_back(j);
  }
  // Only the largest are named: naming looks through the program's inputs.
  constexpr std::size_t kNamed = 5;
  const auto named = static_cast<std::ptrdiff_t>(std::min(held.size(), kNamed));
  // The swapped operands sort by size descending and, for equal sizes, by request index ascending,
  // which keeps the message the same from run to run.
  std::partial_sort(held.begin(), held.begin() + named, held.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(requests[b].bytes, a) < std::tie(requests[a].bytes, b);
  });
  for (auto j = held.begin(); j != held.begin() + named; ++j) {
    const AllocationRequest& placed = requests[*j];
    e.largest_held.push_back(
        {placed.assignments.empty() ? "scratch" : held_value_name(graph, members, placed.assignments.front().first),
         placed.bytes});
  }
  return e;
}

}  // namespace

// Stops at the first request that fails; those before it stay in the arena and in `addresses`.
std::expected<void, PlacementError> allocate_requests(const low::TileGraph& graph, std::uint16_t tile,
                                                      std::span<const AllocationRequest> requests,
                                                      const RootMembers& members,
                                                      std::span<const std::uint32_t> offsets, Arena& arena,
                                                      AddressMap& addresses) {
  for (const AllocationRequest& request : requests) {
    if (arena.lifetime_aware) {
      // Rebuilds the free list for this request alone by removing from the base ranges every
      // placement whose lifetime meets its own. Earlier and later lifetimes are both compared, so
      // requests may arrive in any order of steps.
      arena.free = arena.base;
      for (const PlacedLifetime& placed : arena.lifetimes) {
        if (placed.lifetime.first > request.lifetime.last || request.lifetime.first > placed.lifetime.last) continue;
        const std::vector<AddressRange> cover{{placed.start, placed.end}};
        std::vector<AddressRange> next;
        for (const AddressRange range : arena.free) {
          for (const AddressRange part : memory::uncovered_ranges(range.start, range.end, cover)) next.push_back(part);
        }
        arena.free = std::move(next);
      }
      arena.active.clear();
    } else {
      std::vector<ActiveRange> still;
      // Returns storage whose last step lies strictly before this request's first. This mode
      // depends on requests arriving in ascending order of first step: once a range is released,
      // nothing remembers that it was in use earlier.
      for (const ActiveRange& entry : arena.active) {
        if (entry.last < request.lifetime.first) {
          arena.free.push_back({entry.start, entry.start + entry.size});
          // Joins neighbouring free pieces, since a request must fit inside a single range.
          arena.free = memory::merge_ranges(std::move(arena.free));
        } else {
          still.push_back(entry);
        }
      }
      arena.active = std::move(still);
    }

    const auto candidate = arena.allocate(request);
    if (!candidate) {
      if (support::log::enabled(support::log::Level::Debug, kTarget)) {
        std::string tensor_type = "none";
        if (!request.assignments.empty()) {
          const auto found = members.find(request.assignments.front().first);
          if (found != members.end() && !found->second.empty() &&
              found->second.front().value < graph.values.size()) {
            tensor_type = support::debug(graph.values[found->second.front().value].tensor_type);
          }
        }
        KORVEL_EVENT(Debug, kTarget, "tile allocation does not fit", {"tile", tile},
                     {"class", support::debug(request.memory_class)}, {"bytes", request.bytes},
                     {"alignment", request.alignment}, {"first", request.lifetime.first},
                     {"last", request.lifetime.last}, {"free", ranges_text(arena.free)},
                     {"active", support::debug(arena.active)}, {"tensor_type", tensor_type});
      }
      // The index comes from the element's address, so the loop must keep iterating by reference.
      return std::unexpected(out_of_memory(graph, tile, requests, static_cast<std::size_t>(&request - requests.data()),
                                           members, arena));
    }

    // Copied before the erase, which would invalidate a reference. The candidate's index is valid
    // only while `free` is unchanged since `allocate` ran.
    const AddressRange chosen = arena.free[candidate->range];
    arena.free.erase(arena.free.begin() + static_cast<std::ptrdiff_t>(candidate->range));
    // Puts back what is left on either side: taking 16 to 48 out of 0 to 100 leaves 0 to 16 and 48
    // to 100.
    if (chosen.start < candidate->start) arena.free.push_back({chosen.start, candidate->start});
    if (candidate->end < chosen.end) arena.free.push_back({candidate->end, chosen.end});
    std::sort(arena.free.begin(), arena.free.end(), [](AddressRange a, AddressRange b) {
      return std::tie(a.start, a.end) < std::tie(b.start, b.end);
    });

    arena.record(request, candidate->start, candidate->end);
    if (auto r = assign_request(request, candidate->start, members, offsets, addresses); !r) return r;
  }
  return {};
}

void debug_write(std::string& out, const Domain& domain) {
  support::DebugStruct(out, "Domain")
      .field("lowest_start", domain.lowest_start)
      .field("highest_start", domain.highest_start)
      .field("alignment", domain.alignment)
      .field("bytes", domain.bytes)
      .finish();
}

// Prints the last live step, the start, and then the size rather than the end.
void debug_write(std::string& out, const ActiveRange& range) {
  support::DebugTuple(out, "ActiveRange").field(range.last).field(range.start).field(range.size).finish();
}

}  // namespace zaz_ozazoda::place
