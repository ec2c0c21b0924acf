#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stand-ins/device/kernels_common.h"

namespace stand_ins::device::kernels {

namespace {

// Exact attention of every matrix of the batch: scores scaled, a softmax
// over each query row with its maximum subtracted, and the weighted sum of
// the value rows, all in single precision; the output is F32 row-major.
// Query in the AMP left order, key in the AMP transposed-right order, value
// block-major in 64 x 16 blocks, as the attention plans lay them out.
RoutineOutcome flash_attention(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines& defines) {
  Outcome out{tile};
  const auto matrices = number(defines, "ATTENTION_MATRICES"), query_rows = number(defines, "ATTENTION_QUERY_ROWS");
  const auto key_rows = number(defines, "ATTENTION_KEY_ROWS"), head = number(defines, "ATTENTION_QUERY_DIMENSION");
  const auto value_dimension = number(defines, "ATTENTION_VALUE_DIMENSION");
  const auto scale_text = defines.find("ATTENTION_SCALE");
  float scale = 0;
  if (!matrices || !query_rows || !key_rows || !head || !value_dimension || scale_text == defines.end() ||
      std::from_chars(scale_text->second.data(), scale_text->second.data() + scale_text->second.size(), scale).ec !=
          std::errc{}) {
    return out.stop(kExceptionInvalidInstruction);
  }
  const std::uint32_t m = *matrices, q = *query_rows, k = *key_rows, d = *head, v = *value_dimension;
  if (k == 0 || !std::isfinite(scale)) return out.bad_operand();
  auto query = Operand::at(tile, reg(tile, 3), kF16, kAmpLeft, {m, q, d});
  auto key = Operand::at(tile, reg(tile, 4), kF16, kAmpTransposedRight, {m, k, d});
  auto value = Operand::at(tile, reg(tile, 5), kF16, block_matrix(64, 16), {m, k, v});
  auto output = Operand::at(tile, reg(tile, 2), kF32, kRowMajor, {m, q, v});
  if (!query || !key || !value || !output) return out.bad_address();
  std::vector<float> scores(k);
  const bool fast = query->whole() && key->whole() && value->whole();
  if (fast) {
    // No read meets an unwritten byte: the operands are decoded once and
    // every sum runs in the order below, many sums side by side.
    std::vector<float> sums(v);
    for (std::uint32_t b = 0; b < m; ++b) {
      const std::vector<float> queries = query->values(q, d, b), values = value->values(k, v, b);
      std::vector<float> keys_by_column(std::size_t{d} * k);
      const std::vector<float> keys = key->values(k, d, b);
      for (std::uint32_t j = 0; j < k; ++j) {
        for (std::uint32_t c = 0; c < d; ++c) keys_by_column[std::size_t{c} * k + j] = keys[std::size_t{j} * d + c];
      }
      for (std::uint32_t i = 0; i < q; ++i) {
        row_products(queries.data() + std::size_t{i} * d, keys_by_column.data(), d, k, scores.data());
        float top = -INFINITY;
        for (float& s : scores) {
          s *= scale;
          top = std::max(top, s);
        }
        float total = 0;
        for (float& s : scores) total += s = std::exp(s - top);
        row_products(scores.data(), values.data(), k, v, sums.data());
        for (std::uint32_t c = 0; c < v; ++c) output->set({b, i, c}, sums[c] / total);
      }
    }
  }
  for (std::uint32_t b = 0; !fast && b < m; ++b) {
    for (std::uint32_t i = 0; i < q; ++i) {
      float top = -INFINITY;
      for (std::uint32_t j = 0; j < k; ++j) {
        float dot = 0;
        for (std::uint32_t c = 0; c < d; ++c) dot += query->get({b, i, c}) * key->get({b, j, c});
        scores[j] = dot * scale;
        top = std::max(top, scores[j]);
      }
      float total = 0;
      for (float& s : scores) total += s = std::exp(s - top);
      for (std::uint32_t c = 0; c < v; ++c) {
        float sum = 0;
        for (std::uint32_t j = 0; j < k; ++j) sum += scores[j] * value->get({b, j, c});
        output->set({b, i, c}, sum / total);
      }
    }
  }
  output->write_back(tile);
  tile.kernel_flops += 2 * std::uint64_t{m} * q * k * (std::uint64_t{d} + v);
  return out.done(cycles::flash_attention(std::uint64_t{m} * q, k, d, v));
}

// A define read as a signed decimal or a 0x-prefixed hexadecimal number.
std::optional<std::int64_t> integer(const Defines& defines, std::string_view name) {
  const auto it = defines.find(name);
  if (it == defines.end()) return std::nullopt;
  std::string_view text = it->second;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One key block of the split attention's softmax. Each score row is scaled,
// its maximum m and the sum l of exp(x - m) over the valid columns go to the
// statistics workspace (m in its first row, l in its second), and the
// probabilities exp(x - m) to the output in its precision, padding columns
// zero. The block's own maximum is enough: the merge rescales the blocks
// against each other. Registers: probabilities, scores, the workspaces
// (a third only for F143 probabilities of a tail block), then the rows and
// the valid key columns.
RoutineOutcome attention_softmax(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines& defines) {
  Outcome out{tile};
  const auto padded = number(defines, "ATTENTION_KEY_BLOCK_COLUMNS"), full = number(defines, "ATTENTION_FULL_BLOCK");
  const auto head = number(defines, "ATTENTION_HEAD_DIMENSION");
  const auto scale_bits = integer(defines, "ATTENTION_SCALE_BITS");
  const bool fp8 = defines.contains("ATTENTION_OUTPUT_F8");
  const auto output_scale = fp8 ? integer(defines, "ATTENTION_OUTPUT_SCALE") : std::optional<std::int64_t>{0};
  if (!padded || !full || !head || !scale_bits || *scale_bits < 0 || *scale_bits > 0xFFFFFFFF || !output_scale) {
    return out.stop(kExceptionInvalidInstruction);
  }
  if (*output_scale < -32 || *output_scale > 31) return out.bad_operand();
  const std::uint32_t workspaces = fp8 && *full == 0 ? 3 : 2;
  const std::uint32_t rows = reg(tile, 4 + workspaces), k = reg(tile, 5 + workspaces), p = *padded;
  if (k == 0 || k > p || (*full != 0) != (k == p)) return out.bad_operand();
  const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(*scale_bits));
  const ElementType result = fp8 ? f143(static_cast<std::int32_t>(*output_scale)) : kF16;
  auto scores = Operand::at(tile, reg(tile, 3), kF16, kAmpLeft, {rows, p});
  auto output = Operand::at(tile, reg(tile, 2), result, kAmpLeft, {rows, p});
  auto statistics = Operand::at(tile, reg(tile, 4), kF32, kRowMajor, {2, rows});
  if (!scores || !output || !statistics) return out.bad_address();
  std::vector<float> row(k);
  for (std::uint32_t r = 0; r < rows; ++r) {
    float top = -INFINITY;
    for (std::uint32_t j = 0; j < k; ++j) {
      row[j] = scores->get({r, j}) * scale;
      top = std::max(top, row[j]);  // NaN never compares greater
    }
    float total = -0.0f;
    for (std::uint32_t j = 0; j < k; ++j) total += row[j] = std::exp(row[j] - top);
    for (std::uint32_t j = 0; j < p; ++j) output->set({r, j}, j < k ? row[j] : 0.0f);
    statistics->set({0, r}, top);
    statistics->set({1, r}, total);
  }
  output->write_back(tile);
  statistics->write_back(tile);
  return out.done(cycles::attention_softmax(rows, k, p, fp8));
}

// One key block's merge into the attention output: the block's product of
// probabilities and values, with the block's statistics, joins the running
// accumulator (F32 rows of the value columns followed by the running maximum
// and sum) after both are rescaled to their common maximum; the final block
// divides by the sum. An F32 output is the accumulator itself (updated in
// place); an F16 output is the final result and reads the accumulator as a
// third operand (0 for a first block).
RoutineOutcome attention_merge(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines& defines) {
  Outcome out{tile};
  const auto value_dimension = number(defines, "ATTENTION_VALUE_DIMENSION");
  const auto padded = number(defines, "ATTENTION_PADDED_VALUE_DIMENSION");
  const auto f16_output = number(defines, "ATTENTION_MERGE_OUTPUT_F16");
  if (!value_dimension || !padded || !f16_output) return out.stop(kExceptionInvalidInstruction);
  const bool f16 = *f16_output != 0;
  const std::uint32_t first = f16 ? 6 : 5;
  const std::uint32_t initial = reg(tile, first), final_block = reg(tile, first + 1), rows = reg(tile, first + 2);
  const std::uint32_t v = *value_dimension, width = *padded;
  if (v == 0 || v > width || v > 0xFFFFFFF0u || initial > 1 || final_block > 1 || (f16 && final_block == 0)) {
    return out.bad_operand();
  }
  const std::uint32_t accumulated = 16 * ((v + 2 + 15) / 16);
  const ElementType f32 = kF32;
  const Arrangement row_major = kRowMajor;
  auto product = Operand::at(tile, reg(tile, 3), kF16, kAmpLeft, {rows, width});
  auto statistics = Operand::at(tile, reg(tile, 4), f32, row_major, {2, rows});
  auto output = f16 ? Operand::at(tile, reg(tile, 2), kF16, row_major, {rows, width})
                    : Operand::at(tile, reg(tile, 2), f32, row_major, {rows, accumulated});
  std::optional<Operand> running;
  if (initial == 0) running = f16 ? Operand::at(tile, reg(tile, 5), f32, row_major, {rows, accumulated}) : output;
  if (!product || !statistics || !output || (initial == 0 && !running)) return out.bad_address();
  std::vector<float> sum(v);
  for (std::uint32_t r = 0; r < rows; ++r) {
    float top = statistics->get({0, r}), total = statistics->get({1, r});
    for (std::uint32_t c = 0; c < v; ++c) sum[c] = product->get({r, c});
    if (initial == 0) {
      const float before = running->get({r, v}), joint = std::max(before, top);
      const float kept = std::exp(before - joint), added = std::exp(top - joint);
      for (std::uint32_t c = 0; c < v; ++c) sum[c] = running->get({r, c}) * kept + sum[c] * added;
      total = running->get({r, v + 1}) * kept + total * added;
      top = joint;
    }
    if (final_block != 0) {
      for (float& s : sum) s /= total;
    }
    const std::uint32_t columns = f16 ? width : accumulated;
    for (std::uint32_t c = 0; c < columns; ++c) {
      output->set({r, c}, c < v ? sum[c] : !f16 && c == v ? top : !f16 && c == v + 1 ? total : 0.0f);
    }
  }
  output->write_back(tile);
  return out.done(cycles::attention_merge(rows, v, f16, initial != 0, final_block != 0));
}

constexpr KernelEntry kAttentionKernels[] = {
    {"flash_attention_online_f16_*", "", flash_attention},
    {"attention_softmax_*", "ATTENTION_SOFTMAX_SYMBOL", attention_softmax},
    {"attention_merge_*", "ATTENTION_MERGE_SYMBOL", attention_merge},
};

}  // namespace

std::span<const KernelEntry> attention_kernels() { return kAttentionKernels; }

}  // namespace stand_ins::device::kernels
