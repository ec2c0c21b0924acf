/*
 * Finds which pieces of existing source shards fill each destination shard, and supplies the
 * extent arithmetic for cutting such pieces. `offset_copy_mappings` shifts a destination shard's
 * box into source coordinates, looks up the overlapping sources, restores the padding both sides
 * share, and shifts each piece back to make a pair of views. When reuse is allowed, a shard may
 * become a view or an alias of a source instead. Lookups run in parallel and change nothing; the
 * results are applied afterwards in destination order. Other helpers pad and cut boxes for copies
 * between panel layouts.
 */
#include "zaz-ozazoda/low/expand/mapping.h"

#include <algorithm>
#include <limits>

#include "support/arith.h"
#include "support/error.h"
#include "support/parallel.h"
#include "zaz-ozazoda/low/expand/ownership.h"

namespace zaz_ozazoda::low::expand {

namespace mapping {

namespace {

ExpansionError invalid_plan() { return ExpansionError{ExpansionError::InvalidOperatorPlan{}}; }

// Subtraction that stops at zero, so an end lying before the other gives no room instead of
// wrapping to a huge unsigned value.
std::uint32_t floored(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

std::optional<Extents> intersect_extents(std::span<const tensor::ShardExtent> a,
                                         std::span<const tensor::ShardExtent> b) {
  const std::size_t n = std::min(a.size(), b.size());
  Extents out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t start = std::max(a[i].start, b[i].start);
    const std::uint32_t end = std::min(a[i].logical_end, b[i].logical_end);
    // Ranges that merely touch do not overlap: [0, 4) and [4, 8) give start 4 and end 4, hence
    // none. The result carries no padding, and two empty lists give an empty box, not none.
    if (start >= end) return std::nullopt;
    out.push_back({a[i].axis, start, end, end});
  }
  return out;
}

std::optional<Extents> intersect_extents_with_shared_padding(std::span<const tensor::ShardExtent> a,
                                                             std::span<const tensor::ShardExtent> b) {
  if (a.size() != b.size()) return std::nullopt;
  auto out = intersect_extents(a, b);
  if (!out) return std::nullopt;
  for (std::size_t i = 0; i < out->size(); ++i) {
    tensor::ShardExtent& e = (*out)[i];
    const std::uint32_t end = e.logical_end;
    // Where the ends differ, the overlap stops inside one of the boxes, and what follows there is
    // data, not padding. With ends at 10 and stored ends at 16 and 12, the paddings are 6 and 2,
    // so the result is stored up to 12.
    if (end == a[i].logical_end && end == b[i].logical_end) {
      e.physical_end = end + std::min(floored(a[i].physical_end, end), floored(b[i].physical_end, end));
    }
  }
  return out;
}

std::optional<Extents> view_source_extents(std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges) {
  if (ranges.size() > std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1) return std::nullopt;
  Extents out;
  out.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    out.push_back({static_cast<std::uint16_t>(i), ranges[i].first, ranges[i].second, ranges[i].second});
  }
  return out;
}

Expanded<std::vector<std::pair<tensor::ShardExtent, tensor::ShardExtent>>> split_axis_at_panel_boundaries(
    const tensor::ShardExtent& source, std::uint32_t source_origin, const tensor::ShardExtent& destination,
    std::uint32_t destination_origin, std::uint32_t source_panel, std::uint32_t destination_panel) {
  KORVEL_INVARIANT(source_panel != 0 && destination_panel != 0, "panel sizes must be nonzero");
  using Piece = std::pair<tensor::ShardExtent, tensor::ShardExtent>;
  // The lengths are unsigned differences and could agree by wrapping, so the extents must also be
  // in order on both sides.
  if (source.logical_end - source.start != destination.logical_end - destination.start ||
      source.physical_end - source.start != destination.physical_end - destination.start ||
      source.logical_end < source.start || source.physical_end < source.start ||
      destination.logical_end < destination.start || destination.physical_end < destination.start) {
    return std::unexpected(invalid_plan());
  }
  const std::uint32_t n = source.physical_end - source.start;
  std::vector<Piece> out;
  // Tested before the origins, so an extent with nothing stored yields no pieces even if it starts
  // ahead of its origin.
  if (n == 0) return out;
  if (source.start < source_origin || destination.start < destination_origin) return std::unexpected(invalid_plan());
  // The logical end is clamped into the piece: for an extent [0, 10) stored to 16, the piece at 8
  // of length 8 is [8, 10) stored to 16. A piece wholly in padding gets an empty logical range at
  // its start.
  const auto cut = [](const tensor::ShardExtent& e, std::uint32_t done, std::uint32_t step) {
    const std::uint32_t start = e.start + done;
    return tensor::ShardExtent{e.axis, start, std::max(std::min(e.logical_end, start + step), start), start + step};
  };
  std::uint32_t done = 0;
  while (done < n) {
    std::uint32_t u = 0;
    std::uint32_t w = 0;
    if (support::add_overflows(source.start - source_origin, done, u) ||
        support::add_overflows(destination.start - destination_origin, done, w)) {
      return std::unexpected(invalid_plan());
    }
    // The nearest of the source boundary, the destination boundary and the end. With panels of 16,
    // a length of 20, and offsets of 4 and 0 from the origins, the steps are 12, 4 and 4. No term
    // is ever zero, so the loop ends.
    const std::uint32_t step =
        std::min({source_panel - u % source_panel, n - done, destination_panel - w % destination_panel});
    out.emplace_back(cut(source, done, step), cut(destination, done, step));
    done += step;
  }
  return out;
}

// Gives the same row counts as `panel_shape` in movement.cpp, which cuts the views padded here; a
// change to one needs the same change in the other.
std::optional<std::uint32_t> panel_row_size(const tensor::TensorFormat& format) {
  std::uint32_t size = 0;
  switch (format.precision.kind()) {
    case tensor::Precision::Kind::F8F143: size = 32; break;
    case tensor::Precision::Kind::F16: size = 16; break;
    case tensor::Precision::Kind::F32: return std::nullopt;
  }
  const tensor::ElementOrder& order = format.layout.order;
  switch (order.kind()) {
    case tensor::ElementOrder::Kind::RowMajor: return std::nullopt;
    case tensor::ElementOrder::Kind::BlockMajor:
      return order.block_major_order()->kind == tensor::BlockMajorOrder::Kind::Matrix ? size : 16;
    case tensor::ElementOrder::Kind::Amp:
      switch (*order.amp_order()) {
        case tensor::AmpOrder::Left: return 16;
        case tensor::AmpOrder::TransposedLeft: return size;
        case tensor::AmpOrder::TransposedRight: return 16;
        case tensor::AmpOrder::Output:
        case tensor::AmpOrder::TransposedOutput: return std::nullopt;
      }
  }
  return std::nullopt;
}

void extend_panel_row_padding(const BlockValue& source, Extents& source_view, const BlockValue& destination,
                              Extents& destination_view) {
  if (source_view.size() < 2 || destination_view.size() < 2) return;
  const auto gs = panel_row_size(source.tensor_type.format);
  const auto gd = panel_row_size(destination.tensor_type.format);
  if (!gs || !gd) return;
  // Rows are the second to last axis, counted from the back because the two views may differ in
  // rank.
  const std::size_t rs = source_view.size() - 2;
  const std::size_t rd = destination_view.size() - 2;
  if (rs >= source.extents.size() || rd >= destination.extents.size() ||
      rs >= source.tensor_type.shape.dims.size() || rd >= destination.tensor_type.shape.dims.size()) {
    return;
  }
  tensor::ShardExtent& v = source_view[rs];
  tensor::ShardExtent& w = destination_view[rd];
  // Short of the tensor's end, the rows that follow may be data of the tensor, so they must not be
  // taken for padding.
  if (v.logical_end != source.tensor_type.shape.dims[rs] || w.logical_end != destination.tensor_type.shape.dims[rd]) {
    return;
  }
  const std::uint32_t l = v.logical_end;
  const std::uint32_t o = w.logical_end;
  const tensor::ShardExtent& h = source.extents[rs];
  const tensor::ShardExtent& g = destination.extents[rd];
  const std::uint32_t room_source = floored(h.physical_end, l);
  const std::uint32_t room_destination = floored(g.physical_end, o);
  // Rows missing up to the next full panel, counted from the shard's own start. For a granule of
  // 16 and a shard starting at 0, an end at 20 needs 12; an end at 32 needs 0 because of the outer
  // remainder.
  const std::uint32_t need_source = (*gs - floored(l, h.start) % *gs) % *gs;
  const std::uint32_t need_destination = (*gd - floored(o, g.start) % *gd) % *gd;
  // One amount for both sides keeps the rows in correspondence; it also stays within the padding
  // each shard really stores.
  const std::uint32_t grow = std::min({need_destination, need_source, room_source, room_destination});
  // Padding already in a view is kept, and the growth is measured from the logical end, so
  // repeating the call changes nothing.
  v.physical_end = std::max(v.physical_end, l + grow);
  w.physical_end = std::max(w.physical_end, o + grow);
}

}  // namespace mapping

namespace copies {

Expanded<void> append_span_copies(ExpansionCache& cache, std::span<const BlockValue> shards, const ShardView& source,
                                  const ShardView& destination, std::uint16_t tile,
                                  std::vector<std::pair<std::uint16_t, CopyOperation>>& copies,
                                  zaz_ozazoda::storage::movement::CopyOrder order) {
  // A failure here returns before anything has been appended to `copies`.
  const auto shapes = cache.copy(shards, source, destination, order);
  if (!shapes) return std::unexpected(shapes.error());
  for (const CopyShape& shape : **shapes) copies.emplace_back(tile, shape.with_shards(source.shard, destination.shard));
  return {};
}

}  // namespace copies

// `offsets` lead from destination coordinates to source coordinates. `destination_shards[i]` must
// be the i-th shard of `destination`, since `i` also selects the entry of its views that is
// replaced on reuse.
Expanded<std::vector<ViewMapping>> TileGraphBuilder::offset_copy_mappings(
    mid::MidValueId destination, std::span<const ShardView> sources, std::span<const BlockValueId> destination_shards,
    std::span<const std::uint32_t> offsets, bool may_reuse) {
  const ExpansionError overflow{ExpansionError::IdOverflow{}};
  auto regions = ownership::CopyRegions::make(shards, sources);
  // An empty offset list counts as unshifted too.
  const bool unshifted = std::ranges::all_of(offsets, [](std::uint32_t o) { return o == 0; });

  // What becomes of one destination shard: copied from pieces of the
  // sources, or, reusing a source's storage, a view of it or its alias.
  struct Outcome {
    enum class Kind { Copied, Viewed, Aliased } kind = Kind::Copied;
    std::vector<ViewMapping> mappings;
    ShardView view;  // Viewed
    BlockValueId holder;  // Aliased
  };
  // A whole-chip copy has a destination shard per tile, each found among
  // the sources on its own: they are worked out side by side, reading only
  // shards that exist already, and applied in order below.
  const auto outcome = [&](std::size_t i) -> Expanded<Outcome> {
    const BlockValue& target = shard(destination_shards[i]);
    const std::size_t shifted_axes = std::min(offsets.size(), target.extents.size());

    // The shard's box in source coordinates: a destination range [0, 8) with offset 16 is looked
    // up as [16, 24). Axes beyond the offsets stay where they are.
    mapping::Extents query = target.extents;
    for (std::size_t j = 0; j < shifted_axes; ++j) {
      tensor::ShardExtent& e = query[j];
      if (support::add_overflows(e.start, offsets[j], e.start) ||
          support::add_overflows(e.logical_end, offsets[j], e.logical_end) ||
          support::add_overflows(e.physical_end, offsets[j], e.physical_end)) {
        return std::unexpected(overflow);
      }
    }

    auto pieces = regions.intersections(query, target.tile);
    for (auto& [extents, index] : pieces) {
      // The overlap is cut again from the source's own extents to bring back the padding that
      // source and query both store at a common end.
      auto kept = mapping::intersect_extents_with_shared_padding(sources[index].extents, query);
      KORVEL_INVARIANT(kept.has_value(), "selected intersection remains nonempty");
      extents = std::move(*kept);
    }

    // Reuse needs a single piece equal to the whole target, stored ends included; otherwise part
    // of the shard would have no storage behind it.
    if (may_reuse && unshifted && pieces.size() == 1 && pieces.front().first == target.extents) {
      const BlockValueId h = sources[pieces.front().second].shard;
      const BlockValue& holder = shard(h);
      const bool same_format = holder.tile == target.tile &&
                               holder.tensor_type.format.precision == target.tensor_type.format.precision &&
                               holder.tensor_type.format.layout.order == target.tensor_type.format.layout.order;
      if (same_format) {
        // A value that is not yielded can point into part of its holder. A yielded one is aliased
        // just when it covers the holder entirely; failing that, it falls through to a copy.
        if (!yielded.contains(destination)) {
          return Outcome{Outcome::Kind::Viewed, {}, ShardView{h, std::move(pieces.front().first)}, {}};
        }
        if (pieces.front().first == holder.extents) return Outcome{Outcome::Kind::Aliased, {}, {}, h};
      }
    }

    Outcome copied;
    copied.mappings.reserve(pieces.size());
    for (auto& [extents, index] : pieces) {
      // `back` is taken before `extents` is moved into the source view below. It returns to
      // destination coordinates, and the checks keep the unsigned subtractions from wrapping.
      mapping::Extents back = extents;
      for (std::size_t j = 0; j < std::min(offsets.size(), back.size()); ++j) {
        tensor::ShardExtent& e = back[j];
        if (e.start < offsets[j] || e.logical_end < offsets[j] || e.physical_end < offsets[j]) {
          return std::unexpected(overflow);
        }
        e.start -= offsets[j];
        e.logical_end -= offsets[j];
        e.physical_end -= offsets[j];
      }
      copied.mappings.emplace_back(ShardView{sources[index].shard, std::move(extents)},
                                   ShardView{destination_shards[i], std::move(back)});
    }
    return copied;
  };
  std::vector<Expanded<Outcome>> outcomes = support::parallel::map(destination_shards.size(), outcome);

  // Sized once: grown piece by piece, the whole chip's mappings were moved
  // and their pages first touched several times over on the expanding thread.
  std::size_t copied = 0;
  for (const Expanded<Outcome>& o : outcomes)
    if (o) copied += o->mappings.size();
  std::vector<ViewMapping> out;
  out.reserve(copied);
  support::parallel::touch_pages(out.data(), copied * sizeof(ViewMapping));
  for (std::size_t i = 0; i < destination_shards.size(); ++i) {
    // Results are read in destination order, so the failure reported is that of the first failing
    // shard, with the outcomes ahead of it already applied.
    if (!outcomes[i]) return std::unexpected(std::move(outcomes[i].error()));
    Outcome& o = *outcomes[i];
    const BlockValueId d = destination_shards[i];
    switch (o.kind) {
      case Outcome::Kind::Viewed:
        element_at(element_at(views, destination.value, "value views"), i, "destination view") = std::move(o.view);
        // The value's view now leads to the holder's storage, so this shard itself is marked as
        // having none.
        shards[d.value].definition = ShardDefinition::unmaterialized();
        break;
      case Outcome::Kind::Aliased: shards[d.value].definition = ShardDefinition::alias(o.holder); break;
      case Outcome::Kind::Copied:
        out.insert(out.end(), std::make_move_iterator(o.mappings.begin()), std::make_move_iterator(o.mappings.end()));
        break;
    }
  }
  return out;
}

}  // namespace zaz_ozazoda::low::expand
