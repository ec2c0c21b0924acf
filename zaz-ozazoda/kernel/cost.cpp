#include "zaz-ozazoda/kernel/cost.h"

#include "support/arith.h"

namespace zaz_ozazoda::kernel::cost {

namespace {

using support::sat_add;
using support::sat_mul;

constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Cycles of the split form: row pairs over 48-column groups. It needs at
// least 128 key columns.
std::uint64_t split_cycles(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded) {
  if (key_columns < 128) return support::kSaturated;
  const std::uint64_t per_pair = sat_add(sat_mul(41, ceil_div(padded, 48)), 123);
  return sat_add(sat_add(sat_mul(sat_mul(6, ceil_div(rows, 2)), per_pair), 408), sat_mul(126, ceil_div(rows, 6)));
}

// Cycles of the whole-row form: six rows at a time, 16-column groups, and a
// tail for the columns past the last whole group when the row is padded.
std::uint64_t whole_row_cycles(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded) {
  const std::uint64_t groups = key_columns / 16;
  const std::uint64_t z = groups > 0 ? 1 : 0;
  const std::uint64_t base = sat_add(28 + 2 * z, sat_mul(41, groups));
  std::uint64_t per_row = 0;
  std::uint64_t fixed = 0;
  if (key_columns == padded) {
    per_row = sat_add(base, 7);
    fixed = 222;
  } else {
    const std::uint64_t pairs = (key_columns / 2) % 8;
    const std::uint64_t odd = key_columns % 2;
    const std::uint64_t a = odd + pairs;  // at most 8
    const std::uint64_t padded_groups = padded / 16;
    const std::uint64_t extra_groups = padded_groups >= sat_add(groups, 1) ? padded_groups - groups - 1 : 0;
    std::uint64_t tail = (z != 0 ? 11 : 5) + 21 + 2 * z + 2;
    tail += pairs > 0 ? 2 : 0;
    tail += 12 * pairs;
    tail += odd != 0 ? 12 : 0;
    tail += a != 8 ? 1 : 0;
    tail += 16 - 2 * a;
    tail += padded_groups > sat_add(groups, 1) ? 1 : 0;
    per_row = sat_add(sat_add(base, tail), sat_mul(10, extra_groups));
    fixed = 234;
  }
  return sat_add(sat_mul(sat_mul(6, ceil_div(rows, 6)), per_row), fixed);
}

}  // namespace

bool f16_softmax_split_rows(std::uint64_t rows, std::uint64_t key_columns, std::uint64_t padded_key_columns) {
  if (rows == 0) return false;
  return split_cycles(rows, key_columns, padded_key_columns) <
         whole_row_cycles(rows, key_columns, padded_key_columns);
}

}  // namespace zaz_ozazoda::kernel::cost
