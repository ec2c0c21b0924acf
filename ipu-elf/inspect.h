#pragma once
// Kernel object inspection: checks that bytes are a 32-bit little-endian ELF
// object for the tile processor and summarises it. The kernel cache accepts
// an artifact only when this succeeds.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ipu-elf/error.h"

namespace ipu_elf {

inline constexpr std::uint16_t kIpu21Machine = 0xf8;

struct ObjectSummary {
  std::string machine;                       // always "IPU21"
  std::vector<std::string> sections;         // section-table order, null section excluded
  std::vector<std::string> defined_symbols;  // byte-wise ascending, duplicates kept
  std::vector<std::string> undefined_symbols;
  std::vector<std::uint32_t> relocation_types;  // ascending, each once
  bool operator==(const ObjectSummary&) const = default;
};

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes);

// The header checks that come before any parsing, shared with the linker.
std::expected<void, ElfError> check_object_header(std::span<const std::uint8_t> bytes);

}  // namespace ipu_elf
