// Elementwise FP16 codelets: AddF16 and LayerNormF16. The layer-norm variants
// share one class and differ in their extra define, which joins the name.
#include "tile_abi.inc"
.ifdef VERTEX_AddF16
.set CLASS AddF16
.endif
.ifdef VERTEX_LayerNormF16
.set CLASS LayerNormF16
.ifdef NORM_WITH_ADD
.set CLASS LayerNormF16_NORM_WITH_ADD
.endif
.ifdef NORM_FP8
.set CLASS LayerNormF16_NORM_FP8
.endif
.endif
.require CLASS
.function __runCodelet_${CLASS}
.call ${WORKER_SUPPORT_ENTRY}
.end
