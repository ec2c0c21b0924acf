// FP16 sum reduction.
.function reduce_sum_f16
.end
