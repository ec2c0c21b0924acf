// FP8 cast codelets, INPUT_BYTES to OUTPUT_BYTES per element.
#include "tile_abi.inc"
.require INPUT_BYTES OUTPUT_BYTES CAST_VERTEX
.function __runCodelet_${CAST_VERTEX}
.call ${WORKER_SUPPORT_ENTRY}
.end
