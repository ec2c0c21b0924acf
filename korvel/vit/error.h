#pragma once
// The vision encoder's error: its refused options, or the graph builder's own.
#include <cstdint>
#include <string>
#include <variant>

#include "support/error.h"
#include "zaz-ozazoda/graph/error.h"

namespace korvel::vit {

struct VitError : support::VariantError<VitError> {
  struct BatchZero {
    bool operator==(const BatchZero&) const = default;
  };
  struct LayersZero {
    bool operator==(const LayersZero&) const = default;
  };
  struct ImageSide {
    std::uint32_t multiple = 14;
    bool operator==(const ImageSide&) const = default;
  };
  struct TokenOverflow {
    bool operator==(const TokenOverflow&) const = default;
  };
  // Shown with the builder's message alone.
  struct Graph {
    zaz_ozazoda::graph::GraphError source;
    bool operator==(const Graph&) const = default;
  };

  using Variant = std::variant<BatchZero, LayersZero, ImageSide, TokenOverflow, Graph>;
  template <support::ErrorCase<Variant> C>
  VitError(C c) : variant(std::move(c)) {}
  Variant variant;

  std::string message() const;
  bool operator==(const VitError&) const = default;
};

}  // namespace korvel::vit
