// Implements zaz-ozazoda/tensor/layout.h.
// The layouts the matrix-multiply and attention kernels read and write.
// Each only assembles a value; resolution against a shape validates it.
#include <limits>

#include "support/arith.h"
#include "zaz-ozazoda/tensor/layout.h"

namespace zaz_ozazoda::tensor {

namespace {

// Axes are counted from the innermost, so the same layouts serve tensors with further leading
// axes.
constexpr TensorAxis kColumns = TensorAxis::from_end(1);
constexpr TensorAxis kRows = TensorAxis::from_end(2);
constexpr TensorAxis kThird = TensorAxis::from_end(3);

// An axis split into `partitions` shards of whole `block`s, the group extent
// padded (or required) to a multiple of the block.
AxisTiling split(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                 std::optional<std::uint16_t> stride) {
  // `block` fills two adjacent fields, so callers cannot set them apart. An empty `stride` is
  // passed on as empty; no default is chosen here.
  return AxisTiling{axis, partitions, 1, block, block, 1, padding, stride};
}

// A tile count that does not fit 16 bits becomes `fallback`.
std::uint16_t tile_product(std::initializer_list<std::uint16_t> factors, std::uint16_t fallback) {
  std::uint16_t product = 1;
  for (std::uint16_t f : factors) {
    // Overflow is tested after each factor, in 16 bits. For {300, 200, 2} the product reaches
    // 60000, then 120000 does not fit and `fallback` is returned. A zero factor is no overflow and
    // gives 0.
    if (support::mul_overflows(product, f, product)) return fallback;
  }
  return product;
}

// Lays a c x d grid in which `other` has c partitions and `blocked` has d, in blocks of `a`. `k`
// decides which axis moves to the next tile: with c = 3 and d = 2, partition 1 of both axes is
// tile 1 + 3 * 1 = 4 when `k` is set and 1 * 2 + 1 = 3 when it is not. `n` is stored as given and
// not compared with c * d here.
Layout grid(ElementOrder order, std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t d, bool k,
            TensorAxis blocked, TensorAxis other) {
  return Layout{order,
                TensorTiling{n, 1,
                             {split(blocked, d, a, Padding::Zero, k ? c : std::uint16_t{1}),
                              split(other, c, 1, Padding::Reject, k ? std::uint16_t{1} : d)}},
                MemoryClass::Ipu21Interleaved};
}

}  // namespace

Layout Layout::amp_left(std::uint16_t a, std::uint16_t n) {
  return Layout{ElementOrder::amp(AmpOrder::Left),
                TensorTiling{n, 1, {split(kRows, n, 1, Padding::Reject, {}), split(kColumns, 1, a, Padding::Zero, {})}},
                MemoryClass::Ipu21Standard};
}

// The element order is built from the same `a` that the rows are padded to; change both together.
// With a = 16, 100 rows are padded to 112.
Layout Layout::block_major_matrix(std::uint16_t a, std::uint16_t n) {
  return Layout{ElementOrder::block_major(BlockMajorOrder::matrix(a, 16)),
                TensorTiling{n, 1, {split(kColumns, n, 64, Padding::Zero, 1), split(kRows, 1, a, Padding::Zero, {})}},
                MemoryClass::Ipu21Standard};
}

// `r` enters twice, as a factor of the tile count and as the replica count, so p = 4, q = 3, r = 2
// declares 24 tiles. Neighbouring column partitions are one tile apart, while the row stride is
// left open.
Layout Layout::block_major_matrix_storage(std::uint16_t a, std::uint32_t b, std::uint16_t p, std::uint16_t q,
                                          std::uint16_t r, MemoryClass m) {
  return Layout{ElementOrder::block_major(BlockMajorOrder::matrix(a, 16)),
                TensorTiling{tile_product({p, q, r}, 0), r,
                             {split(kColumns, p, b, Padding::Zero, 1), split(kRows, q, a, Padding::Zero, {})}},
                m};
}

// Mirrors the storage layout above with the axes exchanged: `p` and `b` now apply to the rows, `q`
// and `a` to the columns.
Layout Layout::transposed_block_major_matrix_storage(std::uint16_t a, std::uint32_t b, std::uint16_t p,
                                                     std::uint16_t q, std::uint16_t r, MemoryClass m) {
  return Layout{ElementOrder::block_major(BlockMajorOrder::transposed_matrix(a, 16)),
                TensorTiling{tile_product({p, q, r}, 0), r,
                             {split(kRows, p, b, Padding::Zero, 1), split(kColumns, q, a, Padding::Zero, {})}},
                m};
}

Layout Layout::amp_output_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t d, bool k) {
  // One row partition per tile with whole 64-column rows: the plain row split.
  if (c == n && a == 64 && d == 1) {
    // `k` has no effect in this case. With d = 1 the rows have stride 1 under either numbering,
    // and only the stride of the single column partition would differ. Leaving the strides empty
    // gives one value for both settings of `k`.
    return Layout{ElementOrder::amp(AmpOrder::Output),
                  TensorTiling{c, 1,
                               {split(kRows, c, 1, Padding::Reject, {}), split(kColumns, 1, 64, Padding::Zero, {})}},
                  MemoryClass::Ipu21Interleaved};
  }
  return grid(ElementOrder::amp(AmpOrder::Output), a, n, c, d, k, kColumns, kRows);
}

Layout Layout::amp_left_result_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t d, bool k) {
  // Only the element order differs from the output grid, so the plain row split above applies here
  // too, as does the interleaved memory class.
  Layout layout = amp_output_grid(a, n, c, d, k);
  layout.order = ElementOrder::amp(AmpOrder::Left);
  return layout;
}

Layout Layout::amp_transposed_output_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t d,
                                          bool k) {
  // The axes swap roles: `c` splits the columns and `d` splits the rows in blocks of `a`. Setting
  // `k` therefore gives stride 1 to the columns. There is no special case for a single row
  // partition.
  return grid(ElementOrder::amp(AmpOrder::TransposedOutput), a, n, c, d, k, kRows, kColumns);
}

Layout Layout::amp_transposed_left_result_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t d,
                                               bool k) {
  Layout layout = amp_transposed_output_grid(a, n, c, d, k);
  layout.order = ElementOrder::amp(AmpOrder::TransposedLeft);
  return layout;
}

Layout Layout::amp_left_parallel_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t r,
                                      std::uint16_t i) {
  // `n` is the caller's total, stored without comparing it with i * c * r. Columns may be padded
  // to blocks of `a`, but rows must already fit, since their padding is Reject.
  return Layout{ElementOrder::amp(AmpOrder::Left),
                TensorTiling{n, r, {split(kColumns, i, a, Padding::Zero, {}), split(kRows, c, 1, Padding::Reject, {})}},
                MemoryClass::Ipu21Standard};
}

Layout Layout::amp_transposed_left_parallel_grid(std::uint16_t a, std::uint16_t n, std::uint16_t c, std::uint16_t r,
                                                 std::uint16_t i) {
  // Same scheme with the axes exchanged: `i` now splits the rows and `c` the columns.
  return Layout{ElementOrder::amp(AmpOrder::TransposedLeft),
                TensorTiling{n, r, {split(kRows, i, a, Padding::Zero, {}), split(kColumns, c, 1, Padding::Reject, {})}},
                MemoryClass::Ipu21Standard};
}

// With h = 4 and s = 3 there are 12 tiles, and third-axis partition 2 of sequence partition 1 is
// on tile 2 + 4 * 1 = 6.
Layout Layout::attention_key(std::uint16_t h, std::uint16_t s) {
  return Layout{ElementOrder::amp(AmpOrder::TransposedRight),
                TensorTiling{tile_product({h, s}, std::numeric_limits<std::uint16_t>::max()), 1,
                             {split(kThird, h, 1, Padding::Reject, 1), split(kRows, s, 64, Padding::Zero, h),
                              split(kColumns, 1, 16, Padding::Zero, {})}},
                MemoryClass::Ipu21Standard};
}

// Uses the strides of `attention_key`, so partition (x, y) of both tensors falls on the same tile.
// The sequence axis is not padded here: a length of 100 stays 100, while the key pads it to 128.
Layout Layout::attention_output(std::uint16_t h, std::uint16_t s) {
  return Layout{ElementOrder::row_major(),
                TensorTiling{tile_product({h, s}, std::numeric_limits<std::uint16_t>::max()), 1,
                             {split(kRows, s, 1, Padding::Reject, h), split(kThird, h, 1, Padding::Reject, 1),
                              split(kColumns, 1, 16, Padding::Zero, {})}},
                MemoryClass::Ipu21Standard};
}

}  // namespace zaz_ozazoda::tensor
