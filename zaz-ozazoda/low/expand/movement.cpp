// Copy mappings cut for how the data moves: panel by panel between panel
// layouts, and box by box through an axis-factor reshape.
#include <algorithm>
#include <limits>

#include "support/error.h"
#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/low/expand/mapping.h"
#include "zaz-ozazoda/low/expand/ownership.h"
#include "zaz-ozazoda/storage/traversal.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"
#include "support/arith.h"
#include "support/parallel.h"
#include <map>

namespace zaz_ozazoda::low::expand {

namespace {

using zaz_ozazoda::storage::movement::CopyOrder;
using Extents = std::vector<tensor::ShardExtent>;
using Pairs = std::vector<std::pair<ShardView, ShardView>>;

ExpansionError invalid_plan() { return ExpansionError{ExpansionError::InvalidOperatorPlan{}}; }

// The rows and columns of one panel. At 16-bit precision both classes measure 16 by 16, so
// `panel_class` is what tells the two arrangements apart.
struct PanelShape {
  int panel_class = 0;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
};

std::optional<PanelShape> panel_shape(const tensor::TensorFormat& format) {
  std::uint32_t width = 0;
  switch (format.precision.kind()) {
    case tensor::Precision::Kind::F8F143: width = 32; break;
    case tensor::Precision::Kind::F16: width = 16; break;
    case tensor::Precision::Kind::F32: return std::nullopt;
  }
  // The class that is tall has `width` rows by 16 columns, the wide one 16 rows by `width`
  // columns: 32 by 16 against 16 by 32 for the 8-bit format.
  const PanelShape tall{1, width, 16};
  const PanelShape wide{0, 16, width};
  const tensor::ElementOrder& order = format.layout.order;
  switch (order.kind()) {
    case tensor::ElementOrder::Kind::RowMajor: return std::nullopt;
    case tensor::ElementOrder::Kind::BlockMajor:
      return order.block_major_order()->kind == tensor::BlockMajorOrder::Kind::Matrix ? tall : wide;
    case tensor::ElementOrder::Kind::Amp:
      switch (*order.amp_order()) {
        case tensor::AmpOrder::TransposedLeft: return tall;
        case tensor::AmpOrder::Left:
        case tensor::AmpOrder::TransposedRight: return wide;
        case tensor::AmpOrder::Output:
        case tensor::AmpOrder::TransposedOutput: return std::nullopt;
      }
  }
  return std::nullopt;
}

// The common panel shape of a pair, when it has one.
std::optional<PanelShape> compatible(const BlockValue& source, const BlockValue& destination) {
  if (source.tensor_type.format.precision != destination.tensor_type.format.precision) return std::nullopt;
  const auto a = panel_shape(source.tensor_type.format);
  const auto b = panel_shape(destination.tensor_type.format);
  // With equal precision, an equal class means equal rows and columns, so either shape can stand
  // for both.
  if (!a || !b || a->panel_class != b->panel_class) return std::nullopt;
  return a;
}

using cache::word_aligned;

// A view whose panel traversal cannot be built counts as unaligned, which sends the caller to the
// cut path and does not fail it.
bool panel_aligned(const BlockValue& shard, const ShardView& view) {
  const auto traversal = zaz_ozazoda::storage::traversal::panel_byte_traversal(shard.stored_shard(), view.extents);
  return traversal && word_aligned(*traversal);
}

bool same_sizes(const tensor::ShardExtent& a, const tensor::ShardExtent& b) {
  return a.logical_end - a.start == b.logical_end - b.start && a.physical_end - a.start == b.physical_end - b.start;
}

// Both shard ids must lie inside the table, which is indexed directly here.
void pad_rows(std::span<const BlockValue> shards, std::pair<ShardView, ShardView>& pair) {
  mapping::extend_panel_row_padding(shards[pair.first.shard.value], pair.first.extents,
                                    shards[pair.second.shard.value], pair.second.extents);
}

}  // namespace

// Tries to move the pairs as panels. Whole panels come back under `Panels`, pairs cut at panel
// boundaries under `Physical`, and none means the caller should keep its own pairs and order. The
// pairs are taken by value so that padding and cutting leave the caller's copy intact in that last
// case.
Expanded<std::optional<std::pair<Pairs, CopyOrder>>> TileGraphBuilder::micro_panel_mappings(Pairs pairs) const {
  using Result = std::optional<std::pair<Pairs, CopyOrder>>;
  const auto& table = shards;
  const auto shard_of = [&](const ShardView& view) -> const BlockValue& {
    return element_at(table, view.shard.value, "shard");
  };
  // Padding comes first because the test below compares stored sizes and panel alignment, which
  // the added rows can change.
  for (auto& pair : pairs) pad_rows(table, pair);

  // All pairs must qualify together, since a single order is returned for the set. The emptiness
  // test is needed because `all_of` holds for no pairs; an empty set then leaves by the end of the
  // method.
  const bool whole_panels = !pairs.empty() && std::ranges::all_of(pairs, [&](const auto& pair) {
    const auto& [source, destination] = pair;
    const std::size_t rs = source.extents.size();
    const std::size_t rd = destination.extents.size();
    return rs >= 2 && rd >= 2 && compatible(shard_of(source), shard_of(destination)) &&
           same_sizes(source.extents[rs - 2], destination.extents[rd - 2]) &&
           same_sizes(source.extents[rs - 1], destination.extents[rd - 1]) &&
           panel_aligned(shard_of(source), source) && panel_aligned(shard_of(destination), destination);
  });
  if (whole_panels) return Result(std::pair{std::move(pairs), CopyOrder::Panels});

  Pairs out;
  for (auto& pair : pairs) {
    const BlockValue& source = shard_of(pair.first);
    const BlockValue& destination = shard_of(pair.second);
    const auto shape = compatible(source, destination);
    if (!shape) return Result(std::nullopt);
    // The cut works on the row and column axes alone, so the other axes of a view must have length
    // 1, and the view must have the rank of its shard.
    const auto leading_unit = [](const ShardView& view, const BlockValue& shard) {
      if (view.extents.size() < 2 || view.extents.size() != shard.extents.size()) return false;
      for (std::size_t a = 0; a + 2 < view.extents.size(); ++a) {
        if (view.extents[a].logical_end - view.extents[a].start != 1) return false;
      }
      return true;
    };
    if (!leading_unit(pair.first, source) || !leading_unit(pair.second, destination)) {
      return std::unexpected(invalid_plan());
    }
    pad_rows(table, pair);
    const std::size_t rs = pair.first.extents.size() - 2;
    const std::size_t rd = pair.second.extents.size() - 2;
    // Boundaries are counted from the shard's own start, not the tensor's, because a shard's
    // panels begin at its corner. A shard starting at row 24 with panels of 16 is cut at 40 and
    // 56.
    auto rows = mapping::split_axis_at_panel_boundaries(pair.first.extents[rs], source.extents[rs].start,
                                                        pair.second.extents[rd], destination.extents[rd].start,
                                                        shape->rows, shape->rows);
    if (!rows) return std::unexpected(rows.error());
    auto columns = mapping::split_axis_at_panel_boundaries(
        pair.first.extents[rs + 1], source.extents[rs + 1].start, pair.second.extents[rd + 1],
        destination.extents[rd + 1].start, shape->columns, shape->columns);
    if (!columns) return std::unexpected(columns.error());
    // Each row piece meets each column piece: 3 row pieces and 2 column pieces make 6 pairs.
    // Source and destination pieces advance together, so the two boxes of a pair stay the same
    // size.
    for (const auto& [row_source, row_destination] : *rows) {
      for (const auto& [column_source, column_destination] : *columns) {
        ShardView from = pair.first;
        ShardView to = pair.second;
        from.extents[rs] = row_source;
        from.extents[rs + 1] = column_source;
        to.extents[rd] = row_destination;
        to.extents[rd + 1] = column_destination;
        std::optional<zaz_ozazoda::storage::ByteTraversal> traversals[2];
        for (int side = 0; side < 2; ++side) {
          const ShardView& view = side == 0 ? from : to;
          if (auto checked = checked_view(table, view); !checked) return std::unexpected(checked.error());
          // The last argument asks for physical order, the order under which the cut pairs are
          // returned, so alignment is judged on the bytes as they will be read.
          auto traversal =
              zaz_ozazoda::storage::traversal::byte_traversal(shard_of(view).stored_shard(), view.extents, true);
          if (!traversal) return std::unexpected(ExpansionError::storage(traversal.error()));
          traversals[side] = std::move(*traversal);
        }
        // Unaligned ends or unequal byte counts, such as one side storing padding the other lacks,
        // make the cut unusable. One such piece abandons the whole set and not just its pair.
        if (!word_aligned(*traversals[0]) || !word_aligned(*traversals[1]) ||
            traversals[0]->byte_len() != traversals[1]->byte_len()) {
          return Result(std::nullopt);
        }
        out.emplace_back(std::move(from), std::move(to));
      }
    }
  }
  return Result(std::pair{std::move(out), CopyOrder::Physical});
}

// Maps destination shards to sources through an axis-factor view. Each shard's box goes from
// destination to view output coordinates by `offsets`, then through `map_slice` to source
// coordinates, where the sources are looked up. The overlaps are brought back by undoing both
// steps in reverse.
Expanded<Pairs> TileGraphBuilder::window_view_mappings(std::span<const ShardView> sources,
                                                       const tensor::TensorShape& source_shape,
                                                       std::span<const BlockValueId> destination_shards,
                                                       const tensor::AxisFactorView& view,
                                                       std::span<const std::uint32_t> offsets) const {
  const ExpansionError overflow{ExpansionError::IdOverflow{}};
  auto regions = ownership::CopyRegions::make(shards, sources);
  // A whole-chip copy has a destination shard per tile, each mapped from
  // the sources on its own: they are worked out side by side, reading only
  // shards that exist already, and gathered in order below, so that the
  // pairs and the first failure are those of working in turn.
  const auto mappings = [&](std::size_t at) -> Expanded<Pairs> {
    const BlockValueId d = destination_shards[at];
    Pairs out;
    const BlockValue& target = element_at(shards, d.value, "destination shard");
    Extents window = target.extents;
    const std::size_t shifted = std::min(offsets.size(), window.size());
    for (std::size_t i = 0; i < shifted; ++i) {
      tensor::ShardExtent& e = window[i];
      if (support::add_overflows(e.start, offsets[i], e.start) ||
          support::add_overflows(e.logical_end, offsets[i], e.logical_end) ||
          support::add_overflows(e.physical_end, offsets[i], e.physical_end)) {
        return std::unexpected(overflow);
      }
    }
    const auto output = view.output_shape(source_shape);
    if (!output) return std::unexpected(invalid_plan());
    bool empty = false;
    for (std::size_t i = 0; i < window.size(); ++i) {
      // The logical end is limited to the view's output while the stored end stays, so whatever
      // lies between them counts as room for padding further down.
      if (i < output->dims.size()) window[i].logical_end = std::min(window[i].logical_end, output->dims[i]);
      empty = empty || window[i].start >= window[i].logical_end;
    }
    // A shard wholly outside the output on some axis has nothing to copy, which is a success with
    // no pairs.
    if (empty) return out;
    const std::size_t merge = view.merge_axis;
    const std::size_t split = view.split_axis;
    if (merge >= window.size() || split >= window.size() || split >= source_shape.dims.size() ||
        split >= output->dims.size()) {
      return std::unexpected(invalid_plan());
    }

    // One piece per merge index, and when reversed per block of c split indices.
    std::vector<Extents> pieces;
    // A single shift along the split axis is worked out per piece, and it holds for one merge
    // index at a time, so the window is sliced into pieces one index thick.
    for (std::uint32_t k = window[merge].start; k < window[merge].logical_end; ++k) {
      Extents piece = window;
      piece[merge] = {piece[merge].axis, k, k + 1, k + 1};
      if (!view.reversed) {
        pieces.push_back(std::move(piece));
        continue;
      }
      const std::uint32_t c = source_shape.dims[split];
      if (c == 0) return std::unexpected(invalid_plan());
      // Runs end at multiples of `c`, so that one base serves each run. With `c` = 4 and a window
      // [2, 10), the runs are [2, 4), [4, 8) and [8, 10).
      for (std::uint32_t at = window[split].start; at < window[split].logical_end;) {
        // Computed in 64 bits, as the next multiple of `c` may pass the 32-bit range; the window's
        // end brings it back before the narrowing.
        const std::uint32_t end =
            static_cast<std::uint32_t>(std::min<std::uint64_t>((std::uint64_t{at} / c + 1) * c, window[split].logical_end));
        Extents run = piece;
        run[split].start = at;
        run[split].logical_end = end;
        pieces.push_back(std::move(run));
        at = end;
      }
    }

    for (const Extents& piece : pieces) {
      std::vector<tensor::AxisRange> box;
      box.reserve(piece.size());
      // The view is asked about logical ranges alone; padding is added again below where both
      // sides have it.
      for (const tensor::ShardExtent& e : piece) box.emplace_back(e.start, e.logical_end);
      const auto mapped = view.map_slice(source_shape, *output, box);
      if (!mapped) return std::unexpected(invalid_plan());
      const auto input = mapping::view_source_extents(*mapped);
      if (!input) return std::unexpected(invalid_plan());
      std::uint32_t delta = 0;
      std::uint32_t base = 0;
      if (!view.reversed) {
        // Keeps the unsigned difference from wrapping. `delta` is how far the source range lies
        // beyond the output range along the split axis.
        if ((*input)[split].start < piece[split].start) return std::unexpected(invalid_plan());
        delta = (*input)[split].start - piece[split].start;
      } else {
        const std::uint32_t c = source_shape.dims[split];
        // The start of the run's block: for `c` = 4, runs starting at 2, 4 and 8 have bases 0, 4
        // and 8.
        base = piece[split].start / c * c;
      }
      const std::uint32_t run_length = output->dims[split];
      for (auto& [extents, index] : regions.intersections(*input, target.tile)) {
        Extents source_piece = std::move(extents);
        // Both sides begin with the same box. The merge and split axes are then rewritten for the
        // destination; the other axes have equal coordinates in source and output.
        Extents destination = source_piece;
        destination[merge] = {destination[merge].axis, piece[merge].start, piece[merge].start + 1,
                              piece[merge].start + 1};
        tensor::ShardExtent& ds = destination[split];
        if (!view.reversed) {
          // Undoes the shift of the lookup: with `delta` 8, a source range [8, 12) lands on [0,
          // 4).
          ds.start -= delta;
          ds.logical_end -= delta;
          ds.physical_end -= delta;
          const tensor::ShardExtent& own = sources[index].extents.at(split);
          tensor::ShardExtent& ss = source_piece[split];
          // Padding may follow when the piece is a complete run and the source shard holds exactly
          // that run. In a longer shard, the elements after the run belong to the next one and
          // would be copied as padding.
          if (ss.start == delta && ss.logical_end == delta + run_length && own.start == delta &&
              own.logical_end == delta + run_length) {
            const std::uint64_t source_room =
                own.physical_end > std::uint64_t{delta} + run_length ? own.physical_end - delta - run_length : 0;
            const std::uint64_t window_room =
                target.extents.size() > split && window[split].physical_end > window[split].logical_end
                    ? window[split].physical_end - window[split].logical_end
                    : 0;
            // Both sides grow by the smaller room. With `delta` 8 and a run of 4, a source shard
            // stored to 16 has room 4; a window ending at 4 and stored to 6 has room 2, so each
            // side grows by 2.
            const auto grow = static_cast<std::uint32_t>(std::min(source_room, window_room));
            ss.physical_end += grow;
            ds.physical_end += grow;
          }
        } else {
          // A reversed view places source positions inside a block: position 1 of the block with
          // base 4 becomes output position 5.
          if (support::add_overflows(ds.start, base, ds.start) ||
              support::add_overflows(ds.logical_end, base, ds.logical_end) ||
              support::add_overflows(ds.physical_end, base, ds.physical_end)) {
            return std::unexpected(overflow);
          }
        }
        // Last step back, from output coordinates to the destination tensor's own; a piece
        // starting below its offset cannot be expressed there.
        for (std::size_t i = 0; i < std::min(offsets.size(), destination.size()); ++i) {
          tensor::ShardExtent& e = destination[i];
          if (e.start < offsets[i] || e.logical_end < offsets[i] || e.physical_end < offsets[i]) {
            return std::unexpected(overflow);
          }
          e.start -= offsets[i];
          e.logical_end -= offsets[i];
          e.physical_end -= offsets[i];
        }
        out.emplace_back(ShardView{sources[index].shard, std::move(source_piece)}, ShardView{d, std::move(destination)});
      }
    }
    return out;
  };
  std::vector<Expanded<Pairs>> mapped = support::parallel::map(destination_shards.size(), mappings);
  std::size_t count = 0;
  for (const Expanded<Pairs>& m : mapped)
    if (m) count += m->size();
  Pairs out;
  out.reserve(count);
  for (Expanded<Pairs>& m : mapped) {
    if (!m) return std::unexpected(std::move(m.error()));
    out.insert(out.end(), std::make_move_iterator(m->begin()), std::make_move_iterator(m->end()));
    // Swapping with an empty list frees the memory at once, whereas `clear` would keep the
    // capacity until all shards are gathered.
    Pairs().swap(*m);
  }
  return out;
}

}  // namespace zaz_ozazoda::low::expand

// ---- mapped-view preparation ------------------------------------------------

namespace zaz_ozazoda::low::expand {

namespace {

using support::div_ceil;

// Describes a row-major buffer with the destination's shape, precision and logical box.
// `rearrange` is set when a kernel turns the buffer into the destination's layout; without it, the
// buffer is written back by plain copies.
CopyStaging staging_of(const BlockValue& destination) {
  CopyStaging staging;
  staging.tensor_type.shape = destination.tensor_type.shape;
  staging.tensor_type.format.precision = destination.tensor_type.format.precision;
  staging.tensor_type.format.layout =
      tensor::Layout{tensor::ElementOrder::row_major(), tensor::TensorTiling{}, tensor::MemoryClass::Ipu21Standard};
  staging.extents = destination.extents;
  // The buffer stores no padding, which is why views of it and of the sources feeding it are
  // clipped as well.
  for (tensor::ShardExtent& e : staging.extents) e.physical_end = e.logical_end;
  if (rearranged_on_tile(destination.tensor_type.format)) {
    staging.rearrange =
        kernel::TileKernelSpec::Rearrange{staging.tensor_type.format.layout, destination.tensor_type.format.layout};
  }
  return staging;
}

// The pairs are (start, length), unlike the (start, end) ranges that `view_source_extents` takes.
std::vector<std::pair<std::uint32_t, std::uint32_t>> as_pairs(std::span<const zaz_ozazoda::storage::ByteSpan> spans) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(spans.size());
  for (const auto& span : spans) out.emplace_back(span.start, span.len);
  return out;
}

// The same box without its padding: [0, 10) stored to 16 becomes [0, 10) stored to 10.
Extents clipped(const Extents& extents) {
  Extents out = extents;
  for (tensor::ShardExtent& e : out) e.physical_end = e.logical_end;
  return out;
}

}  // namespace

// What one destination shard's copies need to know of the shards that exist
// before them: the panel cut, the geometry, whether to stage, and each remote
// sender's bytes.
struct MappedDestination {
  // The order the copies are finally read in; it differs from the requested one when the panel cut
  // succeeded.
  CopyOrder order = CopyOrder::Semantic;
  // A panel cut, geometry or plan failure: met before anything of this
  // destination is appended.
  std::optional<ExpansionError> failed;
  // Null if the panel cut or the geometry itself failed, so `failed` must be looked at first.
  std::shared_ptr<const ExpansionCache::Geometry> geometry;
  // Engaged exactly when the copies go through a staging buffer.
  std::optional<CopyStaging> staging;
  // The staging buffer's bytes the copies leave unwritten.
  std::optional<ExpansionCache::Geometry::Uncovered> buffer_uncovered;
  // Per pair, for remote pairs not moved panel by panel: the sender's bytes
  // when they are not word-aligned (so must be packed first), or none.
  std::vector<std::optional<Expanded<std::optional<std::uint64_t>>>> unaligned;
};

namespace {

// Whether a destination is written through a row-major staging buffer: when
// the policy asks for it, when the copy cannot be cut into fragments, or
// when the estimated direct writes cost no less than packing.
std::expected<bool, ExpansionError> stages_copy(const ExpansionCache::Geometry& g, const BlockValue& destination,
                                                mid::PackingPolicy packing) {
  const ExpansionError invalid_copy{ExpansionError::InvalidCopyPlan{}};
  const tensor::TensorFormat& format = destination.tensor_type.format;
  const bool row_major = format.layout.order.kind() == tensor::ElementOrder::Kind::RowMajor;
  // Nothing is gained by a buffer when the pairs were already cut for another order, or when
  // aligned sources meet a row-major or equally ordered destination. A policy that insists on
  // staging is an error here.
  if (!g.semantic || (g.sources_aligned && (row_major || g.same_order))) {
    if (packing == mid::PackingPolicy::Staged) return std::unexpected(invalid_copy);
    return false;
  }
  // Direct writing needs a fragment count; with none the copy cannot be made this way, and the
  // policy rules out the buffer.
  if (packing == mid::PackingPolicy::Direct) {
    if (!g.fragments) return std::unexpected(invalid_copy);
    return false;
  }
  if (packing == mid::PackingPolicy::Staged || !g.fragments) return true;
  const std::uint64_t bytes = g.destination_bytes;
  // The direct estimate is the larger of a cost by size and a cost by fragments. For 4096 bytes in
  // 500 fragments it is max(1024, 1500) = 1500; if padded, 86 + 11 is added, making 1597.
  // Saturating arithmetic keeps a huge count from wrapping into a cheap one.
  std::uint64_t direct = std::max(div_ceil(bytes, 4), support::sat_mul(3, *g.fragments));
  if (g.padded) direct = support::sat_add(direct, div_ceil(bytes, 48) + 11);
  const std::uint64_t staging = estimate::cycles::pack_geometry_cycles(
      estimate::primitive::Geometry::shard(format, destination.extents),
      div_ceil(bytes, format.precision.element_bytes()));
  return direct >= staging;
}

}  // namespace

// Works out everything that can be known before shards are pushed. It runs beside the analyses of
// other destinations, so it writes to its own `group` and result and records a failure for
// `append_mapped_destination` to return in turn.
MappedDestination TileGraphBuilder::analyse_mapped_destination(BlockValueId destination_id, Pairs& group,
                                                                CopyOrder order, mid::PackingPolicy packing) const {
  MappedDestination a;
  a.order = order;
  // A policy asking for the buffer skips the panel cut, since `stages_copy` can refuse staging for
  // pairs in another order.
  if (order == CopyOrder::Semantic && packing != mid::PackingPolicy::Staged) {
    auto micro = micro_panel_mappings(group);
    if (!micro) {
      a.failed = std::move(micro.error());
      return a;
    }
    // The pairs and their order are replaced together, because the cut pairs are correct just
    // under the order returned with them. None leaves both as they were.
    if (*micro) {
      group = std::move((*micro)->first);
      a.order = (*micro)->second;
    }
  }
  // Taken after the cut, as it depends on the final pairs and order.
  auto geometry = cache->geometry(shards, group, destination_id, a.order);
  if (!geometry) {
    a.failed = std::move(geometry.error());
    return a;
  }
  a.geometry = std::move(*geometry);
  const BlockValue& destination = shard(destination_id);
  const auto staged = stages_copy(*a.geometry, destination, packing);
  if (!staged) {
    a.failed = staged.error();
    return a;
  }
  if (*staged) a.staging = staging_of(destination);
  // The bytes no copy reaches are cleared unless a rearranging kernel writes the destination.
  // `append_mapped_destination` reads them under this same condition without checking again, so
  // the two conditions must stay alike.
  if (!a.staging || !a.staging->rearrange) {
    if (const auto& uncovered = a.geometry->uncovered(); !uncovered) {
      a.failed = ExpansionError::storage(uncovered.error());
      return a;
    }
  }
  if (a.staging) {
    std::vector<Extents> written;
    written.reserve(group.size());
    // Clipped like the buffer itself, so that padding outside its storage is not counted as
    // written.
    for (const auto& pair : group) written.push_back(clipped(pair.second.extents));
    a.buffer_uncovered = zaz_ozazoda::storage::uncovered_bytes(
        zaz_ozazoda::storage::StoredShard{a.staging->tensor_type.format, a.staging->extents}, written, true);
  }
  // Entry `p` belongs to pair `p` of the group after any cut; the group must keep its length and
  // order until it is appended.
  a.unaligned.resize(group.size());
  if (a.order != CopyOrder::Panels) find_unaligned_senders(group, destination.tile, a);
  return a;
}

void TileGraphBuilder::find_unaligned_senders(const Pairs& group, std::uint16_t destination_tile,
                                              MappedDestination& a) const {
  for (std::size_t p = 0; p < group.size(); ++p) {
    ShardView source = group[p].first;
    const BlockValue& from = shard(source.shard);
    // A pair on one tile has no sender, so its entry stays empty.
    if (from.tile == destination_tile) continue;
    // With a buffer the source is sent without padding, so the alignment question must be asked of
    // the clipped view to match the bytes really sent.
    if (a.staging) source.extents = clipped(source.extents);
    a.unaligned[p].emplace(cache->unaligned_sender_bytes(shards, source, a.order));
  }
}

Expanded<void> TileGraphBuilder::prepare_mapped_views(Pairs pairs, CopyOrder order, mid::PackingPolicy packing,
                                                      const WorkProvenance& provenance, MaterializationBatch& batch,
                                                      BlockRegion& region) {
  // Grouping by destination lets each be cleared and staged once, and the ordered map makes the
  // order of appended work independent of the order of the pairs.
  std::map<BlockValueId, Pairs> grouped;
  for (auto& pair : pairs) grouped[pair.second.shard].push_back(std::move(pair));
  std::vector<std::pair<BlockValueId, Pairs>> groups(std::make_move_iterator(grouped.begin()),
                                                     std::make_move_iterator(grouped.end()));
  grouped.clear();

  // A whole-chip copy has a destination per tile, so what each needs is
  // worked out for a slice of them side by side; shards are pushed and work
  // appended afterwards, destination by destination, and each failure is met
  // where it would have been met working in that order. A destination's
  // analysis and its cut pairs are let go once it is appended: held for
  // every tile at once they were a third of a whole-chip expansion's peak.
  const std::size_t slice = 8 * support::parallel::concurrency();
  // Shared by all destinations, so that a source packed for one is reused when another asks for
  // the same view in the same order.
  PackedSenders packed;
  for (std::size_t first = 0; first < groups.size(); first += slice) {
    const std::size_t count = std::min(slice, groups.size() - first);
    // No shard is pushed while this runs: a push may move the table the analyses read. Pushing
    // waits for the loop below.
    std::vector<MappedDestination> analyses = support::parallel::map(count, [&](std::size_t k) {
      return analyse_mapped_destination(groups[first + k].first, groups[first + k].second, order, packing);
    });
    for (std::size_t k = 0; k < count; ++k) {
      auto& [destination, group] = groups[first + k];
      if (auto r = append_mapped_destination(destination, group, analyses[k], provenance, batch, region, packed); !r) {
        return r;
      }
      analyses[k] = MappedDestination{};
      Pairs().swap(group);
    }
  }
  return {};
}

// Turns one analysis into clears, copies, exchanges and possibly a buffer. Clears go straight into
// `region`, while the rest collects in `batch` until `append_materialization` puts it in order;
// the clears thus come before every copy of the batch.
Expanded<void> TileGraphBuilder::append_mapped_destination(BlockValueId destination_id, Pairs& group,
                                                           const MappedDestination& a,
                                                           const WorkProvenance& provenance,
                                                           MaterializationBatch& batch, BlockRegion& region,
                                                           PackedSenders& packed) {
  batch.exchanges.try_emplace(a.order);
  if (a.failed) return std::unexpected(*a.failed);
  // Kept by value, as the buffer pushed below may move the shard it is read from.
  const std::uint16_t destination_tile = shard(destination_id).tile;
  if (!a.staging || !a.staging->rearrange) {
    if (auto r = append_copy_clears(region, destination_id, as_pairs(*a.geometry->uncovered()), provenance); !r) {
      return r;
    }
  }
  // Staged: the copies write a row-major buffer on the destination's tile,
  // its unwritten bytes cleared, and the buffer is written back below.
  std::optional<BlockValueId> buffer;
  if (a.staging) {
    BlockValue value;
    value.tile = destination_tile;
    value.tensor_type = a.staging->tensor_type;
    value.extents = a.staging->extents;
    value.definition = ShardDefinition::staging();
    auto pushed = push_shard(std::move(value));
    if (!pushed) return std::unexpected(pushed.error());
    buffer = *pushed;
    if (!*a.buffer_uncovered) return std::unexpected(ExpansionError::storage(a.buffer_uncovered->error()));
    if (auto r = append_copy_clears(region, *buffer, as_pairs(**a.buffer_uncovered), provenance); !r) return r;
  }

  for (std::size_t p = 0; p < group.size(); ++p) {
    auto& [source, target] = group[p];
    if (buffer) {
      // From here the pair writes the buffer in place of the destination. Both sides are clipped
      // alike, so they still cover the same elements.
      target = ShardView{*buffer, clipped(target.extents)};
      source.extents = clipped(source.extents);
    }
    const std::uint16_t tile = shard(source.shard).tile;
    if (tile == destination_tile) {
      // An unstaged pair on one tile is put off: it may yet join a multicast of the same source,
      // which is known once all exchanges are gathered. Sources in other memory classes become
      // local copies right away.
      if (!buffer && shard(source.shard).tensor_type.format.layout.memory_class == tensor::MemoryClass::Ipu21Standard) {
        batch.local_pairs.emplace_back(source, target, a.order);
      } else if (auto r = copies::append_span_copies(*cache, shards, source, target, tile,
                                                     buffer ? batch.copies_before : batch.copies_after, a.order);
                 !r) {
        return r;
      }
      continue;
    }
    ShardView sender = source;
    if (a.order != CopyOrder::Panels) {
      auto packed_sender = mapped_sender(source, tile, a.order, *a.unaligned[p], batch, packed);
      if (!packed_sender) return std::unexpected(packed_sender.error());
      sender = *packed_sender;
    }
    // Receivers of an identical sender view collect under one key, which is what makes a multicast
    // of them. A packed sender is one key for all destinations that share it.
    batch.exchanges[a.order][sender].push_back(target);
  }
  if (!buffer) return {};
  return write_back_staged(destination_id, *buffer, *a.staging, provenance, batch);
}

// Returns the view to send: the source itself when its bytes are word-aligned, or a packed copy of
// them on the same tile.
Expanded<ShardView> TileGraphBuilder::mapped_sender(const ShardView& source, std::uint16_t tile, CopyOrder order,
                                                    const Expanded<std::optional<std::uint64_t>>& unaligned,
                                                    MaterializationBatch& batch, PackedSenders& packed) {
  if (!unaligned) return std::unexpected(unaligned.error());
  if (!*unaligned) return source;
  // The order is part of the key because the same view read in another order gives other bytes in
  // the buffer.
  const auto key = std::pair{order, source};
  if (const auto hit = packed.find(key); hit != packed.end()) return hit->second;
  const std::uint64_t bytes = **unaligned;
  // The buffer must be a whole, nonzero number of 4-byte words, or packing would not cure the
  // misalignment.
  if (bytes == 0 || bytes % 4 != 0) return std::unexpected(ExpansionError{ExpansionError::InvalidCopyPlan{}});
  // Copied out: pushing the buffer may move the shards.
  const tensor::Precision precision = shard(source.shard).tensor_type.format.precision;
  // Buffers are sized in elements: 64 bytes at 16-bit precision make 32. The count must fit in 32
  // bits for the cast below.
  const std::uint64_t elements = bytes / precision.element_bytes();
  if (elements > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  }
  auto pushed = push_packed_buffer(tile, static_cast<std::uint32_t>(elements), precision, ShardDefinition::staging());
  if (!pushed) return std::unexpected(pushed.error());
  const ShardView packed_view = full_view(*pushed);
  // Packing goes in front of the exchange, which then sends the filled buffer.
  if (auto r = copies::append_span_copies(*cache, shards, source, packed_view, tile, batch.copies_before, order); !r) {
    return std::unexpected(r.error());
  }
  // Recorded after the copies were appended, so a later hit refers to a buffer that is really
  // filled.
  packed.emplace(key, packed_view);
  return packed_view;
}

// Moves the filled buffer into the destination, by kernel or by copies. Both are placed behind the
// exchange, since parts of the buffer may arrive from other tiles.
Expanded<void> TileGraphBuilder::write_back_staged(BlockValueId destination_id, BlockValueId buffer,
                                                   const CopyStaging& staging, const WorkProvenance& provenance,
                                                   MaterializationBatch& batch) {
  const std::uint16_t destination_tile = shard(destination_id).tile;
  if (staging.rearrange) {
    auto run = bind_kernel(provenance, *staging.rearrange, {full_view(buffer)}, {full_view(destination_id)});
    if (!run) return std::unexpected(ExpansionError::kernel(run.error()));
    batch.kernels.emplace_back(destination_tile, std::move(*run));
    return {};
  }
  // The buffer has no padding to offer, so just the logical box is written; the destination's
  // uncovered bytes were cleared earlier.
  const ShardView written{destination_id, clipped(shard(destination_id).extents)};
  return copies::append_span_copies(*cache, shards, full_view(buffer), written, destination_tile, batch.copies_after,
                                    CopyOrder::Semantic);
}

}  // namespace zaz_ozazoda::low::expand

// ---- batch materialization ----------------------------------------------------

namespace zaz_ozazoda::low::expand {

namespace {

// The number of entries a 32-bit id can name. A push is refused at this size, so the last id
// handed out is at most the largest 32-bit value.
constexpr std::uint64_t kTableLimit = std::uint64_t{1} << 32;

// `root` is the shard whose storage the view ends up in after following aliases; two views with
// equal roots share storage.
struct CheckedSide {
  BlockValueId root;
  zaz_ozazoda::storage::ByteTraversal traversal;
};

// The alias-chain and bounds check of a copy end, and its bytes in `order`.
Expanded<CheckedSide> checked_side(std::span<const BlockValue> shards, const ShardView& view, CopyOrder order) {
  auto root = checked_view(shards, view);
  if (!root) return std::unexpected(root.error());
  const auto stored = element_at(shards, view.shard.value, "shard").stored_shard();
  // Panel copies need their own traversal; the other two orders share one and differ in its last
  // argument.
  auto traversal = order == CopyOrder::Panels
                       ? zaz_ozazoda::storage::traversal::panel_byte_traversal(stored, view.extents)
                       : zaz_ozazoda::storage::traversal::byte_traversal(stored, view.extents,
                                                                         order == CopyOrder::Physical);
  if (!traversal) return std::unexpected(ExpansionError::storage(traversal.error()));
  return CheckedSide{*root, std::move(*traversal)};
}

// The lengths without the starts: receivers keep their bytes at different places, but must be
// broken into spans the same way to be served alike.
std::vector<std::uint32_t> span_lengths(const zaz_ozazoda::storage::ByteTraversal& traversal) {
  std::vector<std::uint32_t> out;
  auto spans = traversal.spans();
  while (const auto span = spans.next()) out.push_back(span->len);
  return out;
}

}  // namespace

std::vector<LogicalExchange> logical_exchanges(CopyOrder order, std::map<ShardView, std::vector<ShardView>>&& sends) {
  std::vector<std::pair<const ShardView, std::vector<ShardView>>*> entries;
  entries.reserve(sends.size());
  for (auto& entry : sends) {
    // A sender without receivers makes no exchange; such entries are dropped here.
    if (!entry.second.empty()) entries.push_back(&entry);
  }
  // A whole-chip phase has a sender per tile: their receivers are sorted
  // side by side, taken rather than copied, so that the map goes with little
  // left to let go.
  return support::parallel::map(entries.size(), [&](std::size_t i) {
    auto& [source, destinations] = *entries[i];
    std::vector<ShardView> sorted = std::move(destinations);
    // Sorted first because `unique` removes neighbouring duplicates alone. A receiver listed twice
    // for a sender would otherwise be sent to twice.
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return LogicalExchange{source, std::move(sorted), order};
  });
}

Expanded<void> TileGraphBuilder::append_local_copy(BlockRegion& region, std::uint16_t tile,
                                                   const CopyOperation& copy) {
  // Bound against the shards as they are now, so the buffers the copy touches must have been
  // pushed already.
  auto run = CopyRun::bind(copy, shards);
  if (!run) return std::unexpected(ExpansionError::storage(run.error()));
  if (local_copies.size() >= kTableLimit) return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
  local_copies.push_back(std::move(*run));
  region.operations.push_back(
      BlockOperation::local_copy(tile, LocalCopyId(static_cast<std::uint32_t>(local_copies.size() - 1))));
  return {};
}

// Joins the senders of all orders into one exchange phase, each transfer keeping the order its
// bytes are read in.
Expanded<void> TileGraphBuilder::append_mixed_phase(MaterializationBatch::Exchanges&& phases,
                                                    const WorkProvenance& provenance, BlockRegion& region) {
  std::vector<LogicalExchange> transfers;
  for (auto& [order, sends] : phases) {
    auto some = logical_exchanges(order, std::move(sends));
    // Mostly a single order: its list is taken whole rather than copied into a fresh one.
    if (transfers.empty()) {
      transfers = std::move(some);
    } else {
      transfers.insert(transfers.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
  }
  return append_exchange_phase(std::move(transfers), provenance, region);
}

// Sets the order the batch relies on: copies that fill buffers and packed senders, then the
// exchange, then copies that read received data or write destinations, and kernels last. Local
// pairs are settled beforehand, as they may add receivers to the exchange.
Expanded<void> TileGraphBuilder::append_materialization(MaterializationBatch batch, const WorkProvenance& provenance,
                                                        BlockRegion& region) {
  for (const auto& [source, destination, order] : batch.local_pairs) {
    auto& sends = batch.exchanges[order];
    auto from = checked_side(shards, source, order);
    if (!from) return std::unexpected(from.error());
    auto to = checked_side(shards, destination, order);
    if (!to) return std::unexpected(to.error());
    const std::uint16_t tile = shard(source.shard).tile;

    // Riding along as one more receiver of a multicast costs nothing on the
    // sending tile. A receiver that shares the source's storage root cannot
    // be placed apart from it, so it stays a local copy.
    bool joins = false;
    const auto hit = sends.find(source);
    // At least two receivers are required, so a plain point-to-point send is not turned into a
    // multicast just to carry a local copy.
    if (hit != sends.end() && hit->second.size() >= 2 && word_aligned(from->traversal) &&
        word_aligned(to->traversal) && from->root != to->root) {
      const auto wanted = span_lengths(to->traversal);
      for (const ShardView& receiver : hit->second) {
        auto side = checked_side(shards, receiver, order);
        // The first receiver with matching span lengths settles the question; those that fail the
        // check or differ are passed over.
        if (!side || span_lengths(side->traversal) != wanted) continue;
        // A tile takes part once. After one local destination has joined, another with the same
        // source finds its tile already among the receivers and becomes a local copy.
        joins = std::ranges::none_of(hit->second,
                                     [&](const ShardView& other) { return shard(other.shard).tile == tile; });
        break;
      }
    }
    if (joins) {
      hit->second.push_back(destination);
      continue;
    }
    // The pair is copied on its tile after the exchange, next to the other unstaged local copies.
    if (auto r = copies::append_span_copies(*cache, shards, source, destination, tile, batch.copies_after, order);
        !r) {
      return r;
    }
  }

  for (const auto& [tile, copy] : batch.copies_before) {
    if (auto r = append_local_copy(region, tile, copy); !r) return r;
  }
  // Takes the exchanges out of the batch, so receivers must have been added before this point.
  if (auto r = append_mixed_phase(std::move(batch.exchanges), provenance, region); !r) return r;
  for (const auto& [tile, copy] : batch.copies_after) {
    if (auto r = append_local_copy(region, tile, copy); !r) return r;
  }
  // Kernels read staging buffers that both the early copies and the exchange write, so they come
  // after both.
  for (auto& [tile, run] : batch.kernels) {
    if (auto r = append_kernel(region, tile, std::move(run)); !r) return r;
  }
  return {};
}

// Whether a kernel on the tile can turn a row-major buffer into this format: 16-bit matrix blocks
// and two of the `Amp` orders. Other staged destinations are written back with span copies.
bool rearranged_on_tile(const tensor::TensorFormat& format) {
  if (format.precision != tensor::Precision::f16()) return false;
  const tensor::ElementOrder& order = format.layout.order;
  if (const auto block = order.block_major_order()) return block->kind == tensor::BlockMajorOrder::Kind::Matrix;
  const auto amp = order.amp_order();
  // `amp` is empty for orders of another kind, and an empty value equals neither, so row-major
  // gives false.
  return amp == tensor::AmpOrder::Left || amp == tensor::AmpOrder::TransposedRight;
}

}  // namespace zaz_ozazoda::low::expand
