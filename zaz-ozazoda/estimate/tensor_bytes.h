#pragma once
// The storage one tensor needs on its fullest tile.
#include <cstdint>

#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::estimate::tensor {

// The largest per-tile shard of `type` in bytes, padding included; 2^64 - 1
// when its layout does not resolve against its shape, so that no memory
// budget ever admits it.
std::uint64_t maximum_shard_bytes(const zaz_ozazoda::tensor::TensorType& type);

}  // namespace zaz_ozazoda::estimate::tensor
