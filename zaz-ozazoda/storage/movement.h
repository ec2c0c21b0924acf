#pragma once
// Moving bytes between views: the order a view's bytes are listed in and the
// lockstep walk of a byte copy.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/storage/byte_traversal.h"

namespace zaz_ozazoda::storage::movement {

// Semantic: logical element order, row-major over the tensor axes.
// Physical: storage address order. Panels: panel by panel.
enum class CopyOrder : std::uint8_t { Semantic, Physical, Panels };

void debug_write(std::string& out, CopyOrder order);

// Anything that hands out byte spans one by one, nothing at the end.
template <class S>
concept SpanSource = requires(S& s) {
  { s.next() } -> std::same_as<std::optional<ByteSpan>>;
};

// The spans of several traversals, one traversal after the other, each in
// its own span order. Borrows the traversals.
class SpanChain {
 public:
  explicit SpanChain(std::span<const ByteTraversal> traversals) : traversals_(traversals) {}
  explicit SpanChain(std::vector<ByteTraversal>&& traversals) = delete;
  std::optional<ByteSpan> next() {
    while (true) {
      if (current_) {
        if (auto span = current_->next()) return span;
      }
      if (index_ == traversals_.size()) return std::nullopt;
      current_.emplace(traversals_[index_++]);
    }
  }

 private:
  std::span<const ByteTraversal> traversals_;
  std::size_t index_ = 0;
  std::optional<SpanIter> current_;
};

// Copies the i-th source byte to the i-th destination byte: hands every piece
// that is contiguous on both sides to `action(source_start,
// destination_start, length)`, in source order. Empty spans are skipped.
// Fails with `InvalidView` when one side has bytes left after the other ran
// out, and with `Overflow` when a position would pass 2^32 - 1.
template <SpanSource Source, SpanSource Destination, class Action>
  requires std::invocable<Action&, std::uint32_t, std::uint32_t, std::uint32_t>
std::expected<void, StorageError> for_each_copy_span(Source& source, Destination& destination, Action&& action) {
  const auto next_nonempty = [](auto& it) {
    std::optional<ByteSpan> span;
    do span = it.next();
    while (span && span->len == 0);
    return span;
  };
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  auto s = next_nonempty(source);
  auto d = next_nonempty(destination);
  while (s && d) {
    const std::uint32_t piece = std::min(s->len, d->len);
    action(s->start, d->start, piece);
    if (std::uint64_t{s->start} + piece > kLimit || std::uint64_t{d->start} + piece > kLimit) {
      return std::unexpected(StorageError::overflow());
    }
    s->start += piece;
    s->len -= piece;
    d->start += piece;
    d->len -= piece;
    if (s->len == 0) s = next_nonempty(source);
    if (d->len == 0) d = next_nonempty(destination);
  }
  if (s || d) return std::unexpected(StorageError::invalid_view());
  return {};
}

}  // namespace zaz_ozazoda::storage::movement
