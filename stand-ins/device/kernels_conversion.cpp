#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "stand-ins/device/kernels_common.h"

namespace stand_ins::device::kernels {

namespace {

// F32 elements rounded to F16, in one order.
RoutineOutcome cast_f32_f16(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines&) {
  Outcome out{tile};
  const std::uint32_t count = reg(tile, 4);
  auto input = Operand::at(tile, reg(tile, 3), kF32, kRowMajor, {count});
  auto output = Operand::at(tile, reg(tile, 2), kF16, kRowMajor, {count});
  if (!input || !output) return out.bad_address();
  for (std::uint32_t i = 0; i < count; ++i) output->set_linear(i, input->get_linear(i));
  output->write_back(tile);
  return out.done(cycles::cast(Number::F32, Number::F16, count, 0));
}

// Casts from or to F143 (cast_<from>_<to>). Arguments: output count, source
// scale, target scale, panel rows, then the input count and 0 when both
// share one element order, or the cast row width and the stored row width
// when a row-major source re-packs.
RoutineOutcome cast_f8(SimulatedTile& tile, const sdk::DecodedRoutine& routine, const Defines&) {
  const std::string_view name = routine.body.name;
  Outcome out{tile};
  const std::uint32_t count = reg(tile, 4), input_count = reg(tile, 8);
  const auto source_scale = static_cast<std::int32_t>(reg(tile, 5));
  const auto target_scale = static_cast<std::int32_t>(reg(tile, 6));
  // An F16 source has no scale: register 5 carries the padded-row word.
  const bool scaled_source = name != "cast_f16_f8";
  if ((scaled_source && (source_scale < -32 || source_scale > 31)) || target_scale < -32 || target_scale > 31) {
    return out.bad_operand();
  }
  const std::string_view from = name.substr(5, name.find('_', 5) - 5), to = name.substr(name.rfind('_') + 1);
  const ElementType source = from == "f8" ? f143(source_scale) : from == "f16" ? kF16 : kF32;
  const ElementType target = to == "f8" ? f143(target_scale) : to == "f16" ? kF16 : kF32;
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
    auto input = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {rows, stored});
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
    auto input = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {input_count});
    auto output = Operand::at(tile, reg(tile, 2), target, kRowMajor, {count});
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
  auto input = Operand::at(tile, reg(tile, 3), source, kRowMajor, {count});
  auto output = Operand::at(tile, reg(tile, 2), target, kRowMajor, {count});
  if (!input || !output) return out.bad_address();
  for (std::uint32_t i = 0; i < count; ++i) output->set_linear(i, input->get_linear(i));
  output->write_back(tile);
  return out.done(cycles::cast(source.number, target.number, count, panel));
}

// From a row-major shard of m matrices (rows x columns, unpadded) into
// the target order over the padded extents; padding is written as zero.
RoutineOutcome rearrange(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines& defines) {
  Outcome out{tile};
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
  auto input = Operand::at(tile, reg(tile, 3), kF16, kRowMajor, {matrices, rows, columns});
  auto output = Operand::at(tile, reg(tile, 2), kF16, target, {matrices, physical_rows, physical_columns});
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

// From the source order (the job's order code; the transposed AMP
// source has its own assembly job without one) into row-major rows.
RoutineOutcome unpack(SimulatedTile& tile, const sdk::DecodedRoutine&, const Defines& defines) {
  Outcome out{tile};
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
  auto input = Operand::at(tile, reg(tile, 3), kF16, source, {matrices, *source_physical_rows, *source_physical_columns});
  auto output = Operand::at(tile, reg(tile, 2), kF16, kRowMajor, {matrices, physical_rows, physical_columns});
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

constexpr KernelEntry kConversionKernels[] = {
    {"cast_f32_f16", "", cast_f32_f16},
    {"cast_f8_f8", "", cast_f8},
    {"cast_f8_f16", "", cast_f8},
    {"cast_f8_f32", "", cast_f8},
    {"cast_f16_f8", "", cast_f8},
    {"cast_f32_f8", "", cast_f8},
    {"rearrange_row_major_to_amp_f16_*", "", rearrange},
    {"unpack_amp_to_row_major_f16_*", "", unpack},
};

}  // namespace

std::span<const KernelEntry> conversion_kernels() { return kConversionKernels; }

}  // namespace stand_ins::device::kernels
