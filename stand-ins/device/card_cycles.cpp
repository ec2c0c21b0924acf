/*
 * Prices tile work in cycles by closed formulas over sizes, number formats and data arrangements.
 * The public functions build on small helpers that saturate: sums and products stop at the largest
 * Count and differences at zero, so an oversized input gives a huge cost instead of a small
 * wrapped one. Where work is shared by workers, the price is that of the slowest one or of rounds
 * of rows, with a partly filled round charged in full. No state is kept, so a price depends on the
 * arguments alone.
 */
#include "stand-ins/device/card_cycles.h"

#include <algorithm>
#include <limits>

namespace stand_ins::device::card::cycles {

namespace {

constexpr Count kMost = std::numeric_limits<Count>::max();

// Compares with kMost - b because a + b could already have wrapped.
Count add(Count a, Count b) { return a > kMost - b ? kMost : a + b; }
template <typename... Rest>
Count add(Count a, Count b, Rest... rest) {
  return add(add(a, b), rest...);
}
Count mul(Count a, Count b) { return a != 0 && b > kMost / a ? kMost : a * b; }
template <typename... Rest>
Count mul(Count a, Count b, Rest... rest) {
  return mul(mul(a, b), rest...);
}
Count sub(Count a, Count b) { return a > b ? a - b : 0; }
// Rounds up without forming a + b - 1, which could wrap; 17 over 16 gives 2. b must be nonzero.
Count ceil(Count a, Count b) { return a / b + (a % b != 0 ? 1 : 0); }

// Six workers take the rows of a column-grouped product; a worker pays per
// row and per 16-row block it touches.
Count f16_packed_gemm(Count rows, Count inner, Count columns, bool interleaved) {
  // The first r workers take one row more. With 20 rows, q = 3 and r = 2, and the worker on rows
  // 14 to 16 touches two blocks: 24 * 3 + 184 * 2 = 440 makes it the slowest, though others have
  // four rows.
  const Count q = rows / 6, r = rows % 6;
  Count slowest = 0;
  for (Count j = 0; j < 6; ++j) {
    const Count n = q + (j < r ? 1 : 0), start = j * q + std::min(j, r);
    if (n == 0) continue;
    slowest = std::max(slowest, add(mul(24, n), mul(184, ceil(start % 16 + n, 16))));
  }
  return add(mul(ceil(inner, 16), ceil(columns, 16), add(slowest, interleaved ? 170 : 202)), 342);
}

Count softmax_row(Count k, Count padded) {
  const Count q = k / 16, z = q > 0 ? 1 : 0;
  const Count base = 28 + 2 * z + mul(41, q);
  if (k == padded) return add(base, 7);
  // s counts the whole pairs left after the blocks of 16 and u adds an odd element, so u is at
  // most 8 and 16 - 2 * u cannot wrap. For k = 20 padded to 32, s and u are 2 and the row costs
  // 146.
  const Count s = (k / 2) % 8, u = s + k % 2, blocks = padded / 16;
  return add(base, z ? 11 : 5, 21, 2 * z + 2, s > 0 ? 2 : 0, 12 * s, k % 2 ? 12 : 0, u != 8 ? 1 : 0, 16 - 2 * u,
             blocks > add(q, 1) ? 1 : 0, mul(10, sub(blocks, add(q, 1))));
}

Count softmax_whole_rows(Count rows, Count k, Count padded) {
  return add(mul(6, ceil(rows, 6), softmax_row(k, padded)), k == padded ? 222 : 234);
}

Count softmax_split(Count rows, Count padded) {
  return add(mul(6, ceil(rows, 2), add(mul(41, ceil(padded, 48)), 123)), 408, mul(126, ceil(rows, 6)));
}

Count merge_row(Count v, bool f16, bool initial, bool final_block) {
  const Count h = f16 ? 1 : 0, f = final_block ? 1 : 0, wide = v >= 16 ? 1 : 0;
  // An initial merge is cheaper: 16 F16 values cost 71 here and 94 below, before the final block's
  // extra.
  if (initial) return add(3 * f, mul(3, v / 16), 3 * h + 24, wide, mul(h + 4, ceil(v, 2)));
  return add(5 * f, mul(3, v / 16), 3 * h + 31, wide, mul(h + 6, ceil(v, 2)));
}

Count f143_elementwise(bool gelu, Count rows, Count w, bool amp_left) {
  if (gelu) return add(mul(rows, add(mul(1002, ceil(w, 192)), 372)), 138);
  const bool fast = w >= 96 && w % 8 == 0;
  const Count row = add(mul(60, ceil(w, 12)),
                        fast ? add(mul(12, ceil(w, 48)), mul(30, ceil(w, 24)), 24) : mul(48, ceil(w, 12)),
                        fast ? 1329 : 1200);
  // The arrangement changes the price only from two rows up.
  const Count x = rows >= 2 && amp_left ? 162 : 6;
  return add(mul(rows, row), 132, mul(rows, add(mul(x, ceil(w, 24)), 270)));
}

Count coefficient_pack(Count panels, Count row_block, Count width) {
  // Width 16 has its own price of 60, where the general formula would give 152.
  const Count f = width == 16 ? 60 : add(mul(140, ceil(width, 16)), 12);
  return add(mul(panels, ceil(row_block, 12), 6, f), 300);
}

Count bytes_of(Number n) { return n == Number::F143 ? 1 : n == Number::F16 ? 2 : 4; }

}  // namespace

Count gemm(Number multiply, bool column_grouped, Count rows, Count inner, Count columns, bool interleaved) {
  // Two F143 inner elements count as one, so an inner size of 33 is priced as 17.
  const Count k = multiply == Number::F143 ? ceil(inner, 2) : inner, n = columns;
  if (multiply == Number::F16 && column_grouped) return f16_packed_gemm(rows, k, n, interleaved);
  if (multiply == Number::F32) {
    return add(mul(ceil(k, 16), add(ceil(mul(2126, ceil(n, 16)), 4), ceil(mul(n, 4, rows), 4))), 294);
  }
  // With 16 columns both forms charge 4 cycles a row for each step of 16 in k; interleaving lowers
  // the fixed part of a step from 266 to 160.
  if (interleaved) return add(mul(ceil(k, 16), ceil(n, 16), add(mul(4, rows), 160)), 294);
  return add(mul(ceil(k, 16), add(ceil(mul(1063, ceil(n, 16)), 4), ceil(mul(n, rows), 4))), 294);
}

Count flash_attention(Count query_rows, Count key_rows, Count head, Count value) {
  return add(ceil(mul(4, query_rows, key_rows, add(head, value)), 6), 11);
}

bool f16_softmax_split_rows(Count rows, Count k, Count padded) {
  if (rows == 0 || k < 128) return false;
  // The whole-row price covers up to six rows at once, so splitting can win when a round is not
  // full: one row of 128 costs 2010 split and 2412 whole, while six cost 4962 split and still 2412
  // whole. A tie goes to whole rows.
  return softmax_split(rows, padded) < softmax_whole_rows(rows, k, padded);
}

Count attention_softmax(Count rows, Count k, Count padded, bool f143_output) {
  Count cycles = 0;
  if (rows != 0) {
    cycles = softmax_whole_rows(rows, k, padded);
    if (k >= 128) cycles = std::min(cycles, softmax_split(rows, padded));
  }
  if (f143_output) {
    // Asks the same question as the minimum above, so the F143 pass is priced for the division of
    // rows the softmax took.
    const bool split = f16_softmax_split_rows(rows, k, padded);
    cycles = add(cycles, mul(6, ceil(rows, split ? 2 : 6), add(mul(7, ceil(padded, split ? 48 : 16)), 8)));
  }
  return cycles;
}

Count attention_merge(Count rows, Count v, bool f16_output, bool initial, bool final_block) {
  // Without this, an empty merge would still be charged the fixed 222.
  if (rows == 0) return 0;
  return add(mul(6, ceil(rows, 6), merge_row(v, f16_output, initial, final_block)), 222);
}

Count gelu_row(Count width, bool bias) {
  const Count block = bias ? 516 : 462, o = bias ? 534 : 480, m = bias ? 138 : 120, g = bias ? 426 : 330,
              t = bias ? 462 : 342;
  if (width == 0) return 0;
  if (width % 16 == 0) return add(mul(ceil(width, 96), block), g);
  // Pairs of elements shared by up to six workers, eight pairs apart.
  const Count pairs = ceil(width, 2);
  Count slowest = 0;
  for (Count k = 0; k < 6; ++k) {
    if (k != 0 && pairs <= 8 * k) break;
    // w counts the pairs from this worker's start to the end of the row, 8 fewer for each later
    // worker. Without bias, width 20 gives 10 pairs: the first worker costs 810, the second, with
    // 2 pairs, 582, and 810 stands. sub holds r at zero when the last step of 48 is only partly
    // filled.
    const Count w = pairs - 8 * k;
    const Count c = w < 8 ? 0 : (w - 8) / 48 + 1;
    const Count r = sub(w, 48 * c);
    slowest = std::max(slowest, add(mul(c, o), mul(r, m), w > 48 * c ? t : g));
  }
  return slowest;
}

Count gelu_f16(Count elements) { return gelu_row(elements, false); }

Count bias_gelu_f16(Count rows, Count elements) {
  if (rows == 0 || rows > elements) return 0;
  const Count columns = elements / rows;
  const Count row = columns % 4 != 0 ? add(gelu_row(columns, true), 36) : add(mul(90, ceil(columns, 24)), 450);
  // The 222 inside a row's price is taken out of each row and charged once for the call.
  return add(mul(rows, sub(row, 222)), 222);
}

Count layer_norm(bool fused_add, Count rows, Count d) {
  // The fast form needs at least 96 elements and a multiple of 8. Without the fused add its fixed
  // part is higher, 1329 against 1200, but at width 96 its b is 168 against 384.
  const bool fast = d >= 96 && d % 8 == 0;
  const Count a = d % 4 != 0 ? mul(fused_add ? 72 : 60, ceil(d, 12)) : add(mul(fused_add ? 84 : 72, ceil(d, 24)), 66);
  const Count b = fast ? add(mul(fused_add ? 42 : 30, ceil(d, 24)), mul(fused_add ? 30 : 12, ceil(d, 48)), 24)
                       : mul(fused_add ? 72 : 48, ceil(d, 12));
  const Count c = fast ? (fused_add ? 1386 : 1329) : (fused_add ? 1290 : 1200);
  return add(mul(rows, add(a, b, c)), 132);
}

Count layer_norm_moments(bool fused_add, Count rows, Count w) {
  const bool fast = w >= 96 && w % 8 == 0;
  const Count m = fast ? add(mul(30, ceil(w, 24)), mul(12, ceil(w, 48)), 24) : mul(48, ceil(w, 12));
  const Count cycles = add(mul(rows, add(m, 1080)), 126);
  return fused_add ? add(cycles, mul(rows, add(mul(24, ceil(w, 48)), 108))) : cycles;
}

Count layer_norm_apply(Count rows, Count d, Count parts) {
  const bool narrow = d % 4 != 0;
  const Count g = narrow ? 12 : 24, k = narrow ? 60 : 72, a = narrow ? 324 : 402, c = narrow ? 558 : 774;
  return add(mul(rows, add(mul(54, parts), a, mul(k, ceil(d, g)))), c);
}

Count f143_gelu(Count rows, Count width, bool amp_left) { return f143_elementwise(true, rows, width, amp_left); }

Count f143_bias_gelu(Count rows, Count width, bool amp_left) {
  return add(mul(rows, add(mul(1104, ceil(width, 192)), amp_left ? 210 : 198)), 330);
}

Count f143_layer_norm(Count rows, Count width, bool amp_left) {
  return f143_elementwise(false, rows, width, amp_left);
}

Count reduction_sum(Count partials, Count elements) {
  // A single partial is already the sum, so nothing is charged below two.
  if (partials < 2 || elements == 0) return 0;
  return add(mul(6, ceil(elements, 48), add(mul(2, partials), 9)), 282);
}

Count fill_zero(Count groups, Count words) { return add(ceil(add(mul(48, groups), mul(8, words)), 48), 11); }

Count add_f16(Count e, Count a, Count b) {
  const Count m = std::min(a, b);
  // One operand must have the result's length and the shorter must divide it. m > 0 guards the
  // modulo, and the last term admits the wholly empty addition.
  const bool fast = e % 4 == 0 && a % 4 == 0 && b % 4 == 0 && (a == e || b == e) &&
                    ((m > 0 && e % m == 0) || (a == 0 && b == 0 && e == 0));
  if (!fast) return add(mul(54, ceil(e, 12)), 450);
  // The shorter operand is repeated along the result: 96 elements plus 24 take 4 repeats and cost
  // 1278, against 576 for two operands of 96.
  const Count repeats = e == 0 ? 1 : e / m, n = e == 0 ? 0 : m;
  return add(mul(repeats, 18, ceil(n, 24)), 504, mul(234, repeats - 1));
}

Count cast(Number from, Number to, Count e, Count group) {
  if (from == Number::F16 && to == Number::F143) {
    if (group == 0) return add(mul(24, ceil(e, 48)), 330);
    // h counts pieces of 32 * group elements. For 6144 elements in groups of 32, h is 6 and the
    // next formula gives 2754, where the one after it would give 3642.
    const Count h = ceil(e, mul(32, group));
    if (group <= 32 && h > 5) return add(mul(ceil(h, 6), add(mul(72, group), 120)), 330);
    return add(mul(h, add(mul(72, ceil(group, 6)), 120)), 330);
  }
  if (from == Number::F32 && to == Number::F16) return add(mul(48, ceil(e, 12)), 330);
  // Other casts are priced by bytes read plus bytes written, eight to a cycle: 16 elements from
  // F16 to F32 cost 12 + 11 = 23.
  return add(ceil(mul(e, bytes_of(from) + bytes_of(to)), 8), 11);
}

Count pack(Arrangement into, Count outer, Count rows, Count columns) {
  const Count e = mul(outer, rows, columns);
  switch (into.order) {
    case Order::RowMajor: return 0;
    case Order::AmpLeft: return add(e, 11);
    case Order::AmpTransposedRight: return add(mul(3, e), 11);
    case Order::BlockMatrix: {
      const Count rb = into.row_block;
      // Zero also passes the modulo test, so it is refused separately; ceil would otherwise divide
      // by zero when there are no rows. A single 16 by 16 block costs 1020 here and 2571 by the
      // general price.
      if (rb != 0 && rb % 16 == 0 && into.column_block == 16 && rows <= rb && columns % 4 == 0) {
        return coefficient_pack(ceil(e, mul(rb, ceil(columns, 16), 16)), rb, columns);
      }
      return add(mul(10, e), 11);
    }
    default: return add(mul(10, e), 11);
  }
}

Count unpack(Order from, Count matrices, Count rows, Count columns) {
  // This order is priced by twelves of rows and pairs of columns; the others pay ten cycles an
  // element.
  if (from == Order::AmpTransposedLeft) {
    return add(mul(matrices, ceil(rows, 12), add(mul(90, ceil(columns, 2)), 100)), 300);
  }
  return add(mul(10, mul(matrices, rows, columns)), 11);
}

}  // namespace stand_ins::device::card::cycles
