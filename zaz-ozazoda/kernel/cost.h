#pragma once
// Closed-form cycle counts of the IPU21 tile kernels that several stages must
// agree on: the cost model prices kernel runs with them, and the kernel call
// builders take the same row-split decision the cost model assumed.
// Every sum and product saturates at 2^64 - 1; nothing allocates.
#include <cstdint>

namespace zaz_ozazoda::kernel::cost {

// One row of the F16 GeLU kernel (with or without a bias added first), split
// into pairs over up to six workers; the dearest worker decides.
std::uint64_t gelu_row_cycles(std::uint64_t width, bool bias);

// The attention softmax over `rows` rows of `key_columns` valid columns stored
// `padded_key_columns` wide, with the extra pass of an FP8 output.
std::uint64_t softmax_output_cycles(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded_key_columns,
                                    bool fp8_output);

// Whether the F16 softmax kernel is cheaper processing its rows in pairs: only
// worth considering from 128 key columns on.
bool f16_softmax_split_rows(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded_key_columns);

// The F16 GEMM writing whole packed row groups: rows dealt to six workers, one
// pass per 16 x 16 block of inner and output columns.
std::uint64_t f16_packed_gemm_cycles(std::uint64_t rows, std::uint64_t inner, std::uint64_t columns,
                                     bool interleaved_weights);

// The FP8 GeLU (`gelu`) or layer-norm kernels over `rows` rows of `width`.
std::uint64_t fp8_elementwise_cycles(bool gelu, std::uint64_t rows, std::uint64_t width, bool amp_left);

// Packing F16 coefficients into `panels` panels of `row_block` rows.
std::uint64_t f16_coefficient_pack_cycles(std::uint64_t panels, std::uint16_t row_block, std::uint64_t width);

}  // namespace zaz_ozazoda::kernel::cost
