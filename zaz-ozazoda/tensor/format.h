#pragma once
// A tensor format (precision with layout) and a tensor type (shape with format).
#include <string>

#include "support/json.h"
#include "support/hash.h"
#include "zaz-ozazoda/tensor/layout.h"
#include "zaz-ozazoda/tensor/precision.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::tensor {

struct TensorFormat {
  Precision precision = Precision::f16();
  Layout layout;

  // Whether tensors in formats a and b can be exchanged by micro panels:
  // equal precisions other than F32, and element orders of the same panel
  // orientation. Tilings and memory classes do not matter.
  static bool supports_micro_panel_exchange(const TensorFormat& a, const TensorFormat& b);

  bool operator==(const TensorFormat&) const = default;
};

struct TensorType {
  TensorShape shape;
  TensorFormat format;

  bool operator==(const TensorType&) const = default;
};

void debug_write(std::string& out, const TensorFormat& v);
void debug_write(std::string& out, const TensorType& v);

}  // namespace zaz_ozazoda::tensor

template <>
struct support::json::Codec<zaz_ozazoda::tensor::TensorFormat> {
  static Value write(const zaz_ozazoda::tensor::TensorFormat& v);
  static Result<zaz_ozazoda::tensor::TensorFormat> read(const Value& v);
};

template <>
struct std::hash<zaz_ozazoda::tensor::TensorFormat> {
  std::size_t operator()(const zaz_ozazoda::tensor::TensorFormat& v) const noexcept {
    return support::hash_fields(v.precision, v.layout);
  }
};
template <>
struct std::hash<zaz_ozazoda::tensor::TensorType> {
  std::size_t operator()(const zaz_ozazoda::tensor::TensorType& v) const noexcept {
    return support::hash_fields(v.shape, v.format);
  }
};
