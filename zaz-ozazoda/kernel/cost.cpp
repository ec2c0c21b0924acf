/*
 * Prices kernel runs from their shape alone, by counting rounds over six workers and the blocks or
 * pairs in them, then adding fixed overheads. The functions hold no state and can be called in any
 * order. Two ways of running the attention softmax, by whole rows or in pairs, are priced by two
 * helpers that both the softmax total and the split decision read, so changing a helper moves the
 * price and the choice together. Products of caller sizes saturate, so a huge shape sticks at the
 * top value instead of wrapping round to a cheap one.
 */
#include "zaz-ozazoda/kernel/cost.h"

#include <algorithm>

#include "support/arith.h"

namespace zaz_ozazoda::kernel::cost {

using support::div_ceil;
using support::sat_add;
using support::sat_mul;
using support::sat_sub;

namespace {

// The whole-row softmax: six rows at a time, one per worker.
std::uint64_t softmax_standard(std::uint64_t rows, std::uint64_t k, std::uint64_t kp) {
  const std::uint64_t q = k / 16;
  const std::uint64_t base = (q > 0 ? 30 : 28) + sat_mul(41, q);
  std::uint64_t per_row = 0;
  std::uint64_t fixed = 0;
  if (k == kp) {
    per_row = sat_add(base, 7);
    fixed = 222;
  } else {
    // The tail of a padded row is written in pairs, then a single odd column,
    // then the padding is cleared block by block.
    const std::uint64_t s = (k / 2) % 8;
    // Pair slots used in the last, partly filled block, with an odd column taking one slot. It is
    // at most 7 + 1 = 8, so 16 - 2 * u below cannot wrap.
    const std::uint64_t u = s + k % 2;
    const std::uint64_t padded_blocks = kp / 16;
    const std::uint64_t full = sat_add(q, 1);
    std::uint64_t tail = (q > 0 ? 11 : 5) + 21 + (q > 0 ? 4 : 2) + (s > 0 ? 2 : 0) + 12 * s + (k % 2 != 0 ? 12 : 0) +
                         (u != 8 ? 1 : 0) + 16 - 2 * u + (padded_blocks > full ? 1 : 0);
    tail = sat_add(tail, sat_mul(10, sat_sub(padded_blocks, full)));
    per_row = sat_add(base, tail);
    fixed = 234;
  }
  // Rows are rounded up to sixes, so 7 rows cost as much as 12. With k = 20 and kp = 32, base is
  // 71 and tail 75, so six rows come to 6 * 146 + 234 = 1110.
  return sat_add(sat_mul(sat_mul(6, div_ceil(rows, 6)), per_row), fixed);
}

// Rows processed in pairs; only defined from 128 key columns on.
std::uint64_t softmax_split(std::uint64_t rows, std::uint64_t kp) {
  const std::uint64_t per_pair = sat_add(sat_mul(41, div_ceil(kp, 48)), 123);
  return sat_add(sat_add(sat_mul(sat_mul(6, div_ceil(rows, 2)), per_pair), 408), sat_mul(126, div_ceil(rows, 6)));
}

}  // namespace

std::uint64_t gelu_row_cycles(std::uint64_t width, bool bias) {
  const std::uint64_t block = bias ? 516 : 462;
  const std::uint64_t o = bias ? 534 : 480;
  const std::uint64_t m = bias ? 138 : 120;
  const std::uint64_t g = bias ? 426 : 330;
  const std::uint64_t t = bias ? 462 : 342;
  // Zero would pass the multiple-of-16 test and be charged the fixed part g.
  if (width == 0) return 0;
  if (width % 16 == 0) return sat_add(sat_mul(div_ceil(width, 96), block), g);

  const std::uint64_t pairs = div_ceil(width, 2);
  std::uint64_t dearest = 0;
  for (std::uint64_t k = 0; k < 6; ++k) {
    // Later workers have no pairs left either, and stopping here keeps the subtraction below from
    // wrapping.
    if (k != 0 && pairs <= 8 * k) break;
    const std::uint64_t w = pairs - 8 * k;
    // The workers take blocks of 8 pairs in turn, so one worker's blocks lie 48 pairs apart. c
    // counts its full blocks and r the pairs of a last short one, zero if it has none. Width 20
    // without bias makes 10 pairs: worker 0 gets c = 1, r = 0 and costs 480 + 330 = 810, worker 1
    // gets c = 0, r = 2 and costs 240 + 342 = 582, so 810 is returned.
    const std::uint64_t c = w < 8 ? 0 : (w - 8) / 48 + 1;
    const std::uint64_t r = sat_sub(w, 48 * c);
    const std::uint64_t cost = sat_add(sat_add(sat_mul(c, o), sat_mul(r, m)), w > 48 * c ? t : g);
    dearest = std::max(dearest, cost);
  }
  return dearest;
}

std::uint64_t softmax_output_cycles(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded_key_columns,
                                    bool fp8_output) {
  if (rows == 0) return 0;
  std::uint64_t cycles = softmax_standard(rows, key_columns, padded_key_columns);
  if (key_columns >= 128) cycles = std::min(cycles, softmax_split(rows, padded_key_columns));
  if (fp8_output) {
    // The extra pass must group rows the way the cheaper softmax does, so it asks the same
    // predicate rather than deciding again.
    const bool split = f16_softmax_split_rows(rows, key_columns, padded_key_columns);
    const std::uint64_t groups = div_ceil(rows, split ? 2 : 6);
    const std::uint64_t per_group = sat_add(sat_mul(7, div_ceil(padded_key_columns, split ? 48 : 16)), 8);
    cycles = sat_add(cycles, sat_mul(sat_mul(6, groups), per_group));
  }
  return cycles;
}

bool f16_softmax_split_rows(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded_key_columns) {
  if (rows == 0 || key_columns < 128) return false;
  // Strictly less: on a tie the whole-row form is kept.
  return softmax_split(rows, padded_key_columns) < softmax_standard(rows, key_columns, padded_key_columns);
}

std::uint64_t f16_packed_gemm_cycles(std::uint64_t rows, std::uint64_t inner, std::uint64_t columns,
                                     bool interleaved_weights) {
  const std::uint64_t q = rows / 6;
  const std::uint64_t r = rows % 6;
  std::uint64_t dearest = 0;
  for (std::uint64_t j = 0; j < 6; ++j) {
    const std::uint64_t n = q + (j < r ? 1 : 0);
    if (n == 0) continue;
    // Only the worker's first row within its 16-row group matters; taken
    // modulo 16 exactly, so huge row counts do not disturb it.
    const std::uint64_t first_in_group = (j * (q % 16) + std::min(j, r)) % 16;
    const std::uint64_t groups = div_ceil(sat_add(first_in_group, n), 16);
    // The worker with the most rows need not be the dearest. For 20 rows, worker 0 takes rows 0 to
    // 3 in one group, 96 + 184 = 280, while worker 4 takes rows 14 to 16 across two groups, 72 +
    // 368 = 440.
    dearest = std::max(dearest, sat_add(sat_mul(24, n), sat_mul(184, groups)));
  }
  const std::uint64_t blocks = sat_mul(div_ceil(inner, 16), div_ceil(columns, 16));
  return sat_add(sat_mul(blocks, sat_add(dearest, interleaved_weights ? 170 : 202)), 342);
}

std::uint64_t fp8_elementwise_cycles(bool gelu, std::uint64_t rows, std::uint64_t width, bool amp_left) {
  if (gelu) return sat_add(sat_mul(rows, sat_add(sat_mul(1002, div_ceil(width, 192)), 372)), 138);
  const bool fast = width >= 96 && width % 8 == 0;
  const std::uint64_t moments =
      fast ? sat_add(sat_add(sat_mul(12, div_ceil(width, 48)), sat_mul(30, div_ceil(width, 24))), 24)
           : sat_mul(48, div_ceil(width, 12));
  const std::uint64_t per_row = sat_add(sat_add(sat_mul(60, div_ceil(width, 12)), moments), fast ? 1329 : 1200);
  // The conversion is dearer per 24 columns only when several rows are stored in the left AMP
  // order; a single row costs the same in any order.
  const std::uint64_t x = rows >= 2 && amp_left ? 162 : 6;
  const std::uint64_t convert = sat_mul(rows, sat_add(sat_mul(x, div_ceil(width, 24)), 270));
  return sat_add(sat_add(sat_mul(rows, per_row), 132), convert);
}

std::uint64_t f16_coefficient_pack_cycles(std::uint64_t panels, std::uint16_t row_block, std::uint64_t width) {
  // Width 16 has its own price: the general formula would give 152 instead of 60. Two panels of 16
  // rows at that width cost 2 * 2 * 6 * 60 + 300 = 1740.
  const std::uint64_t f = width == 16 ? 60 : sat_add(sat_mul(140, div_ceil(width, 16)), 12);
  return sat_add(sat_mul(sat_mul(sat_mul(panels, div_ceil(row_block, 12)), 6), f), 300);
}

}  // namespace zaz_ozazoda::kernel::cost
