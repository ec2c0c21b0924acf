/*
 * Checks a run's shards and access requirements against what two groups of kernels accept, and
 * returns the numbers those kernels are called with. fp8_arguments has three outcomes: an error,
 * nothing when the run is not an F8F143 one, or four leading arguments. f16_row_width serves the
 * F16 path and yields just a width. A misfit in shape, order or precision becomes a requirement
 * mismatch, while a scale out of range and a failed element count keep their own errors.
 */
#include "zaz-ozazoda/kernel/output.h"

#include <algorithm>
#include <ranges>

namespace zaz_ozazoda::kernel::output {

namespace {

using tensor::ElementOrder;
using tensor::Precision;

bool is_amp_left(const ElementOrder& order) { return order == ElementOrder::amp(tensor::AmpOrder::Left); }

bool is_f16_row_major(const KernelAccess& access) {
  return access.precision() == Precision::f16() && access.order() == ElementOrder::row_major();
}

// The number of inputs of the kernels that can write F8F143, or nothing.
std::optional<std::size_t> fp8_input_count(const TileKernelSpec& spec) {
  if (spec.is<TileKernelSpec::Gelu>()) return 1;
  if (spec.is<TileKernelSpec::BiasGelu>()) return 2;
  if (spec.is<TileKernelSpec::LayerNorm>()) return 3;
  return std::nullopt;
}

KernelAbiError mismatch() { return KernelAbiError::requirement_mismatch(); }

}  // namespace

std::expected<std::optional<std::vector<std::uint32_t>>, KernelAbiError> fp8_arguments(const KernelRun& run) {
  // With no metadata or no required output there is no precision to inspect, so the answer is
  // nothing rather than an error.
  if (!run.metadata || run.metadata->requirements.outputs.empty()) return std::nullopt;
  const KernelAccess& out_access = run.output_access(0);
  const auto inputs = fp8_input_count(run.spec());
  if (out_access.precision().kind() != Precision::Kind::F8F143 || !inputs) return std::nullopt;

  const auto& requirements = run.metadata->requirements;
  // From here on the run is an F8F143 one, so a misfit is an error. The counts are compared before
  // front() is taken of either list.
  if (run.inputs.size() != *inputs || requirements.inputs.size() != *inputs || run.outputs.empty()) {
    return std::unexpected(mismatch());
  }
  const low::ShardView& in = run.inputs.front();
  const low::ShardView& out = run.outputs.front();
  if (in.extents.empty() || out.extents.empty()) return std::unexpected(mismatch());
  const std::uint32_t width = last_physical_width(in);
  if (width == 0 || width % 4 != 0 || width != last_logical_width(in)) return std::unexpected(mismatch());

  // Width 36 gives 64 for an AMP-left output, since (36 + 31) / 32 is 2 whole panels, while
  // row-major keeps 36. The sum is done in 64 bits so a width near the 32-bit limit cannot wrap.
  const bool amp_left = is_amp_left(out_access.order());
  if (!amp_left && out_access.order() != ElementOrder::row_major()) return std::unexpected(mismatch());
  // An AMP-left output holds whole panels of 32 columns.
  const std::uint64_t out_width = amp_left && width % 32 != 0 ? (std::uint64_t{width} + 31) / 32 * 32 : width;
  if (last_physical_width(out) != out_width) return std::unexpected(mismatch());
  if (in.extents.size() != out.extents.size() ||
      !std::ranges::equal(std::span(in.extents).first(in.extents.size() - 1),
                          std::span(out.extents).first(out.extents.size() - 1))) {
    return std::unexpected(mismatch());
  }
  if (!std::ranges::all_of(requirements.inputs, is_f16_row_major)) return std::unexpected(mismatch());

  const auto elements = element_count(in);
  if (!elements) return std::unexpected(elements.error());
  const std::int32_t scale = out_access.precision().scale_exponent();
  if (scale < -32 || scale > 31) return std::unexpected(KernelAbiError::fp8_scale(scale));
  // An input of 120 elements and width 20 gives 6 rows. A negative scale travels as its two's
  // complement bits: -3 becomes 0xFFFFFFFD.
  return std::vector<std::uint32_t>{*elements / width, width, static_cast<std::uint32_t>(scale), amp_left ? 1u : 0u};
}

std::expected<std::uint32_t, KernelAbiError> f16_row_width(const KernelRun& run) {
  if (run.outputs.empty() || !run.metadata || run.metadata->requirements.outputs.empty()) {
    return std::unexpected(mismatch());
  }
  const low::ShardView& out = run.outputs.front();
  if (out.extents.empty()) return std::unexpected(mismatch());
  const std::uint32_t width = last_logical_width(out);
  // The order is tested for the output alone; the inputs below need only be F16.
  if (width == 0 || width % 2 != 0 || !is_f16_row_major(run.output_access(0))) return std::unexpected(mismatch());
  const auto f16 = [](const KernelAccess& a) { return a.precision() == Precision::f16(); };
  if (!std::ranges::all_of(run.metadata->requirements.inputs, f16)) return std::unexpected(mismatch());
  return width;
}

}  // namespace zaz_ozazoda::kernel::output
