#pragma once
// How the precision cast of one shard is cut into single cast kernel runs.
// The cast-storage donation, the cost model and the low-level expansion must
// all cut a shard the same way, so they share this one rule.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/tensor/element_order.h"

namespace zaz_ozazoda::kernel::cast {

// A half-open range [start, end) of positions along the chunked axis.
struct CastRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const CastRange&) const = default;
};

struct CastChunks {
  // Ascending, covering the chunked axis from 0 to its width without gaps.
  std::vector<CastRange> ranges;
  // The chunked axis of the shard: 0 or 1.
  std::size_t axis = 0;

  // The chunks of a shard in `order` whose axes store `widths` positions each
  // (padding included); none when the cast kernel cannot cover such a shard
  // in chunks. Each run may reach further the more the previous runs have
  // already freed, so the chunks grow as the cast proceeds.
  static std::optional<CastChunks> make(const tensor::ElementOrder& order, std::span<const std::uint32_t> widths);

  bool operator==(const CastChunks&) const = default;
};

void debug_write(std::string& out, const CastRange& range);
void debug_write(std::string& out, const CastChunks& chunks);

}  // namespace zaz_ozazoda::kernel::cast
