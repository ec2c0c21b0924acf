#pragma once
// Supervisor instruction words that the target model encodes itself.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ipu_target::ipu21::instruction {

// An instruction that cannot be encoded; `reason` is a static text.
struct InstructionError {
  std::string_view reason;

  std::string message() const;
  bool operator==(const InstructionError& other) const { return reason == other.reason; }
};
void debug_write(std::string& out, const InstructionError& e);

inline constexpr std::uint32_t kMaxDelayCycles = 0x80000;

// The delay word for 1..=0x80000 cycles.
std::expected<std::uint32_t, InstructionError> encode_delay_m(std::uint32_t cycles);

}  // namespace ipu_target::ipu21::instruction

namespace ipu_target {
using ipu21::instruction::encode_delay_m;
using ipu21::instruction::InstructionError;
}  // namespace ipu_target
