#pragma once
// The call of the partial-sum reduction kernel.
#include <expected>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/kernel_run.h"

namespace zaz_ozazoda::kernel::reduce {

// `ReductionSum`: adds `partials` F16 partial results, or F32 ones (an F32
// product's), eight elements at a time.
std::expected<KernelCall, KernelAbiError> call(const KernelRun& run);

}  // namespace zaz_ozazoda::kernel::reduce
