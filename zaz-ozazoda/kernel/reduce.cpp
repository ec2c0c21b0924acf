/*
 * Maps a partial-sum run to the F16 or F32 adding kernel. The output precision picks the symbol,
 * and the spec's partial count and the output's element count become its two arguments.
 */
#include "zaz-ozazoda/kernel/reduce.h"

#include <string_view>

namespace zaz_ozazoda::kernel::reduce {

std::expected<KernelCall, KernelAbiError> call(const KernelRun& run) {
  const auto* spec = run.metadata ? run.spec().get_if<TileKernelSpec::ReductionSum>() : nullptr;
  if (!spec) return std::unexpected(KernelAbiError::requirement_mismatch());
  if (auto counts = check_operands(run, 2, 1); !counts) return std::unexpected(counts.error());
  // F16 partials are added by "reduce_sum_f16"; the partials of an F32
  // product are F32 and are added, inputs and output alike, by "reduce_sum_f32".
  const tensor::Precision precision = run.output_access(0).precision();
  std::string_view symbol;
  if (precision == tensor::Precision::f16()) {
    symbol = "reduce_sum_f16";
  } else if (precision == tensor::Precision::f32() && run.input_access(0).precision() == precision &&
             run.input_access(1).precision() == precision) {
    symbol = "reduce_sum_f32";
  } else {
    return std::unexpected(KernelAbiError::requirement_mismatch());
  }
  const auto elements = element_count(run.outputs.front());
  if (!elements) return std::unexpected(elements.error());
  // Fewer than two partials leave nothing to add, and the subtraction below needs a count of at
  // least one. This case shares the error for a count that is not a multiple of 8.
  if (spec->partials < 2 || *elements % 8 != 0 || run.outputs.front().extents.empty()) {
    return std::unexpected(KernelAbiError::unsupported_element_count(symbol, *elements, 8));
  }
  // Passes the number of additions per element: 4 partials need 3.
  return KernelCall::named(symbol, {spec->partials - 1u, *elements});
}

}  // namespace zaz_ozazoda::kernel::reduce
