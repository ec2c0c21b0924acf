// FP32 sum reduction.
.function reduce_sum_f32
.end
