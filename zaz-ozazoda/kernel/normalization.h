#pragma once
// The calls of the layer-normalisation kernels: the whole-row forms, with and
// without a fused residual addition, and the split form's partial statistics
// (moments) and their application.
#include <expected>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/kernel_run.h"

namespace zaz_ozazoda::kernel::normalization {

// `AddLayerNorm`, `LayerNorm`, `LayerNormMoments`, `AddLayerNormMoments` and
// `LayerNormApply`.
std::expected<KernelCall, KernelAbiError> call(const KernelRun& run);

}  // namespace zaz_ozazoda::kernel::normalization
