#pragma once
// The vision encoder's command-line group: which model's dimensions, the
// image batch, the layer count and the image size.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel/options/value_name.h"

namespace korvel::vit {

enum class Model : std::uint8_t { SiglipSo400m, PeCoreL14Capacity };

inline constexpr std::array<options::ValueName<Model>, 2> kModelNames{{
    {Model::SiglipSo400m, "siglip-so400m", ""},
    {Model::PeCoreL14Capacity, "pe-core-l14-capacity",
     "PE-Core-L14-336 dimensions and bookends; omits RoPE and retains epsilon 1e-6"},
}};

struct Options {
  Model vit_model = Model::SiglipSo400m;
  std::uint32_t vit_batch = 1;
  std::uint32_t vit_layers = 1;
  bool vit_small = false;
  std::optional<std::uint32_t> vit_image_size;

  bool operator==(const Options&) const = default;
};

}  // namespace korvel::vit
