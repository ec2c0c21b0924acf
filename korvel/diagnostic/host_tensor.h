#pragma once
// Host tensors of single-precision values and the maps the host reference
// passes around.
#include <cstdint>
#include <map>
#include <span>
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

// The values a packing or a check reads by logical index: a tensor's, or one
// value for every element, which then needs no tensor of its own (a large
// constant input would otherwise be written out in full only to be read once).
class ElementValues {
 public:
  ElementValues(std::span<const float> values) : values_(values), count_(values.size()) {}
  static ElementValues constant(float value, std::uint64_t count) { return ElementValues(value, count); }

  std::uint64_t size() const { return count_; }
  float operator[](std::uint64_t index) const { return constant_ ? value_ : values_[index]; }
  // The values themselves, or nothing for a constant.
  std::span<const float> values() const { return values_; }

 private:
  ElementValues(float value, std::uint64_t count) : count_(count), value_(value), constant_(true) {}
  std::span<const float> values_;
  std::uint64_t count_ = 0;
  float value_ = 0;
  bool constant_ = false;
};
// The precision in which the device program holds each graph value.
using ValuePrecisions = std::map<zaz_ozazoda::graph::ValueId, zaz_ozazoda::tensor::Precision>;
// The precision of each GEMM's device multiplications.
using MultiplyPrecisions = std::map<zaz_ozazoda::graph::OperationId, zaz_ozazoda::tensor::Precision>;

}  // namespace korvel::diagnostic
