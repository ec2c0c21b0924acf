// Implements zaz-ozazoda/low/expand/builder.h.
// Kernel computations lowered to one run per result shard, and the view
// helpers every lowering uses to find and narrow the shards it works on.
#include <algorithm>

#include "support/debug.h"
#include "support/error.h"
#include "zaz-ozazoda/low/expand/builder.h"

namespace zaz_ozazoda::low::expand {

namespace {

// Lowers a compute operation to kernel runs, one for each shard of its first result that has no
// empty axis. `build_compute` sorts the views of inputs and results by tile, pairs results by
// their position on the tile, binds output aliases, then picks one view per operand and hands the
// run to the region. The helpers read two shared tables: `views`, the shard views of each mid
// value, and `shards`, which those views point into. Narrowing works on copies of a view, so the
// tables stay as they were, while alias binding rewrites shard definitions in place. Failures
// travel up as an `ExpansionError`.
ExpansionError invalid_plan() { return ExpansionError{ExpansionError::InvalidOperatorPlan{}}; }
ExpansionError result_arity() { return ExpansionError{ExpansionError::ResultArity{}}; }

// True only for an F16 to F8F143 cast whose single alias ties result 0 to input 0. The same cast
// without that alias is lowered as an ordinary kernel.
bool is_shifted_cast(const mid::Compute::Kernel& kernel) {
  const auto* cast = kernel.kernel.get_if<kernel::TileKernelSpec::Cast>();
  return cast != nullptr && cast->from == tensor::Precision::f16() &&
         cast->to.kind() == tensor::Precision::Kind::F8F143 && kernel.output_aliases.size() == 1 &&
         kernel.output_aliases.front() == mid::OutputAlias{0, 0};
}

// The byte shift of the 8-bit result inside the 16-bit input it replaces.
constexpr std::int32_t kCastShift = -32768;

}  // namespace

// Succeeds only when each view covers its shard completely, and then returns at least one id, in
// view order. `build_compute` relies on that order to number the shards of a tile.
Expanded<std::vector<BlockValueId>> TileGraphBuilder::allocation_shards(mid::MidValueId value) const {
  if (value.value >= views.size() || views[value.value].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }
  std::vector<BlockValueId> out;
  out.reserve(views[value.value].size());
  for (const ShardView& view : views[value.value]) {
    // A bare id cannot carry a narrowed range, so a partial view is refused rather than silently
    // widened to its shard.
    if (view.extents != shard(view.shard).extents) return std::unexpected(invalid_plan());
    out.push_back(view.shard);
  }
  return out;
}

// Looks for a shard of `value` with the same extents as `target`. One on the target's tile wins at
// once; otherwise the first match in view order is used. With equal shards on tiles 3 and 5, a
// target on tile 5 gets the second and a target on tile 7 gets the first.
Expanded<BlockValueId> TileGraphBuilder::corresponding_shard(mid::MidValueId value, BlockValueId target) const {
  const BlockValue& wanted = shard(target);
  auto candidates = allocation_shards(value);
  if (!candidates) return std::unexpected(candidates.error());
  std::optional<BlockValueId> first;
  for (BlockValueId candidate : *candidates) {
    const BlockValue& c = shard(candidate);
    if (c.extents != wanted.extents) continue;
    if (c.tile == wanted.tile) return candidate;
    if (!first) first = candidate;
  }
  // Also reached when the value has shards but none with the wanted extents.
  if (!first) return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  return *first;
}

ShardView TileGraphBuilder::full_view(BlockValueId id) const { return {id, shard(id).extents}; }

// Entries use the same coordinates as the view's extents, not offsets from its start. They apply
// in turn to the already narrowed copy, so two entries on one axis must nest. No entries returns
// the view unchanged.
Expanded<ShardView> TileGraphBuilder::narrow_view(const ShardView& view, std::span<const AxisRange> entries) {
  ShardView out = view;
  for (const AxisRange& entry : entries) {
    if (entry.axis >= out.extents.size()) return std::unexpected(invalid_plan());
    tensor::ShardExtent& e = out.extents[entry.axis];
    // Empty ranges are refused. The upper bound is the physical end, so a range may reach into
    // padding.
    if (entry.start < e.start || entry.start >= entry.end || entry.end > e.physical_end) {
      return std::unexpected(invalid_plan());
    }
    // Keeps start <= logical end <= physical end. With a logical end of 10 and a physical end of
    // 16, the range 8 to 16 keeps logical end 10, while 12 to 16 gets logical end 12, which makes
    // it padding throughout.
    e.logical_end = std::max(std::min(e.logical_end, entry.end), entry.start);
    e.start = entry.start;
    e.physical_end = entry.end;
  }
  return out;
}

Expanded<ShardView> TileGraphBuilder::window(const ShardView& view, const mid::OperandWindow& window) {
  std::vector<AxisRange> entries;
  entries.reserve(window.size());
  for (const mid::WindowBound& bound : window) entries.push_back({bound.axis, bound.start, bound.end});
  return narrow_view(view, entries);
}

// Finds the part of `candidate` that the result shard reads, with the shapes aligned at their last
// axes. For input {1, 8} and output {4, 6, 8}, input axis 0 is broadcast over output axis 1 and
// input axis 1 follows output axis 2. Returns nothing when the shapes do not fit or the candidate
// does not cover the range, so the caller can try another view.
std::optional<ShardView> TileGraphBuilder::elementwise_view(const ShardView& candidate,
                                                            const tensor::TensorShape& input_shape,
                                                            BlockValueId result) const {
  const BlockValue& x = shard(result);
  const std::vector<std::uint32_t>& out_dims = x.tensor_type.shape.dims;
  const std::vector<std::uint32_t>& in_dims = input_shape.dims;
  const std::size_t b = out_dims.size();
  const std::size_t c = in_dims.size();
  if (c > b) return std::nullopt;
  for (std::size_t i = 0; i < c; ++i) {
    if (in_dims[i] != 1 && in_dims[i] != out_dims[b - c + i]) return std::nullopt;
  }
  ShardView out = candidate;
  KORVEL_INVARIANT(out.extents.size() <= c, "elementwise candidate has {} axes for an input of rank {}",
                   out.extents.size(), c);
  for (std::size_t i = 0; i < out.extents.size(); ++i) {
    tensor::ShardExtent& axis = out.extents[i];
    // An axis of size 1 on both sides also lands here and follows the result's extent.
    if (in_dims[i] == out_dims[b - c + i]) {
      KORVEL_INVARIANT(b - c + i < x.extents.size(), "result shard has no extent for axis {}", b - c + i);
      const tensor::ShardExtent& e = x.extents[b - c + i];
      if (axis.start > e.start || axis.logical_end < e.logical_end) return std::nullopt;
      // An exact match keeps the candidate's padding; a narrowed axis loses it. For a candidate 0
      // to 8 stored as 16, a result of 0 to 8 keeps physical end 16, but a result of 4 to 8 gives
      // physical end 8.
      if (axis.start != e.start || axis.logical_end != e.logical_end) {
        axis.start = e.start;
        axis.logical_end = e.logical_end;
        axis.physical_end = e.logical_end;
      }
    } else {
      // A broadcast axis is read at element 0 only, so the candidate must hold that element.
      if (axis.start != 0 || axis.logical_end == 0) return std::nullopt;
      axis.logical_end = 1;
      axis.physical_end = 1;
    }
  }
  return out;
}

// The outcome is indexed by position in `of`, then tile, then order of the view on that tile.
// Tiles without a view get an empty list, so any tile below `tile_count` can be looked up.
Expanded<ViewsByTile> TileGraphBuilder::views_by_tile(std::span<const mid::MidValueId> of) const {
  ViewsByTile out;
  out.reserve(of.size());
  for (mid::MidValueId value : of) {
    if (value.value >= views.size() || views[value.value].empty()) {
      return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
    }
    std::vector<std::vector<ShardView>> by_tile(tile_count);
    for (const ShardView& view : views[value.value]) {
      element_at(by_tile, shard(view.shard).tile, "tile").push_back(view);
    }
    out.push_back(std::move(by_tile));
  }
  return out;
}

// Redefines each aliased result shard to share the storage of an input shard on its own tile. An
// alias without a matching input there fails the plan instead of falling back to separate storage.
Expanded<void> TileGraphBuilder::bind_compute_aliases(std::span<const BlockValueId> results,
                                                      std::span<const mid::OutputAlias> aliases,
                                                      const ViewsByTile& inputs, std::int32_t shift) {
  for (const mid::OutputAlias& alias : aliases) {
    if (alias.result >= results.size()) return std::unexpected(result_arity());
    const BlockValueId x = results[alias.result];
    const BlockValue& target = shard(x);
    const auto& candidates = element_at(element_at(inputs, alias.input, "aliased input"), target.tile, "tile");
    if (candidates.empty()) return std::unexpected(invalid_plan());
    // The view and the shard behind it must both match the result. The second test rules out a
    // window into a larger shard, because the alias names the shard and would lose the window.
    const auto match = std::ranges::find_if(candidates, [&](const ShardView& v) {
      return v.extents == target.extents && shard(v.shard).extents == target.extents;
    });
    if (match == candidates.end()) return std::unexpected(invalid_plan());
    const BlockValueId source = match->shard;
    shards[x.value].definition =
        shift == 0 ? ShardDefinition::writable_alias(source) : ShardDefinition::shifted_alias(source, shift);
  }
  return {};
}

// Makes a one-axis, row-major shard from 0 to `elements` without padding.
Expanded<BlockValueId> TileGraphBuilder::push_packed_buffer(std::uint16_t tile, std::uint32_t elements,
                                                            tensor::Precision precision, ShardDefinition definition) {
  BlockValue buffer;
  buffer.tile = tile;
  buffer.tensor_type.shape.dims = {elements};
  buffer.tensor_type.format.precision = precision;
  buffer.tensor_type.format.layout.order = tensor::ElementOrder::row_major();
  buffer.tensor_type.format.layout.tiling = tensor::TensorTiling{};
  buffer.tensor_type.format.layout.memory_class = tensor::MemoryClass::Ipu21Standard;
  buffer.extents = {tensor::ShardExtent{0, 0, elements, elements}};
  buffer.definition = definition;
  return push_shard(std::move(buffer));
}

// Expects an operation whose kind is a compute holding a kernel. Its first result sets the number
// and order of the runs.
Expanded<void> TileGraphBuilder::build_compute(const mid::MidOperation& operation, BlockRegion& region) {
  const auto& kernel = std::get<mid::Compute::Kernel>(operation.kind.get_if<mid::Compute>()->value);
  if (operation.results.empty()) return std::unexpected(result_arity());
  auto result_shards = allocation_shards(operation.results.front());
  if (!result_shards) return std::unexpected(result_shards.error());
  auto in = views_by_tile(operation.inputs);
  if (!in) return std::unexpected(in.error());
  auto out = views_by_tile(operation.results);
  if (!out) return std::unexpected(out.error());
  // Equal view counts on each tile are what make the position `k` below valid for every result,
  // not just the first.
  for (const auto& result : *out) {
    for (std::size_t t = 0; t < tile_count; ++t) {
      if (result[t].size() != out->front()[t].size()) return std::unexpected(result_arity());
    }
  }

  const bool shifted = is_shifted_cast(kernel);
  const std::int32_t shift = shifted ? kCastShift : 0;
  const WorkProvenance provenance = operation_provenance(operation);
  const std::size_t operand_count = std::min({in->size(), kernel.operands.size(), operation.inputs.size()});
  std::vector<std::size_t> ordinal(tile_count, 0);
  for (BlockValueId s : *result_shards) {
    const BlockValue& first = shard(s);
    const std::uint16_t t = first.tile;
    // Counted before the empty-shard test, so an empty shard still uses up its position. If a tile
    // holds an empty shard and then a full one, the full one gets k = 1 and pairs with view 1 of
    // the other results.
    const std::size_t k = element_at(ordinal, t, "tile")++;
    // An axis with no stored elements means there is nothing to compute: no run is added and no
    // alias is bound.
    if (std::ranges::any_of(first.extents, [](const tensor::ShardExtent& e) { return e.physical_end == e.start; })) {
      continue;
    }

    std::vector<BlockValueId> results;
    results.reserve(out->size());
    for (const auto& result : *out) results.push_back(element_at(result[t], k, "result view").shard);
    if (auto bound = bind_compute_aliases(results, kernel.output_aliases, *in, shift); !bound) {
      return std::unexpected(bound.error());
    }

    std::vector<ShardView> operands;
    operands.reserve(operand_count);
    for (std::size_t i = 0; i < operand_count; ++i) {
      const std::vector<ShardView>& local = (*in)[i][t];
      const mid::MidValueId input = operation.inputs[i];
      if (const auto* elementwise = std::get_if<mid::OperandIndexing::Elementwise>(&kernel.operands[i].value)) {
        if (elementwise->result >= results.size()) return std::unexpected(result_arity());
        const tensor::TensorShape& input_shape = element_at(values, input.value, "value").tensor_type.shape;
        std::optional<ShardView> found;
        // The first view that covers the result's range wins, in view order.
        for (const ShardView& candidate : local) {
          found = elementwise_view(candidate, input_shape, results[elementwise->result]);
          if (found) break;
        }
        if (!found) return std::unexpected(invalid_plan());
        operands.push_back(std::move(*found));
      } else {
        const auto& local_window = std::get<mid::OperandIndexing::Local>(kernel.operands[i].value).window;
        const ShardView* chosen = nullptr;
        // A lone view on the tile serves every result shard there; otherwise there must be one
        // view per result shard, paired by position. With three result shards, one view is used
        // three times, three views are used in turn, and two views are an error.
        if (local.size() == 1) {
          chosen = &local.front();
        } else {
          const std::size_t count = out->front()[t].size();
          if (local.size() != count || k >= count) return std::unexpected(invalid_plan());
          chosen = &local[k];
        }
        auto narrowed = window(*chosen, local_window);
        if (!narrowed) return std::unexpected(narrowed.error());
        operands.push_back(std::move(*narrowed));
      }
    }

    std::vector<ShardView> outputs;
    outputs.reserve(results.size());
    for (BlockValueId r : results) outputs.push_back(full_view(r));

    // `is_shifted_cast` looks at the alias but not at how many operands and results there are, so
    // both counts are checked here before `front()` is taken.
    if (shifted) {
      if (operands.size() != 1) return std::unexpected(invalid_plan());
      if (outputs.size() != 1) return std::unexpected(result_arity());
      if (auto cast = build_shifted_cast(region, t, provenance, kernel.kernel, operands.front(), outputs.front());
          !cast) {
        return std::unexpected(cast.error());
      }
      continue;
    }
    auto run = bind_kernel(provenance, kernel.kernel, std::move(operands), std::move(outputs));
    if (!run) return std::unexpected(ExpansionError::kernel(run.error()));
    if (auto appended = append_kernel(region, t, std::move(*run)); !appended) {
      return std::unexpected(appended.error());
    }
  }
  return {};
}

}  // namespace zaz_ozazoda::low::expand
