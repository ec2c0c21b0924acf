#pragma once
// What a tile's debug block reports: exception codes and exchange receive errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "ipu-target/ipu21/tile_memory_map.h"

namespace ipu_driver {

// Bits 4 to 7 of a context's status word.
enum class TileException : std::uint8_t {
  None = 0,
  RetirementBreak = 1,
  PatchedBreak0 = 2,
  PatchedBreak1 = 3,
  BreakOnSync = 4,
  FloatingPoint = 5,
  MemoryConflict = 6,
  InvalidExchangeConfiguration = 7,
  InvalidMemoryAddress = 8,
  InvalidOperand = 9,
  InvalidProgramCounter = 10,
  DataBreak = 11,
  InvalidInstruction = 12,
  ExchangeError = 13,
  MemoryError = 14,
  InstructionBreak = 15,
};

// Bits 27 to 29 of the context state word.
enum class TileExchangeReceiveError : std::uint8_t {
  None = 0,
  InstructionClash = 1,
  InstructionFetchClash = 2,
  Address = 3,
  Workers = 4,
  DataBreak = 5,
  Configuration = 6,
  Modification = 7,
};

TileException tile_exception_from_status(std::uint32_t status);
// "TEXCPT_NONE", "TEXCPT_RBRK", ...
std::string_view display_name(TileException e);
void debug_write(std::string& out, TileException e);
void debug_write(std::string& out, TileExchangeReceiveError e);

// The instruction words of the tile debug interface.
namespace tdi {
inline constexpr std::uint32_t put_m(std::uint32_t m) { return 0x43008070u + (m << 20); }
inline constexpr std::uint32_t kGetM0 = 0x41000070;
inline constexpr std::uint32_t kGetM1 = 0x41010070;
inline constexpr std::uint32_t kGetProgramCounter = 0x41000000;
inline constexpr std::uint32_t kGetContextStatus = 0x41000001;
inline constexpr std::uint32_t kLoad = 0x01F01000;
inline constexpr std::uint32_t kStore = 0x4F10F000;
inline constexpr std::uint32_t kCommand = 6;
}  // namespace tdi

// Registers of a tile's debug block, by offset within it.
namespace debug_block {
inline constexpr std::uint32_t kContextState = 0x00;
inline constexpr std::uint32_t kStopMask = 0x04;
inline constexpr std::uint32_t kInstruction = 0x0C;
inline constexpr std::uint32_t kContext = 0x10;
inline constexpr std::uint32_t kExceptionClear = 0x18;
inline constexpr std::uint32_t kData = 0x1C;
inline constexpr std::uint32_t kStatus = 0x20;
inline constexpr std::uint32_t kCommand = 0x24;
inline constexpr std::uint32_t kExchangeState0 = 0x28;
inline constexpr std::uint32_t kExchangeState1 = 0x2C;
inline constexpr std::uint32_t kStatusBusy = 1u << 3;
inline constexpr std::uint32_t kStatusError = 0x7;
}  // namespace debug_block

inline constexpr std::uint32_t kTileContexts = 7;  // context 0 is the supervisor
using ipu_target::ipu21::tile_memory::kTileMemoryEnd;
using ipu_target::ipu21::tile_memory::kTileMemoryStart;

}  // namespace ipu_driver
