#pragma once
// The per-name value rules of the vision-encoder's graph inputs.
#include <cstdint>
#include <optional>

#include "zaz-ozazoda/graph/compute_graph.h"

namespace korvel::vit {

// The value of element `index` of `input` under its name's rule, or none for
// names outside "vit." (the caller then draws its own default). Depends only
// on the name, the shape, its seed and the index.
std::optional<float> random_input(const zaz_ozazoda::graph::GraphInput& input, std::uint64_t seed,
                                  std::uint64_t index);

}  // namespace korvel::vit
