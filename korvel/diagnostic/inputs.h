#pragma once
// Reference inputs for a compiled workload and the binding images that carry
// them to the device: every graph input drawn reproducibly, every element
// placed where the package's storage map says it lives.
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "ipu-package/application.h"
#include "korvel/diagnostic/error.h"
#include "korvel/diagnostic/host_tensor.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/diagnostic.h"

namespace korvel::diagnostic {

using zaz_ozazoda::package::DiagnosticShard;
using zaz_ozazoda::package::DiagnosticTensor;

// A graph input's values are drawn from this constant XOR its value id.
inline constexpr std::uint64_t kInputSeedBase = 0x444941474E4F5354ull;

struct PreparedInputs {
  std::vector<std::uint8_t> weights;  // the weight bindings' image
  ValueMap values;                    // one tensor per graph input
  std::vector<std::uint8_t> inputs;   // the input bindings' image
};

// Draws every graph input (host inputs scaled by 0.25, parameters by one over
// the square root of their extent at rank - 2), rounded as the device stores
// them unless `reference_fp32`, and packs the application's bindings.
std::expected<PreparedInputs, DiagnosticError> prepare_inputs(const zaz_ozazoda::graph::ComputeGraph& graph,
                                                              const ipu_package::Application& application,
                                                              std::span<const DiagnosticTensor> descriptions,
                                                              bool reference_fp32);

// (weight image, input image) of the application.
std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, DiagnosticError> pack_inputs(
    const ipu_package::Application& application, std::span<const DiagnosticTensor> descriptions,
    const ValueMap& values);

// The bindings' images concatenated in binding order; bytes no element
// covers stay zero. Byte-identical whatever the pool's thread count.
std::expected<std::vector<std::uint8_t>, DiagnosticError> pack_bindings(
    std::span<const ipu_package::Binding> bindings, std::span<const DiagnosticTensor> descriptions,
    const ValueMap& values);

// One stored element: its row-major position in the whole logical tensor and
// its byte offset from the shard's first byte.
struct ElementEntry {
  std::uint64_t index = 0;
  std::uint32_t offset = 0;
  bool operator==(const ElementEntry&) const = default;
};

// The shard's elements in storage order.
std::expected<std::vector<ElementEntry>, DiagnosticError> shard_elements(const DiagnosticTensor& description,
                                                                        const DiagnosticShard& shard);

// The value that the first element of `bytes` encodes.
std::expected<float, DiagnosticError> decode_value(std::span<const std::uint8_t> bytes,
                                                   zaz_ozazoda::tensor::Precision precision);

}  // namespace korvel::diagnostic
