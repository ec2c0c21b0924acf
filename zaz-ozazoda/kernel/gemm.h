#pragma once
// The call of a GEMM run: the compiled variant it needs and its arguments.
#include <cstdint>
#include <expected>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/kernel_run.h"

namespace zaz_ozazoda::kernel::gemm {

// The rows the GEMM kernel produces into output 0: the product of the
// output view's widths on every axis but its column axis, which its element
// order fixes. `MissingGemmRows` when the view has no such axis or no rows.
std::expected<std::uint32_t, KernelAbiError> gemm_rows(const KernelRun& run);

// An FP8 multiply passes its hardware scale (twice the scale exponent) as the
// one argument; F16 and F32 pass none.
std::expected<KernelCall, KernelAbiError> call(const KernelRun& run);

}  // namespace zaz_ozazoda::kernel::gemm
