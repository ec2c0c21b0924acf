#include "zaz-ozazoda/estimate/mid.h"

#include "support/arith.h"

namespace zaz_ozazoda::estimate::mid {

using ::zaz_ozazoda::mid::MidOperation;
using ::zaz_ozazoda::mid::MidProgram;
using ::zaz_ozazoda::mid::MidValue;

std::optional<MidAnalysis> analyze(const MidProgram&, const CopyCounts&) {
  // PLACEHOLDER: storage peaks and operation prices need the cost model.
  return std::nullopt;
}

std::optional<OperationCost> operation_cost(const MidOperation& operation, std::span<const MidValue>) {
  if (operation.repeat()) return OperationCost{};
  // PLACEHOLDER: copies and computes need the cost model.
  return std::nullopt;
}

std::optional<std::uint64_t> operation_cycles(std::span<const MidOperation> operations,
                                              std::span<const MidValue> values) {
  std::uint64_t total = 0;
  for (const MidOperation& operation : operations) {
    auto cost = operation_cost(operation, values);
    if (!cost) return std::nullopt;
    total = support::sat_add(total, cost->cycles);
  }
  return total;
}

}  // namespace zaz_ozazoda::estimate::mid
