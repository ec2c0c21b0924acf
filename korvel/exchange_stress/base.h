#pragma once
// The base stress pattern: send-base relocation. Eight fixed cases move 128
// words of a 384-word block on tile 0 through two stand-alone rows (send
// address relative to a repeat pointer, then absolute) and one program per
// tile that chains three relocation phases and writes the receive and send
// bases itself. The transfer kind rotates with the case: point-to-point,
// multicast, paired 64-bit multicast and loopback multicast. Receivers check
// every run on the tile and the host reads every destination back.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "ipu-exchange/phase_builder.h"
#include "ipu-target/ipu21/instruction.h"
#include "korvel/exchange_stress/error.h"
#include "korvel/exchange_stress/stress_package.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace korvel::exchange_stress::base {

inline constexpr std::uint32_t kCases = 8;
inline constexpr std::uint16_t kActiveTiles = 4;
inline constexpr std::uint32_t kWordsPerTransfer = 128;
inline constexpr std::uint32_t kSourceWords = 384;
inline constexpr std::uint32_t kRepeatCount = 3;
inline constexpr std::uint32_t kRepeatStride = 512;
inline constexpr std::uint32_t kRowRegionStart = zaz_ozazoda::memory::kExecutableRegion.start;

enum class Kind : std::uint8_t { Point, Multicast, Paired, Loopback };

// The fixed geometry of one case.
struct Case {
  std::uint32_t number = 0;
  Kind kind = Kind::Point;
  std::vector<std::uint16_t> receivers;      // logical tiles, in transfer order
  std::uint32_t source_address = 0;          // S, on tile 0 and every receiver
  std::uint32_t destination = 0;             // D, the stand-alone rows' buffer
  std::array<std::uint32_t, 3> relocation{};  // P(k), the relocation phases' buffers
  std::vector<std::uint32_t> source_words;   // the 384 words at S
};
Case case_geometry(std::uint32_t number);

// The four words that set tile `tile`'s bases before relocation phase `k`
// with receive base `receive_base`: a set-immediate into register 8 and the
// writes of the receive and send bases, or four delays of the same 28 cycles
// where the tile writes neither. A receive base above 0xFFFFF fails with
// "setzi operand".
std::expected<std::array<std::uint32_t, 4>, ipu_target::InstructionError> relocation_prologue(
    std::uint16_t tile, Kind kind, std::uint32_t k, std::uint32_t receive_base);

// Appends delays of `cycles` cycles (at least 2) so that the program ends at
// an even word count: one delay after an odd count, else a one-cycle delay
// and one of `cycles` - 1.
std::expected<void, ipu_target::InstructionError> pad_to_horizon(std::vector<std::uint32_t>& program,
                                                                 std::uint32_t cycles);

// Tile `tile`'s program over the three relocation phases of case `c`.
std::expected<std::vector<std::uint32_t>, StressError> relocation_program(
    std::uint16_t tile, const Case& c, std::span<const ipu_exchange::PhasePrograms, 3> phases);

// Everything the package holds but the linked application.
std::expected<StressPrograms, StressError> programs();

std::expected<StressPackage, StressError> build(const ipu_elf::Toolchain& toolchain,
                                                const std::filesystem::path& runtime_source);

}  // namespace korvel::exchange_stress::base
