#pragma once
// A layout: the element order, the tiling and the memory class of a tensor,
// and its resolution against a shape into per-tile shards.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/tensor/element_order.h"
#include "support/hash.h"
#include "zaz-ozazoda/tensor/layout_error.h"
#include "zaz-ozazoda/tensor/resolved.h"
#include "zaz-ozazoda/tensor/shape.h"
#include "zaz-ozazoda/tensor/tiling.h"

namespace zaz_ozazoda::tensor {

// The class of tile memory that holds the shards.
enum class MemoryClass : std::uint8_t { Ipu21Standard, Ipu21Interleaved };

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Ipu21Standard;

  // Validates the tiling against `shape` and returns the shape after axis
  // padding. Pure; safe to call from many threads at once.
  std::expected<TensorShape, LayoutError> padded_shape(const TensorShape& shape) const;
  // Every tile's shard along every axis. Pure and lock-free; callers that
  // resolve the same pair often keep the result themselves.
  std::expected<ResolvedLayout, LayoutError> resolve(const TensorShape& shape) const;
  // `resolve`, then `ResolvedLayout::shard_extents`.
  std::expected<std::vector<TileShard>, LayoutError> shard_extents(const TensorShape& shape) const;

  // ---- the layouts the matrix-multiply and attention kernels expect ------
  // They only assemble values; resolution validates them. `a` is the block of
  // the padded matrix axis, `n` the tile count, `c` and `d` the output grid's
  // row and column partitions, `k` numbers the grid down its rows, `r` the
  // replicas, `i` the reduction partitions, `p` and `q` the partitions of the
  // two matrix axes of a storage layout with `b` the block of the first.

  // Rows split over n tiles; columns padded to blocks of a.
  static Layout amp_left(std::uint16_t a, std::uint16_t n);
  // Columns split in blocks of 64 over n tiles; rows padded to blocks of a.
  static Layout block_major_matrix(std::uint16_t a, std::uint16_t n);
  // p x q x r tiles (0 when that does not fit 16 bits).
  static Layout block_major_matrix_storage(std::uint16_t a, std::uint32_t b, std::uint16_t p, std::uint16_t q,
                                           std::uint16_t r, MemoryClass m);
  static Layout transposed_block_major_matrix_storage(std::uint16_t a, std::uint32_t b, std::uint16_t p,
                                                      std::uint16_t q, std::uint16_t r, MemoryClass m);
  static Layout amp_output_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t d, bool k);
  static Layout amp_left_result_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t d, bool k);
  static Layout amp_transposed_output_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t d,
                                           bool k);
  static Layout amp_transposed_left_result_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t d,
                                                bool k);
  static Layout amp_left_parallel_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t r,
                                       std::uint16_t i);
  static Layout amp_transposed_left_parallel_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c,
                                                  std::uint16_t r, std::uint16_t i);
  // h x s tiles (65,535 when that does not fit 16 bits); the tile of
  // (third-innermost partition x, sequence partition y) is x + h * y.
  static Layout attention_key(std::uint16_t h, std::uint16_t s);
  static Layout attention_output(std::uint16_t h, std::uint16_t s);

  bool operator==(const Layout&) const = default;
};

void debug_write(std::string& out, MemoryClass v);
void debug_write(std::string& out, const Layout& v);

}  // namespace zaz_ozazoda::tensor

template <>
struct support::json::EnumNames<zaz_ozazoda::tensor::MemoryClass> {
  static constexpr std::array<std::string_view, 2> names{"Ipu21Standard", "Ipu21Interleaved"};
};
template <>
struct support::json::Codec<zaz_ozazoda::tensor::Layout> {
  static Value write(const zaz_ozazoda::tensor::Layout& v);
  static Result<zaz_ozazoda::tensor::Layout> read(const Value& v);
};

template <>
struct std::hash<zaz_ozazoda::tensor::Layout> {
  std::size_t operator()(const zaz_ozazoda::tensor::Layout& v) const noexcept {
    return support::hash_fields(v.order, v.tiling, static_cast<int>(v.memory_class));
  }
};
