#pragma once
// How a tensor is split into shards over tiles.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/hash.h"
#include "zaz-ozazoda/tensor/layout_error.h"
#include "zaz-ozazoda/tensor/shard_extent.h"
#include "zaz-ozazoda/tensor/tensor_axis.h"

namespace zaz_ozazoda::tensor {

// Whether an extent that is not a multiple of what it must divide is an
// error or is padded up with zeros.
enum class Padding : std::uint8_t { Reject, Zero };

// The split of one tensor axis over tiles.
struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions = 1;
  // The axis is cut into this many equal groups, each padded on its own; the
  // partitions are shared evenly among the groups.
  std::uint16_t padding_groups = 1;
  std::uint32_t block_size = 1;              // shards hold whole blocks
  std::uint32_t padding_multiple = 1;        // of each group's extent
  std::uint32_t shard_padding_multiple = 1;  // of each shard's extent
  Padding padding = Padding::Reject;
  // Tile-index distance between consecutive partitions; derived when absent.
  std::optional<std::uint16_t> tile_stride;

  // The bounds of every partition, in partition order, of an axis (index
  // `axis`) whose padded and logical extents are given, appended to `out`;
  // the error is the first partition's that has one. Expects the checks of
  // `Layout::padded_shape` to have passed for this tiling and extents.
  std::expected<void, LayoutError> append_shard_bounds(std::uint32_t padded_extent, std::uint32_t logical_extent,
                                                       std::uint16_t axis, std::vector<ShardExtent>& out) const;

  bool operator==(const AxisTiling&) const = default;
};

struct TensorTiling {
  std::uint16_t tile_count = 1;
  std::uint16_t replicas = 1;  // tiles holding a copy of each shard
  std::vector<AxisTiling> axes;  // axes named by no entry are not split

  // One `Linear` entry: the flattened tensor is dealt out in blocks.
  bool is_linear() const { return axes.size() == 1 && axes.front().axis.is_linear(); }

  // One tile stride per axis tiling, in list order: the explicit stride, or
  // the replicas times the partitions of every axis listed before.
  std::expected<std::vector<std::uint32_t>, LayoutError> axis_strides() const;

  bool operator==(const TensorTiling&) const = default;
};

// Whether the strides number the tiles as one regular mixed-radix count, so
// that every combination of partitions is met by exactly `replicas` tiles
// without checking tile by tile. `strides` holds one stride per axis tiling.
bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides);

void debug_write(std::string& out, Padding v);
void debug_write(std::string& out, const AxisTiling& v);
void debug_write(std::string& out, const TensorTiling& v);

}  // namespace zaz_ozazoda::tensor

template <>
struct support::json::EnumNames<zaz_ozazoda::tensor::Padding> {
  static constexpr std::array<std::string_view, 2> names{"Reject", "Zero"};
};
template <>
struct support::json::Codec<zaz_ozazoda::tensor::AxisTiling> {
  static Value write(const zaz_ozazoda::tensor::AxisTiling& v);
  static Result<zaz_ozazoda::tensor::AxisTiling> read(const Value& v);
};
template <>
struct support::json::Codec<zaz_ozazoda::tensor::TensorTiling> {
  static Value write(const zaz_ozazoda::tensor::TensorTiling& v);
  static Result<zaz_ozazoda::tensor::TensorTiling> read(const Value& v);
};

template <>
struct std::hash<zaz_ozazoda::tensor::AxisTiling> {
  std::size_t operator()(const zaz_ozazoda::tensor::AxisTiling& v) const noexcept {
    return support::hash_fields(v.axis, v.partitions, v.padding_groups, v.block_size,
                                                    v.padding_multiple, v.shard_padding_multiple,
                                                    static_cast<int>(v.padding), v.tile_stride.has_value(),
                                                    v.tile_stride.value_or(0));
  }
};
template <>
struct std::hash<zaz_ozazoda::tensor::TensorTiling> {
  std::size_t operator()(const zaz_ozazoda::tensor::TensorTiling& v) const noexcept {
    std::size_t seed = support::hash_fields(v.tile_count, v.replicas, v.axes.size());
    for (const auto& a : v.axes) support::hash_combine(seed, a);
    return seed;
  }
};
