#pragma once
// SipHash-1-3 with both keys zero and a 64-bit result: a stable digest of a
// short byte message, the same on every machine and in every run.
#include <cstdint>
#include <span>

namespace support {

std::uint64_t siphash13(std::span<const std::uint8_t> message);

// Appends `value` to a message, least significant byte first.
template <class T, class Out>
void put_le(Out& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace support
