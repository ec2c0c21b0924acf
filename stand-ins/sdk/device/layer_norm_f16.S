// Layer-norm wrapper: the extra define selects the entry and its codelet.
.set SYMBOL layer_norm_f16
.set CODELET __runCodelet_LayerNormF16
.ifdef NORM_WITH_ADD
.set SYMBOL add_layer_norm_f16
.set CODELET __runCodelet_LayerNormF16_NORM_WITH_ADD
.endif
.ifdef NORM_FP8
.set SYMBOL layer_norm_f8
.set CODELET __runCodelet_LayerNormF16_NORM_FP8
.endif
.function ${SYMBOL}
.call ${CODELET}
.end
