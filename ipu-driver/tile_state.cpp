/*
 * Turns the exception and receive error codes of a tile's debug block into enumerators and text.
 * The tables are indexed by enumerator value, so their entries must stay in the order of the enums
 * in the header.
 */
#include "ipu-driver/tile_state.h"

#include <array>

namespace ipu_driver {

// Four bits give 0 to 15, and each value has an enumerator.
TileException tile_exception_from_status(std::uint32_t status) {
  return static_cast<TileException>((status >> 4) & 0xf);
}

std::string_view display_name(TileException e) {
  static constexpr std::array<std::string_view, 16> kNames{
      "TEXCPT_NONE",     "TEXCPT_RBRK",         "TEXCPT_PBRK0",       "TEXCPT_PBRK1",
      "TEXCPT_BOS",      "TEXCPT_FP",           "TEXCPT_CONFLICT",    "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR", "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",     "TEXCPT_MEMERR",      "TEXCPT_IBRK"};
  // The mask keeps the index within the 16 entries. The view refers to static text, so it stays
  // valid after the call.
  return kNames[static_cast<std::size_t>(e) & 0xf];
}

void debug_write(std::string& out, TileException e) {
  static constexpr std::array<std::string_view, 16> kVariants{
      "None",          "RetirementBreak", "PatchedBreak0", "PatchedBreak1", "BreakOnSync",
      "FloatingPoint", "MemoryConflict",  "InvalidExchangeConfiguration",  "InvalidMemoryAddress",
      "InvalidOperand", "InvalidProgramCounter", "DataBreak", "InvalidInstruction", "ExchangeError",
      "MemoryError",   "InstructionBreak"};
  out += kVariants[static_cast<std::size_t>(e) & 0xf];
}

void debug_write(std::string& out, TileExchangeReceiveError e) {
  static constexpr std::array<std::string_view, 8> kVariants{
      "None", "InstructionClash", "InstructionFetchClash", "Address", "Workers", "DataBreak", "Configuration",
      "Modification"};
  // Masked with 0x7, as this table has eight entries.
  out += kVariants[static_cast<std::size_t>(e) & 0x7];
}

}  // namespace ipu_driver
