#include "zaz-ozazoda/kernel/reduce.h"

#include <string_view>

namespace zaz_ozazoda::kernel::reduce {

std::expected<KernelCall, KernelAbiError> call(const KernelRun& run) {
  const auto* spec = run.metadata ? run.spec().get_if<TileKernelSpec::ReductionSum>() : nullptr;
  if (!spec) return std::unexpected(KernelAbiError::requirement_mismatch());
  if (auto counts = check_operands(run, 2, 1); !counts) return std::unexpected(counts.error());
  if (run.output_access(0).precision() != tensor::Precision::f16()) {
    return std::unexpected(KernelAbiError::requirement_mismatch());
  }
  constexpr std::string_view kSymbol = "reduce_sum_f16";
  const auto elements = element_count(run.outputs.front());
  if (!elements) return std::unexpected(elements.error());
  if (spec->partials < 2 || *elements % 8 != 0 || run.outputs.front().extents.empty()) {
    return std::unexpected(KernelAbiError::unsupported_element_count(kSymbol, *elements, 8));
  }
  return KernelCall::named(kSymbol, {spec->partials - 1u, *elements});
}

}  // namespace zaz_ozazoda::kernel::reduce
