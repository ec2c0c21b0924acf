/*
 * Keeps the account of one tile's address space by cutting labelled half-open ranges out of a
 * sorted free list. Fixed placements go straight to `reserve`; `allocate` first searches for a
 * start and end that fit and then calls `reserve` too, so free ranges are split and regions
 * recorded in one place. Failures come back as MemoryLayoutError values and leave both lists as
 * they were. The two helpers at the end work on plain range vectors and touch no map state.
 */
#include "zaz-ozazoda/memory/tile_memory_map.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"

namespace zaz_ozazoda::memory {

namespace {

MemoryLayoutError invalid_request(std::string label) {
  return {MemoryLayoutError::InvalidRequest{std::move(label)}};
}

// v rounded up to a multiple of the power of two `alignment`, or nothing on overflow.
std::optional<std::uint32_t> align_up(std::uint32_t v, std::uint32_t alignment) {
  // For v = 13 and alignment 8, 13 + 7 = 20, and clearing the low three bits gives 16; a v already
  // on a multiple stays put. The mask only works for a power of two, so callers check the
  // alignment first.
  const auto bumped = support::checked_add(v, alignment - 1);
  if (!bumped) return std::nullopt;
  return *bumped & ~(alignment - 1);
}

}  // namespace

void debug_write(std::string& out, const TileMemoryRegion& region) {
  support::DebugStruct(out, "TileMemoryRegion")
      .field("label", region.label)
      .field("start", region.start)
      .field("end", region.end)
      .field("reserved", region.reserved)
      .finish();
}

std::string MemoryLayoutError::message() const {
  if (const auto* e = get<InvalidRequest>()) return fmt::format("invalid tile-memory request for {}", e->label);
  if (const auto* e = get<Overlap>()) {
    return fmt::format("tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation", e->label, e->start,
                       e->end);
  }
  // The other two alternatives are ruled out by now, so std::get cannot throw. A new alternative
  // in the variant needs its own branch above.
  const auto& e = std::get<Unsatisfiable>(variant);
  return fmt::format("no tile-memory range can satisfy {} ({} bytes)", e.label, e.bytes);
}

std::expected<TileMemoryRegion, MemoryLayoutError> TileMemoryMap::reserve(std::string label, std::uint32_t start,
                                                                          std::uint32_t end) {
  if (start >= end) return std::unexpected(invalid_request(std::move(label)));
  const auto it = std::find_if(free_.begin(), free_.end(),
                               [&](const AddressRange& r) { return r.start <= start && end <= r.end; });
  // Overlap also covers bounds outside kUsable, since the free list starts as kUsable and never
  // grows.
  if (it == free_.end()) {
    return std::unexpected(MemoryLayoutError{MemoryLayoutError::Overlap{start, end, std::move(label)}});
  }
  // Copied because the erase below invalidates the iterator, while the leftover pieces still need
  // the old bounds.
  const AddressRange taken = *it;
  std::vector<AddressRange> pieces;
  if (taken.start < start) pieces.push_back({taken.start, start});
  if (end < taken.end) pieces.push_back({end, taken.end});
  // Erase returns the position the old range held. Putting the low and then the high leftover
  // there keeps the list sorted without another sort; a range taken whole leaves no piece.
  const auto at = free_.erase(it);
  free_.insert(at, pieces.begin(), pieces.end());
  regions_.push_back(TileMemoryRegion{std::move(label), start, end, {start, end}});
  return regions_.back();
}

std::expected<TileMemoryRegion, MemoryLayoutError> TileMemoryMap::allocate(const TileMemoryRequest& request) {
  if (request.bytes == 0 || !std::has_single_bit(request.alignment) || !std::has_single_bit(request.end_alignment) ||
      request.lower_bound >= request.upper_bound) {
    return std::unexpected(invalid_request(request.label));
  }
  // Copied by value, as `reserve` may move or erase the elements of `free_` while this body still
  // runs.
  for (const AddressRange range : free_) {
    const auto start = align_up(std::max(range.start, request.lower_bound), request.alignment);
    if (!start) return std::unexpected(invalid_request(request.label));
    // With a range starting at 260, alignment 8, 10 bytes, 6 trailing bytes and end alignment 16,
    // the start is 264, the data ends at 274, the trailing bytes at 280 and the reservation at
    // 288.
    const auto data_end = support::checked_add(*start, request.bytes);
    if (!data_end) continue;
    const auto trailing_end = support::checked_add(*data_end, request.trailing_bytes);
    if (!trailing_end) continue;
    const auto reserved_end = align_up(*trailing_end, request.end_alignment);
    if (!reserved_end) return std::unexpected(invalid_request(request.label));
    if (*reserved_end > std::min(request.upper_bound, range.end)) continue;
    // `reserve` changes the free list; the loop ends here.
    auto region = reserve(request.label, *start, *reserved_end);
    KORVEL_INVARIANT(region.has_value(), "allocation inside a free range was refused: {}", region.error());
    // `reserve` recorded the whole reservation as the region. Only `end` is pulled back to the
    // data, so `reserved` still matches what left the free list; `region` holds the older end,
    // hence the return from `regions_`.
    regions_.back().end = *data_end;
    return regions_.back();
  }
  return std::unexpected(MemoryLayoutError{MemoryLayoutError::Unsatisfiable{request.bytes, request.label}});
}

std::expected<std::uint32_t, MemoryLayoutError> TileMemoryMap::next_free(std::uint32_t lower_bound,
                                                                         std::uint32_t window_start,
                                                                         std::uint32_t window_end,
                                                                         std::uint32_t alignment,
                                                                         const std::string& label) const {
  if (!std::has_single_bit(alignment)) return std::unexpected(invalid_request(label));
  for (const AddressRange& range : free_ranges(window_start, window_end)) {
    const auto candidate = align_up(std::max(range.start, lower_bound), alignment);
    // A lower bound past this range, or an alignment that overflows, moves the search to the next
    // range instead of failing.
    if (candidate && *candidate < range.end) return *candidate;
  }
  return std::unexpected(MemoryLayoutError{MemoryLayoutError::Unsatisfiable{1, label}});
}

std::vector<AddressRange> TileMemoryMap::free_ranges(std::uint32_t window_start, std::uint32_t window_end) const {
  std::vector<AddressRange> out;
  for (const AddressRange& range : free_) {
    // A range outside the window, or a reversed window, gives start >= end here and is dropped.
    const AddressRange clipped{std::max(range.start, window_start), std::min(range.end, window_end)};
    if (clipped.start < clipped.end) out.push_back(clipped);
  }
  return out;
}

std::vector<AddressRange> merge_ranges(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const AddressRange& a, const AddressRange& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  std::vector<AddressRange> out;
  for (const AddressRange& range : ranges) {
    // Sorting by start means a range can only join the last one written. Using <= merges
    // neighbours, so [0, 4) and [4, 8) give [0, 8); the max keeps [0, 10) whole when [2, 4)
    // follows.
    if (!out.empty() && range.start <= out.back().end) {
      out.back().end = std::max(out.back().end, range.end);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

std::vector<AddressRange> uncovered_ranges(std::uint32_t start, std::uint32_t end,
                                           const std::vector<AddressRange>& ranges) {
  std::vector<AddressRange> out;
  std::uint32_t cursor = start;
  for (const AddressRange& range : ranges) {
    if (range.start >= end) break;
    // Skipping ranges already passed keeps the cursor from moving backwards. For [0, 100) with
    // [10, 20), [15, 30) and [90, 120), the gaps are [0, 10) and [30, 90), and the cursor ends at
    // 120, so no tail is added.
    if (range.end <= cursor) continue;
    if (cursor < range.start) out.push_back({cursor, range.start});
    cursor = range.end;
  }
  if (cursor < end) out.push_back({cursor, end});
  return out;
}

}  // namespace zaz_ozazoda::memory
