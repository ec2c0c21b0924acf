#pragma once
// The call of the local rearrangement kernels: from row-major into the
// blocked and AMP orders the matrix kernels read, and back.
#include <expected>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/kernel_run.h"

namespace zaz_ozazoda::kernel::rearrange {

// `Rearrange` of F16 shards: a `Rearrange` variant from row-major, an
// `Unpack` variant to row-major.
std::expected<KernelCall, KernelAbiError> call(const KernelRun& run);

}  // namespace zaz_ozazoda::kernel::rearrange
