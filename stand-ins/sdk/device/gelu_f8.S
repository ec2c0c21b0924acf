// FP8 GELU, optionally adding a bias first.
.set SYMBOL gelu_f8
.ifdef GELU_WITH_BIAS
.set SYMBOL bias_gelu_f8
.endif
.function ${SYMBOL}
.end
