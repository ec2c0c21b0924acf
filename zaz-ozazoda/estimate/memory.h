#pragma once
// Per-tile memory figures shared by the program estimators.
#include <cstdint>
#include <string>

namespace zaz_ozazoda::estimate::memory {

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
