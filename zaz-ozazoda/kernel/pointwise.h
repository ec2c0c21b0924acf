#pragma once
// The calls of the element-wise kernels: GeLU, bias-GeLU and addition.
#include <expected>
#include <optional>
#include <string_view>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/kernel_run.h"

namespace zaz_ozazoda::kernel::pointwise {

// The F16 GeLU kernel, when one F16 input and an F16 output share a layout.
std::optional<std::string_view> gelu_symbol(const KernelRequirements& requirements);

std::expected<KernelCall, KernelAbiError> call(const KernelRun& run);

}  // namespace zaz_ozazoda::kernel::pointwise
