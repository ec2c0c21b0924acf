#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "stand-ins/device/kernels_common.h"

namespace stand_ins::device::kernels {

namespace {

// The tanh GeLU of F16 elements. Input and output share one layout: the
// kernel walks storage order.
RoutineOutcome gelu_f16(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines&) {
  Outcome out{tile};
  const std::uint32_t count = reg(tile, 4);
  if (count % 2 != 0) return out.bad_operand();
  auto input = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {count});
  auto output = Operand::at(tile, reg(tile, 2), kF16, kRowMajor, {count});
  if (!input || !output) return out.bad_address();
  for (std::uint32_t i = 0; i < count; ++i) output->set_linear(i, gelu(input->get_linear(i)));
  output->write_back(tile);
  return out.done(cycles::gelu_f16(count));
}

// The GeLU of F16 rows plus a bias row.
RoutineOutcome bias_gelu_f16(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines&) {
  Outcome out{tile};
  const std::uint32_t rows = reg(tile, 5), width = reg(tile, 6);
  auto input = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {rows, width});
  auto bias = Operand::at(tile, reg(tile, 4), kF16, kRowMajor, {width});
  auto output = Operand::at(tile, reg(tile, 2), kF16, kRowMajor, {rows, width});
  if (!input || !bias || !output) return out.bad_address();
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < width; ++c) {
      // The sum is a stored F16 value before the GeLU reads it.
      output->set({r, c}, gelu(round_f16(input->get({r, c}) + bias->get({c}))));
    }
  }
  output->write_back(tile);
  return out.done(cycles::bias_gelu_f16(rows, std::uint64_t{rows} * width));
}

// The GeLU (gelu_f8), the GeLU after a bias (bias_gelu_f8) or the layer
// norm (layer_norm_f8) of F16 rows into F143 rows of the output's scale,
// row-major or in the AMP left order (rows then padded to a multiple of 32
// with zeros).
RoutineOutcome f8_rows(SimulatedTile& tile, const sdk::DecodedRoutine& routine, const Defines&) {
  const std::string_view name = routine.body.name;
  Outcome out{tile};
  const bool bias = name == "bias_gelu_f8", norm = name == "layer_norm_f8";
  const std::uint32_t first = norm ? 6 : bias ? 5 : 4;
  const std::uint32_t rows = reg(tile, first), width = reg(tile, first + 1), amp = reg(tile, first + 3);
  const auto scale = static_cast<std::int32_t>(reg(tile, first + 2));
  if (scale < -32 || scale > 31 || amp > 1 || width == 0) return out.bad_operand();
  const std::uint32_t padded = amp != 0 ? (width + 31) / 32 * 32 : width;
  const std::uint32_t in_width = !bias && !norm ? reg(tile, first + 4) : width;
  const std::uint32_t out_width = norm ? padded : reg(tile, first + (bias ? 4 : 5));
  if (in_width < width || out_width < width) return out.bad_operand();
  auto input = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {rows, in_width});
  std::optional<Operand> second, third;
  if (bias || norm) second = Operand::at(tile, reg(tile, 4), kF16, kRowMajor, {width});
  if (norm) third = Operand::at(tile, reg(tile, 5), kF16, kRowMajor, {width});
  auto output = Operand::at(tile, reg(tile, 2), f143(scale), amp != 0 ? kAmpLeft : kRowMajor, {rows, out_width});
  if (!input || ((bias || norm) && !second) || (norm && !third) || !output) return out.bad_address();
  std::vector<float> row(width);
  const float w = static_cast<float>(width);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < width; ++c) row[c] = input->get({r, c});
    if (norm) {
      float sum = -0.0f, squares = -0.0f;
      for (float v : row) sum += v;
      const float mean = sum / w;
      for (float v : row) squares += (v - mean) * (v - mean);
      const float inverse = 1.0f / std::sqrt(squares / w + 1e-6f);
      for (std::uint32_t c = 0; c < width; ++c) {
        row[c] = ((inverse * (row[c] - mean)) * second->get({c})) + third->get({c});
      }
    } else {
      for (std::uint32_t c = 0; c < width; ++c) row[c] = gelu(bias ? round_f16(row[c] + second->get({c})) : row[c]);
    }
    for (std::uint32_t c = 0; c < out_width; ++c) output->set({r, c}, c < width ? row[c] : 0.0f);
  }
  output->write_back(tile);
  if (norm) return out.done(cycles::f143_layer_norm(rows, in_width, amp != 0));
  if (bias) return out.done(cycles::f143_bias_gelu(rows, in_width, amp != 0));
  return out.done(cycles::f143_gelu(rows, in_width, amp != 0));
}

// The sum of F16 or F32 partials. Input 0 is the first partial, input 1 the
// others back to back; the sum is formed in single precision and rounded
// once (F16), or kept in single precision (F32).
RoutineOutcome reduce_sum(SimulatedTile& tile, const sdk::DecodedRoutine& routine, const Defines&) {
  const std::string_view name = routine.body.name;
  Outcome out{tile};
  const ElementType element = name == "reduce_sum_f32" ? kF32 : kF16;
  const std::uint32_t others = reg(tile, 5), count = reg(tile, 6);
  if (others == 0 || others >= 0xFFFF || count % 8 != 0 || std::uint64_t{others} * count > 0xFFFFFFFFu) return out.bad_operand();
  auto first = Operand::at(tile, reg(tile, 3), element, kRowMajor, {count});
  auto rest = Operand::at(tile, reg(tile, 4), element, kRowMajor, {others, count});
  auto output = Operand::at(tile, reg(tile, 2), element, kRowMajor, {count});
  if (!first || !rest || !output) return out.bad_address();
  for (std::uint32_t i = 0; i < count; ++i) {
    float total = first->get_linear(i);
    for (std::uint32_t k = 0; k < others; ++k) total += rest->get({k, i});
    output->set_linear(i, total);
  }
  output->write_back(tile);
  return out.done(cycles::reduction_sum(std::uint64_t{others} + 1, count));
}

// The sum of two F16 vectors. Broadcast by repetition: the shorter input
// repeats over the output.
RoutineOutcome add_f16(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines&) {
  Outcome out{tile};
  const std::uint32_t count = reg(tile, 5), a_count = reg(tile, 6), b_count = reg(tile, 7);
  if ((count != 0 && (a_count == 0 || b_count == 0)) || (a_count != 0 && count % a_count != 0) ||
      (b_count != 0 && count % b_count != 0)) {
    return out.bad_operand();
  }
  auto a = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {a_count});
  auto b = Operand::at(tile, reg(tile, 4), kF16, kRowMajor, {b_count});
  auto output = Operand::at(tile, reg(tile, 2), kF16, kRowMajor, {count});
  if (!a || !b || !output) return out.bad_address();
  for (std::uint32_t i = 0; i < count; ++i) {
    output->set_linear(i, a->get_linear(i % a_count) + b->get_linear(i % b_count));
  }
  output->write_back(tile);
  return out.done(cycles::add_f16(count, a_count, b_count));
}

// One GeLU source builds both F16 entries; GELU_WITH_BIAS selects the bias.
constexpr KernelEntry kElementwiseKernels[] = {
    {"gelu_tanh_approx_f16", "!GELU_WITH_BIAS", gelu_f16},
    {"bias_gelu_f16", "", bias_gelu_f16},
    {"gelu_f8", "", f8_rows},
    {"bias_gelu_f8", "", f8_rows},
    {"layer_norm_f8", "", f8_rows},
    {"reduce_sum_f16", "", reduce_sum},
    {"reduce_sum_f32", "", reduce_sum},
    {"add_f16", "", add_f16},
};

}  // namespace

std::span<const KernelEntry> elementwise_kernels() { return kElementwiseKernels; }

}  // namespace stand_ins::device::kernels
