#pragma once
// The account of one tile's memory while a package is assembled: the byte
// ranges still free and the labelled regions already taken. Memory is only
// ever taken, never given back, so the free list only shrinks.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "ipu-target/ipu21/tile_memory_map.h"
#include "support/error.h"

namespace zaz_ozazoda::memory {

// The tile memory map every stage shares; its bounds live with the target.
using ipu_target::ipu21::tile_memory::AddressRange;
using ipu_target::ipu21::tile_memory::kCompletionWord;
using ipu_target::ipu21::tile_memory::kEndCycleWord;
using ipu_target::ipu21::tile_memory::kEntryTrampoline;
using ipu_target::ipu21::tile_memory::kExecutableRegion;
using ipu_target::ipu21::tile_memory::kFirstLinkRegion;
using ipu_target::ipu21::tile_memory::kHostExchangeAperture;
using ipu_target::ipu21::tile_memory::kProgramData;
using ipu_target::ipu21::tile_memory::kRegion0ElementBytes;
using ipu_target::ipu21::tile_memory::kRegion1ElementBytes;
using ipu_target::ipu21::tile_memory::kRegion1Start;
using ipu_target::ipu21::tile_memory::kRuntimeState;
using ipu_target::ipu21::tile_memory::kStartCycleWord;
using ipu_target::ipu21::tile_memory::kTileMemoryEnd;
using ipu_target::ipu21::tile_memory::kTileMemoryStart;
using ipu_target::ipu21::tile_memory::kWorkerStackBase;

struct MemoryLayoutError : support::VariantError<MemoryLayoutError> {
  struct InvalidRequest {
    std::string label;
    bool operator==(const InvalidRequest&) const = default;
  };
  struct Overlap {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::string label;
    bool operator==(const Overlap&) const = default;
  };
  struct Unsatisfiable {
    std::uint32_t bytes = 0;
    std::string label;
    bool operator==(const Unsatisfiable&) const = default;
  };
  using Variant = std::variant<InvalidRequest, Overlap, Unsatisfiable>;
  template <support::ErrorCase<Variant> C>
  MemoryLayoutError(C c) : variant(std::move(c)) {}
  Variant variant;

  bool operator==(const MemoryLayoutError&) const = default;
  std::string message() const;
};

struct TileMemoryRegion {
  std::string label;
  // The region itself: the reserved range, or for an allocation its data.
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // What was taken from the free list (an allocation's trailing bytes and
  // end padding included).
  AddressRange reserved;

  bool operator==(const TileMemoryRegion&) const = default;
};

void debug_write(std::string& out, const TileMemoryRegion& region);

struct TileMemoryRequest {
  std::string label;
  std::uint32_t lower_bound = 0;  // the data starts at or after this
  std::uint32_t upper_bound = 0;  // the reservation ends at or before this
  std::uint32_t bytes = 0;        // at least 1
  std::uint32_t alignment = 1;    // power of two, for the start
  std::uint32_t end_alignment = 1;  // power of two, for the reservation's end
  std::uint32_t trailing_bytes = 0;  // kept free after the data, inside the reservation
};

class TileMemoryMap {
 public:
  // The tile memory left to a package beside the runtime.
  static constexpr AddressRange kUsable{kTileMemoryStart, kTileMemoryEnd};

  // A fresh tile: all of kUsable free, no regions.
  TileMemoryMap() : free_{kUsable} {}

  // Takes exactly [start, end), which must lie inside one free range.
  std::expected<TileMemoryRegion, MemoryLayoutError> reserve(std::string label, std::uint32_t start,
                                                             std::uint32_t end);
  // First fit over the free ranges in address order.
  std::expected<TileMemoryRegion, MemoryLayoutError> allocate(const TileMemoryRequest& request);
  // The lowest free address at or after `lower_bound` inside [window_start,
  // window_end) with the alignment; nothing is taken.
  std::expected<std::uint32_t, MemoryLayoutError> next_free(std::uint32_t lower_bound, std::uint32_t window_start,
                                                            std::uint32_t window_end, std::uint32_t alignment,
                                                            const std::string& label) const;
  // The free ranges clipped to [window_start, window_end), empty ones left out.
  std::vector<AddressRange> free_ranges(std::uint32_t window_start, std::uint32_t window_end) const;

  const std::vector<AddressRange>& free() const { return free_; }
  const std::vector<TileMemoryRegion>& regions() const { return regions_; }

 private:
  std::vector<AddressRange> free_;  // sorted, disjoint, never empty ranges
  std::vector<TileMemoryRegion> regions_;  // in the order they were taken
};

// Sorts the ranges and merges those that overlap or touch.
std::vector<AddressRange> merge_ranges(std::vector<AddressRange> ranges);

// The parts of [start, end) that no range covers; `ranges` sorted by start.
std::vector<AddressRange> uncovered_ranges(std::uint32_t start, std::uint32_t end,
                                           const std::vector<AddressRange>& ranges);

}  // namespace zaz_ozazoda::memory
