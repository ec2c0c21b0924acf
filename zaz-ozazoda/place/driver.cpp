/*
 * Computes addresses, strides and spare ranges for a whole program by placing its tiles
 * independently and merging the results. `place_with_auxiliary` checks the inputs and runs
 * `place_tile` for each tile index. That function builds a pristine `Arena` and the request list,
 * then hands both to `allocate_tile`. The arena and addresses that come back feed
 * `iterated_strides`, which can still reject the tile. The analysis is shared between tiles and
 * must cover each of them before the parallel step starts, while arenas and address maps belong to
 * one tile.
 */
#include "zaz-ozazoda/place/driver.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "support/error.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/place/dump.h"
#include "zaz-ozazoda/place/search.h"

namespace zaz_ozazoda::place {

using memory::AddressRange;

namespace {

constexpr const char* kTarget = "zaz_ozazoda::place";

// `v & (v - 1)` clears the lowest set bit, so it is zero just when one bit was set: 16 & 15 is 0,
// but 24 & 23 leaves 16. Zero would pass that test too and is excluded first.
bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Accepts non-empty ranges in ascending order that do not overlap; ranges that merely touch are
// fine, and so is an empty list. The host exchange aperture is exempt from the program data bounds
// only when it matches exactly, and it must still sit at its sorted position in the list.
bool valid_base(std::span<const AddressRange> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const AddressRange r = ranges[i];
    if (r != memory::kHostExchangeAperture && !(memory::kProgramData.start <= r.start && r.start < r.end && r.end <= memory::kProgramData.end)) return false;
    if (i + 1 < ranges.size() && r.end > ranges[i + 1].start) return false;
  }
  return true;
}

bool interleaved_first(const AllocationRequest& r) { return r.memory_class == tensor::MemoryClass::Ipu21Interleaved; }

// Orders by first step, then interleaved requests before others, then larger alignment, larger
// size and earlier last step. The negation puts interleaved first because false sorts before true,
// and swapping `a` and `b` in a field makes that field descending. The first step has to lead
// because the linear arena gives a range back once a later request starts after its owner's last
// step.
void start_order(std::vector<AllocationRequest>& requests) {
  std::stable_sort(requests.begin(), requests.end(), [](const AllocationRequest& a, const AllocationRequest& b) {
    return std::tuple(a.lifetime.first, !interleaved_first(a), b.alignment, b.bytes, a.lifetime.last) <
           std::tuple(b.lifetime.first, !interleaved_first(b), a.alignment, a.bytes, b.lifetime.last);
  });
}

// Widened to signed 64 bits before subtracting, so the difference cannot wrap; steps 3 to 7 give
// 4.
std::int64_t span_of(const Lifetime& l) { return std::int64_t{l.last} - std::int64_t{l.first}; }

// Alignment outranks size here: a 16-byte request aligned to 64 goes before a 4096-byte one
// aligned to 8. Ties then go to the longer lifetime and after that to the earlier first step.
// Starts are no longer ascending, so this order needs an arena in lifetime-aware mode.
void size_order(std::vector<AllocationRequest>& requests) {
  std::stable_sort(requests.begin(), requests.end(), [](const AllocationRequest& a, const AllocationRequest& b) {
    return std::tuple(b.alignment, b.bytes, span_of(b.lifetime), a.lifetime.first) <
           std::tuple(a.alignment, a.bytes, span_of(a.lifetime), b.lifetime.first);
  });
}

const AddressRange& root_span(const Arena& arena, std::size_t root) {
  const auto found = arena.assigned_root_spans.find(root);
  KORVEL_INVARIANT(found != arena.assigned_root_spans.end(), "no span recorded for root {}", root);
  return found->second;
}

std::uint32_t address_of(const AddressMap& addresses, low::BlockValueId v) {
  const auto found = addresses.find(v);
  KORVEL_INVARIANT(found != addresses.end(), "no address for block value {}", v.value);
  return found->second;
}

}  // namespace

std::expected<TileAttempt, PlacementError> allocate_tile(const low::TileGraph& graph, std::uint16_t tile,
                                                         std::vector<AllocationRequest> requests,
                                                         const RootMembers& members,
                                                         std::span<const std::uint32_t> offsets,
                                                         const Arena& pristine) {
  // Works on a copy, since a failed pass leaves its partial bookings in the arena and `pristine`
  // is needed again for the later strategies.
  TileAttempt attempt{pristine, {}};
  start_order(requests);
  auto normal = allocate_requests(graph, tile, requests, members, offsets, attempt.arena, attempt.addresses);
  if (normal) {
    dump::capture(tile, requests, attempt.arena, true);
    return attempt;
  }
  if (!normal.error().is<PlacementError::OutOfMemory>()) return std::unexpected(std::move(normal.error()));

  // Free space recomputed per request, largest first: recovers tiles that
  // the start order fragmented.
  Arena aware = pristine;
  aware.lifetime_aware = true;
  // `aware` itself stays unbooked, so it can be reused if the search finds a solution.
  attempt.arena = aware;
  attempt.addresses.clear();
  size_order(requests);
  auto sized = allocate_requests(graph, tile, requests, members, offsets, attempt.arena, attempt.addresses);
  // Success and any error other than running out of memory both end here; only the latter kind of
  // failure goes on to the search.
  if (sized || !sized.error().is<PlacementError::OutOfMemory>()) {
    dump::capture(tile, requests, attempt.arena, sized.has_value());
    if (!sized) return std::unexpected(std::move(sized.error()));
    KORVEL_EVENT(Debug, kTarget, "recovered fragmented tile with size-ordered placement", {"tile", tile});
    return attempt;
  }

  // The requests are still in size order at this point. The solution is read back by position, so
  // they must not be reordered between this call and the loop below.
  const search::Outcome outcome = search::solve(requests, pristine);
  KORVEL_EVENT(Debug, kTarget, "bounded tile placement search", {"tile", tile}, {"nodes", outcome.nodes},
               {"excess_live_bytes", outcome.excess_live_bytes}, {"recovered", outcome.solution.has_value()});
  if (!outcome.solution) {
    dump::capture(tile, requests, attempt.arena, false);
    // When the search finds nothing, the caller gets the out-of-memory error of the size-ordered
    // pass.
    return std::unexpected(std::move(sized.error()));
  }
  // Replaces the arena half filled by the failed pass. The solution is then replayed through
  // `record` and `assign_request`, so that the arena and the addresses end up describing the same
  // placement.
  attempt.arena = std::move(aware);
  attempt.addresses.clear();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const AddressRange position = (*outcome.solution)[i];
    attempt.arena.record(requests[i], position.start, position.end);
    if (auto r = assign_request(requests[i], position.start, members, offsets, attempt.addresses); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  dump::capture(tile, requests, attempt.arena, true);
  return attempt;
}

std::expected<AddressMap, PlacementError> iterated_strides(std::span<const IteratedGroup> groups,
                                                           const AddressMap& addresses,
                                                           std::span<const std::size_t> roots, const Arena& arena) {
  AddressMap strides;
  for (const IteratedGroup& group : groups) {
    KORVEL_INVARIANT(!group.values.empty(), "iterated group without values");
    // The group's own shard supplies the base address; the loop below also checks that value 0
    // lies exactly there.
    const std::uint32_t base = address_of(addresses, group.shard);
    std::uint32_t stride = 0;
    if (group.values.size() >= 2) {
      const std::uint32_t second = address_of(addresses, group.values[1]);
      // Both addresses are unsigned, so a descending pair would wrap to a huge stride. Equal
      // addresses pass and give a stride of 0, which then requires all values to share one
      // address.
      if (second < base) return std::unexpected(PlacementError::IteratedStride{});
      stride = second - base;
    } else {
      const std::uint32_t v = group.values.front().value;
      KORVEL_INVARIANT(v < roots.size(), "block value {} has no root", v);
      const AddressRange span = root_span(arena, roots[v]);
      // A single value has no neighbour to measure against, so the span booked for its root serves
      // as the stride.
      stride = span.end - span.start;
    }
    if (stride % 4 != 0) return std::unexpected(PlacementError::IteratedStride{});
    for (std::size_t k = 0; k < group.values.size(); ++k) {
      // With base 0x50000 and a second value at 0x50040 the stride is 0x40, so the third must be
      // at 0x50080. The 64-bit arithmetic keeps a large `k * stride` from wrapping round to a
      // matching address.
      const std::uint64_t expected = std::uint64_t{base} + k * std::uint64_t{stride};
      if (address_of(addresses, group.values[k]) != expected) return std::unexpected(PlacementError::IteratedStride{});
    }
    strides[group.shard] = stride;
  }
  return strides;
}

std::expected<TilePlacement, PlacementError> place_tile(std::size_t tile_index, const low::LowProgram& program,
                                                        std::span<const AddressRange> base_ranges,
                                                        std::uint32_t interleaved_offset,
                                                        const AllocationAnalysis& analysis,
                                                        std::span<const AuxiliaryRequest> auxiliary) {
  // Tile numbers are carried in 16 bits from here on, so a larger index has to be refused before
  // the cast.
  if (tile_index > 0xffff) return std::unexpected(PlacementError::Overflow{});
  const auto tile = static_cast<std::uint16_t>(tile_index);
  const low::TileGraph& graph = *program.graph;

  std::vector<AddressRange> base;
  for (const AddressRange r : base_ranges) {
    // Tile memory initialised at load time keeps the host scratch window.
    if (graph.load_time_padding && r == memory::kHostExchangeAperture) continue;
    base.push_back(r);
  }
  const Arena pristine = Arena::create(std::move(base), interleaved_offset);
  const TileAllocations& allocations = low::element_at(analysis.tiles, tile, "tile allocations");

  auto requests = allocation_requests(program, analysis, tile);
  if (!requests) return std::unexpected(std::move(requests.error()));
  for (std::size_t j = 0; j < auxiliary.size(); ++j) {
    AllocationRequest r;
    // The index in the auxiliary list is the key under which the start is looked up in
    // `auxiliary_starts` after placement. These requests are appended after the program's own, and
    // the stable sorts keep that order between equal keys.
    r.auxiliary = j;
    r.lifetime = {auxiliary[j].first, auxiliary[j].last, true};
    r.bytes = auxiliary[j].bytes;
    r.alignment = auxiliary[j].alignment;
    requests->push_back(std::move(r));
  }

  auto attempt = allocate_tile(graph, tile, std::move(*requests), allocations.members, analysis.offsets, pristine);
  if (!attempt) return std::unexpected(std::move(attempt.error()));

  TilePlacement placed;
  // Has to run before `attempt->addresses` is moved into the result below.
  auto strides = iterated_strides(allocations.groups, attempt->addresses, analysis.roots, attempt->arena);
  if (!strides) return std::unexpected(std::move(strides.error()));
  placed.strides = std::move(*strides);
  for (std::size_t j = 0; j < auxiliary.size(); ++j) {
    const auto found = attempt->arena.auxiliary_starts.find(j);
    KORVEL_INVARIANT(found != attempt->arena.auxiliary_starts.end(), "auxiliary request {} was not placed", j);
    const AuxiliaryRequest& a = auxiliary[j];
    placed.auxiliary.push_back({a.label, found->second, a.bytes, a.first, a.last});
  }
  placed.spare_ranges = attempt->arena.unused_ranges();
  placed.addresses = std::move(attempt->addresses);
  return placed;
}

std::expected<AllocationAnalysis, PlacementError> analyze_for_placement(const low::LowProgram& program,
                                                                       std::size_t auxiliary_tiles) {
  auto analysis = analyze_allocations(program);
  if (!analysis) return analysis;
  const std::size_t tiles = std::max<std::size_t>(program.graph->tile_count, auxiliary_tiles);
  // Gives tiles beyond the analysed ones a default entry, so that the lookup in `place_tile`
  // succeeds for them. The list is never shortened.
  if (analysis->tiles.size() < tiles) analysis->tiles.resize(tiles);
  return analysis;
}

std::expected<Placement, PlacementError> place_with_auxiliary(const low::LowProgram& program,
                                                              std::span<const AddressRange> base_ranges,
                                                              std::uint32_t interleaved_offset,
                                                              std::span<const std::vector<AuxiliaryRequest>> auxiliary) {
  auto analysis = analyze_for_placement(program, auxiliary.size());
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  return place_with_auxiliary(program, *analysis, base_ranges, interleaved_offset, auxiliary);
}

std::expected<Placement, PlacementError> place_with_auxiliary(const low::LowProgram& program,
                                                              const AllocationAnalysis& shared,
                                                              std::span<const AddressRange> base_ranges,
                                                              std::uint32_t interleaved_offset,
                                                              std::span<const std::vector<AuxiliaryRequest>> auxiliary) {
  const auto started = std::chrono::steady_clock::now();
  for (const auto& list : auxiliary) {
    for (const AuxiliaryRequest& a : list) {
      // Checked up front for every list, so no tile is placed if one request is malformed. A
      // lifetime of a single step, with `first` equal to `last`, is accepted.
      if (a.bytes == 0 || !is_power_of_two(a.alignment) || a.first > a.last) {
        return std::unexpected(PlacementError::Overflow{});
      }
    }
  }
  if (interleaved_offset > 0x7fff) return std::unexpected(PlacementError::Overflow{});
  if (!valid_base(base_ranges)) {
    // A malformed base list is reported as running out of memory, with tile 0 and zero bytes as
    // placeholders rather than a real request.
    return std::unexpected(PlacementError::OutOfMemory{0, tensor::MemoryClass::Ipu21Standard, 0});
  }

  const low::TileGraph& graph = *program.graph;
  // Auxiliary lists may reach past the program's tiles: 4 graph tiles with 6 lists place 6 tiles.
  const std::size_t tiles = std::max<std::size_t>(graph.tile_count, auxiliary.size());
  KORVEL_INVARIANT(shared.tiles.size() >= tiles, "the placement analysis covers {} of {} tiles", shared.tiles.size(),
                   tiles);
  auto placed = support::parallel::try_map(tiles, [&](std::size_t t) {
    const std::span<const AuxiliaryRequest> own =
        t < auxiliary.size() ? std::span<const AuxiliaryRequest>(auxiliary[t]) : std::span<const AuxiliaryRequest>();
    return place_tile(t, program, base_ranges, interleaved_offset, shared, own);
  });
  if (!placed) return std::unexpected(std::move(placed.error()));

  Placement placement;
  placement.spare_ranges.reserve(tiles);
  placement.auxiliary.reserve(tiles);
  // Each tile adds one entry to `spare_ranges` and `auxiliary`, even an empty one, so both vectors
  // stay in step with `placed`. Addresses and strides are instead merged into maps keyed by block
  // value.
  for (TilePlacement& tile : *placed) {
    placement.addresses.insert(tile.addresses.begin(), tile.addresses.end());
    placement.strides.insert(tile.strides.begin(), tile.strides.end());
    placement.spare_ranges.push_back(std::move(tile.spare_ranges));
    placement.auxiliary.push_back(std::move(tile.auxiliary));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  KORVEL_EVENT(Debug, kTarget, "placed tile storage", {"tiles", graph.tile_count}, {"shards", graph.values.size()},
               {"elapsed_us", static_cast<std::uint64_t>(elapsed.count())});
  return placement;
}

}  // namespace zaz_ozazoda::place
