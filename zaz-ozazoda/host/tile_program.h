#pragma once
// What one tile needs to take part in the host exchange batches: its host
// phases, the exchange programs placed one after another from its host code
// base, the data words they read and one descriptor per active phase, placed
// in the tile's free memory.
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "ipu-package/application.h"
#include "zaz-ozazoda/host/host_program.h"
#include "zaz-ozazoda/host/plan.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/build_error.h"

namespace zaz_ozazoda::host {

// The program of a tile with nothing to do in a batch.
inline constexpr std::uint32_t kIdleProgram[] = {0x40C00001, 0x41800001, 0x43A00000};
inline constexpr std::uint32_t kCodeFlags = 5;
inline constexpr std::uint32_t kDataFlags = 1;
inline constexpr std::uint32_t kDescriptorBytes = 12;

// Free tile memory for host data; the order of the ranges breaks ties.
class DataArena {
 public:
  explicit DataArena(std::vector<memory::AddressRange> ranges) : ranges_(std::move(ranges)) {}

  // A 4-aligned block of `size` bytes from the range it leaves the least of,
  // then the lower start, then the earlier range.
  std::expected<std::uint32_t, package::PackageBuildError> allocate(std::uint32_t size);

  const std::vector<memory::AddressRange>& ranges() const { return ranges_; }

 private:
  std::vector<memory::AddressRange> ranges_;
};

struct TileHostPlan {
  std::vector<HostPhase> phases;              // one per batch
  std::vector<ipu_package::Segment> segments;  // in the order they were made
  std::uint32_t host_data_bytes = 0;          // shared data words counted per phase
  std::uint32_t code_end = 0;                 // one past the last program
};

// Every tile's place in each batch, worked out once for all of them: a tile
// that searched every batch itself made planning the whole chip quadratic.
class BatchIndex {
 public:
  explicit BatchIndex(std::span<const Batch> batches);

  std::size_t size() const { return batches_.size(); }
  // The first transfer of batch `b` on `tile`; none when it has none.
  const Transfer* own(std::size_t b, std::uint16_t tile) const;
  // What `xreq_targets` gives for batch `b` and `tile`.
  std::expected<std::vector<std::uint16_t>, package::PackageBuildError> targets(std::size_t b,
                                                                                std::uint16_t tile) const;

 private:
  std::span<const Batch> batches_;
  // Per batch, its (tile, transfer index) pairs by tile, the first of a tile only.
  std::vector<std::vector<std::pair<std::uint16_t, std::uint32_t>>> owners_;
  // Per batch, its transfer tiles grouped by their request bits in batch
  // order, and where each group starts (one more entry than groups).
  std::vector<std::vector<std::uint16_t>> requested_;
  std::vector<std::vector<std::uint32_t>> group_starts_;
  std::vector<bool> unaddressable_;  // a transfer tile no request packet can name
};

// `batches` are the staged batches of all groups, weights, inputs, outputs.
std::expected<TileHostPlan, package::PackageBuildError> plan_tile(std::uint16_t tile, const BatchIndex& batches,
                                                                  std::uint32_t host_code_base,
                                                                  std::span<const memory::AddressRange> data_ranges);
std::expected<TileHostPlan, package::PackageBuildError> plan_tile(std::uint16_t tile, std::span<const Batch> batches,
                                                                  std::uint32_t host_code_base,
                                                                  std::span<const memory::AddressRange> data_ranges);

// The transfer tiles of the batch that `tile` issues exchange requests for:
// those equal to it in bits 0 and 2 to 5 while it has all other bits clear.
std::expected<std::vector<std::uint16_t>, package::PackageBuildError> xreq_targets(const Batch& batch,
                                                                                   std::uint16_t tile);

// Little-endian, four bytes per word.
std::vector<std::uint8_t> words(std::span<const std::uint32_t> values);

// "host plan address overflow" past 32 bits.
std::expected<std::uint32_t, package::PackageBuildError> align_up(std::uint32_t value, std::uint32_t alignment);

}  // namespace zaz_ozazoda::host
