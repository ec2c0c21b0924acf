/*
 * Picks the kernel and scalar arguments for the layer-norm family of specs. call() first checks
 * the metadata and operand counts, then offers the run to the FP8 path, and finally hands it to
 * whole_rows or statistics. Those two index operands directly and rely on the earlier checks, so
 * the order in call() matters. Row counts passed to kernels come from stored elements, while
 * logical widths set the row width and the expected number of moments.
 */
#include "zaz-ozazoda/kernel/normalization.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/arith.h"
#include "zaz-ozazoda/kernel/output.h"

namespace zaz_ozazoda::kernel::normalization {

namespace {

using tensor::ElementOrder;
using tensor::Precision;
using tensor::ShardExtent;
using Spec = TileKernelSpec;

KernelAbiError mismatch() { return KernelAbiError::requirement_mismatch(); }

// The product of the logical widths, or nothing past 64 bits.
std::optional<std::uint64_t> logical_product(std::span<const ShardExtent> extents) {
  // An empty list gives 1. Callers must handle the empty optional, which stands for an overflow.
  std::uint64_t p = 1;
  for (const ShardExtent& e : extents) {
    if (support::mul_overflows(p, std::uint64_t{e.logical_extent()}, p)) return std::nullopt;
  }
  return p;
}

struct Counts {
  std::size_t inputs = 0;
  std::size_t outputs = 1;
};

// One output is the default, so only AddLayerNormMoments has to state its second one. No value
// means that the spec does not belong to this family.
std::optional<Counts> operand_counts(const Spec& spec) {
  if (spec.is<Spec::AddLayerNorm>()) return Counts{4};
  if (spec.is<Spec::LayerNorm>()) return Counts{3};
  if (spec.is<Spec::LayerNormMoments>()) return Counts{1};
  if (spec.is<Spec::AddLayerNormMoments>()) return Counts{2, 2};
  if (spec.is<Spec::LayerNormApply>()) return Counts{4};
  return std::nullopt;
}

// Rows per call and row width, from output 0's elements and its logical row
// width. An output whose rows are logically empty has no row width to divide
// by, so it is refused.
std::expected<std::uint32_t, KernelAbiError> output_rows(const low::ShardView& out) {
  if (out.extents.empty()) return std::unexpected(mismatch());
  const std::uint32_t width = last_logical_width(out);
  if (width == 0) return std::unexpected(mismatch());
  const auto elements = element_count(out);
  if (!elements) return std::unexpected(elements.error());
  // Stored elements over logical width, so padding rows on leading axes are counted: stored widths
  // 10 and 64 with a logical width of 64 give 10 rows, even if fewer of them are logical. The zero
  // test above protects this division.
  return *elements / width;
}

std::expected<KernelCall, KernelAbiError> whole_rows(const KernelRun& run) {
  const Spec& spec = run.spec();
  // FP8 runs that fp8_arguments accepts never get here; any other output precision than F16 is
  // reported as unavailable, not as a mismatch.
  if (run.output_access(0).precision() != Precision::f16()) return std::unexpected(KernelAbiError::unavailable(spec));
  const auto width = output::f16_row_width(run);
  if (!width) return std::unexpected(width.error());
  const low::ShardView& out = run.outputs.front();
  // Rank 0 is ruled out first, because last_physical_width requires an axis. The stored width must
  // equal the row width, which makes the division below exact: stored widths 3, 32 and 64 hold
  // 6144 elements and give the arguments 96 and 64.
  if (out.extents.empty() || last_physical_width(out) != *width) return std::unexpected(mismatch());
  const bool add = spec.is<Spec::AddLayerNorm>();
  // Inputs 0 and 1 must have exactly the output's extents.
  if (add && (run.inputs[0].extents != out.extents || run.inputs[1].extents != out.extents)) {
    return std::unexpected(mismatch());
  }
  const auto elements = element_count(out);
  if (!elements) return std::unexpected(elements.error());
  return KernelCall::named(add ? "add_layer_norm_f16" : "layer_norm_f16", {*elements / *width, *width});
}

std::expected<KernelCall, KernelAbiError> statistics(const KernelRun& run) {
  const Spec& spec = run.spec();
  const low::ShardView& in = run.inputs.front();
  const KernelAccess& in_access = run.input_access(0);
  if (spec.is<Spec::AddLayerNormMoments>()) {
    // Output 1 is the sum itself, stored like input 0.
    const KernelAccess& other = run.input_access(1);
    const KernelAccess& sum = run.output_access(1);
    const auto same_format = [&](const KernelAccess& a) {
      return a.precision() == in_access.precision() && a.format.layout == in_access.format.layout;
    };
    // Both addends and the sum must agree in extents, precision and layout, so the checks on input
    // 0 further down hold for all three.
    if (run.inputs[1].extents != in.extents || run.outputs[1].extents != in.extents || !same_format(sum) ||
        !same_format(other)) {
      return std::unexpected(mismatch());
    }
  }

  if (in.extents.empty()) return std::unexpected(mismatch());
  const std::uint32_t width = last_logical_width(in);
  if (width == 0) return std::unexpected(mismatch());
  const auto logical = logical_product(in.extents);
  // Keeping rows below 2^31 makes the cast lossless and lets 2 * rows fit in 32 bits; the largest
  // allowed value doubles to 2^32 - 2.
  if (!logical || *logical / width >= (std::uint64_t{1} << 31)) {
    return std::unexpected(KernelAbiError::element_count_overflow());
  }
  const auto rows = static_cast<std::uint32_t>(*logical / width);
  // The last axis must be a multiple of 4 wide and unpadded, so from here on the logical width is
  // also the stored one.
  if (width % 4 != 0 || last_physical_width(in) != width || in_access.precision() != Precision::f16() ||
      in_access.order() != ElementOrder::row_major() || run.output_access(0).order() != ElementOrder::row_major()) {
    return std::unexpected(mismatch());
  }

  const low::ShardView& out = run.outputs.front();
  if (const auto* apply = spec.get_if<Spec::LayerNormApply>()) {
    const std::uint32_t parts = apply->parts;
    std::uint32_t moments = 0;
    // Two moments per row and part: 128 rows in 4 parts need 1024. The doubling happens in 32 bits
    // before the checked multiply and relies on the row limit above.
    if (support::mul_overflows(2 * rows, parts, moments)) {
      return std::unexpected(KernelAbiError::element_count_overflow());
    }
    const auto f16 = [&](std::size_t k) { return run.input_access(k).precision() == Precision::f16(); };
    // Comparing the optional product with moments also refuses an overflow, since an empty
    // optional is unequal to any number. Input 0 is already known to be F16.
    if (parts == 0 || run.output_access(0).precision() != Precision::f16() || !f16(1) || !f16(2) ||
        run.input_access(3).precision() != Precision::f32() || logical_product(run.inputs[3].extents) != moments) {
      return std::unexpected(mismatch());
    }
    const auto out_rows = output_rows(out);
    if (!out_rows) return std::unexpected(out_rows.error());
    return KernelCall::named("layer_norm_apply", {*out_rows, last_logical_width(out), parts});
  }

  // The moments: two F32 statistics per row.
  const auto moments = element_count(out);
  if (!moments) return std::unexpected(moments.error());
  // Compares the stored size of the output with the logical rows of the input, so 128 rows need
  // exactly 256 stored elements.
  if (run.output_access(0).precision() != Precision::f32() || *moments != std::uint64_t{2} * rows) {
    return std::unexpected(mismatch());
  }
  if (spec.is<Spec::AddLayerNormMoments>()) {
    const auto elements = element_count(in);
    if (!elements) return std::unexpected(elements.error());
    // Counts the input's stored rows; the division is exact because its last axis is unpadded.
    return KernelCall::named("add_layer_norm_moments", {*elements / width, width});
  }
  // The rows come from the output here: 256 moments with a last axis of 2 give 128 rows. The width
  // passed on is still that of the input.
  const auto out_rows = output_rows(out);
  if (!out_rows) return std::unexpected(out_rows.error());
  return KernelCall::named("layer_norm_moments", {*out_rows, width});
}

}  // namespace

std::expected<KernelCall, KernelAbiError> call(const KernelRun& run) {
  // Must come before spec(), which dereferences the metadata.
  if (!run.metadata) return std::unexpected(mismatch());
  const Spec& spec = run.spec();
  const auto counts = operand_counts(spec);
  if (!counts) return std::unexpected(mismatch());
  if (auto checked = check_operands(run, counts->inputs, counts->outputs); !checked) {
    return std::unexpected(checked.error());
  }
  auto fp8 = output::fp8_arguments(run);
  if (!fp8) return std::unexpected(fp8.error());
  // The outer layer of fp8 carries an error and the inner one says whether the FP8 kernel applies.
  // An empty inner value falls through to the paths below.
  if (*fp8) return KernelCall::named("layer_norm_f8", std::move(**fp8));
  if (spec.is<Spec::AddLayerNorm>() || spec.is<Spec::LayerNorm>()) return whole_rows(run);
  return statistics(run);
}

}  // namespace zaz_ozazoda::kernel::normalization
