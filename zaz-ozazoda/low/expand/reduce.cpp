// Sums of partials: each block of the result gathers its partials on the
// tile that owns it and adds them in stages of a chosen fan-in, into an
// accumulator, a receive buffer and an output buffer, or in place where the
// storage allows it.
#include <algorithm>
#include <limits>
#include <map>

#include "support/arith.h"
#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/low/expand/mapping.h"
#include "zaz-ozazoda/storage/traversal.h"

namespace zaz_ozazoda::low::expand {

namespace {

using zaz_ozazoda::storage::movement::CopyOrder;
using Extents = std::vector<tensor::ShardExtent>;

constexpr const char* kReduceTarget = "zaz_ozazoda::low::expand::reduce";
// A stage's `parts` (received partials and the running value) fit 16 bits.
constexpr std::uint64_t kStagePartials = 65534;

ExpansionError invalid_plan() { return ExpansionError{ExpansionError::InvalidOperatorPlan{}}; }
ExpansionError overflow() { return ExpansionError{ExpansionError::IdOverflow{}}; }

std::uint64_t physical_length(const tensor::ShardExtent& e) {
  return e.physical_end >= e.start ? e.physical_end - e.start : 0;
}

// Whether the view, walked in storage order, is one span of `bytes` bytes
// starting on an 8-byte boundary: what a reduction reads or writes directly.
Expanded<bool> one_aligned_span(std::span<const BlockValue> shards, const ShardView& view, std::uint64_t bytes) {
  if (auto checked = checked_view(shards, view); !checked) return std::unexpected(checked.error());
  const auto traversal = zaz_ozazoda::storage::traversal::byte_traversal(
      element_at(shards, view.shard.value, "shard").stored_shard(), view.extents, true);
  if (!traversal) return std::unexpected(ExpansionError::storage(traversal.error()));
  auto spans = traversal->spans();
  const auto first = spans.next();
  if (!first || spans.next()) return false;
  return first->start % 8 == 0 && first->len == bytes;
}

}  // namespace

Expanded<void> TileGraphBuilder::prepare_sum(const mid::MidOperation& operation, std::uint16_t axis,
                                             mid::ReductionStaging staging, SumBatch& batch) {
  if (operation.inputs.size() != 1 || operation.results.size() != 1) {
    return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  }
  auto partials = allocation_shards(operation.inputs.front());
  if (!partials) return std::unexpected(partials.error());
  auto results = allocation_shards(operation.results.front());
  if (!results) return std::unexpected(results.error());

  // Each partial seen without the summed axis, grouped into the blocks of
  // the result by its extents.
  std::map<Extents, std::vector<ShardView>> blocks;
  for (BlockValueId w : *partials) {
    BlockValue alias = shard(w);
    if (alias.extents.size() <= std::size_t{axis} + 2 || physical_length(alias.extents[axis]) != 1) {
      return std::unexpected(invalid_plan());
    }
    alias.extents.erase(alias.extents.begin() + axis);
    for (std::size_t a = 0; a < alias.extents.size(); ++a) alias.extents[a].axis = static_cast<std::uint16_t>(a);
    std::vector<std::uint32_t>& dims = alias.tensor_type.shape.dims;
    if (axis < dims.size()) dims.erase(dims.begin() + axis);
    alias.tensor_type.format.layout.tiling = tensor::TensorTiling{};
    alias.definition = ShardDefinition::alias(w);
    Extents extents = alias.extents;
    auto pushed = push_shard(std::move(alias));
    if (!pushed) return std::unexpected(pushed.error());
    blocks[extents].push_back(ShardView{*pushed, extents});
  }
  std::vector<std::vector<ShardView>> ordered;
  ordered.reserve(blocks.size());
  for (auto& [extents, views_of_block] : blocks) ordered.push_back(std::move(views_of_block));
  return prepare_sum_partials(ordered, *results, staging, operation_provenance(operation), batch);
}

namespace {

// How many partials one stage of a block of `n` adds to its accumulator.
std::uint64_t stage_fan_in(mid::ReductionStaging staging, std::uint64_t n) {
  switch (staging.kind()) {
    case mid::ReductionStaging::Kind::Complete: return std::max<std::uint64_t>(n - 1, 1);
    case mid::ReductionStaging::Kind::Streamed: return 1;
    case mid::ReductionStaging::Kind::Batched:
      return std::min<std::uint64_t>(std::max<std::uint64_t>(n - 1, 1), staging.count());
  }
  return 1;
}

// The elements of one block of partials, every one of which views the same
// extents as the first, in its precision and element order.
Expanded<std::uint64_t> matching_block_elements(std::span<const BlockValue> shards,
                                                const std::vector<ShardView>& partials) {
  const ShardView& first = partials.front();
  const tensor::TensorFormat& format = element_at(shards, first.shard.value, "shard").tensor_type.format;
  for (const ShardView& partial : partials) {
    const tensor::TensorFormat& other = element_at(shards, partial.shard.value, "shard").tensor_type.format;
    if (partial.extents != first.extents || other.precision != format.precision ||
        other.layout.order != format.layout.order) {
      return std::unexpected(invalid_plan());
    }
  }
  std::uint64_t block_elements = 1;
  for (const tensor::ShardExtent& e : first.extents) {
    if (support::mul_overflows(block_elements, physical_length(e), block_elements)) {
      return std::unexpected(overflow());
    }
  }
  return block_elements;
}

// Whether the sum can be written straight into the result `r`: it holds
// storage of its own, is none of the partials, and its piece lies in one
// aligned span of `bytes`.
Expanded<bool> sums_into_result(std::span<const BlockValue> shards, const BlockValue& result,
                                const std::vector<ShardView>& partials, const ShardView& result_view,
                                std::uint64_t bytes) {
  const bool holds_storage = std::holds_alternative<ShardDefinition::Value>(result.definition.kind) ||
                             std::holds_alternative<ShardDefinition::ExchangeStaging>(result.definition.kind) ||
                             std::holds_alternative<ShardDefinition::Staging>(result.definition.kind);
  const BlockValueId r = result_view.shard;
  const bool is_partial = std::ranges::any_of(
      partials, [&](const ShardView& p) { return p.shard == r || storage_root(shards, p.shard) == r; });
  if (!holds_storage || is_partial) return false;
  return one_aligned_span(shards, result_view, bytes);
}

// Where a stage receives its j-th partial of `e` elements.
Expanded<ShardView> receive_slot(BlockValueId receive, std::uint64_t j, std::uint64_t e) {
  std::uint64_t slot_end = 0;
  if (support::mul_overflows(j + 1, e, slot_end) || slot_end > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(overflow());
  }
  const auto slot_start = static_cast<std::uint32_t>(slot_end - e);
  return ShardView{receive, {tensor::ShardExtent{0, slot_start, static_cast<std::uint32_t>(slot_end),
                                                 static_cast<std::uint32_t>(slot_end)}}};
}

}  // namespace

// One block of partials being summed: in how many stages of which fan-in,
// in the partials' own precision.
struct SumBlock {
  const std::vector<ShardView>& partials;
  std::uint64_t fan_in = 1;
  std::uint64_t stages = 0;
  tensor::Precision precision;
};

// The piece of one result shard that a block covers: `elements` elements
// (a multiple of 8) on the result's tile.
struct SumPiece {
  const BlockValue& result;  // a copy: buffers pushed meanwhile move the shard table
  ShardView result_view;
  Extents extents;
  std::uint64_t elements = 0;

  std::uint16_t tile() const { return result.tile; }
  std::uint64_t bytes(const SumBlock& block) const { return block.precision.element_bytes() * elements; }
  ShardView of(const ShardView& partial) const { return ShardView{partial.shard, extents}; }
};

// Where a piece of more than one partial is summed. The running value
// alternates between the accumulator and the output stage by stage.
struct SumBuffers {
  const ShardView* home = nullptr;  // the partial the others are added to
  ShardView home_view;
  bool home_local = false;  // on the result's tile
  bool in_place = false;    // the home partial is the accumulator
  bool direct = false;      // the last stage writes the result itself
  BlockValueId accumulator;
  BlockValueId receive;  // a slot per partial received in a stage
  BlockValueId output;
};

Expanded<void> TileGraphBuilder::prepare_sum_partials(const std::vector<std::vector<ShardView>>& blocks,
                                                      std::span<const BlockValueId> results,
                                                      mid::ReductionStaging staging, const WorkProvenance& provenance,
                                                      SumBatch& batch) {
  // A fan-in of 0 would never finish a block.
  if (staging.kind() == mid::ReductionStaging::Kind::Batched && staging.count() == 0) {
    return std::unexpected(invalid_plan());
  }
  std::uint64_t roots = 0;

  for (const std::vector<ShardView>& partials : blocks) {
    const std::uint64_t n = partials.size();
    if (n == 0) return std::unexpected(invalid_plan());
    const std::uint64_t fan_in = stage_fan_in(staging, n);
    const std::uint64_t stages = (n - 1 + fan_in - 1) / fan_in;
    if (batch.stages.size() < stages) batch.stages.resize(stages);

    const ShardView& first = partials.front();
    // Copied: buffers pushed below move the shard table.
    const tensor::TensorFormat format = shard(first.shard).tensor_type.format;
    // F16 partials and the F32 partials of an F32 product are summed, each
    // in its own precision, so that buffers and views share one byte count.
    const tensor::Precision precision = format.precision;
    if (precision != tensor::Precision::f16() && precision != tensor::Precision::f32()) {
      return std::unexpected(invalid_plan());
    }
    const auto block_elements = matching_block_elements(shards, partials);
    if (!block_elements) return std::unexpected(block_elements.error());
    const SumBlock block{partials, fan_in, stages, precision};

    std::uint64_t covered = 0;
    for (BlockValueId r : results) {
      const BlockValue result = shard(r);
      if (result.tensor_type.format.precision != precision ||
          result.tensor_type.format.layout.order != format.layout.order) {
        return std::unexpected(invalid_plan());
      }
      auto piece = mapping::intersect_extents_with_shared_padding(result.extents, first.extents);
      if (!piece) continue;
      std::uint64_t e = 1;
      for (const tensor::ShardExtent& extent : *piece) {
        e *= physical_length(extent);
        if (e > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(overflow());
      }
      if (e == 0 || e % 8 != 0) return std::unexpected(invalid_plan());
      if (support::add_overflows(covered, e, covered)) return std::unexpected(overflow());
      const SumPiece sum_piece{result, ShardView{r, *piece}, *piece, e};
      if (n == 1) {
        if (auto moved = move_lone_partial(first, sum_piece, batch); !moved) return moved;
        continue;
      }
      auto buffers = push_sum_buffers(block, sum_piece);
      if (!buffers) return std::unexpected(buffers.error());
      if (auto summed = append_sum_stages(block, sum_piece, *buffers, provenance, batch); !summed) return summed;
      ++roots;
    }
    if (covered != *block_elements) return std::unexpected(invalid_plan());
  }
  KORVEL_EVENT(Debug, kReduceTarget, "materialized packed parallel reduction", {"reduction_roots", roots});
  return {};
}

Expanded<void> TileGraphBuilder::move_lone_partial(const ShardView& partial, const SumPiece& piece, SumBatch& batch) {
  const ShardView source = piece.of(partial);
  if (shard(partial.shard).tile == piece.tile()) {
    return copies::append_span_copies(*cache, shards, source, piece.result_view, piece.tile(), batch.result_copies,
                                      CopyOrder::Physical);
  }
  if (batch.stages.empty()) batch.stages.resize(1);
  batch.stages[0].exchanges[source].push_back(piece.result_view);
  return {};
}

Expanded<SumBuffers> TileGraphBuilder::push_sum_buffers(const SumBlock& block, const SumPiece& piece) {
  const std::uint16_t tile = piece.tile();
  SumBuffers b;
  // The home partial is one already on the result's tile, if any.
  const auto on_tile =
      std::ranges::find_if(block.partials, [&](const ShardView& p) { return shard(p.shard).tile == tile; });
  b.home = on_tile != block.partials.end() ? &*on_tile : &block.partials.front();
  b.home_view = piece.of(*b.home);
  b.home_local = shard(b.home->shard).tile == tile;
  const auto elements = static_cast<std::uint32_t>(piece.elements);

  if (block.stages == 1 && b.home_local) {
    auto span = one_aligned_span(shards, b.home_view, piece.bytes(block));
    if (!span) return std::unexpected(span.error());
    b.in_place = *span;
  }
  b.accumulator = b.home->shard;
  if (!b.in_place) {
    auto pushed = push_packed_buffer(tile, elements, block.precision, ShardDefinition::staging());
    if (!pushed) return std::unexpected(pushed.error());
    b.accumulator = *pushed;
  }
  std::uint64_t receive_elements = 0;
  if (support::mul_overflows(block.fan_in, piece.elements, receive_elements) ||
      receive_elements > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(overflow());
  }
  auto receive = push_packed_buffer(tile, static_cast<std::uint32_t>(receive_elements), block.precision,
                                    ShardDefinition::exchange_staging());
  if (!receive) return std::unexpected(receive.error());
  b.receive = *receive;

  const auto direct_sum = sums_into_result(shards, piece.result, block.partials, piece.result_view, piece.bytes(block));
  if (!direct_sum) return std::unexpected(direct_sum.error());
  b.direct = *direct_sum;
  b.output = piece.result_view.shard;
  if (!b.direct || block.stages != 1) {
    auto pushed = push_packed_buffer(tile, elements, block.precision, ShardDefinition::staging());
    if (!pushed) return std::unexpected(pushed.error());
    b.output = *pushed;
  }
  return b;
}

Expanded<void> TileGraphBuilder::append_sum_stages(const SumBlock& block, const SumPiece& piece, const SumBuffers& b,
                                                   const WorkProvenance& provenance, SumBatch& batch) {
  const std::uint16_t tile = piece.tile();
  // The home partial reaches the accumulator with the first phase.
  if (!b.in_place) {
    if (b.home_local) {
      if (auto copied = copies::append_span_copies(*cache, shards, b.home_view, full_view(b.accumulator), tile,
                                                   batch.accumulator_copies, CopyOrder::Physical);
          !copied) {
        return copied;
      }
    } else {
      batch.stages[0].exchanges[b.home_view].push_back(full_view(b.accumulator));
    }
  }

  std::vector<const ShardView*> others;
  others.reserve(block.partials.size() - 1);
  for (const ShardView& p : block.partials) {
    if (&p != b.home) others.push_back(&p);
  }
  for (std::uint64_t s = 0; s < block.stages; ++s) {
    const std::uint64_t begin = s * block.fan_in;
    const std::uint64_t end = std::min<std::uint64_t>(begin + block.fan_in, others.size());
    const std::uint64_t k = end - begin;
    if (k > kStagePartials) return std::unexpected(overflow());
    for (std::uint64_t j = 0; j < k; ++j) {
      const auto slot = receive_slot(b.receive, j, piece.elements);
      if (!slot) return std::unexpected(slot.error());
      batch.stages[s].exchanges[piece.of(*others[begin + j])].push_back(*slot);
    }
    const BlockValueId input = s % 2 == 0 ? b.accumulator : b.output;
    const BlockValueId written = s % 2 == 0 ? b.output : b.accumulator;
    const ShardView running = b.in_place ? b.home_view : full_view(input);
    const ShardView out = s + 1 == block.stages && b.direct ? piece.result_view : full_view(written);
    auto run = bind_kernel(provenance, kernel::TileKernelSpec::ReductionSum{static_cast<std::uint16_t>(k + 1)},
                           {running, full_view(b.receive)}, {out});
    if (!run) return std::unexpected(ExpansionError::kernel(run.error()));
    batch.stages[s].kernels.emplace_back(tile, std::move(*run));
  }

  if (b.direct) return {};
  const BlockValueId last = block.stages % 2 == 1 ? b.output : b.accumulator;
  return copies::append_span_copies(*cache, shards, full_view(last), piece.result_view, tile, batch.result_copies,
                                    CopyOrder::Physical);
}

Expanded<void> TileGraphBuilder::append_sum_batch(SumBatch batch, const WorkProvenance& provenance,
                                                  BlockRegion& region) {
  const WorkProvenance phase_provenance{provenance.operation, provenance.value, WorkReason::OperatorInputs};
  for (std::size_t s = 0; s < batch.stages.size(); ++s) {
    SumStage& stage = batch.stages[s];
    auto exchanges = logical_exchanges(CopyOrder::Physical, std::move(stage.exchanges));
    if (auto r = append_exchange_phase(std::move(exchanges), phase_provenance, region); !r) {
      return r;
    }
    if (s == 0) {
      for (const auto& [tile, copy] : batch.accumulator_copies) {
        if (auto r = append_local_copy(region, tile, copy); !r) return r;
      }
    }
    for (auto& [tile, run] : stage.kernels) {
      if (auto r = append_kernel(region, tile, std::move(run)); !r) return r;
    }
  }
  for (const auto& [tile, copy] : batch.result_copies) {
    if (auto r = append_local_copy(region, tile, copy); !r) return r;
  }
  return {};
}

}  // namespace zaz_ozazoda::low::expand
