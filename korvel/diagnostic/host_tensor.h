#pragma once
// Host tensors of single-precision values and the maps the host reference
// passes around.
#include <map>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/tensor/precision.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace korvel::diagnostic {

// Elements in row-major order (last axis fastest); whoever builds one makes
// `values` exactly as long as the product of the extents (1 for no extents).
struct HostTensor {
  zaz_ozazoda::tensor::TensorShape shape;
  std::vector<float> values;

  bool operator==(const HostTensor&) const = default;
};

using ValueMap = std::map<zaz_ozazoda::graph::ValueId, HostTensor>;
// The precision in which the device program holds each graph value.
using ValuePrecisions = std::map<zaz_ozazoda::graph::ValueId, zaz_ozazoda::tensor::Precision>;
// The precision of each GEMM's device multiplications.
using MultiplyPrecisions = std::map<zaz_ozazoda::graph::OperationId, zaz_ozazoda::tensor::Precision>;

}  // namespace korvel::diagnostic
