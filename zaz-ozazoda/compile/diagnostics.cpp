/*
 * Describes a lowered and placed program for later readback: its inputs, outputs and, on request,
 * the results at each checkpoint, along with the precisions of its values and multiplications.
 * describe_package first derives the topology from the graph's tile count and then passes it with
 * the program and placement to each tensor description. Checkpoint entries are paired by position
 * with the stops of the root schedule, and a pairing that does not come out even is returned as an
 * error.
 */
#include "zaz-ozazoda/compile/diagnostics.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/package/diagnostic_tensor.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::compile {
namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::compile";

using package::PackageBuildError;

// The checkpoints the device stops at, in order: those of the root schedule
// (checkpoints inside repeat bodies are never run).
std::vector<low::BlockOperation::Checkpoint> checkpoint_stops(const low::TileGraph& graph) {
  std::vector<low::BlockOperation::Checkpoint> stops;
  // Schedule order is kept because describe_checkpoints pairs stops with entries by index.
  for (const low::BlockOperation& operation : graph.schedule.operations)
    if (const auto* checkpoint = operation.get_if<low::BlockOperation::Checkpoint>()) stops.push_back(*checkpoint);
  return stops;
}

void log_recorded(graph::OperationId operation, const package::DiagnosticTensor& tensor) {
  // Tested before anything is formatted, so the debug strings below are not built when nobody will
  // read them.
  if (!support::log::enabled(support::log::Level::Debug, kTarget)) return;
  const package::DiagnosticShard* first = tensor.shards.empty() ? nullptr : &tensor.shards.front();
  // Stands in for the three fields read through `first`, which is null for a tensor without
  // shards.
  const std::string none = "None";
  KORVEL_EVENT(Debug, kTarget, "recorded diagnostic tensor", {"operation", operation.value},
               {"value", tensor.value.value}, {"shape", support::debug(tensor.shape.dims)},
               {"precision", support::debug(tensor.precision)}, {"shards", tensor.shards.size()},
               {"order", first ? support::debug(first->block.tensor_type.format.layout.order) : none},
               {"memory_class", first ? support::debug(first->block.tensor_type.format.layout.memory_class) : none},
               {"first_extents", first ? support::debug(first->block.extents) : none});
}

std::expected<std::vector<package::DiagnosticCheckpoint>, PackageBuildError> describe_checkpoints(
    const low::LowProgram& program, const place::Placement& placement, const ipu_target::Topology& topology) {
  const low::TileGraph& graph = *program.graph;
  const auto stops = checkpoint_stops(graph);
  std::vector<package::DiagnosticCheckpoint> checkpoints;
  for (const auto& [operation, results] : graph.operation_results) {
    std::vector<package::DiagnosticTensor> tensors;
    // Becomes true as soon as one result has a shard; results without shards are still kept in
    // `tensors`.
    bool placed = false;
    for (const mid::MidValueId value : results) {
      auto tensor = package::diagnostic_tensor(program, placement, topology, value, std::nullopt);
      if (!tensor) return std::unexpected(std::move(tensor.error()));
      placed = placed || !tensor->shards.empty();
      tensors.push_back(std::move(*tensor));
    }
    // Counts entries written so far, not operations visited. With stops at operations 2 and 5 and
    // results for 2, 4 and 5, where 4 is unplaced, 2 takes k = 0, 4 is skipped at k = 1, and 5
    // then matches stop 1.
    const std::size_t k = checkpoints.size();
    // The bounds test must come first, as k may already equal the number of stops.
    const bool stop_here = k < stops.size() && stops[k].operation == operation;
    // An operation without placed results still gets its entry when the
    // device stops after it; otherwise every later stop would be paired with
    // the wrong entry.
    if (!placed && !stop_here) continue;
    // Reached only with placed results. In the example above, a placed operation 4 would meet the
    // stop of operation 5 and fail here.
    if (!stop_here)
      return std::unexpected(PackageBuildError::invalid(fmt::format(
          "diagnostic checkpoint {} of operation {} has no matching checkpoint stop", k, operation.value)));
    for (const auto& tensor : tensors) log_recorded(operation, tensor);
    // stops[k] is in range because stop_here held, and it supplies the breakpoint that ties this
    // entry to its stop.
    checkpoints.push_back(package::DiagnosticCheckpoint{operation, std::move(tensors), stops[k].breakpoint});
  }
  // Each entry used up one stop, so a difference can only mean stops left over, such as three
  // stops of which the recorded results matched two.
  if (checkpoints.size() != stops.size())
    return std::unexpected(PackageBuildError::invalid(fmt::format(
        "the program stops at {} checkpoints but {} were recorded", stops.size(), checkpoints.size())));
  return checkpoints;
}

}  // namespace

std::expected<ipu_target::Topology, PackageBuildError> program_topology(std::uint16_t tile_count) {
  // Checked before the loop so that d600_physical is asked only about tiles the device has: 1472
  // passes, 1473 does not.
  if (tile_count > ipu_target::Topology::d600().tile_count())
    return std::unexpected(PackageBuildError::invalid(fmt::format(
        "a program of {} tiles does not fit the {} tiles of the device", tile_count,
        ipu_target::Topology::d600().tile_count())));
  std::vector<std::uint16_t> physical;
  physical.reserve(tile_count);
  // Position t holds the physical tile of program tile t, so a smaller program uses the first
  // tile_count entries of the mapping.
  for (std::uint16_t t = 0; t < tile_count; ++t) physical.push_back(ipu_target::ipu21::fabric::d600_physical(t));
  auto topology = ipu_target::Topology::make(std::move(physical));
  if (!topology) return std::unexpected(PackageBuildError(std::move(topology.error())));
  return std::move(*topology);
}

std::expected<PackageDiagnostics, PackageBuildError> describe_package(const low::LowProgram& program,
                                                                      const place::Placement& placement,
                                                                      bool checkpoints) {
  const low::TileGraph& graph = *program.graph;
  auto topology = program_topology(graph.tile_count);
  if (!topology) return std::unexpected(std::move(topology.error()));

  PackageDiagnostics out;
  auto inputs = package::package_inputs(program, placement, *topology);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  out.inputs = std::move(*inputs);

  for (std::size_t i = 0; i < graph.yields.size(); ++i) {
    // The name carries the position among the yields, so the third one is "output.2"; reordering
    // the yields renames the outputs.
    auto tensor = package::diagnostic_tensor(program, placement, *topology, graph.yields[i], fmt::format("output.{}", i));
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    out.outputs.push_back(std::move(*tensor));
  }

  if (checkpoints) {
    auto described = describe_checkpoints(program, placement, *topology);
    if (!described) return std::unexpected(std::move(described.error()));
    out.checkpoints = std::move(*described);
  }

  // Several mid values can share an origin. try_emplace leaves an existing entry alone, so the
  // first one in mid_values order sets the precision and later ones do not overwrite it.
  for (const mid::MidValue& value : graph.mid_values)
    out.value_precisions.try_emplace(value.origin, value.tensor_type.format.precision);
  out.multiply_precisions = package::package_multiply_precisions(program);
  return out;
}

}  // namespace zaz_ozazoda::compile
