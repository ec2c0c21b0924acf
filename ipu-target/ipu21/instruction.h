#pragma once
// Supervisor instruction words that the target model encodes itself.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "support/error.h"

namespace ipu_target::ipu21::instruction {

struct InstructionError : support::VariantError<InstructionError> {
  // An instruction that cannot be encoded; `reason` is one of the encoder's fixed texts.
  struct Unencodable {
    std::string reason;
    bool operator==(const Unencodable&) const = default;
  };

  using Variant = std::variant<Unencodable>;
  template <support::ErrorCase<Variant> C>
  InstructionError(C c) : variant(std::move(c)) {}
  Variant variant;

  std::string message() const;
  bool operator==(const InstructionError&) const = default;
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
