/*
 * Moves FP8 casts in front of the plain copies that feed them, so that the data is copied after it
 * has been narrowed. For each cast with a work site, `best_motion` walks back through the copies
 * and asks `producer_layout` whether the cast could run on the value at the head of the chain.
 * `reorder_region` reports the sites where this works and rewrites just the chosen ones: an early
 * cast of the head, then one copy that produces the old cast result. Edits are collected under the
 * original operation indices and applied once the region has been scanned.
 */
#include "zaz-ozazoda/mid/cast_order.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/mid/rewrite.h"

namespace zaz_ozazoda::mid::cast_order {
namespace {

using tensor::AmpOrder;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::Precision;

constexpr std::string_view kTarget = "zaz_ozazoda::mid::cast_order";
constexpr std::uint32_t kPanel = 32;

// Tests the stored extent of each shard, not the axis as a whole: shards of 64 and 32 pass for 32,
// while 64 and 20 fail.
bool all_multiples(const tensor::ResolvedAxis& axis, std::uint32_t multiple) {
  return std::ranges::all_of(axis.extents,
                             [&](const tensor::ShardExtent& e) { return e.stored_extent() % multiple == 0; });
}

// The first axis tiling that names the last axis of a tensor of this rank.
tensor::AxisTiling* last_axis_tiling(Layout& layout, std::size_t rank) {
  for (auto& tiling : layout.tiling.axes) {
    const auto& axis = tiling.axis;
    // The same axis can be named from either end, and counting from the end starts at 1. For rank
    // 4 the last axis is FromStart 3 or FromEnd 1. The pointer leads into `layout` and dies if its
    // tiling list grows.
    const bool from_start = axis.kind() == tensor::TensorAxis::Kind::FromStart && std::size_t{axis.index()} + 1 == rank;
    const bool from_end = axis.kind() == tensor::TensorAxis::Kind::FromEnd && axis.index() == 1;
    if (from_start || from_end) return &tiling;
  }
  return nullptr;
}

// The resolved axes of a non-linear resolution with at least `minimum` axes.
std::optional<tensor::ResolvedLayout> resolved_axes(const Layout& layout, const tensor::TensorShape& shape,
                                                    std::size_t minimum) {
  auto resolved = layout.resolve(shape);
  // Callers index from the back of `axes`, so `minimum` guards those accesses as well as the rank.
  if (!resolved || resolved->is_linear() || resolved->axes.size() < minimum) return std::nullopt;
  return std::move(*resolved);
}

// Matrix orientation of an order: which operand side its panels run along.
std::optional<int> orientation(const ElementOrder& order) {
  // The numbers 0 and 1 matter only when compared with each other. A Matrix block order thus pairs
  // with TransposedLeft, other block orders with Left and TransposedRight, and the output orders
  // pair with nothing.
  if (auto block = order.block_major_order()) {
    return block->kind == tensor::BlockMajorOrder::Kind::Matrix ? 1 : 0;
  }
  if (auto amp = order.amp_order()) {
    switch (*amp) {
      case AmpOrder::Left: return 0;
      case AmpOrder::TransposedLeft: return 1;
      case AmpOrder::TransposedRight: return 0;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Needs exactly one input and one result, since the walk follows a single value back and later
// drops the copy.
bool plain_copy(const MidOperation& operation) {
  const auto* copy = operation.kind.get_if<MidOperationKind::Copy>();
  return copy && copy->is_plain() && operation.inputs.size() == 1 && operation.results.size() == 1;
}

// Operations a moved cast may pass without changing what anything reads.
bool harmless(const MidOperation& operation) {
  if (operation.kind.get_if<MidOperationKind::Copy>()) return true;
  const auto* compute = operation.kind.get_if<Compute>();
  if (!compute) return false;
  if (std::holds_alternative<Compute::Sum>(compute->value)) return true;
  // An operation that writes over an input changes bytes the moved cast may read, so having output
  // aliases is enough to stop the motion.
  if (const auto* product = std::get_if<Product>(&compute->value)) return product->output_aliases.empty();
  return std::get<Compute::Kernel>(compute->value).output_aliases.empty();
}

// Both ends are left out, and an empty span passes: after = 4 and before = 7 tests operations 5
// and 6.
bool all_harmless(std::span<const MidOperation> operations, std::size_t after, std::size_t before) {
  for (std::size_t j = after + 1; j < before; ++j) {
    if (!harmless(operations[j])) return false;
  }
  return true;
}

// A possible new place for a cast: it would read `head` and write `precision` in `layout`, and the
// first `depth` copies would go.
struct Motion {
  std::size_t depth = 0;  // the chain is the first `depth` copies walked, nearest to the cast first
  Layout layout;
  MidValueId head;
  Precision precision;
};

// An early cast already planned in this region, with the operation index it will be inserted at.
struct EarlyCast {
  MidValueId value;
  std::size_t index;
};

// The deepest chain of plain copies behind the cast at `cast` that passes the
// size, layout and neighbour tests; `walked` receives every copy walked.
std::optional<Motion> best_motion(std::span<const MidOperation> operations, std::span<const MidValue> values,
                                  const std::map<MidValueId, std::size_t>& producers, std::size_t cast,
                                  MidValueId input, MidValueId output, std::vector<std::size_t>& walked,
                                  MidValueId& reached) {
  const tensor::TensorType output_type = rewrite::value_of(values, output).tensor_type;
  std::optional<Motion> best;
  MidValueId v = input;
  // The smallest extent of every copy result so far, per axis: the size test
  // of a depth compares it with that depth's head and the cast output.
  std::vector<std::uint32_t> smallest;
  // Whether every operation between the earliest walked copy and the cast,
  // chain copies aside, is harmless; extended as the walk goes deeper.
  bool neighbours = true;
  std::size_t scanned_from = cast;
  for (;;) {
    auto found = producers.find(v);
    if (found == producers.end()) break;
    const std::size_t p = found->second;
    const MidOperation& copy = operations[p];
    // The producer must come before the cast and really yield `v`; anything other than a plain
    // copy ends the chain.
    if (!plain_copy(copy) || p >= cast || copy.results[0] != v) break;
    const MidValueId w = copy.inputs[0];
    const tensor::TensorType& wt = rewrite::value_of(values, w).tensor_type;
    const tensor::TensorType& vt = rewrite::value_of(values, v).tensor_type;
    // The whole chain has to be FP16 and of one rank, because the early cast converts from FP16
    // and the extents are compared axis by axis.
    if (wt.shape.rank() != vt.shape.rank() || wt.format.precision != Precision::f16() ||
        vt.format.precision != Precision::f16()) {
      break;
    }
    walked.push_back(p);
    reached = w;

    const std::size_t rank = std::min(wt.shape.rank(), output_type.shape.rank());
    if (smallest.empty()) smallest.assign(vt.shape.dims.begin(), vt.shape.dims.begin() + rank);
    for (std::size_t a = 0; a < rank; ++a) smallest[a] = std::min(smallest[a], vt.shape.dims[a]);
    bool size = true;
    for (std::size_t a = 0; a < rank; ++a) {
      // One copy from head to output must be able to replace the chain. With head 64, a middle of
      // 32 and output 64, 32 < 64 refuses, as the middle dropped data the output size would hide;
      // with output 32 it passes.
      size = size && smallest[a] >= std::min(wt.shape.dims[a], output_type.shape.dims[a]);
    }

    if (p < scanned_from) {
      // Only the newly uncovered span is scanned. With the cast at 9 and copies at 7 and 4, the
      // first step tests 8 and the second tests 5 and 6.
      neighbours = neighbours && all_harmless(operations, p, scanned_from);
      scanned_from = p;
    } else {
      // A producer after the previous copy: rescan the whole span, chain aside.
      neighbours = true;
      for (std::size_t j = p + 1; j < cast && neighbours; ++j) {
        neighbours = std::ranges::find(walked, j) != walked.end() || harmless(operations[j]);
      }
    }

    if (size && neighbours) {
      if (auto layout = producer_layout(wt, output_type.format)) {
        // A later, deeper success replaces this one, and a failed depth does not end the walk, so
        // `walked` can be longer than the depth kept here.
        best = Motion{walked.size(), std::move(*layout), w, output_type.format.precision};
      }
    }
    v = w;
  }
  return best;
}

}  // namespace

// Returns the layout in which the cast can run on this tensor: its own, the same with more shard
// padding, or nothing. The order itself is never changed here.
std::optional<Layout> cast_layout(const tensor::TensorType& tensor) {
  const Layout& layout = tensor.format.layout;
  const ElementOrder& order = layout.order;
  if (order.kind() == ElementOrder::Kind::RowMajor) return layout;
  if (auto block = order.block_major_order()) {
    if (block->row_block % kPanel == 0) return layout;
    return std::nullopt;
  }
  // Row-major and block-major orders have returned by now, so the order is taken to be an AMP one.
  switch (*order.amp_order()) {
    case AmpOrder::Output:
    case AmpOrder::TransposedOutput: return layout;
    case AmpOrder::Left: {
      auto resolved = resolved_axes(layout, tensor.shape, 1);
      if (!resolved) return std::nullopt;
      const auto& last = resolved->axes.back();
      if (all_multiples(last, kPanel)) return layout;
      if (!last.complete_panels_except_tail(kPanel)) return std::nullopt;
      // Work on a copy, so the tensor's own layout stays as it is; only the cast result gets the
      // wider padding.
      Layout padded = layout;
      auto* tiling = last_axis_tiling(padded, tensor.shape.rank());
      if (!tiling) return std::nullopt;
      tiling->shard_padding_multiple = std::max(tiling->shard_padding_multiple, kPanel);
      return padded;
    }
    case AmpOrder::TransposedLeft: {
      auto resolved = resolved_axes(layout, tensor.shape, 2);
      // The transposed order is tested on the second-to-last axis, hence the minimum of two.
      // Unlike Left, it is not padded into shape.
      if (!resolved || !all_multiples(resolved->axes[resolved->axes.size() - 2], kPanel)) return std::nullopt;
      return layout;
    }
    case AmpOrder::TransposedRight: {
      auto resolved = resolved_axes(layout, tensor.shape, 1);
      if (!resolved || !all_multiples(resolved->axes.back(), kPanel)) return std::nullopt;
      return layout;
    }
  }
  return std::nullopt;
}

// Fits the head's cast layout to the order the cast result must finally have. The result is the
// format of the early cast, and the distributing copy then has to get from there to `target`.
std::optional<Layout> producer_layout(const tensor::TensorType& tensor, const tensor::TensorFormat& target) {
  auto layout = cast_layout(tensor);
  if (!layout) return std::nullopt;
  const ElementOrder& wanted = target.layout.order;
  if (layout->order.kind() == ElementOrder::Kind::RowMajor && wanted.kind() != ElementOrder::Kind::RowMajor) {
    auto resolved = resolved_axes(*layout, tensor.shape, 2);
    if (!resolved) return std::nullopt;
    const auto& last = resolved->axes.back();
    // Extents of 20 pass this test but not the one for 32, so they go on to be padded; extents of
    // 18 are refused.
    if (!all_multiples(last, 4)) return std::nullopt;
    if (!all_multiples(last, kPanel)) {
      if (auto* tiling = last_axis_tiling(*layout, tensor.shape.rank())) {
        tiling->shard_padding_multiple = std::max(tiling->shard_padding_multiple, kPanel);
        tiling->padding = tensor::Padding::Zero;
      } else {
        // With no tiling entry for the last axis, one is added that leaves it in a single
        // partition and carries just the shard padding.
        layout->tiling.axes.push_back(tensor::AxisTiling{.axis = tensor::TensorAxis::from_end(1),
                                                         .partitions = 1,
                                                         .padding_groups = 1,
                                                         .block_size = 1,
                                                         .padding_multiple = 1,
                                                         .shard_padding_multiple = kPanel,
                                                         .padding = tensor::Padding::Zero,
                                                         .tile_stride = std::nullopt});
      }
    }
    // Set after the padding above, so the Left order never meets a last axis without padding to
    // the panel width.
    layout->order = ElementOrder::amp(AmpOrder::Left);
  }
  // Padding and order may have changed since the last resolution, so the final layout must prove
  // itself on this shape.
  if (!layout->resolve(tensor.shape)) return std::nullopt;
  if (layout->order == wanted) return layout;
  if (target.precision == Precision::f32()) return std::nullopt;
  const auto have = orientation(layout->order);
  const auto want = orientation(wanted);
  // A different order is accepted when both have the same orientation; an order without one
  // refuses the motion.
  if (!have || !want || *have != *want) return std::nullopt;
  return layout;
}

void reorder_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                    std::span<const MidValueId> yields, const std::set<WorkSite>& chosen,
                    std::set<WorkSite>& available) {
  const auto producers = rewrite::single_use_producers(operations, yields);
  // By head value: only early casts of the same head can be shared.
  std::map<MidValueId, std::vector<EarlyCast>> early_casts;
  // Both containers use indices into the unedited `operations`, which must not change size before
  // the edits are applied.
  std::set<std::size_t> removed;
  std::map<std::size_t, std::vector<MidOperation>> inserted;

  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (auto* repeat = operations[i].kind.get_if<MidRepeat>()) {
      // A repeat body is handled as a region of its own, with its own indices and edits; casts do
      // not move across its border.
      reorder_region(repeat->body.operations, values, repeat->body.yields, chosen, available);
      continue;
    }
    const MidOperation& operation = operations[i];
    auto site = operation.work_site();
    if (!site) continue;
    auto cast = rewrite::fp8_cast(operation, values);
    if (!cast) continue;

    std::vector<std::size_t> walked;
    MidValueId reached = cast->first;
    auto motion = best_motion(operations, values, producers, i, cast->first, cast->second, walked, reached);
    if (!motion) {
      KORVEL_EVENT(Debug, kTarget, "no early cast layout", {"site", *site}, {"input", reached}, {"chain", walked},
                   {"tensor", rewrite::value_of(values, reached).tensor_type});
      continue;
    }
    const tensor::TensorFormat early_format{motion->precision, motion->layout};
    KORVEL_EVENT(Debug, kTarget, "available mid cast motion", {"site", *site}, {"input", motion->head},
                 {"format", early_format});
    // Added before the `chosen` test, so a run with no chosen sites still lists the possible ones.
    available.insert(*site);
    if (!chosen.contains(*site)) continue;

    // The deepest copy of the accepted chain, the one that reads the head. The early cast takes
    // its place.
    const std::size_t first = walked[motion->depth - 1];
    std::optional<MidValueId> early;
    for (const EarlyCast& entry : early_casts[motion->head]) {
      // Sharing needs the earlier cast to stand before this chain, to have the same precision and
      // layout, and to have nothing in between that could write over storage.
      if (entry.index < first &&
          rewrite::value_of(values, entry.value).tensor_type.format == early_format &&
          all_harmless(operations, entry.index, first)) {
        early = entry.value;
        break;
      }
    }
    if (!early) {
      const MidValue& head = rewrite::value_of(values, motion->head);
      // Values are looked up by position, so the new id must be the table size just before the
      // push. The push may also move the table, after which `head` must not be used.
      const MidValueId id(static_cast<std::uint32_t>(values.size()));
      MidValue value{tensor::TensorType{head.tensor_type.shape, early_format}, head.owners, id, head.origin, id};
      values.push_back(std::move(value));
      MidOperation early_cast;
      early_cast.source = operation.source;
      early_cast.site = operation.site;
      // It reads the head directly and lives on the head's tiles, with the head's shape.
      early_cast.inputs = {motion->head};
      early_cast.results = {id};
      early_cast.kind = Compute(Compute::Kernel{kernel::TileKernelSpec::Cast{Precision::f16(), motion->precision},
                                                {OperandIndexing::Elementwise{0}},
                                                {}});
      inserted[first].push_back(std::move(early_cast));
      early_casts[motion->head].push_back(EarlyCast{id, first});
      early = id;
    }
    // Starting from a copy of the cast keeps its result id, so later readers of the value need no
    // change.
    MidOperation distribute = operation;
    distribute.site = operation.site->child("distribute");
    distribute.inputs = {*early};
    distribute.kind = MidOperationKind::Copy{};
    // The estimates copied along belong to the cast and not to this copy.
    distribute.estimated_cycles = 0;
    distribute.estimated_exchange_cycles = 0;
    inserted[i].push_back(std::move(distribute));
    // Copies walked beyond the accepted depth stay, because they still produce the head.
    removed.insert(walked.begin(), walked.begin() + static_cast<std::ptrdiff_t>(motion->depth));
    removed.insert(i);
  }
  // Done last, since the loop holds references and indices into the old list. `values` is not
  // edited here, so ids of dropped results keep their slots.
  rewrite::apply_edits(operations, removed, std::move(inserted));
}

}  // namespace zaz_ozazoda::mid::cast_order

namespace zaz_ozazoda::mid {

// An empty `chosen` set makes this a query: it returns the sites where a motion is possible and
// rewrites no cast.
std::set<WorkSite> MidProgram::reorder_casts(const std::set<WorkSite>& chosen) {
  std::set<WorkSite> available;
  cast_order::reorder_region(operations, values, yields, chosen, available);
  return available;
}

}  // namespace zaz_ozazoda::mid
