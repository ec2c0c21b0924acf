#include "korvel/vit/random_input.h"

#include <cmath>
#include <string_view>

#include "korvel/diagnostic/gaussian.h"

namespace korvel::vit {

using korvel::diagnostic::gaussian;

std::optional<float> random_input(const zaz_ozazoda::graph::GraphInput& input, std::uint64_t seed,
                                  std::uint64_t index) {
  const std::string_view name = input.name;
  const auto& d = input.shape.dims;
  if (!name.starts_with("vit.")) return std::nullopt;
  // Every "vit." input has at least one dimension and the patches three;
  // a shape without them takes the plain rule rather than reading past it.
  const std::uint32_t last = d.empty() ? 1 : d.back();
  if (name == "vit.pe.image.patches" && d.size() >= 3) {
    const std::uint64_t row = std::uint64_t{d[1]} * d[2];
    if (row != 0 && index % row < d[2]) return 0.0f;  // the class-token slot
  }
  if (name.ends_with(".scale")) return 1.0f;
  if (name.ends_with(".bias")) return gaussian(seed, index) * 1e-6f;
  if (name == "vit.position") return gaussian(seed, index) * (1.0f / std::sqrt(static_cast<float>(last)));
  if (name.ends_with(".weight") && !d.empty()) {
    const std::uint32_t k = name.ends_with(".qkv.weight") ? last / 3 : name.ends_with(".kv.weight") ? last / 2 : last;
    const std::uint32_t fan = d[0] + k;
    return gaussian(seed, index) * std::sqrt(2.0f / static_cast<float>(fan));
  }
  if (name == "vit.map.probe") {
    return gaussian(seed, last == 0 ? index : index % last) * std::sqrt(1.0f / static_cast<float>(last));
  }
  return gaussian(seed, index) * 0.5f;
}

}  // namespace korvel::vit
