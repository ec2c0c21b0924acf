#include "zaz-ozazoda/low/initialization.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/low/passes.h"
#include "zaz-ozazoda/storage/traversal.h"

namespace zaz_ozazoda::low::initialization {

namespace byte = zaz_ozazoda::storage;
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

// The physical byte spans, in the shard's own storage, of the shard viewed
// without the padding of its outer axes: every axis but the innermost (the
// two innermost for a transposed left operand) ends at its logical end. A
// clear inside one span only touches padding within the rows the kernel
// reads.
std::optional<std::vector<byte::ByteSpan>> row_spans(const BlockValue& shard) {
  std::vector<tensor::ShardExtent> extents = shard.extents;
  const ElementOrder& order = shard.tensor_type.format.layout.order;
  std::size_t kept = 0;  // innermost axes that keep their padding
  if (order == ElementOrder::row_major() || order == ElementOrder::amp(AmpOrder::Left)) {
    kept = 1;
  } else if (order == ElementOrder::amp(AmpOrder::TransposedLeft) && extents.size() >= 2) {
    kept = 2;
  }
  if (kept == 0 || extents.empty()) return std::nullopt;
  for (std::size_t i = 0; i + kept < extents.size(); ++i) extents[i].physical_end = extents[i].logical_end;
  const auto traversal =
      byte::traversal::byte_traversal(shard.stored_shard(), extents, true);
  if (!traversal) return std::nullopt;
  std::vector<byte::ByteSpan> spans;
  byte::SpanIter it = traversal->spans();
  while (const auto span = it.next()) spans.push_back(*span);
  return spans;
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
  const Roots root{graph};

  // Storage that holds parameter data only: parameter inputs nothing
  // overwrites, and whatever only copies and exchanges fill from them.
  std::set<BlockValueId> finite;
  for (const mid::MidInput& input : graph.inputs) {
    if (!input.parameter) continue;
    for (const ShardView& view : element_at(graph.value_views, input.value.value, "mid value")) {
      finite.insert(root(view.shard));
    }
  }
  std::map<BlockValueId, std::set<BlockValueId>> writers;
  for_each_step(graph.schedule, [&](const Op& step) {
    if (const auto* c = step.get_if<Op::LocalCopy>()) {
      const CopyOperation& op = element_at(graph.local_copies, c->copy.value, "local copy").operation;
      writers[root(op.destination.shard)].insert(root(op.source.shard));
    } else if (const auto* k = step.get_if<Op::Kernel>()) {
      const KernelRun& run = root.run(*k);
      if (run.spec().is<TileKernelSpec::FillZero>()) return;
      // Written by computation: never parameter data.
      for (const ShardView& output : run.outputs) writers[root(output.shard)].insert(root(output.shard));
    } else if (const auto* e = step.get_if<Op::Exchange>()) {
      for (const LogicalExchange& x : element_at(graph.exchange_phases, e->phase.value, "exchange phase").exchanges) {
        for (const ShardView& d : x.destinations) writers[root(d.shard)].insert(root(x.source.shard));
      }
    }
  });
  for (const auto& [written, sources] : writers) finite.erase(written);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [written, sources] : writers) {
      if (finite.contains(written)) continue;
      if (std::all_of(sources.begin(), sources.end(), [&](BlockValueId s) { return finite.contains(s); })) {
        finite.insert(written);
        grew = true;
      }
    }
  }

  std::set<BlockValueId> keep = non_kernel_read_storage(graph);
  std::set<BlockValueId> left_operands;
  root.for_each_kernel([&](const KernelRun& run) {
    const bool parameter_gemm = run.spec().is<TileKernelSpec::Gemm>() && run.inputs.size() == 2 &&
                                finite.contains(root(run.inputs[1].shard));
    for (std::size_t i = 0; i < run.inputs.size(); ++i) {
      (parameter_gemm && i == 0 ? left_operands : keep).insert(root(run.inputs[i].shard));
    }
    if (!run.spec().is<TileKernelSpec::FillZero>()) {
      for (const ShardView& output : run.outputs) keep.insert(root(output.shard));
    }
  });
  std::erase_if(left_operands, [&](BlockValueId r) { return keep.contains(r); });

  std::map<BlockValueId, std::optional<std::vector<byte::ByteSpan>>> rows;
  const std::uint64_t removed = remove_clears(graph, root, [&](const PaddingClear& clear) {
    if (!left_operands.contains(clear.target)) return false;
    auto found = rows.find(clear.shard);
    if (found == rows.end()) {
      found = rows.emplace(clear.shard, row_spans(element_at(graph.values, clear.shard.value, "shard value"))).first;
    }
    if (!found->second) return false;
    return std::any_of(found->second->begin(), found->second->end(), [&](const byte::ByteSpan& span) {
      return span.start <= clear.begin && clear.end <= span.end();
    });
  });
  if (removed > 0) graph.load_time_padding = true;
  KORVEL_EVENT(Info, kTarget, "eliminated finite GEMM padding clears using load-time SRAM initialization",
               {"removed", removed});
}

}  // namespace zaz_ozazoda::low::initialization
