#pragma once
// The output checks that the pointwise and normalization families share.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_run.h"

namespace zaz_ozazoda::kernel::output {

// The leading arguments of a `Gelu`, `BiasGelu` or `LayerNorm` kernel that
// writes F8F143: rows, row width, output scale and whether the output is AMP
// left (its rows then padded to whole 32-column panels). Nothing for any
// other spec or output precision: the caller then takes its F16 path.
std::expected<std::optional<std::vector<std::uint32_t>>, KernelAbiError> fp8_arguments(const KernelRun& run);

// The row width of an F16 row-major output read from F16 inputs.
std::expected<std::uint32_t, KernelAbiError> f16_row_width(const KernelRun& run);

}  // namespace zaz_ozazoda::kernel::output
