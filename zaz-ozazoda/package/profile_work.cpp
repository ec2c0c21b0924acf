/*
 * Estimates how many cycles a kernel run should need from its element or operation counts, as a
 * yardstick for the measured samples. Most models multiply a cost per element by two counts, the
 * logical elements for useful work and the stored ones, padding included, for physical work. Runs
 * without a model give no estimate rather than zero, and the instrumentation then leaves the cycle
 * fields out. Results stay in floating point until `format_cycles` writes them as text.
 */
#include "zaz-ozazoda/package/profile_work.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "support/arith.h"
#include "support/error.h"
#include "zaz-ozazoda/kernel/cost.h"

namespace zaz_ozazoda::package::profile {
namespace {

using Kind = tensor::Precision::Kind;
using Spec = kernel::TileKernelSpec;

// At a factor of 0.25, 100 useful and 128 physical elements give 25 and 32 cycles.
WorkEstimate per_element(double factor, std::uint64_t useful, std::uint64_t physical, std::string_view basis) {
  return {factor * static_cast<double>(useful), factor * static_cast<double>(physical), basis};
}

}  // namespace

// Multiplies the lengths of all dimensions. Extents 0 to 10, stored to 16, and 4 to 8 give 40
// logical and 64 stored elements. An end before the start counts as length 0 instead of wrapping,
// no extents at all give 1, and an overflowing product saturates.
std::uint64_t extent_elements(std::span<const tensor::ShardExtent> extents, bool stored) {
  std::uint64_t product = 1;
  for (const auto& e : extents) {
    const std::uint32_t end = stored ? e.physical_end : e.logical_end;
    product = support::sat_mul(product, end < e.start ? 0 : end - e.start);
  }
  return product;
}

std::optional<WorkEstimate> kernel_work_estimate(const kernel::KernelRun& run) {
  KORVEL_INVARIANT(!run.outputs.empty() && run.metadata && !run.metadata->requirements.outputs.empty(),
                   "a kernel run has an output view with its requirements");
  const auto& output = run.outputs.front();
  const std::uint64_t useful = extent_elements(output.extents, false);
  const std::uint64_t physical = extent_elements(output.extents, true);
  const Kind precision = run.metadata->requirements.outputs.front().precision().kind();
  // The stored length of the first input's last dimension decides which rates the layer-norm
  // models use. Without an input it stays 0, which rules out the wide rate.
  std::uint32_t width = 0;
  if (!run.inputs.empty() && !run.inputs.front().extents.empty()) {
    width = run.inputs.front().extents.back().stored_extent();
  }
  // A width of 768 is wide; 100 is not, being no multiple of 8, but still gets the half-precision
  // rate for F16 output.
  const bool wide = width >= 96 && width % 8 == 0;
  const bool half = precision == Kind::F16 && width % 4 == 0;
  const bool f8 = precision == Kind::F8F143;
  const auto& spec = run.spec();

  if (const auto* fill = spec.get_if<Spec::FillZero>()) {
    if (!fill->padding_only) return std::nullopt;
    return WorkEstimate{0, 0, "padding initialization: no useful tensor work"};
  }
  if (const auto* gemm = spec.get_if<Spec::Gemm>()) {
    if (!run.work) return std::nullopt;
    // Divides the run's own operation counts by a peak per cycle that depends on the multiply
    // format: 12800 useful operations in F16 make 100 cycles. Without those counts there is no
    // estimate.
    double peak = 32;
    if (gemm->multiply.kind() == Kind::F8F143) peak = 256;
    if (gemm->multiply.kind() == Kind::F16) peak = 128;
    return WorkEstimate{static_cast<double>(run.work->useful) / peak, static_cast<double>(run.work->executed) / peak,
                        "AMP FLOPs / IPU21 peak"};
  }
  if (spec.is<Spec::Gelu>()) {
    return per_element(f8 ? 3.5 : 3.0, useful, physical, "GeLU arithmetic and optional FP8 conversion");
  }
  if (spec.is<Spec::BiasGelu>()) {
    return per_element(f8 ? 3.25 : 2.75, useful, physical, "bias add, MIX GeLU and optional FP8 conversion");
  }
  if (spec.is<Spec::AddLayerNorm>()) {
    // Adds up a part for width and two for precision. Wide F16 output costs 1.375 + 1.5 + 0.25 =
    // 3.125 cycles per element; with neither advantage it is 5.5.
    const double f = (wide ? 1.375 : 3.0) + (half ? 1.5 : 2.0) + (half ? 0.25 : 0.5);
    return per_element(f, useful, physical, "residual add and layernorm arithmetic");
  }
  if (spec.is<Spec::LayerNorm>()) {
    const double f = (wide ? 0.875 : 2.0) + (half ? 1.5 : 2.0) + (f8 ? 0.5 : 0.0);
    return per_element(f, useful, physical, "layernorm: FP32 statistics/normalization and affine arithmetic");
  }
  if (spec.is<Spec::LayerNormMoments>() || spec.is<Spec::AddLayerNormMoments>()) {
    // Moments read their input once and write a few statistics: the input counts.
    KORVEL_INVARIANT(!run.inputs.empty(), "a layer-norm moments run has an input view");
    const std::uint64_t input = extent_elements(run.inputs.front().extents, false);
    const double f = (spec.is<Spec::AddLayerNormMoments>() ? 0.25 : 0.0) + (wide ? 0.875 : 2.0);
    return per_element(f, input, input,
                       "layernorm: FP32 sum and centered squares, including vector accumulation");
  }
  if (spec.is<Spec::LayerNormApply>()) {
    return per_element(half ? 1.5 : 2.0, useful, physical, "layernorm: normalization and affine arithmetic");
  }
  // Summing n partials takes n - 1 additions per element, shared by 4 elements at a time in F16
  // and 2 otherwise: 5 partials in F16 cost 1 cycle per element. Zero partials are handled apart,
  // so the subtraction cannot go below zero.
  if (const auto* sum = spec.get_if<Spec::ReductionSum>()) {
    if (f8) return std::nullopt;
    const double adds = sum->partials == 0 ? 0.0 : static_cast<double>(sum->partials - 1);
    return per_element(adds / (precision == Kind::F16 ? 4.0 : 2.0), useful, physical,
                       "vector reduction add issue slots");
  }
  if (spec.is<Spec::Add>()) {
    if (f8) return std::nullopt;
    return per_element(precision == Kind::F16 ? 0.25 : 0.5, useful, physical, "vector add issue slots");
  }
  // Turns elements into rows by dividing by the padded keys plus a fixed extra, then charges each
  // row a base cost, a cost per block of 16 keys and one for the rest. With 99 keys in F16 and no
  // split there are 6 blocks and 3 left over: 5 + 29 * 6 + 4 * 3 = 191 useful cycles per row, but
  // 195 physical ones, because leftover keys are rounded up to pairs.
  if (const auto* softmax = spec.get_if<Spec::AttentionSoftmax>()) {
    const std::uint64_t keys = softmax->key_columns;
    const std::uint64_t padded = softmax->padded_key_columns;
    const std::uint64_t divisor = padded + (f8 ? 64 : 16);
    const std::uint64_t useful_rows = useful / divisor;
    const std::uint64_t physical_rows = physical / divisor;
    const bool split = kernel::cost::f16_softmax_split_rows(physical_rows, keys, padded);
    const double a = split ? 15 : 5;
    const double c = f8 ? 31 : 29;
    const double q = static_cast<double>(keys / 16);
    const std::uint64_t s = keys % 16;
    return WorkEstimate{
        static_cast<double>(useful_rows) * (a + c * q + 4.0 * static_cast<double>(s)),
        static_cast<double>(physical_rows) * (a + c * q + 8.0 * static_cast<double>((s + 1) / 2)),
        "softmax: arithmetic/conversion issue slots, excluding loads and row addressing"};
  }
  // Format pairs not listed here, equal formats among them, have no estimate.
  if (const auto* cast = spec.get_if<Spec::Cast>()) {
    const Kind from = cast->from.kind();
    const Kind to = cast->to.kind();
    if (from == Kind::F8F143 && to == Kind::F16) {
      return per_element(0.25, useful, physical, "one vector conversion / 4 elements");
    }
    if (from == Kind::F16 && to == Kind::F8F143) {
      return per_element(0.125, useful, physical, "one vector conversion / 8 elements");
    }
    if ((from == Kind::F16 && to == Kind::F32) || (from == Kind::F32 && to == Kind::F16)) {
      return per_element(0.5, useful, physical, "one vector conversion / 2 elements");
    }
    return std::nullopt;
  }
  if (spec.is<Spec::Rearrange>()) {
    // The factors amount to 2 cycles per 8 bytes, which hold 8 elements in F8F143, 4 in F16 and 2
    // at 32 bits.
    const double f = f8 ? 0.25 : precision == Kind::F16 ? 0.5 : 1.0;
    return per_element(f, useful, physical, "dense copy baseline: 8-byte load + store / 2 issue slots");
  }
  // Flash attention and attention merges have no model.
  return std::nullopt;
}

std::string format_cycles(double value) {
  // Fixed notation with no precision is the shortest form that reads back
  // exactly; the largest double needs a little over 300 digits.
  std::array<char, 512> buffer{};
  // Infinities and NaN are spelled out here and never reach the conversion. NaN is the one value
  // that differs from itself.
  if (!std::isfinite(value)) return value != value ? "NaN" : value < 0 ? "-inf" : "inf";
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  KORVEL_INVARIANT(result.ec == std::errc{}, "a finite double fits {} characters", buffer.size());
  // `to_chars` writes no terminating zero, so the end of the text comes from the pointer it
  // returns.
  return std::string(buffer.data(), result.ptr);
}

}  // namespace zaz_ozazoda::package::profile
