#pragma once
// The call of the precision-cast kernels.
#include <cstdint>
#include <expected>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/kernel_run.h"

namespace zaz_ozazoda::kernel::cast {

// The panel height an F16-to-FP8 cast writes its output in, from output 0's
// order and view: 0 for orders without panels.
std::expected<std::uint32_t, KernelAbiError> panel_rows(const KernelRun& run);

// `Cast`: "cast_f32_f16" takes the element count; every other cast kernel
// takes six arguments: output elements, source scale (or packed padded rows),
// target scale, panel rows and the input's row description.
std::expected<KernelCall, KernelAbiError> call(const KernelRun& run);

}  // namespace zaz_ozazoda::kernel::cast
