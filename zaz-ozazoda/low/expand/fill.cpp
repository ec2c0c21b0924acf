// Implements zaz-ozazoda/low/expand/builder.h.
// Small kernel work emitted straight into a region: in-place narrowing casts
// cut into chunks, and zero fills of whole shards or of byte spans.
#include <algorithm>

#include "support/error.h"
#include "zaz-ozazoda/kernel/cast_chunks.h"
#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/storage/copy_geometry.h"

namespace zaz_ozazoda::low::expand {

namespace {

// Covers closer than this are cleared by one run, gap included: one more run
// costs more than zeroing the gap.
constexpr std::uint64_t kMergeGap = 529;

void restrict_axis(ShardView& view, std::size_t axis, std::uint32_t lo, std::uint32_t hi) {
  tensor::ShardExtent& e = view.extents[axis];
  // Saved because the new physical end is still counted from the old start after e.start has
  // moved.
  const std::uint32_t s = e.start;
  e.logical_end = std::max(std::min(e.logical_end, s + hi), s + lo);
  e.start = s + lo;
  e.physical_end = s + hi;
}

}  // namespace

// Emits one kernel run per chunk, all with the same spec, appended in the order in which
// CastChunks lists its ranges. The first failure ends the loop and leaves the runs appended so far
// in the region.
Expanded<void> TileGraphBuilder::build_shifted_cast(BlockRegion& region, std::uint16_t tile,
                                                    const WorkProvenance& provenance, kernel::TileKernelSpec spec,
                                                    const ShardView& input, const ShardView& output) {
  std::vector<std::uint32_t> dims;
  dims.reserve(input.extents.size());
  // Physical lengths are used, so padding elements are cast along with the logical ones.
  for (const tensor::ShardExtent& e : input.extents) dims.push_back(e.physical_end - e.start);
  const auto chunks = kernel::cast::CastChunks::make(shard(output.shard).tensor_type.format.layout.order, dims);
  if (!chunks) return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
  const std::size_t a = chunks->axis;
  KORVEL_INVARIANT(a < input.extents.size() && a < output.extents.size(), "cast chunk axis {} is outside the views",
                   a);
  for (const kernel::cast::CastRange& chunk : chunks->ranges) {
    // Each chunk starts from fresh copies, since its bounds count from the start of the whole view
    // and not from the previous chunk.
    ShardView in = input;
    ShardView out = output;
    restrict_axis(in, a, chunk.start, chunk.end);
    restrict_axis(out, a, chunk.start, chunk.end);
    auto run = bind_kernel(provenance, spec, {std::move(in)}, {std::move(out)});
    if (!run) return std::unexpected(ExpansionError::kernel(run.error()));
    if (auto appended = append_kernel(region, tile, std::move(*run)); !appended) return appended;
  }
  return {};
}

Expanded<void> TileGraphBuilder::append_zero_range(BlockRegion& region, BlockValueId id, std::uint32_t offset,
                                                   std::uint32_t bytes, bool padding_only,
                                                   const WorkProvenance& provenance) {
  // A fill has no input view. It names the whole shard as output, and only the spec's offset and
  // length tell which bytes it clears.
  auto run = bind_kernel(provenance, kernel::TileKernelSpec::FillZero{offset, bytes, padding_only}, {},
                         {full_view(id)});
  if (!run) return std::unexpected(ExpansionError::kernel(run.error()));
  return append_kernel(region, shard(id).tile, std::move(*run));
}

Expanded<void> TileGraphBuilder::append_fill_zero(BlockRegion& region, BlockValueId id,
                                                  const WorkProvenance& provenance) {
  const auto bytes = shard_storage_bytes(shard(id));
  if (!bytes) return std::unexpected(bytes.error());
  // A shard without storage still gets its (empty) run, so that every
  // shard a copy leaves unwritten is defined by a fill.
  return append_zero_range(region, id, 0, *bytes, false, provenance);
}

// Widens each span to 8-byte bounds, joins neighbours with small gaps and emits one fill per
// joined cover. Spans must come in ascending order of start, as a later span never lowers the
// start of the open cover. In a large enough shard, spans (4, 10), (100, 4) and (1000, 8) become
// 0..16, 96..104 and 1000..1008; the gap of 80 is merged, the gap of 896 is not, so two fills
// result: 0..104 and 1000..1008.
Expanded<void> TileGraphBuilder::append_copy_clears(BlockRegion& region, BlockValueId id,
                                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> spans,
                                                    const WorkProvenance& provenance) {
  // Nothing to clear; the padding need not be computed.
  if (spans.empty()) return {};
  const BlockValue& target = shard(id);
  std::vector<tensor::ShardExtent> logical = target.extents;
  // With the physical end pulled back to the logical end, these extents cover just the real
  // elements, so the bytes they leave uncovered are the shard's padding.
  for (tensor::ShardExtent& e : logical) e.physical_end = e.logical_end;
  const std::vector<std::vector<tensor::ShardExtent>> own{std::move(logical)};
  const auto padding = zaz_ozazoda::storage::uncovered_bytes(target.stored_shard(), own, true);
  if (!padding) return std::unexpected(ExpansionError::storage(padding.error()));
  // The flag is set only when the spans match the padding exactly, entry by entry. It is decided
  // on the spans before widening and then applies to every fill made here.
  const bool padding_only =
      !padding->empty() && std::ranges::equal(spans, *padding, [](const auto& span, const auto& pad) {
        return span.first == pad.start && span.second == pad.len;
      });
  const auto total = shard_storage_bytes(target);
  if (!total) return std::unexpected(total.error());

  const auto cover = [&](const std::pair<std::uint32_t, std::uint32_t>& span) {
    const std::uint64_t begin = span.first / 8 * 8;
    // The sum is taken in 64 bits so it cannot wrap. The shard's size caps the rounding: in a
    // shard of 20 bytes, span (17, 2) gives 16..20 and not 16..24.
    const std::uint64_t end = std::min<std::uint64_t>(*total, (std::uint64_t{span.first} + span.second + 7) / 8 * 8);
    return std::pair{begin, std::max(begin, end)};
  };
  auto [start, end] = cover(spans.front());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    const auto [b, e] = cover(spans[i]);
    // Overlapping or touching covers count as gap zero, which also keeps the unsigned subtraction
    // from wrapping.
    const std::uint64_t gap = b > end ? b - end : 0;
    if (gap >= kMergeGap) {
      if (auto r = append_zero_range(region, id, static_cast<std::uint32_t>(start),
                                     static_cast<std::uint32_t>(end - start), padding_only, provenance);
          !r) {
        return r;
      }
      start = b;
      end = e;
    }
    // The maximum matters when a span lies inside the open cover, which must not shrink.
    end = std::max(end, e);
  }
  // The last cover is still open when the loop ends; the early return on empty spans guarantees
  // there is one.
  return append_zero_range(region, id, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start),
                           padding_only, provenance);
}

}  // namespace zaz_ozazoda::low::expand
