/*
 * Encodes the supervisor delay word and renders the error given for a cycle count that does not
 * fit.
 */
#include "ipu-target/ipu21/instruction.h"

#include <fmt/format.h>

#include "support/debug.h"

namespace ipu_target::ipu21::instruction {

std::string InstructionError::message() const {
  return visit([](const Unencodable& e) { return fmt::format("invalid supervisor instruction: {}", e.reason); });
}

void debug_write(std::string& out, const InstructionError& e) {
  e.visit([&](const InstructionError::Unencodable& u) {
    support::DebugStruct(out, "InstructionError").field("reason", u.reason).finish();
  });
}

std::expected<std::uint32_t, InstructionError> encode_delay_m(std::uint32_t cycles) {
  // Zero must be refused here, because cycles - 1 would wrap and overwrite the opcode bits.
  if (cycles == 0 || cycles > kMaxDelayCycles) {
    return std::unexpected(InstructionError(InstructionError::Unencodable{"processor delay range"}));
  }
  // The field holds the count less one: 0x80000 becomes 0x7FFFF.
  return 0x40A00000u | (cycles - 1);
}

}  // namespace ipu_target::ipu21::instruction
