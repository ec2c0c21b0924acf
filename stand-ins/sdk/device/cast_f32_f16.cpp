// F32 to FP16 cast codelet.
#include "tile_abi.inc"
.function __runCodelet_CastF32ToF16
.call ${WORKER_SUPPORT_ENTRY}
.end
