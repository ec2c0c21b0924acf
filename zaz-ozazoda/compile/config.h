#pragma once
// The compiler's options. So far only the fields the estimates read; the
// rest of the record joins as the passes that read it arrive.
#include <cstdint>

namespace zaz_ozazoda::compile::config {

struct PipelineConfig {
  std::uint16_t tile_count = 0;  // the tile count the program is planned for
  // Tile memory held back in standard memory for the runtime and support code.
  std::uint64_t standard_memory_reservation_bytes = 49'152;
  // Plan as though only this much memory per tile were free; uses cap it at
  // the tile's real capacity.
  std::uint64_t tile_memory_budget_bytes = 586'960;

  // Every option at its default for `tile_count` tiles.
  static PipelineConfig make(std::uint16_t tile_count) { return PipelineConfig{.tile_count = tile_count}; }

  bool operator==(const PipelineConfig&) const = default;
};

}  // namespace zaz_ozazoda::compile::config
