#pragma once
// Small tile graphs for the tests of the graph, its passes and its projection.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::low::fixture {

inline BlockValueId id(std::uint32_t n) { return BlockValueId(n); }

// Whole-axis extents with optional padding.
inline tensor::ShardExtent axis(std::uint16_t index, std::uint32_t logical, std::uint32_t physical) {
  return {index, 0, logical, physical};
}

struct Shard {
  std::vector<tensor::ShardExtent> extents;
  tensor::Precision precision = tensor::Precision::f16();
  tensor::ElementOrder order = tensor::ElementOrder::row_major();
  ShardDefinition definition = ShardDefinition::staging();
  std::uint16_t tile = 0;
};

// Appends a shard value and returns its id.
inline BlockValueId add_value(TileGraph& graph, Shard shard) {
  BlockValue v;
  v.id = id(static_cast<std::uint32_t>(graph.values.size()));
  v.tile = shard.tile;
  for (const auto& e : shard.extents) v.tensor_type.shape.dims.push_back(e.logical_end);
  v.tensor_type.format.precision = shard.precision;
  v.tensor_type.format.layout.order = shard.order;
  v.extents = std::move(shard.extents);
  v.definition = shard.definition;
  graph.values.push_back(std::move(v));
  return graph.values.back().id;
}

// A view of the whole shard.
inline ShardView whole(const TileGraph& graph, BlockValueId shard) {
  return {shard, graph.values.at(shard.value).extents};
}

// A view of rows [first, end) of a two-axis shard.
inline ShardView rows(const TileGraph& graph, BlockValueId shard, std::uint32_t first, std::uint32_t end) {
  ShardView view = whole(graph, shard);
  view.extents[0].start = first;
  view.extents[0].logical_end = end;
  view.extents[0].physical_end = end;
  return view;
}

inline ExchangePhaseId add_phase(TileGraph& graph, std::vector<LogicalExchange> exchanges,
                                 std::optional<std::uint32_t> operation = 0,
                                 WorkReason reason = WorkReason::OperatorInputs) {
  const ExchangePhaseId phase(static_cast<std::uint32_t>(graph.exchange_phases.size()));
  WorkProvenance provenance{std::nullopt, std::nullopt, reason};
  if (operation) provenance.operation = graph::OperationId(*operation);
  graph.exchange_phases.push_back({std::move(exchanges), provenance, phase});
  return phase;
}

inline LogicalExchange exchange(ShardView source, std::vector<ShardView> destinations,
                                zaz_ozazoda::storage::movement::CopyOrder order =
                                    zaz_ozazoda::storage::movement::CopyOrder::Semantic) {
  return {std::move(source), std::move(destinations), order};
}

inline CopyOperation contiguous_copy(BlockValueId source, std::uint32_t source_offset, BlockValueId destination,
                                     std::uint32_t destination_offset, std::uint32_t bytes) {
  return {CopyPattern::contiguous(), {source, source_offset}, {destination, destination_offset}, bytes};
}

// Binds the copy, appends it to the copy table and returns its step.
inline BlockOperation add_copy(TileGraph& graph, const CopyOperation& operation) {
  auto run = CopyRun::bind(operation, graph.values);
  KORVEL_INVARIANT(run.has_value(), "test copy does not bind: {}", run.error().message());
  graph.local_copies.push_back(*run);
  const LocalCopyId copy(static_cast<std::uint32_t>(graph.local_copies.size() - 1));
  return BlockOperation::local_copy(graph.values.at(operation.source.shard.value).tile, copy);
}

// Appends a kernel run on the tile of its first output (or input) and
// returns its step.
inline BlockOperation add_kernel(TileGraph& graph, kernel::TileKernelSpec spec, std::vector<ShardView> inputs,
                                 std::vector<ShardView> outputs) {
  kernel::KernelRun run;
  auto requirements = kernel::KernelRequirements::make(spec, inputs, outputs, graph.values);
  run.metadata = std::make_shared<const kernel::KernelRunMetadata>(
      kernel::KernelRunMetadata{std::move(requirements), spec, {}});
  const BlockValueId first = outputs.empty() ? inputs.at(0).shard : outputs.at(0).shard;
  run.inputs = std::move(inputs);
  run.outputs = std::move(outputs);
  graph.kernel_runs.push_back(std::move(run));
  return BlockOperation::kernel(graph.values.at(first.value).tile,
                                static_cast<std::uint32_t>(graph.kernel_runs.size() - 1));
}

// A run that zeroes `bytes` bytes of padding at `offset` of the shard.
inline BlockOperation clear_padding(TileGraph& graph, BlockValueId shard, std::uint32_t offset, std::uint32_t bytes) {
  return add_kernel(graph, kernel::TileKernelSpec::FillZero{offset, bytes, true}, {}, {whole(graph, shard)});
}

inline BlockRepeatBinding empty_binding(std::uint16_t tile) { return {{}, {}, {}, tile}; }

inline BlockOperation repeat(std::uint32_t iterations, std::vector<BlockOperation> body,
                             std::vector<BlockRepeatBinding> bindings = {}) {
  BlockRepeat r;
  r.bindings = std::move(bindings);
  r.body.operations = std::move(body);
  r.provenance.reason = WorkReason::Repeat;
  r.iterations = iterations;
  return BlockOperation::repeat(std::move(r));
}

// A placed program's pieces as the host reads them: a mid-level value of
// `dims` standing for graph value `origin`, a 2 x 8 shard of a tensor of
// `dims` on `tile`, and the view of that whole shard.
inline mid::MidValue mid_value(std::uint32_t id, std::uint32_t origin, tensor::Precision precision,
                               std::vector<std::uint32_t> dims) {
  mid::MidValue v;
  v.tensor_type.shape.dims = std::move(dims);
  v.tensor_type.format.precision = precision;
  v.id = mid::MidValueId(id);
  v.origin = graph::ValueId(origin);
  v.storage_group = mid::MidValueId(id);
  return v;
}

inline BlockValue shard_block(std::uint32_t id, std::uint16_t tile, ShardDefinition definition,
                              std::vector<std::uint32_t> dims,
                              std::optional<tensor::Precision> precision = std::nullopt) {
  BlockValue b;
  b.id = BlockValueId(id);
  b.tile = tile;
  b.tensor_type.shape.dims = std::move(dims);
  if (precision) b.tensor_type.format.precision = *precision;
  b.extents = {tensor::ShardExtent{0, 0, 2, 2}, tensor::ShardExtent{1, 0, 8, 8}};
  b.definition = definition;
  return b;
}

inline ShardView whole_shard_view(std::uint32_t shard) {
  return {BlockValueId(shard), {tensor::ShardExtent{0, 0, 2, 2}, tensor::ShardExtent{1, 0, 8, 8}}};
}

}  // namespace zaz_ozazoda::low::fixture
