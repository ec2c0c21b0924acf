#include "zaz-ozazoda/kernel/cast_chunks.h"

#include <algorithm>
#include <limits>

#include "support/arith.h"
#include "support/debug.h"

namespace zaz_ozazoda::kernel {

namespace {

// The kernel moves data in windows of this many bytes.
constexpr std::uint32_t kWindow = 32768;
// The last byte position at which a further chunk may still start.
constexpr std::uint32_t kLastStart = 4294934527;

// The unit a cast is split by: `unit` elements along `axis`, `bytes` bytes each.
struct ChunkUnit {
  std::uint8_t axis = 0;
  std::uint32_t unit = 0;
  std::uint32_t bytes = 0;
};

std::optional<ChunkUnit> chunk_unit(const tensor::ElementOrder& order, std::span<const std::uint32_t> widths) {
  if (order.kind() == tensor::ElementOrder::Kind::RowMajor) {
    if (widths.size() == 1) {
      if (widths[0] % 8 != 0) return std::nullopt;
      return ChunkUnit{0, 8, 16};  // eight F16 elements
    }
    if (widths.size() == 2) {
      const std::uint32_t columns = widths[1];
      if (columns % 8 != 0 || columns >= (std::uint32_t{1} << 31) || columns == 0) return std::nullopt;
      return ChunkUnit{0, 1, 2 * columns};  // whole rows
    }
    return std::nullopt;
  }
  if (order.amp_order() == tensor::AmpOrder::Left && widths.size() == 2) {
    const std::uint32_t rows = widths[0];
    if (widths[1] % 32 != 0 || rows > 67108863 || rows == 0) return std::nullopt;
    return ChunkUnit{1, 32, 64 * rows};  // panels of 32 columns
  }
  return std::nullopt;
}

}  // namespace

std::optional<CastChunks> CastChunks::make(const tensor::ElementOrder& order, std::span<const std::uint32_t> widths) {
  const auto unit = chunk_unit(order, widths);
  if (!unit) return std::nullopt;
  const std::uint32_t units = widths[unit->axis] / unit->unit;
  const std::uint32_t bytes = unit->bytes;
  if (units == 0 || bytes > kWindow || !support::checked_mul(units, bytes)) return std::nullopt;

  CastChunks chunks;
  chunks.axis = unit->axis;
  std::uint32_t done = 0;
  while (done < units) {
    const auto position = support::checked_mul(done, bytes);
    if (!position || *position > kLastStart) return std::nullopt;
    const std::int64_t x = *position;
    const std::int64_t room = x / kWindow * kWindow - x / 2 + kWindow;
    if (room < 0 || room > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    const auto fits = static_cast<std::uint64_t>(2 * room) / bytes;
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(units - done, fits));
    if (count == 0) return std::nullopt;
    chunks.ranges.emplace_back(unit->unit * done, unit->unit * (done + count));
    done += count;
  }
  return chunks;
}

void debug_write(std::string& out, const CastChunks& chunks) {
  support::DebugStruct(out, "CastChunks").field("ranges", chunks.ranges).field("axis", chunks.axis).finish();
}

}  // namespace zaz_ozazoda::kernel
