/*
 * Maps a logical element index to the byte offset at which one shard stores it. `make` resolves
 * the shard's byte spans once and records the view's per-axis geometry beside running element
 * counts; `offset` then needs only arithmetic per axis and a binary search over those counts. An
 * index the shard does not hold gives nullopt, not an error.
 */
#include "korvel/diagnostic/element_lookup.h"

#include <algorithm>

namespace korvel::diagnostic {

std::expected<ShardLookup, DiagnosticError> ShardLookup::make(const DiagnosticTensor& description,
                                                              const DiagnosticShard& shard) {
  auto spans = shard.byte_spans();
  if (!spans) return std::unexpected(DiagnosticError::Storage{spans.error()});
  ShardLookup lookup;
  lookup.width_ = std::max<std::uint32_t>(description.precision.element_bytes(), 1);
  const auto& extents = shard.view.extents;
  const std::size_t n = std::min(description.shape.rank(), extents.size());
  for (std::size_t a = 0; a < n; ++a) {
    lookup.dims_.push_back(description.shape.dims[a]);
    lookup.start_.push_back(extents[a].start);
    lookup.size_.push_back(extents[a].logical_end - extents[a].start);
  }
  // An empty view holds no element.
  if (std::ranges::find(lookup.size_, 0u) != lookup.size_.end()) return lookup;
  for (const auto& span : *spans) {
    lookup.span_starts_.push_back(span.start);
    lookup.span_firsts_.push_back(lookup.stored_);
    // Rounded up, so a span's partial last element counts: 10 bytes at width 4 add 3.
    lookup.stored_ += (std::uint64_t{span.len} + lookup.width_ - 1) / lookup.width_;
  }
  return lookup;
}

std::optional<std::uint32_t> ShardLookup::offset(std::uint64_t index) const {
  // Zero for an empty view too; past here `span_firsts_` begins with 0, which the `- 1` below
  // relies on.
  if (stored_ == 0) return std::nullopt;
  // Row-major coordinates of the index, then its position within the view.
  std::uint64_t q = index;
  std::uint64_t position = 0;
  std::uint64_t stride = 1;
  for (std::size_t a = dims_.size(); a-- > 0;) {
    if (dims_[a] == 0) return std::nullopt;
    const std::uint64_t coordinate = q % dims_[a];
    q /= dims_[a];
    if (coordinate < start_[a] || coordinate - start_[a] >= size_[a]) return std::nullopt;
    position += (coordinate - start_[a]) * stride;
    stride *= size_[a];
  }
  if (q != 0 || position >= stored_) return std::nullopt;
  // With firsts {0, 3, 8}, position 5 finds the 8 at place 2, so span 1 and its element 2.
  const auto span = static_cast<std::size_t>(std::ranges::upper_bound(span_firsts_, position) - span_firsts_.begin()) - 1;
  return static_cast<std::uint32_t>(span_starts_[span] + (position - span_firsts_[span]) * width_);
}

}  // namespace korvel::diagnostic
