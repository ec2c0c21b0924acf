/*
 * Measures a set of copies into one shard and finds the bytes they leave unwritten. For semantic
 * copies `analyze` builds each mapping's source and destination traversals to get alignment and a
 * fragment count; for both kinds of copy it then joins what `view_coverage` lists for the
 * destination views into one traversal. `uncovered` passes that traversal and the destination's
 * size to `uncovered_ranges` on first request, so both fields must be final before anyone calls
 * it.
 */
#include "zaz-ozazoda/storage/copy_geometry.h"

#include <algorithm>
#include <limits>

#include "support/arith.h"
#include "support/debug.h"
#include "zaz-ozazoda/storage/traversal.h"

namespace zaz_ozazoda::storage {

std::expected<ByteTraversal, StorageError> view_coverage(const StoredShard& shard,
                                                         std::span<const tensor::ShardExtent> view, bool physical) {
  std::vector<tensor::ShardExtent> written(view.begin(), view.end());
  if (!physical) {
    // Pulling the physical end back drops the padding: an axis with logical end 60 and physical
    // end 64 is listed up to 60. The caller's view stays as it was because `written` is a copy.
    for (auto& e : written) e.physical_end = e.logical_end;
  }
  return traversal::byte_traversal(shard, written, true);
}

namespace movement {

std::expected<std::vector<ByteSpan>, StorageError> uncovered_ranges(std::uint32_t total,
                                                                   const ByteTraversal& covered) {
  std::vector<ByteSpan> gaps;
  // The end of the covered prefix. Spans must arrive by ascending start, since a gap is recorded
  // as soon as one begins beyond the cursor.
  std::uint32_t cursor = 0;
  const auto visit = [&](ByteSpan span) -> std::expected<void, StorageError> {
    const std::uint64_t end = span.end();
    // Checked before `total`, so an end past 32 bits reports Overflow and the cast below loses
    // nothing.
    if (end > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(StorageError::overflow());
    if (end > total) return std::unexpected(StorageError::invalid_view());
    if (cursor < span.start) gaps.push_back({cursor, span.start - cursor});
    // An overlapping span may end behind the cursor: after {0, 8}, a span {2, 2} must leave it at
    // 8.
    cursor = std::max(cursor, static_cast<std::uint32_t>(end));
    return {};
  };
  SpanIter it = covered.spans();
  while (const auto span = it.next()) {
    if (auto ok = visit(*span); !ok) return std::unexpected(ok.error());
  }
  // An empty span at `total` flushes the tail: with the cursor at 12 and a total of 16 it records
  // {12, 4}.
  if (auto ok = visit({total, 0}); !ok) return std::unexpected(ok.error());
  return gaps;
}

void debug_write(std::string& out, const CopyMapping& mapping) {
  support::DebugStruct(out, "CopyMapping")
      .field("source", mapping.source)
      .field("source_view", mapping.source_view)
      .field("destination_view", mapping.destination_view)
      .finish();
}

namespace {

// A span that is not 4-byte aligned when the traversal starts at an aligned base.
bool misaligned_at_aligned_base(const ByteTraversal& t) {
  // Only the entry for base residue 0 is read, so the granularity, which affects just `units`, is
  // arbitrary here.
  const auto s = t.summary(std::numeric_limits<std::uint32_t>::max());
  return s && s->misaligned[0] != 0;
}

}  // namespace

std::expected<std::shared_ptr<const CopyGeometry>, StorageError> CopyGeometry::analyze(
    const StoredShard& destination, std::span<const CopyMapping> mappings, bool physical,
    std::uint32_t granularity) {
  if (granularity == 0) return std::unexpected(StorageError::invalid_view());
  auto g = std::make_shared<CopyGeometry>();
  // Zero is the starting sum, so no mappings means zero fragments; once reset to absent, the count
  // is never restored.
  g->fragments = 0;
  if (physical) {
    g->fragments.reset();
  } else {
    for (const CopyMapping& m : mappings) {
      const auto source = traversal::byte_traversal(m.source, m.source_view, false);
      if (!source) return std::unexpected(source.error());
      const auto target = traversal::byte_traversal(destination, m.destination_view, false);
      if (!target) return std::unexpected(target.error());
      if (g->aligned && misaligned_at_aligned_base(*target)) g->aligned = false;
      if (g->sources_aligned && misaligned_at_aligned_base(*source)) g->sources_aligned = false;
      // Later mappings still get their traversals built after the count is given up, because their
      // errors and alignment flags matter too.
      if (!g->fragments) continue;
      if (!g->aligned || misaligned_at_aligned_base(*source)) {
        g->fragments.reset();
        continue;
      }
      const auto count = ByteTraversal::copy_fragments(*source, *target, granularity);
      if (count) {
        g->fragments = support::sat_add(*g->fragments, *count);
      } else {
        // A failed count is not an error of the analysis; it only leaves `fragments` absent.
        g->fragments.reset();
      }
    }
  }

  const auto bytes = storage_bytes(destination);
  if (!bytes) return std::unexpected(bytes.error());
  g->destination_bytes = *bytes;

  auto covered = copy_coverage(destination, mappings | std::views::transform(&CopyMapping::destination_view),
                               physical);
  if (!covered) return std::unexpected(covered.error());
  g->coverage = ByteTraversal::physical_union(std::move(*covered));

  const tensor::ElementOrder& order = destination.format.layout.order;
  g->same_order = std::ranges::all_of(mappings, [&](const CopyMapping& m) { return m.source.format.layout.order == order; });
  g->padded = std::ranges::any_of(destination.extents,
                                  [](const tensor::ShardExtent& e) { return e.physical_end > e.logical_end; });
  g->semantic = !physical;
  return g;
}

const CopyGeometry::Uncovered& CopyGeometry::uncovered() const {
  return uncovered_.get_or_init([this] { return uncovered_ranges(destination_bytes, coverage); });
}

void debug_write(std::string& out, const CopyGeometry& geometry) {
  support::DebugStruct(out, "CopyGeometry")
      .field("fragments", geometry.fragments)
      .field("coverage", geometry.coverage)
      .field("destination_bytes", geometry.destination_bytes)
      .field("semantic", geometry.semantic)
      .field("aligned", geometry.aligned)
      .field("sources_aligned", geometry.sources_aligned)
      .field("same_order", geometry.same_order)
      .field("padded", geometry.padded)
      .finish();
}

}  // namespace movement
}  // namespace zaz_ozazoda::storage
