#pragma once
// The exchange-fabric timing of the IPU21 between physical tiles.
//
// A physical tile number is read as: bit 0 the side, bit 1 the pair bit,
// bits 2..5 the row (bit 5 doubling as the half), bits 6..10 the column.
#include <cstdint>

namespace ipu_target::ipu21::fabric {

// Cycles from a word leaving `sender` to it reaching the receive mux of
// `receiver`; negative values are ordinary.
std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver);
// When both tiles of the receiver's pair have been reached.
std::int32_t paired_time_to_mux(std::uint16_t sender, std::uint16_t receiver);
// The send direction field toward `receiver`: 1 or 2.
std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver);

}  // namespace ipu_target::ipu21::fabric
