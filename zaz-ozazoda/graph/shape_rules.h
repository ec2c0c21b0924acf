#pragma once
// The result shape of one operation from its kind and its inputs' shapes.
#include <expected>
#include <span>

#include "zaz-ozazoda/graph/error.h"
#include "zaz-ozazoda/graph/operation.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::graph {

// Fails with `GraphError::InvalidShape` naming the broken rule; an input
// missing from the list or from the map is "wrong input arity". Inputs past
// those the kind reads are not looked at. A repeat's results are never inferred.
std::expected<tensor::TensorShape, GraphError> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                           const ShapeMap& shapes);

}  // namespace zaz_ozazoda::graph
