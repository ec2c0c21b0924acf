#include "zaz-ozazoda/low/initialization.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/low/passes.h"

namespace zaz_ozazoda::low::initialization {

using kernel::KernelRun;
using kernel::TileKernelSpec;
using tensor::AmpOrder;
using tensor::ElementOrder;
using PrecisionKind = tensor::Precision::Kind;
using Op = BlockOperation;

namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::low::initialization";

template <class Visit>
void for_each_step(const BlockRegion& region, Visit&& visit) {
  for (const Op& step : region.operations) {
    visit(step);
    if (const auto* r = step.get_if<Op::Repeat>()) for_each_step(r->repeat->body, visit);
  }
}

// The graph with the storage root of every shard at hand.
struct Roots {
  const TileGraph& graph;
  std::vector<BlockValueId> roots = passes::storage_roots(graph.values);

  BlockValueId operator()(BlockValueId shard) const { return element_at(roots, shard.value, "shard value"); }
  const KernelRun& run(const Op::Kernel& step) const { return element_at(graph.kernel_runs, step.run, "kernel run"); }

  template <class Visit>
  void for_each_kernel(Visit&& visit) const {
    for_each_step(graph.schedule, [&](const Op& step) {
      if (const auto* k = step.get_if<Op::Kernel>()) visit(run(*k));
    });
  }
};

// A kernel run that zeroes padding only: its target storage root and the
// bytes it clears in the first output's shard.
struct PaddingClear {
  BlockValueId target;
  BlockValueId shard;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

std::optional<PaddingClear> padding_clear(const Roots& roots, const Op& step) {
  const auto* k = step.get_if<Op::Kernel>();
  if (k == nullptr) return std::nullopt;
  const KernelRun& run = roots.run(*k);
  const auto* fill = run.spec().get_if<TileKernelSpec::FillZero>();
  if (fill == nullptr || !fill->padding_only) return std::nullopt;
  KORVEL_INVARIANT(!run.outputs.empty(), "padding clear without an output");
  const BlockValueId shard = run.outputs[0].shard;
  return PaddingClear{roots(shard), shard, fill->offset, std::uint64_t{fill->offset} + fill->bytes};
}

// Removes the padding clears `drop` accepts; returns how many.
template <class Drop>
std::uint64_t remove_clears(TileGraph& graph, const Roots& roots, Drop&& drop) {
  std::uint64_t removed = 0;
  graph.schedule.retain([&](const Op& step) {
    const auto clear = padding_clear(roots, step);
    if (!clear || !drop(*clear)) return true;
    ++removed;
    return false;
  });
  return removed;
}

bool is_fp8_cast(const TileKernelSpec& spec) {
  const auto* cast = spec.get_if<TileKernelSpec::Cast>();
  return cast != nullptr && cast->from.kind() == PrecisionKind::F16 && cast->to.kind() == PrecisionKind::F8F143;
}

// Whether the kernel only ever reads the logical elements of this input, so
// that the input's padding may hold anything.
bool reads_no_padding(const TileGraph& graph, const KernelRun& run, const ShardView& input) {
  const TileKernelSpec& spec = run.spec();
  const bool cast = is_fp8_cast(spec);
  if (!spec.is<TileKernelSpec::Gelu>() && !cast) return false;

  KORVEL_INVARIANT(!run.metadata->requirements.outputs.empty(), "kernel run without output accesses");
  const kernel::KernelAccess& output = run.output_access(0);
  if (output.precision().kind() != PrecisionKind::F8F143) return false;
  const ElementOrder amp_left = ElementOrder::amp(AmpOrder::Left);
  if (cast ? output.order() != amp_left : output.order() != ElementOrder::row_major() && output.order() != amp_left) {
    return false;
  }

  const BlockValue& shard = element_at(graph.values, input.shard.value, "shard value");
  if (shard.tensor_type.format.precision.kind() != PrecisionKind::F16 ||
      shard.tensor_type.format.layout.order != ElementOrder::row_major()) {
    return false;
  }
  const auto& extents = shard.extents;
  if (input.extents != extents || extents.empty()) return false;
  const std::size_t axes = extents.size();
  if (extents[axes - 1].logical_extent() % 4 != 0) return false;
  for (std::size_t i = 0; i + 2 < axes; ++i) {
    if (extents[i].logical_end != extents[i].physical_end) return false;
  }
  if (axes >= 2) {
    const tensor::ShardExtent& rows = extents[axes - 2];
    if (rows.logical_end != rows.physical_end && !(cast && rows.stored_extent() < 65536)) return false;
  }
  return true;
}

}  // namespace

std::set<BlockValueId> non_kernel_read_storage(const TileGraph& graph) {
  const Roots root{graph};
  std::set<BlockValueId> read;
  for (const mid::MidValueId value : graph.yields) {
    for (const ShardView& view : element_at(graph.value_views, value.value, "mid value")) read.insert(root(view.shard));
  }
  for_each_step(graph.schedule, [&](const Op& step) {
    if (const auto* e = step.get_if<Op::Exchange>()) {
      for (const LogicalExchange& x : element_at(graph.exchange_phases, e->phase.value, "exchange phase").exchanges) {
        read.insert(root(x.source.shard));
      }
    } else if (const auto* c = step.get_if<Op::LocalCopy>()) {
      read.insert(root(element_at(graph.local_copies, c->copy.value, "local copy").operation.source.shard));
    } else if (const auto* r = step.get_if<Op::Repeat>()) {
      for (const BlockRepeatBinding& binding : r->repeat->bindings) {
        for (const BlockValueId shard : binding.bound_shards()) read.insert(root(shard));
      }
    }
  });
  return read;
}

void omit_unread_fp8_input_padding(TileGraph& graph) {
  const Roots root{graph};
  std::set<BlockValueId> keep = non_kernel_read_storage(graph);
  std::set<BlockValueId> candidates;
  root.for_each_kernel([&](const KernelRun& run) {
    for (const ShardView& input : run.inputs) {
      (reads_no_padding(graph, run, input) ? candidates : keep).insert(root(input.shard));
    }
    if (!run.spec().is<TileKernelSpec::FillZero>()) {
      for (const ShardView& output : run.outputs) keep.insert(root(output.shard));
    }
  });
  std::erase_if(candidates, [&](BlockValueId r) { return keep.contains(r); });

  const std::uint64_t removed =
      remove_clears(graph, root, [&](const PaddingClear& clear) { return candidates.contains(clear.target); });
  KORVEL_EVENT(Info, kTarget, "eliminated unread FP8 cast input padding clears", {"removed", removed});
}

void reuse_finite_padding(TileGraph& graph) {
  if (std::any_of(graph.values.begin(), graph.values.end(), [](const BlockValue& v) {
        return v.tensor_type.format.precision.kind() != PrecisionKind::F16;
      })) {
    return;
  }
  // Every padding clear stays. A GEMM reads its left operand's row padding
  // against the zero rows of the padded weight, so that padding must hold
  // zeros (a NaN or infinity times zero is a NaN). Nothing makes it so without
  // the clear: the package loads no storage of the tile graph, tile memory
  // nobody loaded holds no zeros, and placement lends the operand's range to
  // earlier storage, whose leftovers the padding would then hold.
  KORVEL_EVENT(Info, kTarget, "eliminated finite GEMM padding clears using load-time SRAM initialization",
               {"removed", std::uint64_t{0}});
}

}  // namespace zaz_ozazoda::low::initialization
