/*
 * Works out where byte copies between shard views land and how many transfer pieces they take,
 * keeping each result for reuse. view() turns a view into an index and copy() takes two such
 * indices, so both views must be registered first. copy() hands their traversals to
 * CopyGeometry::between, which tries for a single regular span before walking both sides, then
 * counts pieces from the spans. Failures are returned but not stored, so a repeated call computes
 * them again.
 */
#include "zaz-ozazoda/estimate/geometry_analysis.h"

#include "support/debug.h"
#include "support/error.h"
#include "support/hash.h"
#include "zaz-ozazoda/estimate/movement.h"
#include "zaz-ozazoda/estimate/row_storage.h"
#include "zaz-ozazoda/storage/traversal.h"

namespace zaz_ozazoda::estimate::geometry {

namespace byte = zaz_ozazoda::storage;
using low::expand::ExpansionError;

namespace {

constexpr std::uint64_t kPieceBytes = movement::kFragmentBytes;
using row_storage::kLongPieceBytes;

// Pieces are cut per block, never across blocks. Three blocks of 16,792 bytes each give one full
// piece and a rest of 200, so 6 fragments; the rests are not over 256 bytes, so only 3 are long.
void count_pieces(CopyGeometry& geometry) {
  for (const byte::RegularSpan& span : geometry.spans) {
    const std::uint64_t whole = span.length / kPieceBytes;
    const std::uint64_t rest = span.length % kPieceBytes;
    geometry.fragments += std::uint64_t{span.count} * (whole + (rest != 0 ? 1 : 0));
    geometry.long_fragments += std::uint64_t{span.count} * (whole + (rest > kLongPieceBytes ? 1 : 0));
  }
}

// The single span of a copy between two regular strided runs, when their
// blocks can be paired one to one: a single block on one side is cut like
// the other side's blocks. Nothing when the blocks do not pair.
std::optional<std::optional<byte::RegularSpan>> regular_copy(const byte::ByteTraversal& source,
                                                             const byte::ByteTraversal& destination) {
  auto s = source.regular_span();
  auto d = destination.regular_span();
  if (!s || !d || std::uint64_t{s->length} * s->count != std::uint64_t{d->length} * d->count) return std::nullopt;
  // Equal totals make the cut exact. A single 1024-byte source block against four 256-byte
  // destination blocks becomes four blocks of 256, and the destination keeps its own stride. In
  // the opposite case the destination is cut, with stride equal to length because its blocks stay
  // contiguous.
  if (s->count == 1 && d->count >= 2) {
    s->length = d->length;
    s->count = d->count;
  } else if (d->count == 1 && s->count >= 2) {
    d->length = s->length;
    d->count = s->count;
    d->stride = s->length;
  }
  if (s->length != d->length || s->count != d->count) return std::nullopt;
  // The inner empty optional means the copy pairs but moves nothing, so between() adds no span;
  // the outer nullopt sends it to the walk instead.
  if (d->length == 0 || d->count == 0) return std::optional<byte::RegularSpan>{};
  return d;
}

}  // namespace

std::expected<CopyGeometry, byte::StorageError> CopyGeometry::between(const byte::ByteTraversal& source,
                                                                      const byte::ByteTraversal& destination) {
  CopyGeometry out;
  out.bytes = source.byte_len();
  // Checked first because both paths below match source and destination bytes by position.
  if (out.bytes != destination.byte_len()) return std::unexpected(byte::StorageError::invalid_view());
  if (const auto regular = regular_copy(source, destination)) {
    if (*regular) out.spans.push_back(**regular);
  } else {
    byte::SpanIter from = source.spans();
    byte::SpanIter to = destination.spans();
    const auto walked = byte::movement::for_each_copy_span(
        from, to, [&](std::uint32_t, std::uint32_t start, std::uint32_t length) {
          // A walked piece is recorded as a single block, so the stride is only a filler equal to
          // the length.
          out.spans.push_back({start, length, 1, length});
        });
    if (!walked) return std::unexpected(walked.error());
  }
  count_pieces(out);
  return out;
}

void debug_write(std::string& out, const CopyGeometry& geometry) {
  support::DebugStruct(out, "CopyGeometry")
      .field("spans", geometry.spans)
      .field("bytes", geometry.bytes)
      .field("fragments", geometry.fragments)
      .field("long_fragments", geometry.long_fragments)
      .finish();
}

std::size_t GeometryAnalysis::ViewKeyHash::operator()(const ViewKey& key) const noexcept {
  return support::hash_fields(static_cast<std::uint8_t>(key.order), key.geometry);
}

std::size_t GeometryAnalysis::PairHash::operator()(const std::pair<std::size_t, std::size_t>& key) const noexcept {
  return support::hash_fields(key.first, key.second);
}

std::expected<std::size_t, ExpansionError> GeometryAnalysis::view(std::span<const low::BlockValue> values,
                                                                 const low::ShardView& view, Order order) {
  const auto bound = view.bind(values);
  if (!bound) return std::unexpected(ExpansionError::storage(bound.error()));
  const byte::StoredShard shard = bound->value->stored_shard();
  // Views that agree in order and geometry share one index, whichever values they were bound from.
  ViewKey key{order, byte::ViewGeometry::make(shard, view.extents)};
  if (const auto found = views_.find(key); found != views_.end()) return found->second;

  auto traversal = order == Order::Panels ? byte::traversal::panel_byte_traversal(shard, view.extents)
                                          : byte::traversal::byte_traversal(shard, view.extents, order == Order::Physical);
  if (!traversal) return std::unexpected(ExpansionError::storage(traversal.error()));
  // The index is the slot about to be filled. traversals_ and lengths_ must grow together, since
  // one index addresses both, and entries are never removed, so an index stays valid for the life
  // of the analysis.
  const std::size_t index = traversals_.size();
  lengths_.push_back(traversal->byte_len());
  traversals_.push_back(std::move(*traversal));
  views_.emplace(std::move(key), index);
  return index;
}

std::expected<std::shared_ptr<const CopyGeometry>, ExpansionError> GeometryAnalysis::copy(std::size_t source,
                                                                                         std::size_t destination) {
  // The pair is ordered: copying a to b and b to a are separate entries, because the spans
  // describe the destination only.
  const std::pair key{source, destination};
  if (const auto found = copies_.find(key); found != copies_.end()) return found->second;
  auto geometry = CopyGeometry::between(traversal(source), traversal(destination));
  if (!geometry) return std::unexpected(ExpansionError::storage(geometry.error()));
  auto shared = std::make_shared<const CopyGeometry>(std::move(*geometry));
  copies_.emplace(key, shared);
  return shared;
}

// The reference points into a vector that view() may reallocate, so don't hold it across a view()
// call that can add a traversal. copy() takes both of its references with no insertion in between.
const byte::ByteTraversal& GeometryAnalysis::traversal(std::size_t index) const {
  KORVEL_INVARIANT(index < traversals_.size(), "traversal {} of {} was never handed out", index, traversals_.size());
  return traversals_[index];
}

std::uint64_t GeometryAnalysis::byte_len(std::size_t index) const {
  KORVEL_INVARIANT(index < lengths_.size(), "traversal {} of {} was never handed out", index, lengths_.size());
  return lengths_[index];
}

std::uint64_t GeometryAnalysis::retained_bytes() const {
  // The sizes of hash nodes and of the shared control block are approximated from pointer, hash
  // and counter sizes. Vectors count by capacity, since unused room is held too.
  constexpr std::uint64_t kPointer = sizeof(void*);
  constexpr std::uint64_t kControlBlock = 2 * sizeof(long) + kPointer;
  std::uint64_t total = traversals_.capacity() * sizeof(byte::ByteTraversal) + lengths_.capacity() * sizeof(std::uint64_t);
  for (const byte::ByteTraversal& t : traversals_) total += t.heap_bytes();
  total += views_.bucket_count() * kPointer +
           views_.size() * (sizeof(std::pair<const ViewKey, std::size_t>) + kPointer + sizeof(std::size_t));
  for (const auto& [key, index] : views_) total += key.geometry.pairs.capacity() * sizeof(key.geometry.pairs[0]);
  total += copies_.bucket_count() * kPointer +
           copies_.size() * (sizeof(decltype(copies_)::value_type) + kPointer + sizeof(std::size_t));
  for (const auto& [key, geometry] : copies_) {
    total += sizeof(CopyGeometry) + kControlBlock + geometry->spans.capacity() * sizeof(byte::RegularSpan);
  }
  return total;
}

std::uint64_t GeometryAnalysis::copy_span_count() const {
  std::uint64_t total = 0;
  // A regular strided span counts once here, however many blocks it repeats.
  for (const auto& [key, geometry] : copies_) total += geometry->spans.size();
  return total;
}

}  // namespace zaz_ozazoda::estimate::geometry
