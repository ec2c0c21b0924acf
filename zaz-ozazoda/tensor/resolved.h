#pragma once
// A layout resolved against a shape: every tile's shard, axis by axis.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zaz-ozazoda/tensor/layout_error.h"
#include "zaz-ozazoda/tensor/shape.h"
#include "zaz-ozazoda/tensor/shard_extent.h"

namespace zaz_ozazoda::tensor {

// The most shard extents (one per tile, run and axis) a layout may yield.
// A 1,472-tile program holds a few extents per tile and axis, and a linear
// tiling one run per row a tile touches; 2^23 extents (128 MiB of them) is
// far beyond any layout such a program stores, and bounds what a layout read
// from a file can make resolution allocate.
inline constexpr std::uint64_t kMaxShardExtents = std::uint64_t{1} << 23;

// One axis of a resolved layout.
struct ResolvedAxis {
  std::vector<ShardExtent> extents;  // one per partition, in partition order
  std::uint32_t tile_stride = 1;     // tile-index distance between partitions

  // The extent tile `tile` holds along this axis.
  const ShardExtent& extent_for_tile(std::uint32_t tile) const;
  // The largest stored extent (physical_end - start); 0 without extents.
  std::uint32_t maximum_extent() const;
  // Whether every extent but the last stores a multiple of `panel` positions
  // (a multiple of 0 being 0); fewer than two extents always pass.
  bool complete_panels_except_tail(std::uint32_t panel) const;

  bool operator==(const ResolvedAxis&) const = default;
};

// The shard of one tile: one extent per axis, in axis order. A linear tiling
// gives one entry per row that a tile's run of elements touches.
struct TileShard {
  std::uint16_t tile = 0;
  std::vector<ShardExtent> extents;

  bool operator==(const TileShard&) const = default;
};

struct ResolvedLayout {
  TensorShape padded_shape;  // equal to `shape` for a linear tiling
  TensorShape shape;
  std::vector<ResolvedAxis> axes;  // one per axis; empty for a linear tiling
  std::optional<std::uint32_t> linear_block;  // the block of a linear tiling
  std::uint16_t tile_count = 0;
  std::uint16_t replicas = 0;

  bool is_linear() const { return linear_block.has_value(); }

  // Every tile's shard, in tile order (replicas as separate entries);
  // `TooManyShardExtents` beyond `kMaxShardExtents`.
  std::expected<std::vector<TileShard>, LayoutError> shard_extents() const;
  // How many extents `shard_extents` yields, all tiles and axes counted
  // (saturating); computed without building them.
  std::uint64_t shard_extent_count() const;
  // Stored elements on `tile` (padding included); 0 beyond the tile count.
  std::uint64_t tile_elements(std::uint16_t tile) const;
  // `tile_elements` of every tile in tile order: walked tile by tile, the
  // axes' extents follow without a division per tile and axis.
  std::vector<std::uint64_t> tile_element_counts() const;
  // The largest per-tile stored element count, saturating.
  std::uint64_t maximum_tile_elements() const;

  bool operator==(const ResolvedLayout&) const = default;
};

void debug_write(std::string& out, const ResolvedAxis& v);
void debug_write(std::string& out, const TileShard& v);
void debug_write(std::string& out, const ResolvedLayout& v);

}  // namespace zaz_ozazoda::tensor
