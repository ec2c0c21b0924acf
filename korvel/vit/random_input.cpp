/*
 * Makes the elements of the encoder's graph inputs from a seed. input_rule turns an input's name
 * and shape into a rule, and the rule then gives an element from its index alone, so elements may
 * be asked for in any order. random_input finds the rule again on each call.
 */
#include "korvel/vit/random_input.h"

#include <cmath>
#include <string_view>

#include "korvel/diagnostic/gaussian.h"

namespace korvel::vit {

using korvel::diagnostic::gaussian;

float InputRule::value(std::uint64_t seed, std::uint64_t index) const {
  // Tested before the constant, so slot elements are zero under either rule; the nonzero check
  // also keeps the modulo from dividing by zero.
  if (slot_row != 0 && index % slot_row < slot_width) return 0.0f;
  if (constant) return *constant;
  return gaussian(seed, period == 0 ? index : index % period) * scale;
}

std::optional<InputRule> input_rule(const zaz_ozazoda::graph::GraphInput& input) {
  const std::string_view name = input.name;
  const auto& d = input.shape.dims;
  if (!name.starts_with("vit.")) return std::nullopt;
  // Every "vit." input has at least one dimension and the patches three;
  // a shape without them takes the plain rule rather than reading past it.
  const std::uint32_t last = d.empty() ? 1 : d.back();
  InputRule rule;
  if (name == "vit.pe.image.patches" && d.size() >= 3) {
    rule.slot_row = std::uint64_t{d[1]} * d[2];  // the class-token slot opens each image
    rule.slot_width = d[2];
  }
  if (name.ends_with(".scale")) {
    rule.constant = 1.0f;
  } else if (name.ends_with(".bias")) {
    rule.scale = 1e-6f;
  } else if (name == "vit.position") {
    rule.scale = 1.0f / std::sqrt(static_cast<float>(last));
  } else if (name.ends_with(".weight") && !d.empty()) {
    // A fused weight holds three or two projections side by side, so only one counts here: [1152,
    // 3456] under ".qkv.weight" gives k = 1152, fan = 2304 and a scale near 0.0295.
    const std::uint32_t k = name.ends_with(".qkv.weight") ? last / 3 : name.ends_with(".kv.weight") ? last / 2 : last;
    const std::uint32_t fan = d[0] + k;
    rule.scale = std::sqrt(2.0f / static_cast<float>(fan));
  } else if (name == "vit.map.probe") {
    // The draw starts again every `last` elements, so rows along the leading dimensions are equal.
    rule.period = last;
    rule.scale = std::sqrt(1.0f / static_cast<float>(last));
  } else {
    rule.scale = 0.5f;
  }
  return rule;
}

std::optional<float> random_input(const zaz_ozazoda::graph::GraphInput& input, std::uint64_t seed,
                                  std::uint64_t index) {
  const auto rule = input_rule(input);
  if (!rule) return std::nullopt;
  return rule->value(seed, index);
}

}  // namespace korvel::vit
