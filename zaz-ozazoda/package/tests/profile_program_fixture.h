/*
 * Builds low programs in two stages: ProgramBuilder stores kernels, copies, exchange phases and
 * repeats in shared tables and hands back work items that refer to them by index, and program()
 * then arranges such items into tiles. From a finished program, tile_program derives one tile step
 * for each of these work items, in the same order and nesting. An item is therefore meaningful
 * only with the builder that made it, and it must exist before the repeat body or tile that
 * contains it.
 */
#pragma once
// Small low programs with their tile programs, built by hand for the profile
// instrumentation tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/tile/tile_program.h"

namespace zaz_ozazoda::package::fixture {

using low::TileWork;
using tensor::ShardExtent;

// An operation or value that is not given stays unset in the result, which is how tests describe
// work that belongs to no operation. Id 0 is a real id and differs from leaving it out.
inline low::WorkProvenance provenance(std::optional<std::uint32_t> operation, std::optional<std::uint32_t> value = {},
                                      low::WorkReason reason = low::WorkReason::OperatorKernel) {
  low::WorkProvenance p;
  if (operation) p.operation = graph::OperationId(*operation);
  if (value) p.value = mid::MidValueId(*value);
  p.reason = reason;
  return p;
}

// Rows by columns, padded to `stored` columns.
inline std::vector<ShardExtent> matrix(std::uint32_t rows, std::uint32_t columns, std::uint32_t stored = 0) {
  // Each extent holds the dimension, start, end and stored size. A stored size of 0 means no
  // padding, so matrix(4, 8) stores 32 elements; matrix(4, 6, 8) also stores 32 but has only 24
  // logical ones.
  return {ShardExtent{0, 0, rows, rows}, ShardExtent{1, 0, columns, stored == 0 ? columns : stored}};
}

struct KernelShape {
  std::vector<ShardExtent> output = matrix(4, 8);
  tensor::Precision precision = tensor::Precision::f16();  // of the output
  std::vector<std::vector<ShardExtent>> inputs = {matrix(4, 8)};
  // Left empty unless a test supplies it; the GEMM estimates are computed from it and do not exist
  // without it.
  std::optional<kernel::ArithmeticWork> work;
};

struct ProgramBuilder {
  std::shared_ptr<low::TileGraph> graph = std::make_shared<low::TileGraph>();
  std::vector<low::RepeatRun> repeats;

  low::ShardView view(std::vector<ShardExtent> extents, tensor::Precision precision) {
    low::BlockValue v;
    // The id is the value's index in the graph, so it must be taken before the push. The extents
    // are copied into the value first, as the returned view then moves them away.
    v.id = low::BlockValueId(static_cast<std::uint32_t>(graph->values.size()));
    v.tensor_type.format.precision = precision;
    v.extents = extents;
    graph->values.push_back(v);
    return low::ShardView{v.id, std::move(extents)};
  }

  TileWork kernel(kernel::TileKernelSpec spec, low::WorkProvenance origin, KernelShape shape = {}) {
    kernel::KernelRun run;
    run.outputs.push_back(view(shape.output, shape.precision));
    // Inputs get the same precision as the output, and each view adds its own value to the graph.
    for (auto& input : shape.inputs) run.inputs.push_back(view(input, shape.precision));
    auto metadata = std::make_shared<kernel::KernelRunMetadata>();
    metadata->requirements.outputs.push_back(kernel::KernelAccess{tensor::TensorFormat{shape.precision, {}}});
    metadata->spec = std::move(spec);
    metadata->provenance = origin;
    run.metadata = std::move(metadata);
    run.work = shape.work;
    graph->kernel_runs.push_back(std::move(run));
    // The run has already been added, so its index is the size less one.
    return {TileWork::Kernel{static_cast<std::uint32_t>(graph->kernel_runs.size() - 1)}};
  }

  TileWork copy(std::uint32_t bytes, low::CopyPattern pattern = low::CopyPattern::contiguous(),
                std::uint32_t source_offset = 0) {
    low::CopyRun run;
    run.operation.pattern = pattern;
    run.operation.bytes = bytes;
    run.operation.source.offset = source_offset;
    run.routine = low::CopyRoutine::CopyU64;
    graph->local_copies.push_back(run);
    return {TileWork::LocalCopy{low::LocalCopyId(static_cast<std::uint32_t>(graph->local_copies.size() - 1))}};
  }

  TileWork exchange(std::uint32_t phase, low::WorkProvenance origin = provenance(std::nullopt)) {
    // Creates the phases up to the requested one, so exchange(3) on an empty graph adds 0 to 3 and
    // each id equals its index. Using a phase again keeps it but replaces its provenance.
    while (graph->exchange_phases.size() <= phase) {
      low::ExchangePhase p;
      p.id = low::ExchangePhaseId(static_cast<std::uint32_t>(graph->exchange_phases.size()));
      graph->exchange_phases.push_back(p);
    }
    graph->exchange_phases[phase].provenance = origin;
    return {TileWork::Exchange{low::ExchangePhaseId(phase)}};
  }

  // The body moves into the table of repeats and the returned item holds its index. A nested
  // repeat has to be built earlier and so has a lower index than the one around it.
  TileWork repeat(std::vector<TileWork> body, std::uint32_t iterations,
                  low::WorkProvenance origin = provenance(std::nullopt, std::nullopt, low::WorkReason::Repeat)) {
    low::RepeatRun run;
    run.body.work = std::move(body);
    run.provenance = origin;
    run.iterations = iterations;
    repeats.push_back(std::move(run));
    return {TileWork::Repeat{static_cast<std::uint32_t>(repeats.size() - 1)}};
  }

  static TileWork checkpoint(std::uint32_t operation) {
    return {TileWork::Checkpoint{0, graph::OperationId(operation)}};
  }

  // Tiles are numbered by their position in the argument. The repeats are copied, but the graph is
  // shared with the builder, so kernels added later appear in earlier programs too, and each call
  // overwrites the graph's tile count.
  low::LowProgram program(std::vector<std::vector<TileWork>> tiles) const {
    low::LowProgram p;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      p.tiles.push_back(low::TileWorkList{std::move(tiles[t]), static_cast<std::uint16_t>(t)});
    }
    graph->tile_count = static_cast<std::uint16_t>(p.tiles.size());
    p.repeat_runs = repeats;
    p.graph = graph;
    return p;
  }
};

// The steps lowering would give `work`: every exchange active, every call of
// a routine named after its kind with the item's index as its one argument.
inline std::vector<tile::TileStep> steps_for(const low::LowProgram& program, const std::vector<TileWork>& work) {
  std::vector<tile::TileStep> steps;
  for (const auto& item : work) {
    if (item.get_if<TileWork::Exchange>()) {
      tile::TileStep::Exchange exchange;
      exchange.active = true;
      steps.push_back(tile::TileStep{exchange});
    } else if (const auto* c = item.get_if<TileWork::LocalCopy>()) {
      steps.push_back(tile::TileStep{
          tile::TileStep::Compute{"copy_u64", {}, {c->copy.value}, storage::TileAddress::absolute(0)}});
    } else if (const auto* k = item.get_if<TileWork::Kernel>()) {
      steps.push_back(
          tile::TileStep{tile::TileStep::Compute{"kernel", {}, {k->run}, storage::TileAddress::absolute(0)}});
    } else if (const auto* r = item.get_if<TileWork::Repeat>()) {
      const auto& run = program.repeat_runs[r->run];
      // The body is expanded by recursion into nested steps, not unrolled, and the iteration count
      // is kept on the step.
      steps.push_back(tile::TileStep{tile::TileStep::Repeat{{}, steps_for(program, run.body.work), run.iterations}});
    } else if (const auto* c = item.get_if<TileWork::Checkpoint>()) {
      steps.push_back(tile::TileStep{tile::TileStep::Checkpoint{c->operation.value, c->breakpoint}});
    }
  }
  return steps;
}

// The tile number selects the work list without a range check, so it must be below the number of
// tiles in the program.
inline tile::TileProgram tile_program(const low::LowProgram& program, std::uint16_t tile) {
  return {steps_for(program, program.tiles[tile].work), tile};
}

}  // namespace zaz_ozazoda::package::fixture
