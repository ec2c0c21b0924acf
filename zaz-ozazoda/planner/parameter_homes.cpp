/*
 * Chooses how resident parameters are laid out on tiles and where each storage group starts. The
 * layout half derives a candidate tiling from the parameter's element order, linear or
 * two-dimensional, and accepts it only if the fullest tile stays within the memory budget. The
 * placement half sums the bytes of every group per tile, then rotates the groups one after another
 * around the device so that heavy tiles don't pile up. Sizes go through saturating arithmetic, so
 * an overflow becomes a huge value that fails the budget check instead of wrapping to a small one.
 */
#include "zaz-ozazoda/planner/parameter_homes.h"

#include <algorithm>

#include "support/arith.h"
#include "support/error.h"
#include "zaz-ozazoda/compile/config.h"

namespace zaz_ozazoda::planner::parameter_homes {
namespace {

using support::sat_add;
using support::sat_mul;
using tensor::AmpOrder;
using tensor::AxisTiling;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::TensorAxis;

// Upper bound on the per-tile budget, whatever the configuration asks for.
constexpr std::uint64_t kTileMemoryCeiling = 586'960;
// Bounds the number of start offsets tried per group. The step computation shifts right by 7,
// which divides by this 128, so the two must change together.
constexpr std::uint64_t kOffsetSearchWidth = 128;
// Target bytes per partition when a row-major parameter is spread out: 20,000 bytes ask for 79
// partitions.
constexpr std::uint64_t kBytesPerPartition = 256;

// The configuration can lower the budget but not raise it above the ceiling.
std::uint64_t budget_of(const compile::config::PipelineConfig& config) {
  return std::min(config.tile_memory_budget_bytes, kTileMemoryCeiling);
}

// Applies a placement's offset to an owner map, keeping its tile list.
tensor::OwnerMap placed(const tensor::OwnerMap& owners, std::uint16_t offset) {
  std::uint16_t rotation = offset;
  // The rotation is kept below the length of the tile list: offset 6 over a list of 4 becomes 2.
  // The empty check also keeps the modulo from dividing by zero.
  if (owners.embedding && !owners.embedding->empty() && owners.embedding->size() <= offset) {
    rotation = static_cast<std::uint16_t>(offset % owners.embedding->size());
  }
  return tensor::OwnerMap(rotation, owners.embedding);
}

// Returns the layout unchanged if its fullest tile, times `copies` and plus the reserved memory,
// stays within budget. A layout that doesn't resolve for the shape gives nothing, as does one that
// is too large.
std::optional<Layout> fits(Layout layout, const tensor::TensorType& type, std::uint32_t copies,
                           const compile::config::PipelineConfig& config) {
  auto resolved = layout.resolve(type.shape);
  if (!resolved) return std::nullopt;
  const std::uint64_t per_tile =
      sat_mul(sat_mul(resolved->maximum_tile_elements(), type.format.precision.element_bytes()), copies);
  if (sat_add(per_tile, config.standard_memory_reservation_bytes) > budget_of(config)) return std::nullopt;
  return layout;
}

// Keeps the parameter's block size and changes only the partition count: at least what memory
// demands, otherwise about one partition per 256 bytes, and no more tiles than the current format
// uses.
std::optional<Layout> row_major_layout(const tensor::TensorType& type, std::uint32_t copies,
                                       const compile::config::PipelineConfig& config) {
  const auto& tiling = type.format.layout.tiling;
  if (!tiling.is_linear()) return std::nullopt;
  const std::uint64_t block = tiling.axes.front().block_size;
  const std::uint64_t element_bytes = type.format.precision.element_bytes();
  // All copies of a block share a tile, so a block costs its bytes times `copies`.
  const std::uint64_t block_bytes = sat_mul(sat_mul(copies, block), element_bytes);
  const std::uint64_t budget = support::sat_sub(budget_of(config), config.standard_memory_reservation_bytes);
  // A zero block would leave the blocks per tile undefined.
  if (block_bytes == 0 || budget < block_bytes) return std::nullopt;
  const std::uint64_t blocks_per_tile = budget / block_bytes;
  const std::uint64_t elements = type.shape.elements();
  // Rounds up twice, because neither a block nor a tile can be split: 1000 elements in blocks of 8
  // make 125 blocks, and at 50 blocks per tile they need 3 tiles.
  const std::uint64_t needed = support::div_ceil(support::div_ceil(elements, block), blocks_per_tile);
  if (needed > tiling.tile_count) return std::nullopt;
  const std::uint64_t spread =
      std::min<std::uint64_t>(tiling.tile_count, support::div_ceil(sat_mul(elements, element_bytes), kBytesPerPartition));
  // Both values are at most `tiling.tile_count`, so taking the larger cannot exceed the tiles of
  // the current format.
  const auto partitions = static_cast<std::uint16_t>(std::max(needed, spread));
  AxisTiling axis{TensorAxis::linear(), partitions, 1, static_cast<std::uint32_t>(block),
                  static_cast<std::uint32_t>(block), 1, tensor::Padding::Reject, std::nullopt};
  return Layout{ElementOrder::row_major(), tensor::TensorTiling{partitions, 1, {axis}},
                tensor::MemoryClass::Ipu21Standard};
}

// Tiles the last two dimensions as a grid of blocks. The element order fixes the block shape, then
// a search picks the row and column partition counts that leave the fewest elements on the fullest
// tile.
std::optional<Layout> matrix_layout(const tensor::TensorType& type, const compile::config::PipelineConfig& config) {
  const auto& dims = type.shape.dims;
  if (dims.size() < 2) return std::nullopt;
  const std::uint64_t rows = dims[dims.size() - 2];
  const std::uint64_t columns = dims.back();
  const std::uint64_t tiles = config.tile_count;
  // Number of elements in 32 bytes: 32 for one-byte, 16 for two-byte and 8 for four-byte elements.
  const std::uint32_t wide = 32 / type.format.precision.element_bytes();

  std::uint32_t row_block = 16;
  std::uint32_t column_block = 16;
  ElementOrder order = type.format.layout.order;
  // Block-major orders are replaced by an AMP order, and the wide side of the block goes with it:
  // rows for the matrix kind, columns for the other. Changing one without the other would mismatch
  // block and order.
  if (auto block = order.block_major_order()) {
    if (block->kind == tensor::BlockMajorOrder::Kind::Matrix) {
      row_block = wide;
      order = ElementOrder::amp(AmpOrder::TransposedLeft);
    } else {
      column_block = wide;
      order = ElementOrder::amp(AmpOrder::Left);
    }
  } else if (auto amp = order.amp_order()) {
    switch (*amp) {
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        column_block = wide;
        break;
      case AmpOrder::TransposedLeft:
        row_block = wide;
        break;
      case AmpOrder::Output:
        row_block = 1;
        break;
      case AmpOrder::TransposedOutput:
        column_block = 1;
        break;
    }
  } else {
    // An order that is neither block-major nor AMP has no block shape here.
    return std::nullopt;
  }

  // A partial block counts as a whole one, in keeping with the zero padding set on both axes
  // below.
  const std::uint64_t row_blocks = support::div_ceil(rows, row_block);
  const std::uint64_t column_blocks = support::div_ceil(columns, column_block);
  const std::uint64_t most_rows = std::min(tiles, row_blocks);
  if (most_rows == 0) return std::nullopt;
  struct Grid {
    std::uint64_t rows, columns, per_tile, total;
  };
  std::optional<Grid> best;
  // For 6 tiles, 4 row blocks and 3 column blocks, the grids tried are 1x3, 2x3, 3x2 and 4x1, with
  // 4, 2, 4 and 3 blocks on the fullest tile, so 2x3 wins.
  for (std::uint64_t t = 1; t <= most_rows; ++t) {
    // Takes as many column partitions as the remaining tiles allow, so t * u cannot exceed
    // `tiles`. As t is at most `tiles`, u is zero only when there are no column blocks.
    const std::uint64_t u = std::min(tiles / t, column_blocks);
    if (u == 0) continue;
    const std::uint64_t per_tile = sat_mul(sat_mul(support::div_ceil(row_blocks, t), support::div_ceil(column_blocks, u)),
                                           std::uint64_t{row_block} * column_block);
    const std::uint64_t total = sat_mul(sat_mul(per_tile, t), u);
    // Equal peaks are settled by the smaller padded total; on a full tie the earlier grid, with
    // fewer row partitions, stays.
    if (!best || per_tile < best->per_tile || (per_tile == best->per_tile && total < best->total)) {
      best = Grid{t, u, per_tile, total};
    }
  }
  if (!best) return std::nullopt;
  auto axis = [](TensorAxis a, std::uint32_t block, std::uint64_t partitions) {
    return AxisTiling{a, static_cast<std::uint16_t>(partitions), 1, block, block, 1, tensor::Padding::Zero,
                      std::nullopt};
  };
  return Layout{order,
                tensor::TensorTiling{static_cast<std::uint16_t>(best->rows * best->columns), 1,
                                     {axis(TensorAxis::from_end(2), row_block, best->rows),
                                      axis(TensorAxis::from_end(1), column_block, best->columns)}},
                type.format.layout.memory_class};
}

}  // namespace

// Every error return sits in the first loop and `values` is written only in the last, which is
// what leaves the table untouched on failure.
std::expected<void, error::LoweringError> assign_parameter_tiles(std::vector<mid::MidValue>& values,
                                                                 std::span<const mid::MidValueId> parameters,
                                                                 const std::map<mid::MidValueId, std::uint32_t>& weights,
                                                                 std::uint16_t tile_count,
                                                                 const std::set<mid::MidValueId>& in_place) {
  // Bytes per tile for each storage group as if it started at tile 0; parameters sharing a group
  // add into the same vector.
  std::map<mid::MidValueId, std::vector<std::uint64_t>> loads;
  std::set<mid::MidValueId> fixed_groups;
  for (mid::MidValueId parameter : parameters) {
    KORVEL_INVARIANT(parameter.value < values.size(), "parameter outside the value table");
    const mid::MidValue& value = values[parameter.value];
    const std::uint16_t owners = value.tensor_type.format.layout.tiling.tile_count;
    if (owners == 0) return std::unexpected(error::LoweringError::Layout{tensor::LayoutError::EmptyTileGroup{}});
    if (owners > tile_count) {
      return std::unexpected(error::LoweringError::Layout{tensor::LayoutError::TileCapacity{owners, tile_count}});
    }
    auto resolved = value.tensor_type.format.layout.resolve(value.tensor_type.shape);
    if (!resolved) return std::unexpected(error::LoweringError::Layout{resolved.error()});
    // One in-place parameter pins its whole group, since the group moves as a unit.
    if (in_place.contains(parameter)) fixed_groups.insert(value.storage_group);
    auto [entry, inserted] = loads.try_emplace(value.storage_group);
    if (inserted) entry->second.assign(tile_count, 0);
    auto weight = weights.find(parameter);
    const std::uint64_t scale =
        sat_mul(value.tensor_type.format.precision.element_bytes(), weight == weights.end() ? 1 : weight->second);
    for (std::uint16_t i = 0; i < owners; ++i) {
      entry->second[i] = sat_add(entry->second[i], sat_mul(resolved->tile_elements(i), scale));
    }
  }

  struct Placement {
    mid::MidValueId group;
    // Points into `loads`, which must not change while placements are in use.
    const std::vector<std::uint64_t>* load;
    std::uint64_t largest;
    bool fixed;
  };
  std::vector<Placement> order;
  order.reserve(loads.size());
  for (const auto& [group, load] : loads) {
    order.push_back({group, &load, *std::max_element(load.begin(), load.end()), fixed_groups.contains(group)});
  }
  // Groups that stay where their reader works go first, so the others
  // settle around them.
  std::stable_sort(order.begin(), order.end(), [](const Placement& a, const Placement& b) {
    return a.fixed != b.fixed ? a.fixed : a.largest > b.largest;
  });

  const std::uint64_t tiles = tile_count;
  // Rounds tiles / 128 up: 1472 tiles give a step of 12 and 123 offsets, while up to 128 tiles
  // every offset is tried.
  const std::uint64_t step = (tiles + kOffsetSearchWidth - 1) >> 7;
  std::vector<std::uint64_t> totals(tiles, 0);
  std::uint64_t current = 0;
  std::map<mid::MidValueId, std::uint16_t> offsets;
  for (const Placement& placement : order) {
    const auto& load = *placement.load;
    std::uint64_t chosen = 0;
    // An equal load on all tiles gives the same totals at any offset, so the search is skipped and
    // 0 kept.
    const bool uniform = std::all_of(load.begin(), load.end(), [&](std::uint64_t b) { return b == load.front(); });
    if (!uniform && !placement.fixed) {
      // Trailing zero entries cannot raise a peak above `current`.
      std::size_t used = load.size();
      while (used > 0 && load[used - 1] == 0) --used;
      std::uint64_t best_peak = support::kSaturated;
      for (std::uint64_t offset = 0; offset < tiles; offset += step) {
        // Starts from the highest total so far, as placing a group cannot lower it, and stops as
        // soon as this offset cannot beat the best.
        std::uint64_t peak = current;
        for (std::size_t i = 0; i < used && peak < best_peak; ++i) {
          peak = std::max(peak, sat_add(totals[(offset + i) % tiles], load[i]));
        }
        // The strict comparison keeps the lowest offset on ties. With totals 10, 0, 0, 0 and load
        // 6, 2, offset 0 peaks at 16 and offsets 1 and 2 at 10, so 1 is chosen.
        if (peak < best_peak) {
          best_peak = peak;
          chosen = offset;
        }
      }
    }
    for (std::size_t i = 0; i < load.size(); ++i) {
      std::uint64_t& total = totals[(chosen + i) % tiles];
      total = sat_add(total, load[i]);
      current = std::max(current, total);
    }
    offsets.emplace(placement.group, static_cast<std::uint16_t>(chosen));
  }

  // Walks the whole table, not just the parameters, so that values sharing a group's storage also
  // share its start tile.
  for (mid::MidValue& value : values) {
    auto offset = offsets.find(value.storage_group);
    if (offset != offsets.end()) value.owners = placed(value.owners, offset->second);
  }
  return {};
}

std::optional<Layout> compact_parameter_layout(const tensor::TensorType& type, std::uint32_t copies,
                                               const compile::config::PipelineConfig& config) {
  // Zero copies would make every size zero and defeat the budget check.
  copies = std::max<std::uint32_t>(copies, 1);
  // Only the row-major path sizes itself by `copies`; the matrix path minimizes the peak without
  // them and relies on the final `fits` to account for them.
  auto layout = type.format.layout.order == ElementOrder::row_major() ? row_major_layout(type, copies, config)
                                                                      : matrix_layout(type, config);
  if (!layout) return std::nullopt;
  return fits(std::move(*layout), type, copies, config);
}

}  // namespace zaz_ozazoda::planner::parameter_homes
