#pragma once
// How the precision cast of one shard is split into single cast kernel runs.
// The cast-storage donation, the cost model and the expansion must all split
// a shard the same way, so the split lives here once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zaz-ozazoda/tensor/element_order.h"

namespace zaz_ozazoda::kernel {

struct CastChunks {
  // Half-open element ranges along `axis`, ascending and gapless from 0 to
  // the axis width.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::uint8_t axis = 0;  // 0 or 1

  // The chunks of a shard of `order` whose axes have the physical `widths`;
  // nothing when such a shard cannot be chunked. Each window is as large as
  // the cast kernel's working memory allows at that byte position.
  static std::optional<CastChunks> make(const tensor::ElementOrder& order, std::span<const std::uint32_t> widths);

  bool operator==(const CastChunks&) const = default;
};

void debug_write(std::string& out, const CastChunks& chunks);

}  // namespace zaz_ozazoda::kernel
