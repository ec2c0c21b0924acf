/*
 * Maps a GeLU, bias-GeLU or addition run to a kernel symbol and its argument words. The call first
 * settles the spec and operand counts, then asks the shared output checks whether the F8F143 path
 * applies, and only after that goes on to the F16 cases. Shapes are verified before the arguments
 * are built, so a run that does not fit ends in an error instead of a call.
 */
#include "zaz-ozazoda/kernel/pointwise.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zaz-ozazoda/kernel/output.h"

namespace zaz_ozazoda::kernel::pointwise {

namespace {

using tensor::Precision;
using Spec = TileKernelSpec;

KernelAbiError mismatch() { return KernelAbiError::requirement_mismatch(); }

// Whether `input` broadcasts onto `output` from the trailing axes: leading
// axes of width 1 stretch, every axis after them matches exactly.
bool broadcasts_onto(const low::ShardView& input, const low::ShardView& output) {
  // With input [8] on output [4, 8], q is 1 and p is 2, so the 8 is compared with output axis 1.
  // Input [1, 8] passes too, as its leading 1 is skipped, but [4, 1] fails: the skipping stops at
  // the 4, and the later 1 does not equal 8.
  const std::size_t q = input.extents.size();
  const std::size_t p = output.extents.size();
  if (q > p) return false;
  std::size_t i = 0;
  while (i < q && input.extents[i].stored_extent() == 1) ++i;
  for (; i < q; ++i) {
    const std::uint32_t width = input.extents[i].stored_extent();
    if (width == 0 || width != output.extents[p - q + i].stored_extent()) return false;
  }
  return true;
}

// Completes the four leading words from fp8_arguments. The bias kernel gets the stored output
// width as a fifth word; the plain one gets the stored input and output widths as a fifth and
// sixth.
std::expected<KernelCall, KernelAbiError> fp8_call(const KernelRun& run, std::vector<std::uint32_t> arguments) {
  const low::ShardView& in = run.inputs.front();
  const low::ShardView& out = run.outputs.front();
  if (run.spec().is<Spec::BiasGelu>()) {
    const auto bias = element_count(run.inputs[1]);
    if (!bias) return std::unexpected(bias.error());
    // The bias holds one value per column, so its element count has to equal the row width.
    if (in.extents.empty() || *bias != last_logical_width(in) || out.extents.empty()) {
      return std::unexpected(mismatch());
    }
    arguments.push_back(last_physical_width(out));
    return KernelCall::named("bias_gelu_f8", std::move(arguments));
  }
  if (in.extents.empty() || out.extents.empty()) return std::unexpected(mismatch());
  arguments.push_back(last_physical_width(in));
  arguments.push_back(last_physical_width(out));
  return KernelCall::named("gelu_f8", std::move(arguments));
}

}  // namespace

std::optional<std::string_view> gelu_symbol(const KernelRequirements& requirements) {
  if (requirements.inputs.size() != 1 || requirements.outputs.empty()) return std::nullopt;
  const KernelAccess& in = requirements.inputs.front();
  const KernelAccess& out = requirements.outputs.front();
  if (in.precision() != Precision::f16() || out.precision() != Precision::f16() ||
      in.format.layout != out.format.layout) {
    return std::nullopt;
  }
  return "gelu_tanh_approx_f16";
}

std::expected<KernelCall, KernelAbiError> call(const KernelRun& run) {
  if (!run.metadata) return std::unexpected(mismatch());
  const Spec& spec = run.spec();
  std::size_t inputs = 0;
  if (spec.is<Spec::Gelu>()) inputs = 1;
  else if (spec.is<Spec::BiasGelu>() || spec.is<Spec::Add>()) inputs = 2;
  else return std::unexpected(mismatch());
  // Has to precede the front() and inputs[1] accesses further down, which rely on the operand
  // counts.
  if (auto counts = check_operands(run, inputs, 1); !counts) return std::unexpected(counts.error());

  // The outer result carries a failed check, the inner optional says whether the F8F143 path
  // applies; an empty one falls through to F16.
  auto fp8 = output::fp8_arguments(run);
  if (!fp8) return std::unexpected(fp8.error());
  if (*fp8) return fp8_call(run, std::move(**fp8));

  const low::ShardView& out = run.outputs.front();
  const auto elements = element_count(out);
  if (!elements) return std::unexpected(elements.error());

  if (spec.is<Spec::Gelu>()) {
    const auto symbol = gelu_symbol(run.metadata->requirements);
    if (!symbol) return std::unexpected(KernelAbiError::unavailable(spec));
    if (*elements % 2 != 0) return std::unexpected(KernelAbiError::unsupported_element_count(*symbol, *elements, 2));
    return KernelCall::named(*symbol, {*elements});
  }
  if (spec.is<Spec::BiasGelu>()) {
    const auto width = output::f16_row_width(run);
    if (!width) return std::unexpected(width.error());
    const auto bias = element_count(run.inputs[1]);
    if (!bias) return std::unexpected(bias.error());
    // For a [4, 8] output the input must have the same extents and the bias 8 elements; the call
    // then gets 4 rows of width 8.
    if (run.inputs.front().extents != out.extents || *bias != *width) return std::unexpected(mismatch());
    return KernelCall::named("bias_gelu_f16", {*elements / *width, *width});
  }
  // Add
  if (run.output_access(0).precision() != Precision::f16()) return std::unexpected(KernelAbiError::unavailable(spec));
  // The output count comes first, then one count per input in order: output [4, 8] with inputs [4,
  // 8] and [8] gives 32, 32, 8.
  std::vector<std::uint32_t> arguments{*elements};
  for (const low::ShardView& input : run.inputs) {
    if (!broadcasts_onto(input, out)) return std::unexpected(mismatch());
  }
  for (const low::ShardView& input : run.inputs) {
    const auto count = element_count(input);
    if (!count) return std::unexpected(count.error());
    arguments.push_back(*count);
  }
  return KernelCall::named("add_f16", std::move(arguments));
}

}  // namespace zaz_ozazoda::kernel::pointwise
