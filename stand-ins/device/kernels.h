#pragma once
// The tile kernels a supervisor calls, computed on the simulated tile from
// what the routine marker at their entry records (the symbol and the compile
// job's defines give the shape) and from the call registers (register 2 the
// output, 3 onwards the inputs, then the scalar arguments). Element values
// are converted and rounded as the host reference rounds them.
#include <optional>

#include "stand-ins/device/routines.h"
#include "stand-ins/device/tile.h"
#include "stand-ins/sdk/routine.h"

namespace stand_ins::device {

// The kernel `routine` names, run on the tile; nothing when the routine is
// not a kernel this device knows.
std::optional<RoutineOutcome> run_kernel(SimulatedTile& tile, const sdk::DecodedRoutine& routine);

}  // namespace stand_ins::device
