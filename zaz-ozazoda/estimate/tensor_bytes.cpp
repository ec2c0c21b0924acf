/*
 * Sizes a tensor's fullest shard from its resolved layout and element width.
 */
#include "zaz-ozazoda/estimate/tensor_bytes.h"

#include "support/arith.h"

namespace zaz_ozazoda::estimate::tensor {

std::uint64_t maximum_shard_bytes(const zaz_ozazoda::tensor::TensorType& type) {
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved) return support::kSaturated;
  // Saturates instead of wrapping, so an enormous shard cannot appear small.
  return support::sat_mul(resolved->maximum_tile_elements(), type.format.precision.element_bytes());
}

}  // namespace zaz_ozazoda::estimate::tensor
