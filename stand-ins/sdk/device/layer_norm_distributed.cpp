// Distributed layer-norm codelets: LayerNormMoments (optionally storing the
// sum) and LayerNormApply.
#include "tile_abi.inc"
.ifdef VERTEX_LayerNormMoments
.set CLASS LayerNormMoments
.ifdef NORM_STORE_SUM
.set CLASS LayerNormMoments_NORM_STORE_SUM
.endif
.endif
.ifdef VERTEX_LayerNormApply
.set CLASS LayerNormApply
.endif
.require CLASS
.function __runCodelet_${CLASS}
.call ${WORKER_SUPPORT_ENTRY}
.end
