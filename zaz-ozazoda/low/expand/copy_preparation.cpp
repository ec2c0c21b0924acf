// Implements zaz-ozazoda/low/expand/builder.h.
// How one mid-level copy is lowered: one rearrangement kernel per
// destination shard, or copy mappings (offset, window, micro panel, or the
// staged fallback through row-major shards) handed to the mapped-view
// preparation, with zero fills for destination shards nothing writes.
#include <map>
#include <set>

#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/low/expand/builder.h"

namespace zaz_ozazoda::low::expand {

namespace {

using zaz_ozazoda::storage::movement::CopyOrder;
using Pairs = std::vector<std::pair<ShardView, ShardView>>;

// Lowers one copy operation by choosing a route from its policy, packing and mapping. The local
// route emits rearrangement kernels and returns. The others build pairs of source and destination
// views plus a copy order, semantic or physical, and pass them to `prepare_mapped_views`. On the
// way, sources may first be rearranged on their own tile into staging shards, and the pairs then
// read from those. The staging kernels go into the region before the mapped copies are prepared,
// and new shards join the shared shard table that all steps look up by id.
constexpr const char* kMovementTarget = "zaz_ozazoda::low::expand::movement";

ExpansionError invalid_copy() { return ExpansionError{ExpansionError::InvalidCopyPlan{}}; }
ExpansionError invalid_plan() { return ExpansionError{ExpansionError::InvalidOperatorPlan{}}; }

// Reversed extents count as 0 instead of wrapping: start 5 with physical end 3 would otherwise
// give a huge unsigned length.
std::uint32_t physical_length(const tensor::ShardExtent& e) {
  return e.physical_end >= e.start ? e.physical_end - e.start : 0;
}

// Whether a shard of this format can be rearranged into row-major order on
// its tile, seen through a view of these extents.
bool unpackable(const tensor::TensorFormat& format, const std::vector<tensor::ShardExtent>& extents) {
  const std::size_t rank = extents.size();
  // The tests below index the last two axes, so lower ranks must leave here.
  if (rank < 2 || format.precision != tensor::Precision::f16()) return false;
  const tensor::ElementOrder& order = format.layout.order;
  if (order.block_major_order()) return true;
  const auto amp = order.amp_order();
  // The stored length counts, padding included: 12 elements stored as 16 pass, 24 stored elements
  // do not. `TransposedLeft` is tested on the second-last axis and `Output` on the last.
  if (amp == tensor::AmpOrder::TransposedLeft) return physical_length(extents[rank - 2]) % 16 == 0;
  if (amp == tensor::AmpOrder::Output) return physical_length(extents[rank - 1]) % 16 == 0;
  return false;
}

// Sources in these orders are unpacked before a staged view copy.
bool packed_order(const tensor::ElementOrder& order) {
  // Looks at the order alone, not at precision or extents. A source can therefore count as packed
  // here and still be refused by `unpackable`.
  if (order.block_major_order()) return true;
  const auto amp = order.amp_order();
  return amp == tensor::AmpOrder::TransposedLeft || amp == tensor::AmpOrder::Output;
}

// The AMP-left panel width of F16 elements: one 32-byte group of columns.
constexpr std::uint32_t kLeftPanelColumns = 16;

// Whether a row-major F16 source view can be packed into AMP-left order on
// its tile: at least two axes, no padding, whole 32-byte column groups.
bool left_packable(const BlockValue& shard, const ShardView& view) {
  if (shard.tensor_type.format.precision != tensor::Precision::f16() ||
      shard.tensor_type.format.layout.order != tensor::ElementOrder::row_major() || view.extents.size() < 2) {
    return false;
  }
  for (const tensor::ShardExtent& e : view.extents) {
    // One padded or empty axis is enough to rule the view out.
    if (e.physical_end != e.logical_end || e.logical_end <= e.start) return false;
  }
  // 48 columns make three whole groups and pass; 40 leave half a group over and fail.
  return view.extents.back().stored_extent() % kLeftPanelColumns == 0;
}

// Whether a pair of views, the source packed in AMP-left order over
// `packed` extents and the destination in the AMP-left shard `destination`,
// meets byte for byte in physical order: same stored lengths on every axis
// and the same position within a column group on both sides, so that both
// sides split into the same column groups.
bool left_pair_in_line(const std::vector<tensor::ShardExtent>& packed, const ShardView& source,
                       const BlockValue& destination, const ShardView& target) {
  const std::size_t rank = source.extents.size();
  // All four extent lists are read with the same axis index, so their ranks must agree first.
  if (rank != packed.size() || rank != target.extents.size() || rank != destination.extents.size()) return false;
  for (std::size_t a = 0; a < rank; ++a) {
    // Only lengths are compared here. The two views may start at different coordinates, as the
    // shards they lie in may too.
    if (source.extents[a].stored_extent() != target.extents[a].stored_extent() ||
        source.extents[a].logical_extent() != target.extents[a].logical_extent()) {
      return false;
    }
  }
  // Positions are taken relative to each shard's own first column. A source view at column 40 of a
  // shard packed from 32 gives 8; a target at column 24 of a shard from 0 gives 24, which is also
  // 8 within its group, so they line up. A target at column 16 gives 0 and does not.
  const std::uint32_t from = source.extents.back().start - packed.back().start;
  const std::uint32_t to = target.extents.back().start - destination.extents.back().start;
  return from % kLeftPanelColumns == to % kLeftPanelColumns;
}

}  // namespace

// Works in two phases. The checks cover every source and every pair before anything is created, so
// a result of false leaves pairs, shards and region as they were. On true, the pairs read from
// AMP-left staging shards and the caller must switch to physical order.
Expanded<bool> TileGraphBuilder::pack_left_sources(std::vector<std::pair<ShardView, ShardView>>& pairs,
                                                   std::span<const ShardView> sources,
                                                   const WorkProvenance& provenance, BlockRegion& region) {
  // A row-major source sent into AMP-left shards moves one 32-byte column
  // group per transfer piece. Packed on its own tile first, every piece
  // carries a whole run of rows of one group instead, at the price of one
  // rearrangement per source view (not per receiver).
  const tensor::ElementOrder left = tensor::ElementOrder::amp(tensor::AmpOrder::Left);
  std::map<BlockValueId, std::size_t> source_of;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Pairs name their source by shard id only. Two views of one shard would make that lookup
    // ambiguous, so packing is declined.
    if (!source_of.emplace(sources[i].shard, i).second) return false;
    if (!left_packable(shard(sources[i].shard), sources[i])) return false;
  }
  bool remote_rows = false;
  for (const auto& [from, to] : pairs) {
    const auto hit = source_of.find(from.shard);
    if (hit == source_of.end()) return false;
    const BlockValue& destination = shard(to.shard);
    if (destination.tensor_type.format.layout.order != left ||
        destination.tensor_type.format.precision != tensor::Precision::f16() ||
        !left_pair_in_line(sources[hit->second].extents, from, destination, to)) {
      return false;
    }
    // Packing pays only if some pair crosses tiles with more than one row, since a single row has
    // no run of rows to gather. The second-last axis exists because `left_packable` demanded two
    // axes and `left_pair_in_line` equal ranks.
    remote_rows = remote_rows || (destination.tile != shard(from.shard).tile &&
                                  from.extents[from.extents.size() - 2].logical_extent() > 1);
  }
  if (!remote_rows) return false;

  const tensor::Layout packed_layout{left, tensor::TensorTiling{}, tensor::MemoryClass::Ipu21Standard};
  std::map<BlockValueId, BlockValueId> packed;
  // Walks the pairs rather than the sources, so a source nobody reads gets no kernel and one read
  // by several receivers is packed once.
  for (const auto& [from, to] : pairs) {
    if (packed.contains(from.shard)) continue;
    const ShardView& view = sources[source_of.at(from.shard)];
    // Copied out: pushing a shard moves the shard table.
    const BlockValue holder = shard(view.shard);
    BlockValue staging;
    staging.tile = holder.tile;
    staging.tensor_type.shape = holder.tensor_type.shape;
    staging.tensor_type.format.precision = holder.tensor_type.format.precision;
    staging.tensor_type.format.layout = packed_layout;
    // Takes the extents of the view, not of the holding shard. The staging shard thus keeps the
    // same coordinates, and the ranges already in the pairs stay valid.
    staging.extents = view.extents;
    staging.definition = ShardDefinition::staging();
    auto pushed = push_shard(std::move(staging));
    if (!pushed) return std::unexpected(pushed.error());
    auto run = bind_kernel(provenance,
                           kernel::TileKernelSpec::Rearrange{holder.tensor_type.format.layout, packed_layout}, {view},
                           {full_view(*pushed)});
    if (!run) return std::unexpected(ExpansionError::kernel(run.error()));
    if (auto appended = append_kernel(region, holder.tile, std::move(*run)); !appended) {
      return std::unexpected(appended.error());
    }
    packed.emplace(from.shard, *pushed);
  }
  // Only the shard id changes. This waits until the loop above is done, because that loop finds
  // sources and repeats by their old ids.
  for (auto& pair : pairs) pair.first.shard = packed.at(pair.first.shard);
  return true;
}

// Has three outcomes: an error, an empty optional when some source cannot be unpacked, or one
// row-major staging view per source. Callers treat the empty optional differently: the staged
// logical route carries on with the original sources, the view fallback gives up.
Expanded<std::optional<std::vector<ShardView>>> TileGraphBuilder::unpack_amp_to_row_major(
    mid::MidValueId source, const WorkProvenance& provenance, BlockRegion& region) {
  if (source.value >= views.size() || views[source.value].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{source}});
  }
  const std::vector<ShardView> sources = views[source.value];
  // All sources are tested before the first staging shard is pushed. A single unsuitable one
  // cancels the whole step, so the caller never gets a mix of packed and unpacked views.
  for (const ShardView& view : sources) {
    const BlockValue& h = shard(view.shard);
    if (unpackable(h.tensor_type.format, view.extents)) continue;
    KORVEL_EVENT(Debug, kMovementTarget, "cannot unpack source storage into row-major order", {"shard", h.id.value},
                 {"rank", view.extents.size()}, {"precision", h.tensor_type.format.precision},
                 {"order", h.tensor_type.format.layout.order}, {"extents", view.extents});
    return std::optional<std::vector<ShardView>>();
  }

  const mid::MidValue& value = element_at(values, source.value, "value");
  const tensor::Layout staging_layout{tensor::ElementOrder::row_major(), tensor::TensorTiling{},
                                      tensor::MemoryClass::Ipu21Standard};
  std::vector<ShardView> out;
  out.reserve(sources.size());
  for (const ShardView& view : sources) {
    BlockValue staging;
    staging.tile = shard(view.shard).tile;
    staging.tensor_type.shape = value.tensor_type.shape;
    staging.tensor_type.format.precision = value.tensor_type.format.precision;
    staging.tensor_type.format.layout = staging_layout;
    staging.extents = view.extents;
    staging.definition = ShardDefinition::staging();
    // Saved now because `staging` is moved away on the next line.
    const std::uint16_t tile = staging.tile;
    auto pushed = push_shard(std::move(staging));
    if (!pushed) return std::unexpected(pushed.error());
    auto run = bind_kernel(provenance,
                           kernel::TileKernelSpec::Rearrange{value.tensor_type.format.layout, staging_layout},
                           {view}, {full_view(*pushed)});
    if (!run) return std::unexpected(ExpansionError::kernel(run.error()));
    if (auto appended = append_kernel(region, tile, std::move(*run)); !appended) {
      return std::unexpected(appended.error());
    }
    // Keeps the order and extents of the sources, so the new views can stand in for them one for
    // one when mappings are computed.
    out.push_back(full_view(*pushed));
  }
  return std::optional<std::vector<ShardView>>(std::move(out));
}

// Pairs sources and destinations by position, so both lists must have the same length and order.
// Each pair must sit on one tile, as a kernel alone does the work and no data is exchanged.
Expanded<void> TileGraphBuilder::local_rearrangement(const mid::MidOperation& operation,
                                                     std::span<const ShardView> sources,
                                                     std::span<const BlockValueId> destinations,
                                                     BlockRegion& region) {
  if (sources.size() != destinations.size()) return std::unexpected(invalid_copy());
  const WorkProvenance provenance = operation_provenance(operation);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const ShardView& v = sources[i];
    const BlockValue& from = shard(v.shard);
    const BlockValue& to = shard(destinations[i]);
    if (from.tile != to.tile || v.extents.size() != to.extents.size()) return std::unexpected(invalid_copy());
    for (std::size_t a = 0; a < v.extents.size(); ++a) {
      // Physical ends are not compared, so the two layouts may pad differently: 10 elements stored
      // as 16 can be rearranged into 10 stored as 10.
      if (v.extents[a].start != to.extents[a].start || v.extents[a].logical_end != to.extents[a].logical_end) {
        return std::unexpected(invalid_copy());
      }
    }
    const std::uint16_t tile = to.tile;
    auto run = bind_kernel(provenance,
                           kernel::TileKernelSpec::Rearrange{from.tensor_type.format.layout,
                                                             to.tensor_type.format.layout},
                           {v}, {full_view(destinations[i])});
    if (!run) return std::unexpected(ExpansionError::kernel(run.error()));
    if (auto appended = append_kernel(region, tile, std::move(*run)); !appended) return appended;
  }
  return {};
}

// Takes exactly one input and one result. The local route ends early without using `batch`; the
// remaining routes all meet at the zero fills and `prepare_mapped_views`.
Expanded<void> TileGraphBuilder::prepare_copy_tensor(const mid::MidOperation& operation, MaterializationBatch& batch,
                                                     BlockRegion& region) {
  const auto* copy = operation.kind.get_if<mid::MidOperationKind::Copy>();
  if (copy == nullptr) return std::unexpected(invalid_copy());
  if (operation.inputs.size() != 1 || operation.results.size() != 1) {
    return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  }
  const mid::MidValueId s = operation.inputs.front();
  const mid::MidValueId d = operation.results.front();
  if (s.value >= views.size() || views[s.value].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{s}});
  }
  std::vector<ShardView> sources = views[s.value];
  auto destination_shards = allocation_shards(d);
  if (!destination_shards) return std::unexpected(destination_shards.error());
  // Allowed only with automatic packing, the copy's own consent and a destination not listed in
  // `aliased`. It matters to offset mappings alone; the view route does not use it.
  const bool may_reuse = copy->packing == mid::PackingPolicy::Automatic && copy->reuse_local && !aliased.contains(d);
  const tensor::ElementOrder destination_order =
      shard(destination_shards->front()).tensor_type.format.layout.order;
  const WorkProvenance provenance = operation_provenance(operation);
  const std::vector<std::uint32_t>& offsets = copy->mapping.offsets;

  if (copy->policy == mid::CopyPolicy::LocalKernel) {
    // The local kernel cannot shift data, so offsets of {0, 0} are accepted and {0, 4} are not.
    // Views and non-automatic packing are refused as well.
    const bool shifted = std::ranges::any_of(offsets, [](std::uint32_t o) { return o != 0; });
    if (copy->mapping.view || shifted || copy->packing != mid::PackingPolicy::Automatic) {
      return std::unexpected(invalid_copy());
    }
    return local_rearrangement(operation, sources, *destination_shards, region);
  }

  if (copy->policy == mid::CopyPolicy::StageLogicalThenTransform &&
      destination_order.kind() == tensor::ElementOrder::Kind::RowMajor) {
    auto unpacked = unpack_amp_to_row_major(s, provenance, region);
    if (!unpacked) return std::unexpected(unpacked.error());
    // If unpacking was not possible, the original sources stay in use and the copy goes on.
    if (*unpacked) sources = std::move(**unpacked);
  }
  // Read after the possible unpacking, so it describes the sources really copied. Once they are
  // row-major, the view fallback below does not unpack them a second time.
  const tensor::ElementOrder source_order = shard(sources.front().shard).tensor_type.format.layout.order;

  Pairs pairs;
  CopyOrder order = CopyOrder::Semantic;
  if (!copy->mapping.view) {
    auto mapped = offset_copy_mappings(d, sources, *destination_shards, offsets, may_reuse);
    if (!mapped) return std::unexpected(mapped.error());
    pairs = std::move(*mapped);
    // The remaining policies use physical order only when both sides have the same element order,
    // judged by the first shard of each.
    switch (copy->policy) {
      case mid::CopyPolicy::DirectRetile: order = CopyOrder::Physical; break;
      case mid::CopyPolicy::StageLogicalThenTransform: order = CopyOrder::Semantic; break;
      default: order = source_order == destination_order ? CopyOrder::Physical : CopyOrder::Semantic; break;
    }
    // Packing is tried only when the copy would otherwise run in semantic order. It may rewrite
    // `pairs` in place; if it declines, pairs and order stay as they are.
    if (pack_row_major_sources && order == CopyOrder::Semantic && copy->packing == mid::PackingPolicy::Automatic &&
        destination_order == tensor::ElementOrder::amp(tensor::AmpOrder::Left)) {
      // A separate copy of the provenance, so that only the added packing kernels carry the
      // rearrangement reason and the copy keeps its own.
      WorkProvenance packing = provenance;
      packing.reason = WorkReason::LayoutRearrangement;
      auto packed = pack_left_sources(pairs, sources, packing, region);
      if (!packed) return std::unexpected(packed.error());
      // Packed sources are stored like their destinations.
      if (*packed) order = CopyOrder::Physical;
    }
  } else {
    const tensor::AxisFactorView& view = *copy->mapping.view;
    const tensor::TensorShape source_shape = element_at(values, s.value, "value").tensor_type.shape;
    auto mapped = window_view_mappings(sources, source_shape, *destination_shards, view, offsets);
    if (!mapped) return std::unexpected(mapped.error());
    pairs = std::move(*mapped);
    bool fallback = true;
    // Staged packing skips the micro panel attempt. When that attempt succeeds, it supplies both
    // new pairs and the order that goes with them.
    if (copy->packing != mid::PackingPolicy::Staged) {
      auto micro = micro_panel_mappings(pairs);
      if (!micro) return std::unexpected(micro.error());
      if (*micro) {
        pairs = std::move((*micro)->first);
        order = (*micro)->second;
        fallback = false;
      }
    }
    if (fallback) {
      // A direct retile must not turn into a staged copy, so without a micro panel mapping it
      // fails.
      if (copy->policy == mid::CopyPolicy::DirectRetile) return std::unexpected(invalid_copy());
      order = CopyOrder::Semantic;
      // The pairs found so far point into the packed shards, so they are replaced by a mapping
      // computed afresh against the staging views. For sources in other orders the first pairs are
      // kept.
      if (packed_order(source_order)) {
        WorkProvenance rearranging = provenance;
        rearranging.reason = WorkReason::LayoutRearrangement;
        auto unpacked = unpack_amp_to_row_major(s, rearranging, region);
        if (!unpacked) return std::unexpected(unpacked.error());
        // Here the copy cannot go on without unpacked sources, unlike in the staged logical step
        // above.
        if (!*unpacked) return std::unexpected(invalid_plan());
        auto remapped = window_view_mappings(**unpacked, source_shape, *destination_shards, view, offsets);
        if (!remapped) return std::unexpected(remapped.error());
        pairs = std::move(*remapped);
      }
    }
  }

  // A destination shard counts as written as soon as one pair touches it, even in part. With four
  // destination shards and pairs reaching three, the fourth is filled with zeros, provided its
  // definition is a plain value; shards defined in another way are left alone.
  std::set<BlockValueId> written;
  for (const auto& pair : pairs) written.insert(pair.second.shard);
  for (BlockValueId shard_id : *destination_shards) {
    if (written.contains(shard_id)) continue;
    if (!std::holds_alternative<ShardDefinition::Value>(shard(shard_id).definition.kind)) continue;
    if (auto filled = append_fill_zero(region, shard_id, provenance); !filled) return filled;
  }
  return prepare_mapped_views(std::move(pairs), order, copy->packing, provenance, batch, region);
}

}  // namespace zaz_ozazoda::low::expand
