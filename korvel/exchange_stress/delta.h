#pragma once
// The delta stress pattern: one multicast of 16 words from tile 0 to tiles 1
// and 2, inside a program on every tile that presets the exchange address
// controls 0xA2 and 0xA8 and stores both before and after its row. The host
// reads back the received words and the stored controls: the sender moves
// only 0xA8 and the receivers only 0xA2, each to the end of its words.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "korvel/exchange_stress/error.h"
#include "korvel/exchange_stress/stress_package.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace korvel::exchange_stress::delta {

inline constexpr std::uint32_t kWords = 16;
inline constexpr std::uint32_t kSourceAddress = 0x65000;
inline constexpr std::uint32_t kDestination = 0x60000;
inline constexpr std::uint32_t kControlRecord = 0x70000;
inline constexpr std::uint32_t kProgramAddress = zaz_ozazoda::memory::kExecutableRegion.start;
inline constexpr std::uint16_t kActiveTiles = 3;

// The program around a tile's row body (its row without the end word).
std::vector<std::uint32_t> control_program(const std::vector<std::uint32_t>& row_body);

// Everything the package holds but the linked application.
std::expected<StressPrograms, StressError> programs();

std::expected<StressPackage, StressError> build(const ipu_elf::Toolchain& toolchain,
                                                const std::filesystem::path& runtime_source);

}  // namespace korvel::exchange_stress::delta
