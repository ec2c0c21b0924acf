#pragma once
// Residual statistics fusion: the `Add` of a residual sum also writes the row
// statistics of the layer norm that follows it, which then only applies them.
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::mid::residual {

// One region and every repeat body in it; true when anything changed. Values
// are only appended, and only for fusions that are kept.
bool fuse(std::vector<MidOperation>& operations, std::vector<MidValue>& values, std::span<const MidValueId> yields);

// The F32 statistics of a row-major value, two numbers per row and per
// partition of its last axis: shape [rows..., partitions, 2]. None when the
// last axis is not cut into equal, unpadded partitions of a multiple of 4.
std::optional<tensor::TensorType> row_moments_type(const tensor::TensorType& value);

}  // namespace zaz_ozazoda::mid::residual
