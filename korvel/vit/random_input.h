#pragma once
// The per-name value rules of the vision-encoder's graph inputs.
#include <cstdint>
#include <optional>

#include "zaz-ozazoda/graph/compute_graph.h"

namespace korvel::vit {

// How the elements of one "vit." input are made, found once from its name
// and shape rather than again for every element: element i is zero inside a
// class-token slot (i % slot_row < slot_width), else `constant` when set,
// else gaussian(seed, period ? i % period : i) * scale.
struct InputRule {
  std::uint64_t slot_row = 0;
  std::uint64_t slot_width = 0;
  std::optional<float> constant;
  std::uint64_t period = 0;
  float scale = 1.0f;

  float value(std::uint64_t seed, std::uint64_t index) const;
};

// The rule of `input`'s name, or none for names outside "vit." (the caller
// then draws its own default).
std::optional<InputRule> input_rule(const zaz_ozazoda::graph::GraphInput& input);

// The value of element `index` of `input` under its name's rule, or none for
// names outside "vit.". Depends only on the name, the shape, its seed and the
// index.
std::optional<float> random_input(const zaz_ozazoda::graph::GraphInput& input, std::uint64_t seed,
                                  std::uint64_t index);

}  // namespace korvel::vit
