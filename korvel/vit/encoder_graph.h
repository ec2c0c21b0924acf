#pragma once
// The vision-encoder graph of the siglip-vit-benchmark workload: patch and
// position embedding, pre-norm encoder layers, a final norm and attention
// pooling with a learned probe. Parameters are named "vit." and a dotted path.
#include <cstdint>
#include <expected>
#include <string_view>

#include "korvel/vit/error.h"
#include "korvel/vit/options.h"
#include "zaz-ozazoda/graph/compute_graph.h"

namespace korvel::vit {

inline constexpr std::uint32_t kPatchSide = 14;
inline constexpr std::uint32_t kPatchSize = kPatchSide * kPatchSide * 3;

// The sizes a preset and the options fix.
struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t hidden = 0;
  std::uint32_t heads = 0;
  std::uint32_t pooling_heads = 0;
  std::uint32_t image_side = 0;
  std::uint32_t tokens = 0;  // patches, plus the class-token slot of the PE preset

  bool operator==(const Dimensions&) const = default;
};

// The preset's sizes after the option checks, in the builder's order.
std::expected<Dimensions, VitError> dimensions(const Options& options);

// The whole encoder graph; `fuse` fuses the attention projections.
std::expected<zaz_ozazoda::graph::ComputeGraph, VitError> build(const Options& options, bool fuse);

// The building blocks; each declares its parameters under "vit.{path}" and
// gives its result value.
using Built = std::expected<zaz_ozazoda::graph::ValueId, zaz_ozazoda::graph::GraphError>;

// x × "vit.{path}.weight" [in, out] + "vit.{path}.bias" [1, 1, out].
Built dense(zaz_ozazoda::graph::ComputeGraph& graph, zaz_ozazoda::graph::ValueId x, std::string_view path,
            std::uint32_t in, std::uint32_t out);
// Layer norm with "vit.{path}.scale" and "vit.{path}.bias", both [1, 1, width].
Built norm(zaz_ozazoda::graph::ComputeGraph& graph, zaz_ozazoda::graph::ValueId x, std::string_view path,
           std::uint32_t width);
// Dense "{path}.up", GeLU, dense "{path}.down".
Built mlp(zaz_ozazoda::graph::ComputeGraph& graph, zaz_ozazoda::graph::ValueId x, std::string_view path,
          std::uint32_t width, std::uint32_t hidden);
// Multi-head attention of queries from `query_source` over `key_value_source`.
Built attention(zaz_ozazoda::graph::ComputeGraph& graph, zaz_ozazoda::graph::ValueId query_source,
                zaz_ozazoda::graph::ValueId key_value_source, std::string_view path, std::uint32_t width,
                std::uint32_t heads, bool fuse);
// One pre-norm layer with its parameters under "vit.encoder.".
Built encoder(zaz_ozazoda::graph::ComputeGraph& graph, zaz_ozazoda::graph::ValueId x, std::uint32_t width,
              std::uint32_t hidden, std::uint32_t heads, bool fuse);

}  // namespace korvel::vit
