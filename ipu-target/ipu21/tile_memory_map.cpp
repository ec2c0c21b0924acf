/*
 * Prints an address range for debugging as an unnamed tuple of start and end.
 */
#include "ipu-target/ipu21/tile_memory_map.h"

#include "support/debug.h"

namespace ipu_target::ipu21::tile_memory {

void debug_write(std::string& out, const AddressRange& range) {
  support::DebugTuple(out, "").field(range.start).field(range.end).finish();
}

}  // namespace ipu_target::ipu21::tile_memory
