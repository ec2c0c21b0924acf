#pragma once
// Elementwise kernel fusion: an `Add` and the `Gelu` or `LayerNorm` that reads
// its result become one `BiasGelu` or `AddLayerNorm` where the cost model
// prices the fused kernel cheaper. `MidProgram::with_elementwise_fusions`
// drives every kernel fusion of a program.
#include <span>
#include <vector>

#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::mid::elementwise {

// Fuses the pairs of one region (repeat bodies first), then writes direct FP8
// outputs there. True when this region or a nested one changed; values are
// only appended.
bool fuse_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                 std::span<const MidValueId> yields);

// Whether the producer's inputs `a`, `b` and the consumer's result `r` allow
// fusing into `fused` (`BiasGelu` or `AddLayerNorm`).
bool compatible_fusion(const kernel::TileKernelSpec& fused, const tensor::TensorType& a, const tensor::TensorType& b,
                       const tensor::TensorType& r);

}  // namespace zaz_ozazoda::mid::elementwise
