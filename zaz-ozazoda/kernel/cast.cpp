/*
 * Builds the kernel call for a cast between precisions, refusing runs whose shapes, orders or
 * scales the kernel cannot take. call drives the work: it picks the symbol from the two
 * precisions, and F32 to F16 leaves early with one argument word. The other casts pass six words,
 * whose second is a scale for FP8 and F32 sources but a padded-row word for F16 sources. Only F16
 * to FP8 uses panel_rows, whose result must be known before check_f16_to_fp8 can test the output
 * size against it.
 */
#include "zaz-ozazoda/kernel/cast.h"

#include <optional>
#include <string_view>
#include <vector>

namespace zaz_ozazoda::kernel::cast {

namespace {

using tensor::AmpOrder;
using tensor::ElementOrder;
using tensor::Precision;
using Kind = Precision::Kind;

KernelAbiError mismatch() { return KernelAbiError::requirement_mismatch(); }

bool is_amp_left(const ElementOrder& order) { return order == ElementOrder::amp(AmpOrder::Left); }

// FP8 to FP8 is a real cast, since the two scales may differ. F16 to F32, F16 to F16 and F32 to
// F32 have no symbol and give nullopt, which call reports as unavailable.
std::optional<std::string_view> cast_symbol(Kind from, Kind to) {
  if (from == Kind::F8F143) {
    if (to == Kind::F8F143) return "cast_f8_f8";
    return to == Kind::F16 ? "cast_f8_f16" : "cast_f8_f32";
  }
  if (to == Kind::F8F143) return from == Kind::F16 ? "cast_f16_f8" : "cast_f32_f8";
  if (from == Kind::F32 && to == Kind::F16) return "cast_f32_f16";
  return std::nullopt;
}

// The kernels take scale exponents in the hardware's 6-bit range.
std::expected<std::uint32_t, KernelAbiError> hardware_scale(std::int32_t scale) {
  // A negative exponent is passed as a full 32-bit two's complement word, not cut to six bits: -1
  // becomes 0xffffffff.
  if (scale < -32 || scale > 31) return std::unexpected(KernelAbiError::fp8_scale(scale));
  return static_cast<std::uint32_t>(scale);
}

bool unpadded(const tensor::ShardExtent& e) { return e.physical_end == e.logical_end; }

// The shape checks of an F16-to-FP8 cast; returns the packed padded-row word.
std::expected<std::uint32_t, KernelAbiError> check_f16_to_fp8(const KernelRun& run, bool row_major_to_amp,
                                                              std::uint32_t panel) {
  // Taking front() is sound only because call has already asked check_operands for one input and
  // one output.
  const low::ShardView& in = run.inputs.front();
  const low::ShardView& out = run.outputs.front();
  const ElementOrder& out_order = run.output_access(0).order();
  if (!row_major_to_amp && run.input_access(0).order() != out_order) return std::unexpected(mismatch());
  const std::size_t rank = out.extents.size();
  if (in.extents.size() != rank) return std::unexpected(mismatch());
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const std::uint32_t a = in.extents[axis].stored_extent();
    const std::uint32_t b = out.extents[axis].stored_extent();
    if (a == b) continue;
    // Only an AMP-left output may be wider, on its last axis, to whole panels.
    if (axis + 1 != rank || !is_amp_left(out_order)) return std::unexpected(mismatch());
    // A row-major row of 20 may grow to 32, as 20 is whole groups of four. Between two AMP-left
    // views the source must end in a half panel and grow by exactly 16, such as 48 to 64. The sum
    // is done in 64 bits so that it cannot wrap.
    const bool fits = row_major_to_amp ? a % 4 == 0 && a <= b : a % 32 == 16 && std::uint64_t{b} == std::uint64_t{a} + 16;
    if (!fits) return std::unexpected(mismatch());
  }
  // The loop skips axes of equal size and never tests the output against 32, so both width rules
  // are enforced here. Rank 0 has no last axis to test.
  if (row_major_to_amp && (rank == 0 || last_physical_width(out) % 32 != 0 || last_physical_width(in) % 4 != 0)) {
    return std::unexpected(mismatch());
  }
  if (panel != 0) {
    // The largest panel for which 32 * panel still fits in 32 bits; one more would wrap to zero
    // and make the remainder below divide by zero.
    if (panel > 134217727) return std::unexpected(KernelAbiError::element_count_overflow());
    const auto elements = element_count(out);
    if (!elements) return std::unexpected(elements.error());
    if (*elements % (32 * panel) != 0) return std::unexpected(mismatch());
  }
  if (!row_major_to_amp) return 0;
  // The rows of a row-major source padded on its second-last axis: the
  // kernel skips the padding rows.
  if (in.extents.size() < 2) return std::unexpected(mismatch());
  const tensor::ShardExtent& rows = in.extents[in.extents.size() - 2];
  const std::uint32_t logical = rows.logical_extent();
  const std::uint32_t physical = rows.stored_extent();
  // Logical rows go in the low half and stored rows in the high half: 10 rows stored as 16 give 10
  // + 16 * 65536 = 1048586. A stored count of 65536 or more does not fit the high half and yields
  // 0, as does an unpadded source.
  if (logical < physical && physical < 65536) return logical | (physical << 16);
  return 0;
}

}  // namespace

// Finds the panel argument from the output's element order; 0 means no panel, and the caller then
// skips the panel checks. It tests for metadata and outputs itself, so it does not rely on
// check_operands having run.
std::expected<std::uint32_t, KernelAbiError> panel_rows(const KernelRun& run) {
  if (!run.metadata || run.outputs.empty() || run.metadata->requirements.outputs.empty()) {
    return std::unexpected(mismatch());
  }
  const ElementOrder& order = run.output_access(0).order();
  const auto amp = order.amp_order();
  const auto block = order.block_major_order();
  if (order == ElementOrder::row_major() || amp == AmpOrder::Output || amp == AmpOrder::TransposedOutput ||
      (block && block->column_block == 0)) {
    return 0;
  }
  const low::ShardView& out = run.outputs.front();
  // Besides refusing an output without axes, this keeps the division by width below from dividing
  // by zero.
  if (out.extents.empty() || last_physical_width(out) == 0) return std::unexpected(mismatch());
  const auto elements = element_count(out);
  if (!elements) return std::unexpected(elements.error());
  const std::uint32_t width = last_physical_width(out);
  if (block) return block->column_block;
  if (amp == AmpOrder::TransposedLeft) return width;
  if (amp == AmpOrder::TransposedRight) return 16;
  // AMP left: whole 32-column panels of c / w rows. A single row needs a
  // panel of its own unless the input is that same row, unpadded.
  const std::uint32_t rows = *elements / width;
  // The leading axes count together: an output of 2 by 3 by 64 has 384 elements and so 6 rows.
  if (rows != 1) return rows;
  if (run.inputs.empty()) return std::unexpected(mismatch());
  const low::ShardView& in = run.inputs.front();
  const auto in_elements = element_count(in);
  if (!in_elements) return std::unexpected(in_elements.error());
  const std::size_t in_rank = in.extents.size();
  const bool same_count = *in_elements == *elements;
  // Inputs of rank 0 or 1 lack the second-last axis that the final test reads. Where the answer
  // would hang on that axis the run is refused; otherwise it is 1 already.
  if (in_rank == 0) {
    if (same_count) return std::unexpected(mismatch());
    return 1;
  }
  const bool last_unpadded = unpadded(in.extents.back());
  if (in_rank == 1) {
    if (same_count && last_unpadded) return std::unexpected(mismatch());
    return 1;
  }
  // A 1 by 64 input without padding feeding a 1 by 64 output gives 0. If only 50 of its 64 columns
  // are logical, the result is 1.
  return same_count && last_unpadded && unpadded(in.extents[in_rank - 2]) ? 0 : 1;
}

std::expected<KernelCall, KernelAbiError> call(const KernelRun& run) {
  const auto* spec = run.metadata ? run.spec().get_if<TileKernelSpec::Cast>() : nullptr;
  if (!spec) return std::unexpected(mismatch());
  if (auto counts = check_operands(run, 1, 1); !counts) return std::unexpected(counts.error());
  const Kind from = spec->from.kind();
  const Kind to = spec->to.kind();
  const auto symbol = cast_symbol(from, to);
  if (!symbol) return std::unexpected(KernelAbiError::unavailable(run.spec()));
  const auto out_elements = element_count(run.outputs.front());
  if (!out_elements) return std::unexpected(out_elements.error());
  if (from == Kind::F32 && to == Kind::F16) return KernelCall::named(*symbol, {*out_elements});

  const bool row_major_to_amp =
      run.input_access(0).order() == ElementOrder::row_major() && is_amp_left(run.output_access(0).order());
  std::uint32_t source = 0;
  std::uint32_t panel = 0;
  if (from == Kind::F16) {
    const auto rows = panel_rows(run);
    if (!rows) return std::unexpected(rows.error());
    panel = *rows;
    const auto packed = check_f16_to_fp8(run, row_major_to_amp, panel);
    if (!packed) return std::unexpected(packed.error());
    source = *packed;
  } else {
    // An F32 source has no scale exponent, so 0 stands in and passes the range check.
    const auto scale = hardware_scale(from == Kind::F8F143 ? spec->from.scale_exponent() : 0);
    if (!scale) return std::unexpected(scale.error());
    source = *scale;
  }

  const low::ShardView& in = run.inputs.front();
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  if (row_major_to_amp) {
    // The source row as the kernel walks it: its logical width when that is
    // whole 4-element groups, else its stored width.
    if (in.extents.empty()) return std::unexpected(mismatch());
    y = last_physical_width(in);
    // 28 logical columns stored as 32 give x = 28, while 30 give x = 32 because 30 % 4 is 2. y is
    // the stored width in both cases.
    x = last_logical_width(in) % 4 == 0 ? last_logical_width(in) : y;
  } else {
    const auto in_elements = element_count(in);
    if (!in_elements) return std::unexpected(in_elements.error());
    x = *in_elements;
  }
  // Only an FP8 target has a scale; F16 and F32 targets pass 0.
  const auto target = hardware_scale(to == Kind::F8F143 ? spec->to.scale_exponent() : 0);
  if (!target) return std::unexpected(target.error());
  return KernelCall::named(*symbol, {*out_elements, source, *target, panel, x, y});
}

}  // namespace zaz_ozazoda::kernel::cast
