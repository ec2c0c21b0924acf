#include "zaz-ozazoda/kernel/cast_chunks.h"

#include <algorithm>
#include <limits>

#include "support/debug.h"

namespace zaz_ozazoda::kernel::cast {

namespace {

using tensor::AmpOrder;
using tensor::ElementOrder;

// The unit a run covers whole: its width along the chunked axis, in
// elements, and its bytes (two per element: the F16 source).
struct Unit {
  std::size_t axis = 0;
  std::uint32_t width = 0;
  std::uint64_t bytes = 0;
};

std::optional<Unit> chunk_unit(const ElementOrder& order, std::span<const std::uint32_t> widths) {
  if (order.kind() == ElementOrder::Kind::RowMajor) {
    if (widths.size() == 1) {
      if (widths[0] % 8 != 0) return std::nullopt;
      return Unit{0, 8, 16};
    }
    if (widths.size() == 2) {
      const std::uint32_t columns = widths[1];
      if (columns % 8 != 0 || columns >= (1u << 31)) return std::nullopt;
      return Unit{0, 1, 2 * std::uint64_t{columns}};  // whole rows
    }
    return std::nullopt;
  }
  if (order.amp_order() == AmpOrder::Left && widths.size() == 2) {
    const std::uint32_t rows = widths[0];
    if (widths[1] % 32 != 0 || rows > 67108863) return std::nullopt;
    return Unit{1, 32, 64 * std::uint64_t{rows}};  // panels of 32 columns
  }
  return std::nullopt;
}

}  // namespace

std::optional<CastChunks> CastChunks::make(const ElementOrder& order, std::span<const std::uint32_t> widths) {
  const auto unit = chunk_unit(order, widths);
  if (!unit || unit->bytes == 0) return std::nullopt;
  constexpr std::uint64_t kRunBytes = 32768;
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t units = widths[unit->axis] / unit->width;
  if (units == 0 || unit->bytes > kRunBytes || units * unit->bytes > kU32) return std::nullopt;

  CastChunks chunks;
  chunks.axis = unit->axis;
  std::uint64_t done = 0;
  while (done < units) {
    // A run may use the 32 KiB block it starts in plus the room that the
    // halved (8-bit) results of the earlier runs have left free.
    const std::uint64_t x = done * unit->bytes;
    if (x > 4294934527) return std::nullopt;
    const std::uint64_t window = x / kRunBytes * kRunBytes - x / 2 + kRunBytes;
    if (window > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    const std::uint64_t n = std::min(units - done, 2 * window / unit->bytes);
    if (n == 0) return std::nullopt;
    chunks.ranges.push_back(
        {static_cast<std::uint32_t>(unit->width * done), static_cast<std::uint32_t>(unit->width * (done + n))});
    done += n;
  }
  return chunks;
}

void debug_write(std::string& out, const CastRange& range) {
  support::DebugStruct(out, "CastRange").field("start", range.start).field("end", range.end).finish();
}

void debug_write(std::string& out, const CastChunks& chunks) {
  support::DebugStruct(out, "CastChunks").field("ranges", chunks.ranges).field("axis", chunks.axis).finish();
}

}  // namespace zaz_ozazoda::kernel::cast
