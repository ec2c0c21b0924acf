// FP16 GELU (tanh approximation), optionally adding a bias first.
.set SYMBOL gelu_tanh_approx_f16
.ifdef GELU_WITH_BIAS
.set SYMBOL bias_gelu_f16
.endif
.function ${SYMBOL}
.end
