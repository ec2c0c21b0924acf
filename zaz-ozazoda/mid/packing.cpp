/*
 * Works out which row-major FP16 copies can go through panels on workspace tiles, and rewrites the
 * chosen ones to do so. Listing choices and applying them share the same two tests, eligible and
 * packing_layout, so both judge a copy and a row count alike. Applying runs in two stages: every
 * choice is checked and its layout collected by work site, and then distribute_region edits
 * operations and values in place. That rewrite looks up both the layouts and the choices by site,
 * so each layout needs a matching choice.
 */
#include "zaz-ozazoda/mid/packing.h"

#include <fmt/format.h>

#include <utility>

#include "support/debug.h"
#include "support/error.h"
#include "zaz-ozazoda/mid/rewrite.h"

namespace zaz_ozazoda::mid::packing {

namespace {

using tensor::ElementOrder;
using tensor::Layout;

// packing_layout turns down matrix destinations with any other column block and builds its panels
// with this same width.
constexpr std::uint16_t kColumnBlock = 16;

// The copies a panel route can replace.
bool eligible(const MidOperation& operation, std::span<const MidValue> values) {
  if (!operation.kind.get_if<MidOperationKind::Copy>()) return false;
  // packing_choices dereferences the work site right after this test, and both callers take
  // results[0] as the destination, so neither may be missing.
  if (operation.inputs.size() != 1 || operation.results.size() != 1 || !operation.work_site()) return false;
  const auto& source = rewrite::value_of(values, operation.inputs[0]).tensor_type.format;
  const auto& destination = rewrite::value_of(values, operation.results[0]).tensor_type.format;
  // Only the source's element order is tested here; packing_layout is what rejects a destination
  // that is not a block-major matrix.
  return source.precision == tensor::Precision::f16() && source.layout.order.kind() == ElementOrder::Kind::RowMajor &&
         destination.precision == tensor::Precision::f16();
}

// The first tiling of `layout` naming axis `axis` of a tensor of this rank.
const tensor::AxisTiling* tiling_of(const Layout& layout, std::size_t axis, std::size_t rank) {
  for (const auto& tiling : layout.tiling.axes) {
    if (!tiling.axis.is_linear() && tiling.axis.resolve(rank) == axis) return &tiling;
  }
  // A null result makes packing_layout leave the axis out, so it adds no factor to the owner
  // count.
  return nullptr;
}

// Whether owner T_p - 1 of the base map lands on a device tile.
bool hosts(const tensor::OwnerMap& base, std::uint16_t owners, std::uint16_t tiles) {
  // The embedding's length bounds the owners when there is one, otherwise the device's tile count
  // does. For 8 owners the last is 7, so an embedding of 6 entries fails 6 > 7 and packing_choices
  // falls back to a default map.
  const std::size_t modulus = base.embedding ? base.embedding->size() : tiles;
  if (base.embedding && base.embedding->size() >= 65536) return false;
  // The two bounds come first so that the map is asked for a tile only when the owner number and
  // the rotation both lie below the modulus.
  return modulus > std::size_t{owners} - 1 && modulus > base.rotation &&
         base.tile(static_cast<std::uint16_t>(owners - 1), tiles).has_value();
}

ProgramError cannot_apply(const WorkSite& site) {
  return ProgramError::invalid(fmt::format("packing choice cannot apply at {}", support::debug(site)));
}

}  // namespace

// Walks the axes from last to first, cutting the row axis into panels and keeping the
// destination's tiling on the others. Each axis gets as stride the product of the partition counts
// already placed. With 100 rows, panels of 32 and columns in 2 partitions, columns get stride 1,
// the 4 panels get stride 2, and the total is 8 owners.
std::optional<Layout> packing_layout(const tensor::TensorType& destination, std::uint16_t tile_count,
                                     std::uint16_t rows) {
  const Layout& layout = destination.format.layout;
  const auto block = layout.order.block_major_order();
  const std::size_t rank = destination.shape.rank();
  // Panels must be shorter than the destination's row block: for a row block of 64, 32 rows may
  // pass but 64 may not. The zero test also protects the division below, and rank 2 is the least
  // for which rank - 2 names an axis.
  if (rows == 0 || !block || block->kind != tensor::BlockMajorOrder::Kind::Matrix || block->row_block <= rows ||
      block->column_block != kColumnBlock || layout.tiling.replicas != 1 || rank < 2) {
    return std::nullopt;
  }
  const std::uint64_t row_count = destination.shape.dims[rank - 2];
  // Rounds up so that a partial last panel counts: 100 rows in panels of 32 give 131 / 32 = 4.
  const std::uint64_t panels = (row_count + rows - 1) / rows;
  // A larger count would lose its high bits in the 16-bit cast below.
  if (panels > 0xFFFF) return std::nullopt;

  std::vector<tensor::AxisTiling> tilings;
  std::uint32_t stride = 1;
  for (std::size_t axis = rank; axis-- > 0;) {
    tensor::AxisTiling tiling;
    if (axis == rank - 2) {
      tiling = tensor::AxisTiling{.axis = tensor::TensorAxis::from_start(static_cast<std::uint16_t>(axis)),
                                  .partitions = static_cast<std::uint16_t>(panels),
                                  .padding_groups = 1,
                                  .block_size = rows,
                                  .padding_multiple = rows,
                                  .shard_padding_multiple = 1,
                                  .padding = tensor::Padding::Zero};
    } else if (const auto* kept = tiling_of(layout, axis, rank)) {
      tiling = *kept;
    } else {
      continue;
    }
    // The check after each product keeps stride within 0xFFFF, so this cast and the one for the
    // final owner count preserve the value.
    tiling.tile_stride = static_cast<std::uint16_t>(stride);
    stride *= tiling.partitions;
    if (stride > 0xFFFF) return std::nullopt;
    tilings.push_back(std::move(tiling));
  }
  // The final stride is the number of workspace owners. It must fit the device and exceed the
  // destination's own tile count: for a destination on 4 tiles of a 16-tile device, 8 owners pass
  // and 4 do not.
  if (stride > tile_count || stride <= layout.tiling.tile_count) return std::nullopt;

  Layout panel{ElementOrder::block_major(tensor::BlockMajorOrder::matrix(rows, kColumnBlock)),
               tensor::TensorTiling{static_cast<std::uint16_t>(stride), 1, std::move(tilings)},
               tensor::MemoryClass::Ipu21Standard};
  auto shards = panel.shard_extents(destination.shape);
  if (!shards) return std::nullopt;
  for (const auto& shard : *shards) {
    for (const auto& extent : shard.extents) {
      // An empty logical range on any axis would leave that owner without elements to pack, so the
      // whole layout is refused.
      if (extent.start == extent.logical_end) return std::nullopt;
    }
  }
  return panel;
}

// The list is rebuilt because one copy becomes three operations; all others move across in their
// old order.
void distribute_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                       const std::map<WorkSite, PanelPacking>& packing, const std::map<WorkSite, Layout>& layouts) {
  std::vector<MidOperation> taken = std::move(operations);
  operations.clear();
  operations.reserve(taken.size());
  for (MidOperation& operation : taken) {
    if (auto* repeat = operation.kind.get_if<MidRepeat>()) {
      // Nested bodies append to the same value table, which keeps new ids unique across the whole
      // program.
      distribute_region(repeat->body.operations, values, packing, layouts);
    }
    auto site = operation.work_site();
    auto layout = site ? layouts.find(*site) : layouts.end();
    if (layout == layouts.end()) {
      operations.push_back(std::move(operation));
      continue;
    }
    auto choice = packing.find(*site);
    // Holds for apply_packing, which records a layout only after finding a choice for that site.
    KORVEL_INVARIANT(choice != packing.end(), "panel layout without a packing choice at {}", support::debug(*site));
    KORVEL_INVARIANT(operation.results.size() == 1, "packed copy at {} has {} results", support::debug(*site),
                     operation.results.size());
    const Layout& panel = layout->second;
    // Taken by value because the push_backs below may reallocate the table.
    const MidValue destination = rewrite::value_of(values, operation.results[0]);
    // Entry i of values has id i, so the ids are the positions about to be filled: with 10 values,
    // staging is 10 and packed is 11. The two push_backs must keep this order.
    const MidValueId staging(static_cast<std::uint32_t>(values.size()));
    const MidValueId packed(staging.value + 1);
    // Staging has the panel's tiling and workspace and differs only in element order, so each
    // owner already holds the elements it rearranges.
    Layout staging_layout{ElementOrder::row_major(), panel.tiling, panel.memory_class};
    values.push_back(MidValue{
        tensor::TensorType{destination.tensor_type.shape,
                           tensor::TensorFormat{destination.tensor_type.format.precision, staging_layout}},
        choice->second.workspace, staging, destination.origin, staging});
    values.push_back(MidValue{tensor::TensorType{destination.tensor_type.shape,
                                                 tensor::TensorFormat{destination.tensor_type.format.precision, panel}},
                              choice->second.workspace, packed, destination.origin, packed});

    MidOperation pack;
    pack.source = operation.source;
    // The original copy keeps its site, and the added operations take child sites, because a work
    // site may be used only once in a program.
    pack.site = operation.site->child("pack");
    pack.inputs = {staging};
    pack.results = {packed};
    pack.kind = Compute(Compute::Kernel{kernel::TileKernelSpec::Rearrange{std::move(staging_layout), panel},
                                        {OperandIndexing::Elementwise{0}},
                                        {}});
    MidOperation distribute;
    distribute.source = operation.source;
    distribute.site = operation.site->child("distribute");
    distribute.inputs = {packed};
    // Filling the original destination id means that later readers and yields need no change.
    distribute.results = {destination.id};
    distribute.kind =
        MidOperationKind::Copy{CoordinateMapping{}, true, CopyPolicy::Automatic, PackingPolicy::Automatic};
    operation.results = {staging};
    // Execution order matters here: each of the three reads what the one before it wrote.
    operations.push_back(std::move(operation));
    operations.push_back(std::move(pack));
    operations.push_back(std::move(distribute));
  }
}

}  // namespace zaz_ozazoda::mid::packing

namespace zaz_ozazoda::mid {

std::map<WorkSite, std::vector<PanelPacking>> MidProgram::packing_choices(
    std::span<const std::uint16_t> rows, const std::map<WorkSite, PanelPacking>& packing) const {
  std::map<WorkSite, std::vector<PanelPacking>> choices;
  for (const MidOperation& operation : walk_operations()) {
    if (!packing::eligible(operation, values)) continue;
    WorkSite site = *operation.work_site();
    const MidValue& destination = rewrite::value_of(values, operation.results[0]);
    auto recorded = packing.find(site);
    const tensor::OwnerMap& base = recorded != packing.end() ? recorded->second.workspace : destination.owners;
    std::vector<PanelPacking> list;
    // The list keeps the order of rows, and a count given twice is listed twice.
    for (std::uint16_t count : rows) {
      if (count == 0) continue;
      auto layout = packing::packing_layout(destination.tensor_type, tile_count, count);
      if (!layout) continue;
      // Tested for each row count because smaller panels need more owners: 128 rows make 4 panels
      // of 32 but 8 of 16, too many for a 6-entry embedding.
      const bool fits = packing::hosts(base, layout->tiling.tile_count, tile_count);
      list.push_back(PanelPacking{count, fits ? base : tensor::OwnerMap{}});
    }
    // A site without a usable row count gets no entry; if two copies share a site, the later
    // non-empty list wins.
    if (!list.empty()) choices.insert_or_assign(std::move(site), std::move(list));
  }
  return choices;
}

std::expected<void, ProgramError> MidProgram::apply_packing(const std::map<WorkSite, PanelPacking>& packing) {
  if (packing.empty()) return {};
  std::map<WorkSite, tensor::Layout> layouts;
  for (const MidOperation& operation : walk_operations()) {
    auto site = operation.work_site();
    if (!site) continue;
    auto choice = packing.find(*site);
    if (choice == packing.end()) continue;
    // A choice naming an operation that cannot be packed is an error, not a skip, and it returns
    // before anything has been edited.
    if (!packing::eligible(operation, values)) return std::unexpected(packing::cannot_apply(*site));
    const MidValue& destination = rewrite::value_of(values, operation.results[0]);
    auto layout = packing::packing_layout(destination.tensor_type, tile_count, choice->second.rows);
    if (!layout) return std::unexpected(packing::cannot_apply(*site));
    // The workspace is checked as given, without the fallback to the default map that
    // packing_choices applies.
    if (auto valid = choice->second.workspace.validate(layout->tiling.tile_count, tile_count); !valid) {
      return std::unexpected(ProgramError::layout(valid.error()));
    }
    // One panel layout per site: a second copy there would be rewritten with
    // a layout made for the first one's destination.
    if (!layouts.emplace(*site, std::move(*layout)).second) return std::unexpected(packing::cannot_apply(*site));
  }
  // Catches choices whose site the walk never met, which would otherwise be dropped silently.
  for (const auto& [site, choice] : packing) {
    if (!layouts.contains(site)) {
      return std::unexpected(
          ProgramError::invalid(fmt::format("packing choice is unavailable at {}", support::debug(site))));
    }
  }
  packing::distribute_region(operations, values, packing, layouts);
  return {};
}

}  // namespace zaz_ozazoda::mid
