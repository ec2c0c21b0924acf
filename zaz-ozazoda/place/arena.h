#pragma once
// First-fit placement of allocation requests in one tile's memory.
//
// Region 0 lies below memory::kRegion1Start and is divided into 16 KiB memory
// elements, region 1 from there into 32 KiB elements. Conflicting requests
// never share an element. The host scratch window (the host exchange
// aperture) only takes values that are neither live from step 0 nor live to
// the end.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/allocation.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::place {

// The base ranges used when a caller supplies none.
std::vector<memory::AddressRange> default_base_ranges();

// The legal starts of one request inside one free range and one region:
// every multiple of `alignment` from `lowest_start` to `highest_start`.
struct Domain {
  std::uint32_t lowest_start = 0;
  std::uint32_t highest_start = 0;
  std::uint32_t alignment = 1;  // a power of two
  std::uint32_t bytes = 0;
  bool operator==(const Domain&) const = default;
};

// Per free range in order, its region-0 then its region-1 domain, each only
// when it exists; paired with the free range's index.
std::vector<std::pair<std::size_t, Domain>> domains(const AllocationRequest& request,
                                                    std::span<const memory::AddressRange> free,
                                                    std::uint32_t interleaved_offset);

// The region-0 and region-1 parts of a range, each widened to whole elements.
std::vector<memory::AddressRange> element_spans(memory::AddressRange range);

// A chosen start: ordered by (start in region 1, start), then free range.
struct Candidate {
  std::size_t range = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const Candidate&) const = default;
};

// A placed range still live in the linear mode.
struct ActiveRange {
  std::uint32_t last = 0;
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  bool operator==(const ActiveRange&) const = default;
};

struct PlacedLifetime {
  Lifetime lifetime;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const PlacedLifetime&) const = default;
};

// The allocator state of one tile for one placement attempt; cloned to
// restart an attempt from the same state.
struct Arena {
  std::vector<memory::AddressRange> base;
  std::vector<memory::AddressRange> free;  // sorted by (start, end)
  std::vector<ActiveRange> active;
  std::vector<PlacedLifetime> lifetimes;  // lifetime-aware mode only
  std::vector<memory::AddressRange> allocated;
  std::map<std::size_t, memory::AddressRange> assigned_root_spans;
  std::map<std::size_t, std::uint32_t> auxiliary_starts;
  std::uint32_t interleaved_offset = 0;  // below 0x8000
  // Linear mode returns a range once a later request starts after its owner's
  // last step; lifetime-aware mode recomputes free space per request.
  bool lifetime_aware = false;

  // A fresh arena in linear mode with everything in `base` free.
  static Arena create(std::vector<memory::AddressRange> base, std::uint32_t interleaved_offset);

  // The lowest feasible start over the current free list, or none.
  std::optional<Candidate> allocate(const AllocationRequest& request) const;
  // Books [start, end) as placed for the request.
  void record(const AllocationRequest& request, std::uint32_t start, std::uint32_t end);
  // The base ranges, host scratch left out, minus everything placed.
  std::vector<memory::AddressRange> unused_ranges() const;

  bool operator==(const Arena&) const = default;
};

using RootMembers = std::map<std::size_t, std::vector<low::BlockValueId>>;

// Writes the address of every block value the request covers.
std::expected<void, PlacementError> assign_request(const AllocationRequest& request, std::uint32_t start,
                                                   const RootMembers& members, std::span<const std::uint32_t> offsets,
                                                   AddressMap& addresses);

// Places the requests strictly in the given order.
std::expected<void, PlacementError> allocate_requests(const low::TileGraph& graph, std::uint16_t tile,
                                                      std::span<const AllocationRequest> requests,
                                                      const RootMembers& members,
                                                      std::span<const std::uint32_t> offsets, Arena& arena,
                                                      AddressMap& addresses);

void debug_write(std::string& out, const Domain& domain);
void debug_write(std::string& out, const ActiveRange& range);

}  // namespace zaz_ozazoda::place
