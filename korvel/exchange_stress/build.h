#pragma once
// The random, overlap and loopback stress programs, drawn from one seeded
// generator.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "korvel/exchange_stress/error.h"
#include "korvel/exchange_stress/stress_package.h"

namespace korvel::exchange_stress {

struct BuildOptions {
  std::uint64_t seed = 0;
  std::uint16_t active_tiles = 0;
  std::uint32_t cases = 0;
  std::uint32_t max_words = 0;
  std::uint32_t max_transfers = 0;
  std::uint32_t max_compute_delay = 0;
  bool overlap = false;
  bool loopback = false;
};

// Builds the package and writes its "exchangeStress ..." record to standard error.
std::expected<StressPackage, StressError> build(const BuildOptions& options, const ipu_elf::Toolchain& toolchain,
                                                const std::filesystem::path& runtime_source);

}  // namespace korvel::exchange_stress
