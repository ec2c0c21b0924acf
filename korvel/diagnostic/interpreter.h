#pragma once
// The single-precision host reference: an interpreter of compute-graph
// operations that can imitate the device's reduced precisions.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "korvel/diagnostic/error.h"
#include "korvel/diagnostic/host_tensor.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/graph/operation.h"

namespace korvel::diagnostic {

// Makes the tensor of a graph input that the value map does not hold.
using InputSource = std::function<std::expected<HostTensor, DiagnosticError>(zaz_ozazoda::graph::ValueId)>;

// Evaluates `operations` (of `graph`, which holds the value sequences) in
// order, reading operands from `values` and storing every result there,
// rounded through `value_precisions`. A repeat takes each iteration's
// sequence element from `values`, or else from `absent`, for that iteration
// alone (so a map need not hold every layer's weights at once). On error the
// map keeps what was stored before the failing operation.
std::expected<void, DiagnosticError> evaluate_operations(const std::vector<zaz_ozazoda::graph::Operation>& operations,
                                                         const zaz_ozazoda::graph::ComputeGraph& graph,
                                                         ValueMap& values, const ValuePrecisions& value_precisions,
                                                         const MultiplyPrecisions& multiply_precisions,
                                                         const InputSource& absent = {});

// c = op(a) * op(b) with op(a) m x k and op(b) k x n, row-major; c must hold
// exactly m x n elements. The first call opens the BLAS library with its
// worker threads; it fails when the address-space limit leaves no room for
// the library's work buffer.
std::expected<void, DiagnosticError> host_sgemm(std::span<const float> a, std::span<const float> b,
                                                std::span<float> c, std::uint32_t m, std::uint32_t n,
                                                std::uint32_t k, std::uint32_t lda, std::uint32_t ldb,
                                                bool transpose_a, bool transpose_b);

// Sets the BLAS worker-thread count after the first product (for
// measurements that compare counts).
void set_host_blas_threads(int threads);

// Aligned at the last axis, a 1 stretches to the other extent.
std::expected<std::vector<std::uint32_t>, DiagnosticError> broadcast_shape(std::span<const std::uint32_t> left,
                                                                          std::span<const std::uint32_t> right);

// Row-major coordinates of a flat index (last axis fastest).
std::vector<std::uint32_t> decode_index(std::uint64_t index, std::span<const std::uint32_t> extents);

// The flat position, inside an operand with `extents`, of the element that
// the output element at `coordinates` reads under broadcasting.
std::uint64_t broadcast_offset(std::span<const std::uint32_t> coordinates, std::span<const std::uint32_t> extents);

// One value rounded through a device precision.
float round_to_precision(float value, zaz_ozazoda::tensor::Precision precision);

}  // namespace korvel::diagnostic
