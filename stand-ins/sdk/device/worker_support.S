// Worker support routines that every compiled codelet enters.
#include "tile_abi.inc"
.function ${WORKER_SUPPORT_ENTRY}
.end
