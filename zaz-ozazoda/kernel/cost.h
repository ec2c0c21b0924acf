#pragma once
// Kernel-variant decisions that the call builders, the cost model and the
// profile instrumentation must take identically.
#include <cstdint>

namespace zaz_ozazoda::kernel::cost {

// Whether the F16 attention-softmax kernel should process `rows` rows of
// `key_columns` scores (stored `padded_key_columns` wide) in its split form:
// yes exactly when its cycle estimate is below the whole-row form's.
bool f16_softmax_split_rows(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded_key_columns);

}  // namespace zaz_ozazoda::kernel::cost
