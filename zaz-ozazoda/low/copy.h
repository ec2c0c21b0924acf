#pragma once
// Byte copies between two shards of one tile: their shapes, how a pair of
// byte traversals becomes a few wide copies, and the tile runtime routine
// that performs each.
#include <compare>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/storage/byte_traversal.h"
#include "zaz-ozazoda/storage/storage_error.h"

namespace zaz_ozazoda::low {

struct CopyPattern {
  // One block of consecutive bytes on each side.
  struct Contiguous {
    auto operator<=>(const Contiguous&) const = default;
  };
  // Row k starts k strides after the first byte, on each side with its own stride.
  struct Strided {
    std::uint32_t rows = 0;
    std::uint32_t row_bytes = 0;
    std::uint32_t source_stride = 0;
    std::uint32_t destination_stride = 0;
    auto operator<=>(const Strided&) const = default;
  };

  std::variant<Contiguous, Strided> kind;

  static CopyPattern contiguous() { return {Contiguous{}}; }
  static CopyPattern strided(std::uint32_t rows, std::uint32_t row_bytes, std::uint32_t source_stride,
                             std::uint32_t destination_stride) {
    return {Strided{rows, row_bytes, source_stride, destination_stride}};
  }
  const Strided* strided_fields() const { return std::get_if<Strided>(&kind); }

  auto operator<=>(const CopyPattern&) const = default;
};

void debug_write(std::string& out, const CopyPattern& pattern);

// The shard identity of a copy whose shards are not known yet: its shape only.
struct NoShard {
  auto operator<=>(const NoShard&) const = default;
};

inline void debug_write(std::string& out, NoShard) { out += "_"; }

// A shard and the byte offset of the copy's first byte inside its storage.
template <class Shard>
struct CopySide {
  Shard shard{};
  std::uint32_t offset = 0;

  auto operator<=>(const CopySide&) const = default;
};

template <class Shard>
struct BasicCopyOperation {
  CopyPattern pattern;
  CopySide<Shard> source;
  CopySide<Shard> destination;
  std::uint32_t bytes = 0;  // in total; rows x row bytes for a strided copy

  // The same copy between other shards.
  template <class Other>
  BasicCopyOperation<Other> with_shards(Other source_shard, Other destination_shard) const {
    return {pattern, {source_shard, source.offset}, {destination_shard, destination.offset}, bytes};
  }
  BasicCopyOperation<NoShard> shape() const { return with_shards(NoShard{}, NoShard{}); }

  // The copies that move the i-th byte of `sources` to the i-th byte of
  // `destinations`, each side's spans taken traversal by traversal. Fails
  // with `InvalidView` when the two sides differ in length. Shapes without
  // shards count as lying in two different shards.
  static std::expected<std::vector<BasicCopyOperation>, zaz_ozazoda::storage::StorageError> from_traversals(
      Shard source_shard, Shard destination_shard, std::span<const zaz_ozazoda::storage::ByteTraversal> sources,
      std::span<const zaz_ozazoda::storage::ByteTraversal> destinations);

  auto operator<=>(const BasicCopyOperation&) const = default;
};

using CopyOperation = BasicCopyOperation<BlockValueId>;
using CopyShape = BasicCopyOperation<NoShard>;

template <class Shard>
void debug_write(std::string& out, const BasicCopyOperation<Shard>& op) {
  support::DebugStruct(out, "CopyOperation")
      .field("pattern", op.pattern)
      .field("source", std::pair(op.source.shard, op.source.offset))
      .field("destination", std::pair(op.destination.shard, op.destination.offset))
      .field("bytes", op.bytes)
      .finish();
}

namespace copy {

// Merges runs of consecutive equal-length copies whose offsets advance by
// constant strides on both sides into one strided copy (contiguous when the
// rows are back to back). Short runs that move much are merged only when
// everything is 8-byte aligned, so that the merged copy can use the 64-bit
// routine. The shards of a merged copy are those of its first operation.
template <class Shard>
std::vector<BasicCopyOperation<Shard>> coalesce_copies(std::span<const BasicCopyOperation<Shard>> ops);
template <class Shard>
std::vector<BasicCopyOperation<Shard>> coalesce_copies(const std::vector<BasicCopyOperation<Shard>>& ops) {
  return coalesce_copies(std::span<const BasicCopyOperation<Shard>>(ops));
}

// `from_traversals` without shard identities; `same_shard` tells whether
// both sides lie in one shard, where the copies must keep their order.
std::expected<std::vector<CopyShape>, zaz_ozazoda::storage::StorageError> copies_between(
    std::span<const zaz_ozazoda::storage::ByteTraversal> sources,
    std::span<const zaz_ozazoda::storage::ByteTraversal> destinations, bool same_shard);

}  // namespace copy

// The tile runtime's local copy routines; the value is the stored byte.
enum class CopyRoutine : std::uint8_t { StaticCopyU16, StaticCopyU32, CopyU64, CopyStridedU32, CopyStridedU64 };

std::string_view routine_symbol(CopyRoutine routine);
// log2 of the routine's element size in bytes.
std::uint32_t routine_element_shift(CopyRoutine routine);
// The alignment the routine needs of both shards.
std::uint32_t routine_alignment(CopyRoutine routine);

void debug_write(std::string& out, CopyRoutine routine);

// One local copy bound to the routine that performs it.
struct CopyRun {
  CopyOperation operation;
  std::uint32_t source_alignment = 0;
  // Bytes the routine may touch past the end of the source shard's storage.
  std::uint32_t source_overrun = 0;
  std::uint32_t destination_alignment = 0;
  std::uint32_t destination_overrun = 0;
  CopyRoutine routine = CopyRoutine::StaticCopyU16;

  // Chooses the widest routine the offsets, strides and lengths allow, and
  // checks that both shards have storage on one tile and hold the copy.
  static std::expected<CopyRun, zaz_ozazoda::storage::StorageError> bind(const CopyOperation& operation,
                                                                         std::span<const BlockValue> values);

  // The routine with its scalar arguments; the two addresses are not part of it.
  kernel::KernelCall call() const;

  bool operator==(const CopyRun&) const = default;
};

void debug_write(std::string& out, const CopyRun& run);

// ---- templates -------------------------------------------------------------

template <class Shard>
std::expected<std::vector<BasicCopyOperation<Shard>>, zaz_ozazoda::storage::StorageError>
BasicCopyOperation<Shard>::from_traversals(Shard source_shard, Shard destination_shard,
                                           std::span<const zaz_ozazoda::storage::ByteTraversal> sources,
                                           std::span<const zaz_ozazoda::storage::ByteTraversal> destinations) {
  bool same_shard = false;
  if constexpr (!std::is_same_v<Shard, NoShard>) same_shard = source_shard == destination_shard;
  auto shapes = copy::copies_between(sources, destinations, same_shard);
  if (!shapes) return std::unexpected(shapes.error());
  std::vector<BasicCopyOperation> out;
  out.reserve(shapes->size());
  for (const CopyShape& shape : *shapes) out.push_back(shape.with_shards(source_shard, destination_shard));
  return out;
}

namespace copy {

namespace detail {
// Whether a run of `rows` rows, `bytes` each, with `aligned` the or of every
// offset, stride and row length, stays unmerged.
bool keeps_run_apart(std::uint32_t rows, std::uint32_t bytes, std::uint32_t aligned);
}  // namespace detail

template <class Shard>
std::vector<BasicCopyOperation<Shard>> coalesce_copies(std::span<const BasicCopyOperation<Shard>> ops) {
  std::vector<BasicCopyOperation<Shard>> out;
  out.reserve(ops.size());
  std::size_t i = 0;
  while (i < ops.size()) {
    const auto& s = ops[i];
    const std::uint32_t so = s.source.offset;
    const std::uint32_t doff = s.destination.offset;
    const bool starts = i + 1 < ops.size() && s.bytes != 0 && s.bytes % 4 == 0 && ops[i + 1].bytes == s.bytes &&
                        so % 4 == 0 && ops[i + 1].source.offset > so && ops[i + 1].destination.offset > doff &&
                        doff % 4 == 0 && ops[i + 1].source.offset % 4 == 0 &&
                        (ops[i + 1].destination.offset - doff) % 4 == 0;
    if (!starts) {
      out.push_back(s);
      ++i;
      continue;
    }
    const std::uint32_t source_stride = ops[i + 1].source.offset - so;
    const std::uint32_t destination_stride = ops[i + 1].destination.offset - doff;
    std::size_t end = i + 2;  // one past the run
    while (end < ops.size() && ops[end].bytes == s.bytes &&
           std::uint64_t{ops[end].source.offset} == std::uint64_t{ops[end - 1].source.offset} + source_stride &&
           std::uint64_t{ops[end].destination.offset} ==
               std::uint64_t{ops[end - 1].destination.offset} + destination_stride) {
      ++end;
    }
    const auto rows = static_cast<std::uint32_t>(end - i);
    const std::uint32_t aligned = s.bytes | so | source_stride | doff | destination_stride;
    if (detail::keeps_run_apart(rows, s.bytes, aligned)) {
      out.insert(out.end(), ops.begin() + static_cast<std::ptrdiff_t>(i), ops.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      const std::uint64_t total = std::uint64_t{rows} * s.bytes;
      const bool back_to_back = source_stride == s.bytes && destination_stride == s.bytes;
      out.push_back({back_to_back ? CopyPattern::contiguous()
                                  : CopyPattern::strided(rows, s.bytes, source_stride, destination_stride),
                     s.source, s.destination,
                     total > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                        : static_cast<std::uint32_t>(total)});
    }
    i = end;
  }
  return out;
}

}  // namespace copy

}  // namespace zaz_ozazoda::low
