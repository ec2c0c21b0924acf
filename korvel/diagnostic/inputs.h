#pragma once
// Reference inputs for a compiled workload and the binding images that carry
// them to the device: every graph input drawn reproducibly, every element
// placed where the package's storage map says it lives.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu-package/application.h"
#include "korvel/diagnostic/error.h"
#include "korvel/diagnostic/host_tensor.h"
#include "korvel/diagnostic/interpreter.h"
#include "support/parallel.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/package/diagnostic.h"

namespace korvel::diagnostic {

using zaz_ozazoda::package::DiagnosticShard;
using zaz_ozazoda::package::DiagnosticTensor;

// A graph input's values are drawn from this constant XOR its value id.
inline constexpr std::uint64_t kInputSeedBase = 0x444941474E4F5354ull;

struct PreparedInputs {
  std::vector<std::uint8_t> weights;  // the weight bindings' image
  // One tensor per graph input, except the inputs that only repeats read
  // through value sequences (each layer's weights): `input_source` draws
  // those again, one iteration's at a time.
  ValueMap values;
  std::vector<std::uint8_t> inputs;   // the input bindings' image
};

// Draws every graph input (host inputs scaled by 0.25, parameters by one over
// the square root of their extent at rank - 2), rounded as the device stores
// them unless `reference_fp32`, and packs the application's bindings.
std::expected<PreparedInputs, DiagnosticError> prepare_inputs(const zaz_ozazoda::graph::ComputeGraph& graph,
                                                              const ipu_package::Application& application,
                                                              std::span<const DiagnosticTensor> descriptions,
                                                              bool reference_fp32);

// Draws any graph input as prepare_inputs does, for the interpreter to take
// what the prepared values leave out. Holds `graph` and the descriptions by
// reference.
InputSource input_source(const zaz_ozazoda::graph::ComputeGraph& graph, std::span<const DiagnosticTensor> descriptions,
                         bool reference_fp32);

// (weight image, input image) of the application.
std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, DiagnosticError> pack_inputs(
    const ipu_package::Application& application, std::span<const DiagnosticTensor> descriptions,
    const ValueMap& values);

// The fill value of one input description.
using ValueRule = std::function<float(const DiagnosticTensor&)>;

// A constant input's image: cleared by the pool's threads, for these are
// the large inputs of the benchmarks, packed while nothing else runs.
using ConstantImage = support::parallel::Buffer<std::uint8_t>;

// pack_inputs with every element of each input `rule(description)`; no
// tensor of the values is made.
std::expected<std::pair<ConstantImage, ConstantImage>, DiagnosticError> pack_constant_inputs(
    const ipu_package::Application& application, std::span<const DiagnosticTensor> descriptions,
    const ValueRule& rule);

// The bindings' images concatenated in binding order; bytes no element
// covers stay zero. Byte-identical whatever the pool's thread count.
std::expected<std::vector<std::uint8_t>, DiagnosticError> pack_bindings(
    std::span<const ipu_package::Binding> bindings, std::span<const DiagnosticTensor> descriptions,
    const ValueMap& values);

// One flag per logical element, set side by side from the pool's threads.
// A byte each, set by a plain store (threads whose shards meet in a word
// would contend for it with bits), cleared by the pool's threads.
class ElementMarks {
 public:
  explicit ElementMarks(std::uint64_t count) : flags_(support::parallel::zeroed<std::uint8_t>(count)) {}
  void mark(std::uint64_t index) { std::atomic_ref<std::uint8_t>(flags_[index]).store(1, std::memory_order_relaxed); }
  // The lowest unmarked index, once the marking threads are done.
  std::optional<std::uint64_t> first_unmarked() const;

 private:
  support::parallel::Buffer<std::uint8_t> flags_;
};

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

// Calls `f(entry)` (which gives std::expected<void, DiagnosticError>) for
// each element `shard_elements` lists, in its order, without holding them
// all; stops at the first error.
template <class F>
std::expected<void, DiagnosticError> for_each_shard_element(const DiagnosticTensor& description,
                                                            const DiagnosticShard& shard, F&& f) {
  auto spans = shard.byte_spans();
  if (!spans) return std::unexpected(DiagnosticError::Storage{spans.error()});
  const std::uint32_t width = description.precision.element_bytes();
  const auto& extents = shard.view.extents;
  const std::size_t n = std::min(description.shape.rank(), extents.size());
  // The element at storage position k has, on axis a, the coordinate
  // start + (digit a of k written in the mixed radix `size`), the last axis
  // fastest. Stepping k steps the digits like an odometer, and the row-major
  // index with them (all modulo 2^64), instead of dividing k out per element.
  std::vector<std::uint64_t> size(n);
  std::vector<std::uint64_t> stride(n);
  std::vector<std::uint64_t> digit(n, 0);
  std::uint64_t index = 0;
  std::uint64_t running = 1;
  for (std::size_t a = n; a-- > 0;) {
    size[a] = extents[a].logical_end - extents[a].start;
    stride[a] = running;
    running *= description.shape.dims[a];
    index += std::uint64_t{extents[a].start} * stride[a];
  }
  // An empty view holds no element.
  if (std::ranges::find(size, 0u) != size.end()) return {};
  for (const auto& span : *spans) {
    for (std::uint64_t offset = span.start; offset < span.end(); offset += width) {
      if (auto done = f(ElementEntry{index, static_cast<std::uint32_t>(offset)}); !done) return done;
      for (std::size_t a = n; a-- > 0;) {
        index += stride[a];
        if (++digit[a] < size[a]) break;
        index -= size[a] * stride[a];
        digit[a] = 0;
      }
    }
  }
  return {};
}

// The value that the first element of `bytes` encodes.
std::expected<float, DiagnosticError> decode_value(std::span<const std::uint8_t> bytes,
                                                   zaz_ozazoda::tensor::Precision precision);

}  // namespace korvel::diagnostic
