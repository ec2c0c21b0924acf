/*
 * Turns two byte traversals of equal length into few contiguous or strided copies, then binds a
 * copy to the tile routine that performs it. `copies_between` first tries a single regular copy;
 * failing that it cuts the traversals into contiguous pieces and merges them in up to three
 * orders, keeping the shortest list. `CopyRun::bind` picks the routine from the alignment of
 * offsets, lengths and strides, finds the storage behind both shards and measures how far the
 * routine may overrun. `CopyRun::call` then derives the scalar arguments, relying on the
 * divisibility that `choose_routine` has established.
 */
#include "zaz-ozazoda/low/copy.h"

#include <algorithm>
#include <array>
#include <optional>

#include "support/arith.h"
#include "support/overloaded.h"
#include "zaz-ozazoda/low/storage.h"
#include "zaz-ozazoda/storage/movement.h"

namespace zaz_ozazoda::low {

namespace byte = zaz_ozazoda::storage;
using byte::StorageError;

void debug_write(std::string& out, const CopyPattern& pattern) {
  std::visit(support::Overloaded{
                 [&](const CopyPattern::Contiguous&) { out += "Contiguous"; },
                 [&](const CopyPattern::Strided& s) {
                   support::DebugStruct(out, "Strided")
                       .field("rows", s.rows)
                       .field("row_bytes", s.row_bytes)
                       .field("source_stride", s.source_stride)
                       .field("destination_stride", s.destination_stride)
                       .finish();
                 },
             },
             pattern.kind);
}

namespace copy {

namespace detail {

// As `aligned` is an or, a low bit set in one operand survives, so a single remainder test covers
// them together. With only 4-byte alignment, five rows of 128 bytes (640 in total) stay apart,
// while four rows (512) or six rows merge.
bool keeps_run_apart(std::uint32_t rows, std::uint32_t bytes, std::uint32_t aligned) {
  // Fewer than six rows that move more than 512 bytes pay off only on the
  // 64-bit routine.
  return aligned % 4 != 0 || (rows < 6 && aligned % 8 != 0 && std::uint64_t{rows} * bytes > 512);
}

}  // namespace detail

namespace {

CopyShape contiguous(std::uint32_t source, std::uint32_t destination, std::uint32_t bytes) {
  return {CopyPattern::contiguous(), {{}, source}, {{}, destination}, bytes};
}

std::uint64_t total_bytes(std::span<const byte::ByteTraversal> traversals) {
  std::uint64_t total = 0;
  for (const auto& t : traversals) total += t.byte_len();
  return total;
}

// One copy for two single regular runs of equal shape, when the routines can
// take it in one call. A single run on one side takes the other side's rows.
std::optional<CopyShape> regular_copy(std::span<const byte::ByteTraversal> sources,
                                      std::span<const byte::ByteTraversal> destinations) {
  if (sources.size() != 1 || destinations.size() != 1) return std::nullopt;
  auto s = sources.front().regular_span();
  auto d = destinations.front().regular_span();
  if (!s || !d) return std::nullopt;
  // The products are taken in 64 bits so that a wrapped result cannot make unequal sizes look
  // equal.
  if (std::uint64_t{s->count} * s->length != std::uint64_t{d->count} * d->length) return std::nullopt;
  // Splits the single run into back-to-back rows. A source run of 256 bytes against four
  // destination rows of 64 becomes four rows of 64 with stride 64.
  if (s->count == 1 && d->count >= 2) {
    *s = {s->offset, d->length, d->count, d->length};
  } else if (d->count == 1 && s->count >= 2) {
    *d = {d->offset, s->length, s->count, s->length};
  }
  // Equal totals do not suffice: two rows of 64 against four rows of 32 have no common row shape
  // and are left to the piecewise walk.
  if (s->length != d->length || s->count != d->count) return std::nullopt;
  if (s->count == 1) return contiguous(s->offset, d->offset, s->length);

  const std::uint64_t total = std::uint64_t{s->count} * s->length;
  const std::uint32_t aligned = s->offset | s->length | d->offset | s->stride | d->stride;
  // A zero stride would put the rows on top of each other, and a total above 32 bits does not fit
  // the `bytes` field. Both fall back to the piecewise walk.
  if (s->stride == 0 || d->stride == 0 || copy::detail::keeps_run_apart(s->count, s->length, aligned) ||
      total > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // Rows without gaps on both sides form one block, which can then use the contiguous routines
  // instead of the strided ones.
  const bool back_to_back = s->stride == s->length && d->stride == d->length;
  return CopyShape{back_to_back ? CopyPattern::contiguous()
                                : CopyPattern::strided(s->count, s->length, s->stride, d->stride),
                   {{}, s->offset},
                   {{}, d->offset},
                   static_cast<std::uint32_t>(total)};
}

// Whether the copies, in their order, write ascending disjoint destination ranges.
bool destinations_disjoint(std::span<const CopyShape> ops) {
  // Comparing neighbours is enough, because each start lies at or after the previous end. Ranges
  // that touch pass: an end of 64 and a next start of 64 are disjoint. Writing the bound as `i +
  // 1` keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
    const std::uint64_t end = std::uint64_t{ops[i].destination.offset} + ops[i].bytes;
    if (end > std::numeric_limits<std::uint32_t>::max() || end > ops[i + 1].destination.offset) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<CopyShape>, StorageError> copies_between(std::span<const byte::ByteTraversal> sources,
                                                                  std::span<const byte::ByteTraversal> destinations,
                                                                  bool same_shard) {
  const std::uint64_t total = total_bytes(sources);
  // Bytes are paired by position, so sides of different length have no valid pairing. Two empty
  // sides are valid and need no copies.
  if (total != total_bytes(destinations)) return std::unexpected(StorageError::invalid_view());
  if (total == 0) return std::vector<CopyShape>{};
  if (auto one = regular_copy(sources, destinations)) return std::vector<CopyShape>{*one};

  std::vector<CopyShape> pieces;
  byte::movement::SpanChain from(sources);
  byte::movement::SpanChain to(destinations);
  // The pieces arrive in traversal order and stay unmerged in `pieces`, so that they can be sorted
  // and merged again below.
  const auto walked = byte::movement::for_each_copy_span(
      from, to, [&](std::uint32_t source, std::uint32_t destination, std::uint32_t length) {
        pieces.push_back(contiguous(source, destination, length));
      });
  if (!walked) return std::unexpected(walked.error());

  // Merging looks at neighbours in the list, so the order of the pieces decides how many copies
  // remain. That is why other orders are tried below.
  auto merged = coalesce_copies(std::span<const CopyShape>(pieces));
  // Within one shard a later copy may read what an earlier one wrote, so the
  // order stands.
  if (same_shard || merged.size() < 2) return merged;
  // Sorting by destination serves twice: `destinations_disjoint` needs ascending writes, and the
  // new order may merge better.
  std::stable_sort(pieces.begin(), pieces.end(), [](const CopyShape& a, const CopyShape& b) {
    return std::pair(a.destination.offset, a.source.offset) < std::pair(b.destination.offset, b.source.offset);
  });
  // Where writes overlap, the last one decides the final bytes, so only the traversal order gives
  // the right result.
  if (!destinations_disjoint(pieces)) return merged;
  auto sorted = coalesce_copies(std::span<const CopyShape>(pieces));
  if (sorted.size() < merged.size()) merged = std::move(sorted);
  // Disjoint writes may go in any order: in the source's order a column-block
  // panel becomes one long strided copy instead of one short copy per row.
  std::stable_sort(pieces.begin(), pieces.end(), [](const CopyShape& a, const CopyShape& b) {
    return std::pair(a.source.offset, a.destination.offset) < std::pair(b.source.offset, b.destination.offset);
  });
  // Eight 64-byte pieces with sources 0, 64 to 448 and destinations 0, 128, 256, 384, 64, 192,
  // 320, 448 merge into four two-row copies by destination, but into two four-row copies by
  // source. On a tie the earlier result stays.
  auto by_source = coalesce_copies(std::span<const CopyShape>(pieces));
  return by_source.size() < merged.size() ? by_source : merged;
}

}  // namespace copy

// ---- routines --------------------------------------------------------------

namespace {

struct RoutineInfo {
  std::string_view symbol;
  std::uint32_t element_shift;
  std::uint32_t alignment;
};

// Indexed by the value of `CopyRoutine`, so the rows must keep the order of that enum. The
// alignment can exceed the element size: `static_copy_u16` moves 2-byte elements but asks for
// 4-byte alignment.
constexpr std::array<RoutineInfo, 5> kRoutines{{
    {"static_copy_u16", 1, 4},
    {"static_copy_u32", 2, 4},
    {"copy_u64", 3, 8},
    {"copy_strided_u32", 2, 4},
    {"copy_strided_u64", 3, 8},
}};

const RoutineInfo& info(CopyRoutine routine) {
  const auto index = static_cast<std::size_t>(routine);
  KORVEL_INVARIANT(index < kRoutines.size(), "copy routine {} is unknown", index);
  return kRoutines[index];
}

// Follows the enum order too and must change together with `kRoutines`.
constexpr std::array<std::string_view, 5> kRoutineNames{"StaticCopyU16", "StaticCopyU32", "CopyU64",
                                                        "CopyStridedU32", "CopyStridedU64"};

// The routine for a copy, and how far past its first row each side reaches.
struct RoutineChoice {
  CopyRoutine routine;
  std::optional<std::uint32_t> source_extra;  // nothing on overflow
  std::optional<std::uint32_t> destination_extra;
  // For a contiguous copy this is the whole length and both extras are 0, so `overrun` can use one
  // formula for both patterns.
  std::uint32_t row_bytes;
};

std::expected<RoutineChoice, StorageError> choose_routine(const CopyOperation& op) {
  const std::uint32_t so = op.source.offset;
  const std::uint32_t doff = op.destination.offset;
  if (const auto* s = op.pattern.strided_fields()) {
    // `coalesce_copies` caps a total that does not fit 32 bits. Such a copy fails here, because
    // the checked product yields nothing.
    const auto total = support::checked_mul(s->rows, s->row_bytes);
    if (s->rows < 2 || !total || *total != op.bytes || s->row_bytes == 0) {
      return std::unexpected(StorageError::invalid_view());
    }
    const std::uint32_t aligned = s->row_bytes | s->source_stride | s->destination_stride | so | doff;
    CopyRoutine routine;
    // The wider routine is tested first, since a multiple of 8 also passes the test for 4. Strided
    // copies have no 2-byte routine, so weaker alignment is an error.
    if (aligned % 8 == 0) routine = CopyRoutine::CopyStridedU64;
    else if (aligned % 4 == 0) routine = CopyRoutine::CopyStridedU32;
    else return std::unexpected(StorageError::invalid_view());
    // The last row starts `rows - 1` strides in: four rows with stride 128 give 384. An overflow
    // here stays an empty optional until `overrun` reports it.
    return RoutineChoice{routine, support::checked_mul(s->rows - 1, s->source_stride),
                         support::checked_mul(s->rows - 1, s->destination_stride), s->row_bytes};
  }
  const std::uint32_t bytes = op.bytes;
  if (bytes == 0) return std::unexpected(StorageError::invalid_view());
  const std::uint32_t aligned = so | doff | bytes;
  CopyRoutine routine;
  // 48 bytes is one full group of six 8-byte words, the unit `call` counts in. An aligned copy of
  // 40 bytes goes to `StaticCopyU32` as ten elements instead.
  if (aligned % 8 == 0 && bytes >= 48) routine = CopyRoutine::CopyU64;
  else if (aligned % 4 == 0) routine = CopyRoutine::StaticCopyU32;
  else if (aligned % 2 == 0) routine = CopyRoutine::StaticCopyU16;
  else return std::unexpected(StorageError::invalid_view());
  return RoutineChoice{routine, 0, 0, bytes};
}

// The shard that holds the storage of `shard`.
std::expected<const BlockValue*, StorageError> storage_of(std::span<const BlockValue> values, BlockValueId shard) {
  if (shard.value >= values.size() || values[shard.value].id != shard) {
    return std::unexpected(StorageError::wrong_shard());
  }
  const BlockValueId root = storage_root(values, shard);
  // `storage_root` may return an id outside the list, so this must come before the lookup.
  if (root.value >= values.size()) return std::unexpected(StorageError::wrong_shard());
  const BlockValue& storage = values[root.value];
  // A chain still on an alias here has looped.
  if (storage.id != root || storage.tile != values[shard.value].tile || !storage.definition.is_concrete()) {
    return std::unexpected(StorageError::invalid_view());
  }
  return &storage;
}

// How far the routine reaches past the end of one side's shard.
std::expected<std::uint32_t, StorageError> overrun(const BlockValue& shard, std::optional<std::uint32_t> extra,
                                                   std::uint32_t offset, std::uint32_t row_bytes,
                                                   std::uint32_t alignment) {
  const auto storage = storage::shard_storage_bytes(shard);
  if (!storage) return std::unexpected(storage.error());
  std::uint32_t end = 0;
  if (!extra || support::add_overflows(*extra, offset, end) || support::add_overflows(end, row_bytes, end)) {
    return std::unexpected(StorageError::overflow());
  }
  // The copied bytes themselves must fit in the shard; only the rounding below may pass its end.
  if (end > *storage) return std::unexpected(StorageError::invalid_view());
  std::uint32_t rounded = 0;
  // Rounds the end up to the routine's alignment. Six bytes at offset 0 through `StaticCopyU16`
  // end at 6 and round to 8, so a 6-byte shard is overrun by 2 and an 8-byte one by 0. The other
  // routines require offsets, strides and lengths that already make the end a multiple of their
  // alignment.
  if (support::add_overflows(end, alignment - 1, rounded)) return std::unexpected(StorageError::overflow());
  rounded -= rounded % alignment;
  return rounded > *storage ? rounded - *storage : 0;
}

}  // namespace

std::string_view routine_symbol(CopyRoutine routine) { return info(routine).symbol; }
std::uint32_t routine_element_shift(CopyRoutine routine) { return info(routine).element_shift; }
std::uint32_t routine_alignment(CopyRoutine routine) { return info(routine).alignment; }

void debug_write(std::string& out, CopyRoutine routine) {
  const auto index = static_cast<std::size_t>(routine);
  // Debug output names an unknown value instead of failing the invariant that `info` checks.
  out += index < kRoutineNames.size() ? kRoutineNames[index] : std::string_view("Unknown");
}

std::expected<CopyRun, StorageError> CopyRun::bind(const CopyOperation& operation,
                                                    std::span<const BlockValue> values) {
  const auto choice = choose_routine(operation);
  if (!choice) return std::unexpected(choice.error());

  // This also checks the shard id against the list, which the direct indexing into `values`
  // further down depends on.
  const auto source = storage_of(values, operation.source.shard);
  if (!source) return std::unexpected(source.error());
  const auto destination = storage_of(values, operation.destination.shard);
  if (!destination) return std::unexpected(destination.error());
  if ((*destination)->tile != (*source)->tile) return std::unexpected(StorageError::invalid_view());

  const std::uint32_t alignment = routine_alignment(choice->routine);
  // Measured on the shard the operation names, not on its storage root, because the copy's offset
  // counts from that shard's own start.
  const auto source_overrun = overrun(values[operation.source.shard.value], choice->source_extra,
                                      operation.source.offset, choice->row_bytes, alignment);
  if (!source_overrun) return std::unexpected(source_overrun.error());
  const auto destination_overrun = overrun(values[operation.destination.shard.value], choice->destination_extra,
                                           operation.destination.offset, choice->row_bytes, alignment);
  if (!destination_overrun) return std::unexpected(destination_overrun.error());
  return CopyRun{operation, alignment, *source_overrun, alignment, *destination_overrun, choice->routine};
}

kernel::KernelCall CopyRun::call() const {
  const std::uint32_t shift = routine_element_shift(routine);
  std::vector<std::uint32_t> arguments;
  switch (routine) {
    case CopyRoutine::StaticCopyU16:
    // The shift loses nothing, as `choose_routine` accepted only lengths divisible by the element
    // size.
    case CopyRoutine::StaticCopyU32: arguments = {operation.bytes >> shift}; break;
    case CopyRoutine::CopyU64: {
      // Whole groups of six words, then the words left over.
      const std::uint32_t words = operation.bytes / 8;
      // For 200 bytes there are 25 words, which gives four groups and one word left over.
      arguments = {words / 6, words % 6};
      break;
    }
    case CopyRoutine::CopyStridedU32:
    case CopyRoutine::CopyStridedU64: {
      const auto* s = operation.pattern.strided_fields();
      // `bind` does not produce this mismatch, but the fields are public and a run can be put
      // together by hand.
      KORVEL_INVARIANT(s != nullptr, "a strided copy routine is bound to a contiguous copy");
      // Only the row length is turned into elements; the strides stay in bytes. Four rows of 64
      // bytes with strides 64 and 128 give 8, 4, 64, 128 for the 64-bit routine.
      arguments = {s->row_bytes >> shift, s->rows, s->source_stride, s->destination_stride};
      break;
    }
  }
  return kernel::KernelCall::named(routine_symbol(routine), std::move(arguments));
}

void debug_write(std::string& out, const CopyRun& run) {
  support::DebugStruct(out, "CopyRun")
      .field("operation", run.operation)
      .field("source_alignment", run.source_alignment)
      .field("source_overrun", run.source_overrun)
      .field("destination_alignment", run.destination_alignment)
      .field("destination_overrun", run.destination_overrun)
      .field("routine", run.routine)
      .finish();
}

}  // namespace zaz_ozazoda::low
