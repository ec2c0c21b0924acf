#pragma once
// Words the host expects to find in one logical tile's memory after a run.
#include <cstdint>
#include <vector>

namespace korvel::exchange_stress {

struct ExpectedSpan {
  std::uint16_t tile = 0;      // logical
  std::uint32_t address = 0;   // byte address of the first word
  std::vector<std::uint32_t> words;
  bool operator==(const ExpectedSpan&) const = default;
};

}  // namespace korvel::exchange_stress
