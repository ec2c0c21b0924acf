#pragma once
// One exchange phase on the simulated device: every taking-part tile's row
// runs from the phase-entry sync, cycle by cycle as the row decoder counts
// them, and the fabric carries each sent item to the receive mux of every
// tile with the landed fabric timing.
#include <cstdint>
#include <span>

#include "stand-ins/device/tile.h"

namespace stand_ins::device {

struct PhaseTile {
  std::uint16_t number = 0;       // physical tile number
  SimulatedTile* tile = nullptr;
  std::uint32_t row = 0;          // address of the row's first word
};

// Cycles from an item passing a tile's receive mux to its write into the
// tile's memory; the receive pointer is armed for that cycle.
std::uint32_t receive_latency(std::uint16_t tile);

// Runs the rows together and returns the phase horizon (the last row's end).
// A row that cannot be read or decoded stops its tile with an exchange error.
std::uint32_t run_exchange_phase(std::span<const PhaseTile> tiles);

}  // namespace stand_ins::device
