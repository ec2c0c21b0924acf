// Layer-norm moments wrapper: NORM_STORE_SUM selects the entry that also stores the sum.
.set SYMBOL layer_norm_moments
.set CODELET __runCodelet_LayerNormMoments
.ifdef NORM_STORE_SUM
.set SYMBOL add_layer_norm_moments
.set CODELET __runCodelet_LayerNormMoments_NORM_STORE_SUM
.endif
.function ${SYMBOL}
.call ${CODELET}
.end
