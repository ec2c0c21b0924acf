#pragma once
// One axis of one tile's shard.
#include <compare>
#include <cstdint>
#include <string>

#include "support/hash.h"

namespace zaz_ozazoda::tensor {

// The logical range [start, logical_end) of one axis that a shard holds, and
// the storage it reserves, padding included: physical_end - start positions.
// A padded shard may reserve past the next shard's start: physical_end is a
// size marker, not a coordinate of the tensor.
struct ShardExtent {
  std::uint16_t axis = 0;  // counted from the outermost
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;

  constexpr std::uint32_t logical_extent() const { return logical_end - start; }
  constexpr std::uint32_t stored_extent() const { return physical_end - start; }

  auto operator<=>(const ShardExtent&) const = default;
};

void debug_write(std::string& out, const ShardExtent& v);

}  // namespace zaz_ozazoda::tensor

template <>
struct std::hash<zaz_ozazoda::tensor::ShardExtent> {
  std::size_t operator()(const zaz_ozazoda::tensor::ShardExtent& v) const noexcept {
    return support::hash_fields(v.axis, v.start, v.logical_end, v.physical_end);
  }
};
