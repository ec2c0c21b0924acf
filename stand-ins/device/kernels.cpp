#include "stand-ins/device/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stand-ins/device/kernels_common.h"
#include "support/log.h"

namespace stand_ins::device {

namespace kernels {
namespace {

std::optional<RoutineOutcome> run_named_kernel(SimulatedTile& tile, const sdk::DecodedRoutine& routine) {
  const std::string_view name = routine.body.name;
  auto defines = defines_of(routine.body);
  add_codelet_defines(tile, routine, defines);
  Outcome out{tile};
  const ElementType f16 = kF16;
  const Arrangement row_major = kRowMajor;

  if (name.starts_with("gemm_") && defines.contains("GEMM_INIT_SMALL_SYMBOL")) return gemm(tile, routine, defines);

  if (name == "gelu_tanh_approx_f16" && !defines.contains("GELU_WITH_BIAS")) {
    // Input and output share one layout: the kernel walks storage order.
    const std::uint32_t count = reg(tile, 4);
    if (count % 2 != 0) return out.bad_operand();
    auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {count});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {count});
    if (!input || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) output->set_linear(i, gelu(input->get_linear(i)));
    output->write_back(tile);
    return out.done(cycles::gelu_f16(count));
  }
  if (name == "bias_gelu_f16") {
    const std::uint32_t rows = reg(tile, 5), width = reg(tile, 6);
    auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, width});
    auto bias = Operand::at(tile, reg(tile, 4), f16, row_major, {width});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {rows, width});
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
  if (name == "layer_norm_f16" || name == "add_layer_norm_f16") {
    const bool add = name == "add_layer_norm_f16";
    const std::uint32_t first = add ? 5 : 4;
    const std::uint32_t rows = reg(tile, first + 2), width = reg(tile, first + 3);
    if (width == 0) return out.bad_operand();
    auto x = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, width});
    std::optional<Operand> y;
    if (add) y = Operand::at(tile, reg(tile, 4), f16, row_major, {rows, width});
    auto scale = Operand::at(tile, reg(tile, first), f16, row_major, {width});
    auto offset = Operand::at(tile, reg(tile, first + 1), f16, row_major, {width});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {rows, width});
    if (!x || (add && !y) || !scale || !offset || !output) return out.bad_address();
    std::vector<float> row(width);
    const float w = static_cast<float>(width);
    for (std::uint32_t r = 0; r < rows; ++r) {
      float sum = -0.0f;
      for (std::uint32_t c = 0; c < width; ++c) {
        row[c] = add ? round_f16(x->get({r, c}) + y->get({r, c})) : x->get({r, c});
        sum += row[c];
      }
      const float mean = sum / w;
      float squares = -0.0f;
      for (std::uint32_t c = 0; c < width; ++c) squares += (row[c] - mean) * (row[c] - mean);
      const float inverse = 1.0f / std::sqrt(squares / w + 1e-6f);
      for (std::uint32_t c = 0; c < width; ++c) {
        output->set({r, c}, ((inverse * (row[c] - mean)) * scale->get({c})) + offset->get({c}));
      }
    }
    output->write_back(tile);
    return out.done(cycles::layer_norm(add, rows, width));
  }
  if (name.starts_with("flash_attention_online_f16_")) return flash_attention(tile, defines);
  if (name.starts_with("attention_softmax_") && defines.contains("ATTENTION_SOFTMAX_SYMBOL")) {
    return attention_softmax(tile, defines);
  }
  if (name.starts_with("attention_merge_") && defines.contains("ATTENTION_MERGE_SYMBOL")) {
    return attention_merge(tile, defines);
  }
  if (name == "gelu_f8" || name == "bias_gelu_f8" || name == "layer_norm_f8") {
    // F16 rows into F143 rows of the output's scale, row-major or in the
    // AMP left order (rows then padded to a multiple of 32 with zeros).
    const bool bias = name == "bias_gelu_f8", norm = name == "layer_norm_f8";
    const std::uint32_t first = norm ? 6 : bias ? 5 : 4;
    const std::uint32_t rows = reg(tile, first), width = reg(tile, first + 1), amp = reg(tile, first + 3);
    const auto scale = static_cast<std::int32_t>(reg(tile, first + 2));
    if (scale < -32 || scale > 31 || amp > 1 || width == 0) return out.bad_operand();
    const std::uint32_t padded = amp != 0 ? (width + 31) / 32 * 32 : width;
    const std::uint32_t in_width = !bias && !norm ? reg(tile, first + 4) : width;
    const std::uint32_t out_width = norm ? padded : reg(tile, first + (bias ? 4 : 5));
    if (in_width < width || out_width < width) return out.bad_operand();
    auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, in_width});
    std::optional<Operand> second, third;
    if (bias || norm) second = Operand::at(tile, reg(tile, 4), f16, row_major, {width});
    if (norm) third = Operand::at(tile, reg(tile, 5), f16, row_major, {width});
    auto output = Operand::at(tile, reg(tile, 2), f143(scale), amp != 0 ? kAmpLeft : row_major, {rows, out_width});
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
  if (name == "layer_norm_moments" || name == "add_layer_norm_moments") {
    // Two F32 statistics per row of the part this tile holds: the sum and
    // the sum of squares, which partial rows combine by addition. The
    // addition's sum is itself a stored F16 output (after the inputs).
    const bool add = name == "add_layer_norm_moments";
    const std::uint32_t first = add ? 6 : 4;
    const std::uint32_t rows = reg(tile, first), width = reg(tile, first + 1);
    if (width == 0 || width % 4 != 0) return out.bad_operand();
    auto x = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, width});
    std::optional<Operand> y, sum;
    if (add) {
      y = Operand::at(tile, reg(tile, 4), f16, row_major, {rows, width});
      sum = Operand::at(tile, reg(tile, 5), f16, row_major, {rows, width});
    }
    auto moments = Operand::at(tile, reg(tile, 2), kF32, row_major, {rows, 2});
    if (!x || (add && (!y || !sum)) || !moments) return out.bad_address();
    for (std::uint32_t r = 0; r < rows; ++r) {
      float total = -0.0f, squares = -0.0f;
      for (std::uint32_t c = 0; c < width; ++c) {
        const float v = add ? round_f16(x->get({r, c}) + y->get({r, c})) : x->get({r, c});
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
  if (name == "layer_norm_apply") {
    // The row's statistics are the sum over its parts' moments; every part
    // is as wide as this one.
    const std::uint32_t rows = reg(tile, 7), width = reg(tile, 8), parts = reg(tile, 9);
    if (width == 0 || parts == 0 || parts > 0xFFFF) return out.bad_operand();
    auto x = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, width});
    auto scale = Operand::at(tile, reg(tile, 4), f16, row_major, {width});
    auto offset = Operand::at(tile, reg(tile, 5), f16, row_major, {width});
    auto moments = Operand::at(tile, reg(tile, 6), kF32, row_major, {rows, parts, 2});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {rows, width});
    if (!x || !scale || !offset || !moments || !output) return out.bad_address();
    const float n = static_cast<float>(width) * static_cast<float>(parts);
    for (std::uint32_t r = 0; r < rows; ++r) {
      float total = -0.0f, squares = -0.0f;
      for (std::uint32_t p = 0; p < parts; ++p) {
        total += moments->get({r, p, 0});
        squares += moments->get({r, p, 1});
      }
      const float mean = total / n;
      const float variance = std::max(squares / n - mean * mean, 0.0f);
      const float inverse = 1.0f / std::sqrt(variance + 1e-6f);
      for (std::uint32_t c = 0; c < width; ++c) {
        output->set({r, c}, ((inverse * (x->get({r, c}) - mean)) * scale->get({c})) + offset->get({c}));
      }
    }
    output->write_back(tile);
    return out.done(cycles::layer_norm_apply(rows, width, parts));
  }
  if (name == "reduce_sum_f16" || name == "reduce_sum_f32") {
    // Input 0 is the first partial, input 1 the others back to back; the
    // sum is formed in single precision and rounded once (F16), or kept in
    // single precision (F32).
    const ElementType element = name == "reduce_sum_f32" ? kF32 : f16;
    const std::uint32_t others = reg(tile, 5), count = reg(tile, 6);
    if (others == 0 || others >= 0xFFFF || count % 8 != 0 || std::uint64_t{others} * count > 0xFFFFFFFFu) return out.bad_operand();
    auto first = Operand::at(tile, reg(tile, 3), element, row_major, {count});
    auto rest = Operand::at(tile, reg(tile, 4), element, row_major, {others, count});
    auto output = Operand::at(tile, reg(tile, 2), element, row_major, {count});
    if (!first || !rest || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) {
      float total = first->get_linear(i);
      for (std::uint32_t k = 0; k < others; ++k) total += rest->get({k, i});
      output->set_linear(i, total);
    }
    output->write_back(tile);
    return out.done(cycles::reduction_sum(std::uint64_t{others} + 1, count));
  }
  if (name == "add_f16") {
    // Broadcast by repetition: the shorter input repeats over the output.
    const std::uint32_t count = reg(tile, 5), a_count = reg(tile, 6), b_count = reg(tile, 7);
    if ((count != 0 && (a_count == 0 || b_count == 0)) || (a_count != 0 && count % a_count != 0) ||
        (b_count != 0 && count % b_count != 0)) {
      return out.bad_operand();
    }
    auto a = Operand::at(tile, reg(tile, 3), f16, row_major, {a_count});
    auto b = Operand::at(tile, reg(tile, 4), f16, row_major, {b_count});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {count});
    if (!a || !b || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) {
      output->set_linear(i, a->get_linear(i % a_count) + b->get_linear(i % b_count));
    }
    output->write_back(tile);
    return out.done(cycles::add_f16(count, a_count, b_count));
  }
  if (name == "cast_f32_f16") {
    const std::uint32_t count = reg(tile, 4);
    auto input = Operand::at(tile, reg(tile, 3), kF32, row_major, {count});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {count});
    if (!input || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) output->set_linear(i, input->get_linear(i));
    output->write_back(tile);
    return out.done(cycles::cast(Number::F32, Number::F16, count, 0));
  }
  if (name == "cast_f8_f8" || name == "cast_f8_f16" || name == "cast_f8_f32" || name == "cast_f16_f8" ||
      name == "cast_f32_f8") {
    // Arguments: output count, source scale, target scale, panel rows, then
    // the input count and 0 when both share one element order, or the cast
    // row width and the stored row width when a row-major source re-packs.
    const std::uint32_t count = reg(tile, 4), input_count = reg(tile, 8);
    const auto source_scale = static_cast<std::int32_t>(reg(tile, 5));
    const auto target_scale = static_cast<std::int32_t>(reg(tile, 6));
    // An F16 source has no scale: register 5 carries the padded-row word.
    const bool scaled_source = name != "cast_f16_f8";
    if ((scaled_source && (source_scale < -32 || source_scale > 31)) || target_scale < -32 || target_scale > 31) {
      return out.bad_operand();
    }
    const std::string_view from = name.substr(5, name.find('_', 5) - 5), to = name.substr(name.rfind('_') + 1);
    const ElementType source = from == "f8" ? f143(source_scale) : from == "f16" ? f16 : kF32;
    const ElementType target = to == "f8" ? f143(target_scale) : to == "f16" ? f16 : kF32;
    const std::uint32_t panel = reg(tile, 7);
    if (name == "cast_f16_f8" && reg(tile, 9) != 0) {
      // Re-packing a row-major F16 source into AMP-left FP8 panels. The
      // source's rows are `stored` wide and the first `walked` columns of
      // each are cast; the panel columns after them are written as zero.
      // Register 5 packs the logical and stored row count of one matrix
      // when the source is padded there: padding rows are not written.
      const std::uint32_t walked = input_count, stored = reg(tile, 9);
      const std::uint32_t rows = panel == 0 ? 1 : panel;
      const std::uint32_t padded = static_cast<std::uint32_t>(source_scale);
      const std::uint32_t logical_rows = padded & 0xFFFF, stored_rows = padded >> 16;
      const std::uint32_t width = count / rows;
      if (count % rows != 0 || width % 32 != 0 || walked > stored || stored > width || walked % 4 != 0 ||
          (padded != 0 && (logical_rows >= stored_rows || rows % stored_rows != 0))) {
        return out.bad_operand();
      }
      auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, stored});
      auto output = Operand::at(tile, reg(tile, 2), target, kAmpLeft, {rows, width});
      if (!input || !output) return out.bad_address();
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (padded != 0 && r % stored_rows >= logical_rows) continue;
        for (std::uint32_t c = 0; c < width; ++c) output->set({r, c}, c < walked ? input->get({r, c}) : 0.0f);
      }
      output->write_back(tile);
      return out.done(cycles::cast(Number::F16, Number::F143, count, panel));
    }
    if (reg(tile, 9) != 0) return out.stop(kExceptionInvalidInstruction);
    if (name == "cast_f16_f8" && panel != 0) {
      // Both sides in one blocked order: every 32-byte group of F16 holds
      // 16 elements and of F143 32, so 32 x `panel` elements (the order's
      // panel: the block's columns, the left operand's rows, ...) change
      // places together, two F16 panels of 16 becoming one F143 panel of
      // 32. An AMP-left source whose width is an odd multiple of 16 lacks
      // the last half panel: the output's width is the next multiple of
      // 32 and those columns are zero.
      const std::uint64_t group = 32ull * panel, half = 16ull * panel;
      if (count % group != 0 || (input_count != count && std::uint64_t{input_count} + half != count)) {
        return out.bad_operand();
      }
      auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {input_count});
      auto output = Operand::at(tile, reg(tile, 2), target, row_major, {count});
      if (!input || !output) return out.bad_address();
      // The output as (group, panel row, 32 columns); the input as
      // (group, half, panel row, 16 columns).
      for (std::uint64_t g = 0; g < count / group; ++g) {
        for (std::uint32_t j = 0; j < panel; ++j) {
          for (std::uint32_t c = 0; c < 32; ++c) {
            const std::uint64_t from_index = g * group + (c / 16) * half + std::uint64_t{j} * 16 + c % 16;
            const std::uint64_t to_index = g * group + std::uint64_t{j} * 32 + c;
            output->set_linear(static_cast<std::uint32_t>(to_index),
                               from_index < input_count ? input->get_linear(static_cast<std::uint32_t>(from_index))
                                                        : 0.0f);
          }
        }
      }
      output->write_back(tile);
      return out.done(cycles::cast(Number::F16, Number::F143, count, panel));
    }
    // One order whose element positions do not depend on the element size
    // (row-major, the product's output orders, a single row): a flat copy.
    if (input_count != count) return out.stop(kExceptionInvalidInstruction);
    auto input = Operand::at(tile, reg(tile, 3), source, row_major, {count});
    auto output = Operand::at(tile, reg(tile, 2), target, row_major, {count});
    if (!input || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) output->set_linear(i, input->get_linear(i));
    output->write_back(tile);
    return out.done(cycles::cast(source.number, target.number, count, panel));
  }
  if (name.starts_with("rearrange_row_major_to_amp_f16_")) {
    // From a row-major shard of m matrices (rows x columns, unpadded) into
    // the target order over the padded extents; padding is written as zero.
    const std::uint32_t rows = reg(tile, 4), physical_rows = reg(tile, 5), code = reg(tile, 6);
    const std::uint32_t columns = reg(tile, 7), physical_columns = reg(tile, 8), matrices = reg(tile, 9);
    Arrangement target;
    if (code == 0) {
      target = kAmpLeft;
    } else if (code == 1) {
      target = kAmpTransposedRight;
    } else if (code == 2) {
      const auto row_block = number(defines, "REARRANGE_ROW_BLOCK").value_or(physical_rows);
      const auto column_block = number(defines, "REARRANGE_COLUMN_BLOCK").value_or(16);
      if (row_block > 0xFFFF || column_block > 0xFFFF) return out.bad_operand();
      target = block_matrix(row_block, column_block);
    } else {
      return out.bad_operand();
    }
    if (rows > physical_rows || columns > physical_columns) return out.bad_operand();
    auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {matrices, rows, columns});
    auto output = Operand::at(tile, reg(tile, 2), f16, target, {matrices, physical_rows, physical_columns});
    if (!input || !output) return out.bad_address();
    for (std::uint32_t m = 0; m < matrices; ++m) {
      for (std::uint32_t r = 0; r < physical_rows; ++r) {
        for (std::uint32_t c = 0; c < physical_columns; ++c) {
          output->set({m, r, c}, r < rows && c < columns ? input->get({m, r, c}) : 0.0f);
        }
      }
    }
    output->write_back(tile);
    return out.done(cycles::pack(target, matrices, physical_rows, physical_columns));
  }
  if (name.starts_with("unpack_amp_to_row_major_f16_")) {
    // From the source order (the job's order code; the transposed AMP
    // source has its own assembly job without one) into row-major rows.
    const std::uint32_t matrices = reg(tile, 4), rows = reg(tile, 5), physical_rows = reg(tile, 6);
    const std::uint32_t columns = reg(tile, 7), physical_columns = reg(tile, 8);
    const auto source_rows = number(defines, "UNPACK_LOGICAL_ROWS");
    const auto source_physical_rows = number(defines, "UNPACK_PHYSICAL_ROWS");
    const auto source_columns = number(defines, "UNPACK_LOGICAL_COLUMNS");
    const auto source_physical_columns = number(defines, "UNPACK_PHYSICAL_COLUMNS");
    if (!source_rows || !source_physical_rows || !source_columns || !source_physical_columns) {
      return out.stop(kExceptionInvalidInstruction);
    }
    const std::uint32_t code = number(defines, "UNPACK_SOURCE_ORDER").value_or(1);
    const std::uint32_t row_block = number(defines, "UNPACK_ROW_BLOCK").value_or(16);
    const std::uint32_t column_block = number(defines, "UNPACK_COLUMN_BLOCK").value_or(16);
    if (row_block > 0xFFFF || column_block > 0xFFFF) return out.bad_operand();
    Arrangement source;
    switch (code) {
      case 0: source = {Order::AmpOutput, 0, 0}; break;
      case 1: source = {Order::AmpTransposedLeft, 0, 0}; break;
      case 2: source = block_matrix(row_block, column_block); break;
      case 3: source = {Order::BlockTransposedMatrix, row_block, column_block}; break;
      default: return out.bad_operand();
    }
    if (rows > physical_rows || columns > physical_columns) return out.bad_operand();
    auto input = Operand::at(tile, reg(tile, 3), f16, source, {matrices, *source_physical_rows, *source_physical_columns});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {matrices, physical_rows, physical_columns});
    if (!input || !output) return out.bad_address();
    const std::uint32_t copy_rows = std::min(rows, *source_rows), copy_columns = std::min(columns, *source_columns);
    for (std::uint32_t m = 0; m < matrices; ++m) {
      for (std::uint32_t r = 0; r < physical_rows; ++r) {
        for (std::uint32_t c = 0; c < physical_columns; ++c) {
          output->set({m, r, c}, r < copy_rows && c < copy_columns ? input->get({m, r, c}) : 0.0f);
        }
      }
    }
    output->write_back(tile);
    return out.done(cycles::unpack(source.order, matrices, physical_rows, physical_columns));
  }
  return std::nullopt;
}

}  // namespace
}  // namespace kernels

std::optional<RoutineOutcome> run_kernel(SimulatedTile& tile, const sdk::DecodedRoutine& routine) {
  const std::uint64_t before = tile.unwritten_reads.elements;
  auto outcome = kernels::run_named_kernel(tile, routine);
  if (tile.unwritten_reads.elements != before) {
    KORVEL_EVENT(Debug, "stand_ins::device", "kernel read unwritten tile memory", {"kernel", routine.body.name},
                 {"elements", tile.unwritten_reads.elements - before},
                 {"first_address", tile.unwritten_reads.first_address});
  }
  return outcome;
}

}  // namespace stand_ins::device
