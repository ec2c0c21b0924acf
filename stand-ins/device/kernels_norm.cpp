/*
 * Carries out layer normalisation of F16 rows on a simulated tile, either on whole rows or in two
 * steps for rows split across tiles. In the split form a tile first reduces its part of each row
 * to a sum and a sum of squares, and a later routine combines the moments of the parts and
 * normalises its own part. The handlers take addresses and sizes from registers, refuse bad sizes
 * before bad addresses, and write results back to the tile only after their loops. The plain and
 * the adding form of a routine share a handler, which tells them apart by name.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "stand-ins/device/kernels_common.h"

namespace stand_ins::device::kernels {

namespace {

// The layer norm of F16 rows (add_layer_norm_f16: of the sum of two inputs,
// rounded to F16 first), whole rows on the tile.
RoutineOutcome layer_norm(SimulatedTile& tile, const sdk::DecodedRoutine& routine, const Defines&) {
  const std::string_view name = routine.body.name;
  Outcome out{tile};
  const bool add = name == "add_layer_norm_f16";
  // The second input takes register 4 in the adding form, which moves scale, offset, rows and
  // width up by one: registers 4 to 7 in the plain form, 5 to 8 in the adding one.
  const std::uint32_t first = add ? 5 : 4;
  const std::uint32_t rows = reg(tile, first + 2), width = reg(tile, first + 3);
  // The width divides the sums below, so it must not be zero; zero rows are accepted and skip the
  // loop.
  if (width == 0) return out.bad_operand();
  auto x = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {rows, width});
  std::optional<Operand> y;
  if (add) y = Operand::at(tile, reg(tile, 4), kF16, kRowMajor, {rows, width});
  auto scale = Operand::at(tile, reg(tile, first), kF16, kRowMajor, {width});
  auto offset = Operand::at(tile, reg(tile, first + 1), kF16, kRowMajor, {width});
  auto output = Operand::at(tile, reg(tile, 2), kF16, kRowMajor, {rows, width});
  // In the plain form `y` stays empty on purpose, so it counts as a bad address only when adding.
  if (!x || (add && !y) || !scale || !offset || !output) return out.bad_address();
  std::vector<float> row(width);
  const float w = static_cast<float>(width);
  for (std::uint32_t r = 0; r < rows; ++r) {
    // Adding to -0.0 leaves every first value as it is, even -0.0, where a start at +0.0 would
    // turn a row of negative zeros positive.
    float sum = -0.0f;
    for (std::uint32_t c = 0; c < width; ++c) {
      row[c] = add ? round_f16(x->get({r, c}) + y->get({r, c})) : x->get({r, c});
      sum += row[c];
    }
    const float mean = sum / w;
    float squares = -0.0f;
    for (std::uint32_t c = 0; c < width; ++c) squares += (row[c] - mean) * (row[c] - mean);
    // The small constant keeps a constant row finite: its squares are 0, the inverse is about
    // 1000, and the output is just the offset. A row 1, 2, 3, 4 has mean 2.5, squares 5 and
    // variance 1.25.
    const float inverse = 1.0f / std::sqrt(squares / w + 1e-6f);
    for (std::uint32_t c = 0; c < width; ++c) {
      output->set({r, c}, ((inverse * (row[c] - mean)) * scale->get({c})) + offset->get({c}));
    }
  }
  output->write_back(tile);
  return out.done(cycles::layer_norm(add, rows, width));
}

// Two F32 statistics per row of the part this tile holds: the sum and
// the sum of squares, which partial rows combine by addition. The
// addition's sum is itself a stored F16 output (after the inputs).
RoutineOutcome layer_norm_moments(SimulatedTile& tile, const sdk::DecodedRoutine& routine, const Defines&) {
  const std::string_view name = routine.body.name;
  Outcome out{tile};
  const bool add = name == "add_layer_norm_moments";
  const std::uint32_t first = add ? 6 : 4;
  const std::uint32_t rows = reg(tile, first), width = reg(tile, first + 1);
  // Unlike the whole-row form, this one takes only widths that are multiples of 4.
  if (width == 0 || width % 4 != 0) return out.bad_operand();
  auto x = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {rows, width});
  std::optional<Operand> y, sum;
  if (add) {
    y = Operand::at(tile, reg(tile, 4), kF16, kRowMajor, {rows, width});
    sum = Operand::at(tile, reg(tile, 5), kF16, kRowMajor, {rows, width});
  }
  auto moments = Operand::at(tile, reg(tile, 2), kF32, kRowMajor, {rows, 2});
  if (!x || (add && (!y || !sum)) || !moments) return out.bad_address();
  for (std::uint32_t r = 0; r < rows; ++r) {
    float total = -0.0f, squares = -0.0f;
    for (std::uint32_t c = 0; c < width; ++c) {
      const float v = add ? round_f16(x->get({r, c}) + y->get({r, c})) : x->get({r, c});
      // The stored value is the same rounded one the moments use, so statistics and stored sum
      // agree.
      if (add) sum->set({r, c}, v);
      total += v;
      squares += v * v;
    }
    moments->set({r, 0}, total);
    moments->set({r, 1}, squares);
  }
  moments->write_back(tile);
  if (add) {
    sum->write_back(tile);
  }
  return out.done(cycles::layer_norm_moments(add, rows, width));
}

// The layer norm of rows split into parts across tiles, from every part's
// moments. The row's statistics are the sum over its parts' moments; every
// part is as wide as this one.
RoutineOutcome layer_norm_apply(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines&) {
  Outcome out{tile};
  const std::uint32_t rows = reg(tile, 7), width = reg(tile, 8), parts = reg(tile, 9);
  if (width == 0 || parts == 0 || parts > 0xFFFF) return out.bad_operand();
  auto x = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {rows, width});
  auto scale = Operand::at(tile, reg(tile, 4), kF16, kRowMajor, {width});
  auto offset = Operand::at(tile, reg(tile, 5), kF16, kRowMajor, {width});
  // The pairs of one row lie side by side, part after part: with 4 parts, row 1, part 2 is pair 6,
  // at floats 12 and 13.
  auto moments = Operand::at(tile, reg(tile, 6), kF32, kRowMajor, {rows, parts, 2});
  auto output = Operand::at(tile, reg(tile, 2), kF16, kRowMajor, {rows, width});
  if (!x || !scale || !offset || !moments || !output) return out.bad_address();
  // Multiplied as floats, since the integer product could exceed 32 bits.
  const float n = static_cast<float>(width) * static_cast<float>(parts);
  for (std::uint32_t r = 0; r < rows; ++r) {
    float total = -0.0f, squares = -0.0f;
    for (std::uint32_t p = 0; p < parts; ++p) {
      total += moments->get({r, p, 0});
      squares += moments->get({r, p, 1});
    }
    const float mean = total / n;
    // Rounding can push this difference below zero, and the square root of a negative sum would be
    // NaN. Parts (1, 2) and (3, 4) give total 10 and squares 30, so 30 / 4 - 2.5 * 2.5 = 1.25, as
    // for the whole row.
    const float variance = std::max(squares / n - mean * mean, 0.0f);
    const float inverse = 1.0f / std::sqrt(variance + 1e-6f);
    for (std::uint32_t c = 0; c < width; ++c) {
      output->set({r, c}, ((inverse * (x->get({r, c}) - mean)) * scale->get({c})) + offset->get({c}));
    }
  }
  output->write_back(tile);
  return out.done(cycles::layer_norm_apply(rows, width, parts));
}

constexpr KernelEntry kNormKernels[] = {
    {"layer_norm_f16", "", layer_norm},
    {"add_layer_norm_f16", "", layer_norm},
    {"layer_norm_moments", "", layer_norm_moments},
    {"add_layer_norm_moments", "", layer_norm_moments},
    {"layer_norm_apply", "", layer_norm_apply},
};

}  // namespace

std::span<const KernelEntry> norm_kernels() { return kNormKernels; }

}  // namespace stand_ins::device::kernels
