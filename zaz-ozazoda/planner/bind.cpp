#include "zaz-ozazoda/planner/bind.h"

#include <algorithm>
#include <limits>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/tensor_bytes.h"

namespace zaz_ozazoda::planner::bind {

namespace {
constexpr std::uint64_t kInterleavedBound = 424'880;
constexpr std::uint64_t kTileBudgetCap = 586'960;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

bool plan_fits_operator_memory(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                               const tensor::TensorType& result, const compile::config::PipelineConfig& config) {
  auto [types, output] = plan.tensor_types(operands, result);
  types.push_back(std::move(output));
  std::uint64_t interleaved = 0;
  std::uint64_t standard = 0;
  for (const auto& t : types) {
    const std::uint64_t bytes = estimate::tensor::maximum_shard_bytes(t);
    auto& largest = t.format.layout.memory_class == tensor::MemoryClass::Ipu21Interleaved ? interleaved : standard;
    largest = std::max(largest, bytes);
  }
  if (interleaved > kInterleavedBound) return false;
  const std::uint64_t budget = std::min(config.tile_memory_budget_bytes, kTileBudgetCap);
  return sat_add(sat_add(interleaved, standard), config.standard_memory_reservation_bytes) <= budget;
}

}  // namespace zaz_ozazoda::planner::bind
