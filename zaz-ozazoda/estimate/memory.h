#pragma once
// Per-tile memory figures shared by the program estimators.
#include <cstdint>
#include <string>

#include "support/json.h"

namespace zaz_ozazoda::estimate::memory {

// Fixed tile-memory bounds that hold whatever the options say: the most
// memory a tile budget may count on, and the largest interleaved peak or
// single standard allocation that fits.
inline constexpr std::uint64_t kTileMemoryCeiling = 586'960;
inline constexpr std::uint64_t kLargestAllocation = 424'880;

// Bytes on one tile by memory class.
struct MemoryUsage {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;

  bool operator==(const MemoryUsage&) const = default;
};

// The peak bytes any tile holds at any step of a program or region.
struct MemoryPeaks {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;          // standard plus interleaved, saturating
  std::uint64_t exchange_rows = 0;  // exchange-row code, summed over operations
  std::uint64_t maximum_standard_allocation = 0;

  bool operator==(const MemoryPeaks&) const = default;
};

void debug_write(std::string& out, const MemoryUsage& usage);
void debug_write(std::string& out, const MemoryPeaks& peaks);

}  // namespace zaz_ozazoda::estimate::memory

// {"standard": n, "interleaved": n}
template <>
struct support::json::Codec<zaz_ozazoda::estimate::memory::MemoryUsage> {
  static Value write(const zaz_ozazoda::estimate::memory::MemoryUsage& usage);
  static Result<zaz_ozazoda::estimate::memory::MemoryUsage> read(const Value& v);
};

// {"standard", "interleaved", "total", "exchange_rows", "maximum_standard_allocation"}
template <>
struct support::json::Codec<zaz_ozazoda::estimate::memory::MemoryPeaks> {
  static Value write(const zaz_ozazoda::estimate::memory::MemoryPeaks& peaks);
  static Result<zaz_ozazoda::estimate::memory::MemoryPeaks> read(const Value& v);
};
