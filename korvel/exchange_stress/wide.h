#pragma once
// The wide stress pattern: paired 64-bit multicasts from one source tile to
// complete receiver pairs, one case per exchange phase, over the matrix of
// standard and interleaved memory for source and destination and the first
// or second memory element of each. The host checks the results by reading
// back the expected spans.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/exchange_stress/error.h"
#include "korvel/exchange_stress/stress_package.h"

namespace korvel::exchange_stress {

struct WideOptions {
  std::uint16_t tiles = 0;
  std::uint32_t first_case = 0;
  std::uint32_t cases = 0;
  std::uint32_t payload_words = 0;
  bool validate = true;
  std::uint8_t receiver_mask = 3;  // bit j: keep position j of every receiver pair
  bool explicit_config = false;    // write the paired sender and order on every receiver
  bool all_active = false;         // tiles outside the transfer run the idle row
  std::uint16_t pairs = 1;
  std::uint16_t source = 0;             // logical
  std::uint16_t first_destination = 2;  // logical, even
};

namespace wide {

inline constexpr std::uint32_t kMatrixCases = 16;
inline constexpr std::uint32_t kRowRegionEnd = 0x60000;

// Where case `c` (below 16) sends from and receives into.
struct WideCase {
  std::string_view region;  // e.g. "standard->interleaved"
  std::uint32_t source_element = 0;
  std::uint32_t destination_element = 0;
  std::uint32_t sender_address = 0;
  std::uint32_t receive_address = 0;
  bool fits = false;  // the payload stays inside both selected memory elements
};
WideCase case_geometry(std::uint32_t c, std::uint32_t payload_words);

// The option checks, in order; the first that fails.
std::expected<void, StressError> validate(const WideOptions& options);

// Everything the package holds but the linked application; writes one
// "exchangeWide case=..." line per case to `log` as it goes.
std::expected<StressPrograms, StressError> programs(const WideOptions& options, std::FILE* log);

}  // namespace wide

// The package of the wide pattern; its per-case lines go to standard error.
std::expected<StressPackage, StressError> build_wide(const WideOptions& options, const ipu_elf::Toolchain& toolchain,
                                                     const std::filesystem::path& runtime_source);

}  // namespace korvel::exchange_stress
