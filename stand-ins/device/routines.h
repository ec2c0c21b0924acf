#pragma once
// The routines a supervisor calls, carried out by what the marker at their
// entry says: the static runtime's routines and the tile copy routines read
// their arguments from the registers that tile-code emission loads.
#include <cstdint>
#include <optional>

#include "stand-ins/device/tile.h"
#include "stand-ins/sdk/routine.h"

namespace stand_ins::device {

enum class RoutineOutcome : std::uint8_t {
  Returned,  // the supervisor goes on with the word after the call
  Jumped,    // the routine set the program counter itself
  Halted,    // the program completed
  Stopped,   // the routine raised an exception
  Waiting,   // the supervisor waits for the device (host phases), then goes on after the call
};

// The routine body at `entry`, when a routine marker is there.
std::optional<sdk::DecodedRoutine> read_routine(const SimulatedTile& tile, std::uint32_t entry);

// The routine whose body begins at `entry`, run on the tile; nothing when no
// routine marker is there (the call then enters an exchange row).
std::optional<RoutineOutcome> call_routine(SimulatedTile& tile, std::uint32_t entry);

}  // namespace stand_ins::device
