/*
 * Sums the bytes of a graph's parameters and weighs them against the room of all tiles together.
 * The arithmetic reports no error itself; the check built on it turns the figures into a pass or a
 * refusal. Only totals are compared, so a pass does not promise that a placement exists.
 */
#include "zaz-ozazoda/compile/parameter_fit.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/arith.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace zaz_ozazoda::compile {

ParameterFit parameter_fit(const graph::ComputeGraph& graph, const config::PipelineConfig& config) {
  ParameterFit fit;
  for (const graph::GraphInput& input : graph.inputs()) {
    if (input.kind != graph::GraphInputKind::Parameter) continue;
    // Stays 0 when neither map names the input, so that parameter adds nothing to the sum.
    std::uint32_t element_bytes = 0;
    if (const auto fixed = config.inputs.find(input.value); fixed != config.inputs.end()) {
      element_bytes = fixed->second.precision.element_bytes();
    } else if (const auto automatic = config.automatic_inputs.find(input.value);
               automatic != config.automatic_inputs.end()) {
      element_bytes = automatic->second.element_bytes();
    }
    // Saturates because a wrapped sum would make a huge graph look small; 1000 elements of 2 bytes
    // add 2000.
    fit.needed = support::sat_add(fit.needed, support::sat_mul(input.shape.elements(), element_bytes));
  }
  constexpr memory::AddressRange data = memory::kProgramData;
  const std::uint64_t budget = std::min<std::uint64_t>(config.tile_memory_budget_bytes, data.end - data.start);
  // A reservation above the budget leaves 0, not a wrapped huge number.
  fit.per_tile = support::sat_sub(budget, config.standard_memory_reservation_bytes);
  fit.offered = support::sat_mul(fit.per_tile, config.tile_count);
  return fit;
}

std::expected<void, package::PackageBuildError> check_parameter_fit(const graph::ComputeGraph& graph,
                                                                    const config::PipelineConfig& config) {
  const ParameterFit fit = parameter_fit(graph, config);
  // An exact fit passes, as does a graph needing 0 bytes even when nothing is offered.
  if (fit.needed <= fit.offered) return {};
  return std::unexpected(package::PackageBuildError::invalid(
      fmt::format("the parameters need {} bytes but the tiles offer them {} bytes ({} tiles x {} bytes)", fit.needed,
                  fit.offered, config.tile_count, fit.per_tile)));
}

}  // namespace zaz_ozazoda::compile
