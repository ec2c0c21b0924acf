#pragma once
// Copy mappings: pairs of views whose boxes hold corresponding elements,
// and the extent helpers every mapping producer cuts them with.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/expand/builder.h"

namespace zaz_ozazoda::low::expand {

// (source view, destination view) holding corresponding elements.
using ViewMapping = std::pair<ShardView, ShardView>;

namespace mapping {

using Extents = std::vector<tensor::ShardExtent>;

// Axis by axis over the common length, the overlap of the logical ranges;
// none when an axis does not overlap. The axis tags are `a`'s.
std::optional<Extents> intersect_extents(std::span<const tensor::ShardExtent> a,
                                         std::span<const tensor::ShardExtent> b);

// `intersect_extents` of lists of equal length, keeping on each axis where
// both end together the padding both have there.
std::optional<Extents> intersect_extents_with_shared_padding(std::span<const tensor::ShardExtent> a,
                                                             std::span<const tensor::ShardExtent> b);

// One unpadded extent per (start, end) range, axis i for range i; none for
// more axes than a tag can number.
std::optional<Extents> view_source_extents(std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges);

// One axis of a copy cut so that no piece crosses a multiple of
// `source_panel` from `source_origin` on the source side nor of
// `destination_panel` from `destination_origin` on the destination side.
// Both extents must have equal logical and stored lengths and start at or
// after their origins.
Expanded<std::vector<std::pair<tensor::ShardExtent, tensor::ShardExtent>>> split_axis_at_panel_boundaries(
    const tensor::ShardExtent& source, std::uint32_t source_origin, const tensor::ShardExtent& destination,
    std::uint32_t destination_origin, std::uint32_t source_panel, std::uint32_t destination_panel);

// The row granule of panel copies for a shard's format; none where panels
// have no rows to round.
std::optional<std::uint32_t> panel_row_size(const tensor::TensorFormat& format);

// Moves the row ends of both views into padding by the same amount, up to
// the next panel row on each side, when both views reach the end of their
// tensors on the row axis.
void extend_panel_row_padding(const BlockValue& source, Extents& source_view, const BlockValue& destination,
                              Extents& destination_view);

}  // namespace mapping

namespace copies {

// Appends, on `tile`, the local byte copies that move `source` onto
// `destination` read in `order`, their shapes taken through the cache.
Expanded<void> append_span_copies(ExpansionCache& cache, std::span<const BlockValue> shards, const ShardView& source,
                                  const ShardView& destination, std::uint16_t tile,
                                  std::vector<std::pair<std::uint16_t, CopyOperation>>& copies,
                                  zaz_ozazoda::storage::movement::CopyOrder order);

}  // namespace copies

}  // namespace zaz_ozazoda::low::expand
