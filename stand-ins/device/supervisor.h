#pragma once
// The supervisor of one simulated tile: it runs the words that tile-code
// emission writes, calls the routines of the loaded image by the marker at
// their entry, and stops at syncs and exchange rows for the device to run
// the phase on all tiles together.
#include <cstddef>
#include <cstdint>

#include "ipu-driver/tile_state.h"
#include "stand-ins/device/tile.h"

namespace stand_ins::device {

// Run states of a context as the debug block shows them.
inline constexpr std::uint32_t kStateHalted = 0;
inline constexpr std::uint32_t kStateRunning = 1;
inline constexpr std::uint32_t kStateStopped = 2;

// Exception codes, bits 4 to 7 of the context status.
inline constexpr std::uint32_t kExceptionPatchedBreak0 = 2;
inline constexpr std::uint32_t kExceptionInvalidAddress = 8;
// A kernel's arguments describe no shape it computes, or a device check failed.
inline constexpr std::uint32_t kExceptionInvalidOperand = 9;
inline constexpr std::uint32_t kExceptionInvalidProgramCounter = 10;
inline constexpr std::uint32_t kExceptionInvalidInstruction = 12;
inline constexpr std::uint32_t kExceptionExchange = 13;

// The supervisor's frames grow down from the end of tile memory through the
// tail that no application loads into or places data in; a frame slot
// outside that tail would overwrite the program's own data.
inline constexpr std::uint32_t kFrameTop = ipu_driver::kTileMemoryEnd;
inline constexpr std::uint32_t kFrameFloor = 0xE7BB0;

// The word written to the completion address when the program completes.
inline constexpr std::uint32_t kCompletionAddress = 0x58000;

// Stops the supervisor (state 2) with `code`; the program counter stays on
// the word that raised it.
void raise_exception(SimulatedTile& tile, std::uint32_t code);

// Starts the supervisor at `pc` with clear registers.
void start_supervisor(SimulatedTile& tile, std::uint32_t pc);

// Whether the supervisor can take a word now: started, running, not waiting.
bool supervisor_runnable(const SimulatedTile& tile);

// A stopped supervisor whose exception was cleared runs again from its
// program counter; true when it did.
bool resume_if_cleared(SimulatedTile& tile);

// Runs words until the supervisor halts, stops, waits at a sync or at an
// exchange row, or `budget` words have run; returns the words run.
std::size_t run_supervisor(SimulatedTile& tile, std::size_t budget);

}  // namespace stand_ins::device
