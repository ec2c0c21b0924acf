#pragma once
// The geometry of a set of copies into one destination shard: how many
// transfer-sized fragments they break into, how they align, whether the
// element orders agree, and which destination bytes they write or leave
// unwritten.
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "support/once.h"
#include "zaz-ozazoda/storage/byte_traversal.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/storage/view.h"
#include "zaz-ozazoda/tensor/shard_extent.h"

namespace zaz_ozazoda::storage {

// The bytes of one destination view that a copy writes, in physical order. A
// semantic copy writes only the logical part of each axis, so padding inside
// the view stays unwritten; a physical copy moves the padding as well.
std::expected<ByteTraversal, StorageError> view_coverage(const StoredShard& shard,
                                                         std::span<const tensor::ShardExtent> view, bool physical);

// Any sequence whose elements read as a list of extents.
template <class R>
concept ExtentLists = std::ranges::input_range<R> &&
                      std::convertible_to<std::ranges::range_reference_t<R>, std::span<const tensor::ShardExtent>>;

// One traversal per view, in view order; the first error ends the call.
template <ExtentLists Views>
std::expected<std::vector<ByteTraversal>, StorageError> copy_coverage(const StoredShard& destination, Views&& views,
                                                                      bool physical) {
  std::vector<ByteTraversal> out;
  for (auto&& view : views) {
    auto covered = view_coverage(destination, std::span<const tensor::ShardExtent>(view), physical);
    if (!covered) return std::unexpected(covered.error());
    out.push_back(std::move(*covered));
  }
  return out;
}

namespace movement {

// The parts of [0, total) that no span of `covered` touches, lowest first.
// The spans are taken in address order (each root ascending, as physical
// traversals are). A span past `total` fails with `InvalidView`, a span end
// past 2^32 - 1 with `Overflow`.
std::expected<std::vector<ByteSpan>, StorageError> uncovered_ranges(std::uint32_t total,
                                                                   const ByteTraversal& covered);

}  // namespace movement

// The bytes of `shard` (padding included) that no view writes.
template <ExtentLists Views>
std::expected<std::vector<ByteSpan>, StorageError> uncovered_bytes(const StoredShard& shard, Views&& views,
                                                                   bool physical) {
  const auto total = storage_bytes(shard);
  if (!total) return std::unexpected(total.error());
  auto covered = copy_coverage(shard, std::forward<Views>(views), physical);
  if (!covered) return std::unexpected(covered.error());
  return movement::uncovered_ranges(*total, ByteTraversal::physical_union(std::move(*covered)));
}

namespace movement {

// One copy into the destination shard.
struct CopyMapping {
  StoredShard source;
  std::vector<tensor::ShardExtent> source_view;
  std::vector<tensor::ShardExtent> destination_view;  // inside the destination shard

  bool operator==(const CopyMapping&) const = default;
};

void debug_write(std::string& out, const CopyMapping& mapping);

// A set of copies into one shard, measured once. Immutable after `analyze`
// except for the uncovered bytes, computed on first request; shared between
// the tasks that use it.
class CopyGeometry {
 public:
  using Uncovered = std::expected<std::vector<ByteSpan>, StorageError>;

  // `physical` copies move whole views in storage order, padding included;
  // otherwise the copies are semantic. `granularity` is the largest fragment
  // in bytes and must be at least 1.
  static std::expected<std::shared_ptr<const CopyGeometry>, StorageError> analyze(
      const StoredShard& destination, std::span<const CopyMapping> mappings, bool physical,
      std::uint32_t granularity);

  // The destination bytes no copy writes, lowest first. Computed by the first
  // caller (others wait for it); an error is remembered like a result.
  const Uncovered& uncovered() const;

  // Copy fragments over all mappings; absent when no exact count was made
  // (physical copies, misaligned views, or a count that failed).
  std::optional<std::uint64_t> fragments;
  ByteTraversal coverage;  // the destination bytes the copies write
  std::uint32_t destination_bytes = 0;  // padding included
  bool semantic = true;
  bool aligned = true;     // every destination span is 4-byte aligned
  // Every source span of a semantic copy is 4-byte aligned (physical copies
  // are not examined).
  bool sources_aligned = true;
  bool same_order = true;  // every source has the destination's element order
  bool padded = false;     // the destination has padding on some axis

 private:
  mutable support::OnceCell<Uncovered> uncovered_;
};

void debug_write(std::string& out, const CopyGeometry& geometry);

}  // namespace movement
}  // namespace zaz_ozazoda::storage
