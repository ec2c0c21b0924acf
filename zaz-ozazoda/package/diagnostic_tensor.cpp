/*
 * Describes where mid-level values lie on the device by joining three sources: the tile graph
 * gives a value's views and blocks, the placement gives each block's address, and the topology
 * turns its tile into a physical one. package_inputs applies that join to the graph's inputs and
 * stops at the first failure. The multiply precisions come from kernel run metadata alone and need
 * no placement.
 */
#include "zaz-ozazoda/package/diagnostic_tensor.h"

#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::package {

std::expected<DiagnosticTensor, PackageBuildError> diagnostic_tensor(const low::LowProgram& program,
                                                                     const place::Placement& placement,
                                                                     const ipu_target::Topology& topology,
                                                                     mid::MidValueId value,
                                                                     std::optional<std::string> name) {
  KORVEL_INVARIANT(program.graph != nullptr, "low-level program without a tile graph");
  const low::TileGraph& graph = *program.graph;
  if (value.value >= graph.mid_values.size()) {
    return std::unexpected(PackageBuildError::invalid("diagnostic mid-level value is missing"));
  }
  const mid::MidValue& mid_value = graph.mid_values[value.value];

  std::vector<DiagnosticShard> shards;
  // A value the expansion gave no views holds no placed element.
  if (value.value < graph.value_views.size()) {
    // The shard id of a view is both the index into the graph's block values and the key into the
    // placement's addresses. Skipped views leave no gap: if the middle one of three is
    // unmaterialized, the result holds two shards, so a shard's position is not its view index.
    for (const low::ShardView& view : graph.value_views[value.value]) {
      if (view.shard.value >= graph.values.size()) continue;
      const low::BlockValue& block = graph.values[view.shard.value];
      // Tested before the address lookup, so that a block without storage does not fail as a
      // missing placement.
      if (std::holds_alternative<low::ShardDefinition::Unmaterialized>(block.definition.kind)) continue;
      const auto address = placement.addresses.find(view.shard);
      if (address == placement.addresses.end()) {
        return std::unexpected(PackageBuildError::invalid("diagnostic shard placement is missing"));
      }
      auto physical = topology.physical(block.tile);
      if (!physical) return std::unexpected(PackageBuildError(std::move(physical.error())));
      shards.push_back({block, view, address->second, *physical});
    }
  }
  return DiagnosticTensor{std::move(name), mid_value.tensor_type.shape, std::move(shards), mid_value.origin,
                          mid_value.tensor_type.format.precision};
}

std::expected<std::vector<DiagnosticTensor>, PackageBuildError> package_inputs(const low::LowProgram& program,
                                                                               const place::Placement& placement,
                                                                               const ipu_target::Topology& topology) {
  KORVEL_INVARIANT(program.graph != nullptr, "low-level program without a tile graph");
  std::vector<DiagnosticTensor> tensors;
  tensors.reserve(program.graph->inputs.size());
  for (const mid::MidInput& input : program.graph->inputs) {
    auto tensor = diagnostic_tensor(program, placement, topology, input.value, input.name);
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    tensors.push_back(std::move(*tensor));
  }
  return tensors;
}

MultiplyPrecisions package_multiply_precisions(const low::LowProgram& program) {
  KORVEL_INVARIANT(program.graph != nullptr, "low-level program without a tile graph");
  MultiplyPrecisions precisions;
  // Runs without metadata, with another kernel kind or with no source operation add no entry, so a
  // lookup in the result can miss.
  for (const kernel::KernelRun& run : program.graph->kernel_runs) {
    if (!run.metadata) continue;
    const auto* gemm = run.metadata->spec.get_if<kernel::TileKernelSpec::Gemm>();
    const auto& operation = run.metadata->provenance.operation;
    if (gemm && operation) precisions.insert_or_assign(*operation, gemm->multiply);
  }
  return precisions;
}

}  // namespace zaz_ozazoda::package
