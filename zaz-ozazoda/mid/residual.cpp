/*
 * Lets a sum that feeds a layer norm compute the norm's row statistics while it adds. fuse
 * descends into repeat bodies first, then offers the region's operations one by one to attempt,
 * which looks back through copies for the sum, checks storage, builds the fused operations and has
 * them priced. Kept fusions overwrite operations in place, while removals and insertions are
 * collected by index and carried out after the scan, so indices stay valid during it. Nested
 * regions share one value table; a rejected attempt cuts it back to its former size.
 */
#include "zaz-ozazoda/mid/residual.h"

#include <algorithm>
#include <map>
#include <set>

#include "zaz-ozazoda/mid/rewrite.h"

namespace zaz_ozazoda::mid::residual {
namespace {

using kernel::TileKernelSpec;
using tensor::TensorAxis;

// Label for the priced-fusion event; it has no part in the decision.
constexpr std::string_view kFusion = "residual/statistics";

// The pointer leads into the operation and dies when that operation is overwritten. Null also for
// a compute that holds something other than a kernel.
const Compute::Kernel* kernel_of(const MidOperation& operation) {
  const auto* compute = operation.kind.get_if<Compute>();
  return compute == nullptr ? nullptr : std::get_if<Compute::Kernel>(&compute->value);
}

// An empty operand list passes too, so attempt still has to test the operand count of the sum.
bool all_elementwise_first(const Compute::Kernel& k) {
  return std::all_of(k.operands.begin(), k.operands.end(), [](const OperandIndexing& o) {
    const auto* e = std::get_if<OperandIndexing::Elementwise>(&o.value);
    return e != nullptr && e->result == 0;
  });
}

bool all_whole_local(const Compute::Kernel& k) {
  return std::all_of(k.operands.begin(), k.operands.end(), [](const OperandIndexing& o) {
    const auto* l = std::get_if<OperandIndexing::Local>(&o.value);
    return l != nullptr && l->window.empty();
  });
}

MidOperation plain_copy(MidValueId from, MidValueId to) {
  MidOperation copy;
  copy.inputs = {from};
  copy.results = {to};
  copy.kind = MidOperationKind::Copy{CoordinateMapping{}, false, CopyPolicy::DirectRetile, PackingPolicy::Automatic};
  return copy;
}

// Ids are positions in the table, so a value must be pushed before the next id is taken: with 7
// values the new id is 7.
MidValueId next_id(const std::vector<MidValue>& values) { return MidValueId(static_cast<std::uint32_t>(values.size())); }

// One attempt at fusing the layer norm at `i` into the sum that feeds it.
bool attempt(std::size_t i, std::vector<MidOperation>& operations, std::vector<MidValue>& values,
             std::span<const MidValueId> yields, std::set<std::size_t>& removed,
             std::map<std::size_t, std::vector<MidOperation>>& inserted) {
  const MidOperation& norm = operations[i];
  const Compute::Kernel* l = kernel_of(norm);
  if (l == nullptr) return false;
  // Two forms match: a whole norm, which is split into statistics and an apply step, and a bare
  // statistics kernel, which the fused sum replaces outright.
  const bool full = l->kernel.is<TileKernelSpec::LayerNorm>() && all_elementwise_first(*l);
  const bool moments = l->kernel.is<TileKernelSpec::LayerNormMoments>() && all_whole_local(*l);
  if ((!full && !moments) || norm.inputs.empty()) return false;
  const MidValueId x = norm.inputs.front();

  // The bare form leaves no apply step that could adapt to another distribution, so there the
  // copies must keep the storage. A sum fused earlier has two results and is not found again,
  // since the search matches single-result producers.
  auto found = rewrite::producer_through_copies(x, std::span(operations).first(i), values, moments);
  if (!found || removed.contains(found->producer)) return false;
  const std::size_t j = found->producer;
  const MidOperation& sum = operations[j];
  const Compute::Kernel* a = kernel_of(sum);
  if (a == nullptr || !a->kernel.is<TileKernelSpec::Add>() || a->operands.size() != 2 || !all_elementwise_first(*a) ||
      sum.inputs.size() != 2) {
    return false;
  }
  const MidValueId p = found->value;
  const MidValue& pv = rewrite::value_of(values, p);
  if (pv.tensor_type.format.precision != tensor::Precision::f16() ||
      pv.tensor_type.format.layout.order != tensor::ElementOrder::row_major()) {
    return false;
  }
  for (MidValueId in : sum.inputs) {
    if (!rewrite::same_storage(rewrite::value_of(values, in), pv)) return false;
  }
  const std::set<std::size_t> chain(found->copies.begin(), found->copies.end());
  // Statistics will be taken at j instead of i. A result written to p's storage group in between
  // could change the data the norm reads, and a repeat is refused without looking into its body.
  for (std::size_t k = j + 1; k < i; ++k) {
    if (chain.contains(k)) continue;
    if (operations[k].repeat() != nullptr) return false;
    for (MidValueId r : operations[k].results) {
      if (rewrite::value_of(values, r).storage_group == pv.storage_group) return false;
    }
  }
  const bool same = rewrite::same_storage(pv, rewrite::value_of(values, x));
  const std::size_t start = values.size();

  MidValueId m;
  std::uint16_t parts = 1;
  if (full) {
    if (norm.results.size() != 1 ||
        !rewrite::same_storage(rewrite::value_of(values, norm.results.front()), rewrite::value_of(values, x))) {
      return false;
    }
    auto type = row_moments_type(pv.tensor_type);
    if (!type) return false;
    // The partition count sits just before the final axis of size 2: shape [8, 4, 2] gives 4.
    parts = static_cast<std::uint16_t>(type->shape.dims[type->shape.dims.size() - 2]);
    m = next_id(values);
  } else {
    if (norm.results.empty()) return false;
    // The statistics already have a value here, so the fused sum takes over the norm's result and
    // nothing is appended.
    m = norm.results.front();
  }

  MidOperation fused = sum;
  // The sum moves from result 0 to result 1, so its aliases and elementwise operands must name 1
  // as well. p keeps its id, and its other readers need no change.
  fused.results = {m, p};
  std::vector<OutputAlias> aliases = a->output_aliases;
  for (auto& alias : aliases) alias.result = 1;
  fused.kind = Compute(Compute::Kernel{TileKernelSpec::AddLayerNormMoments{},
                                       {OperandIndexing::Elementwise{1}, OperandIndexing::Elementwise{1}},
                                       std::move(aliases)});

  std::vector<MidOperation> fused_list{fused};
  std::optional<MidOperation> apply;
  std::optional<MidOperation> statistics_copy;
  if (full) {
    const auto type = row_moments_type(pv.tensor_type);
    // pv refers into the table and may dangle once this push makes it grow.
    values.push_back(MidValue{*type, pv.owners, m, pv.origin, m});
    apply = norm;
    if (same) apply->inputs.front() = p;
    apply->inputs.resize(std::min<std::size_t>(apply->inputs.size(), 3));
    apply->inputs.push_back(m);
    apply->kind = Compute(Compute::Kernel{TileKernelSpec::LayerNormApply{parts},
                                          {OperandIndexing::Elementwise{0}, OperandIndexing::Elementwise{0},
                                           OperandIndexing::Elementwise{0}, OperandIndexing::Local{}},
                                          {}});
    if (!same) {
      const MidValue& xv = rewrite::value_of(values, x);
      auto adapted = row_moments_type(xv.tensor_type);
      if (!adapted) {
        values.resize(start);
        return false;
      }
      // A partition of x may need the statistics of all partitions of p. The partition axis
      // therefore takes p's count, loses its tiling and is replicated instead: with p in 4 parts
      // and x in 2, [8, 2, 2] becomes [8, 4, 2] and one replica becomes two.
      const std::size_t rank = xv.tensor_type.shape.rank();
      auto& dims = adapted->shape.dims;
      const std::uint32_t x_parts = dims[rank - 1];
      dims[rank - 1] = parts;
      auto& tiling = adapted->format.layout.tiling;
      std::erase_if(tiling.axes, [&](const tensor::AxisTiling& t) {
        return t.axis == TensorAxis::from_start(static_cast<std::uint16_t>(rank - 1));
      });
      const std::uint32_t replicas = std::uint32_t{tiling.replicas} * x_parts;
      if (replicas > 0xffff) {
        values.resize(start);
        return false;
      }
      tiling.replicas = static_cast<std::uint16_t>(replicas);
      const MidValueId s2 = next_id(values);
      values.push_back(MidValue{*adapted, xv.owners, s2, xv.origin, s2});
      statistics_copy = plain_copy(m, s2);
      statistics_copy->source = norm.source;
      if (norm.site) statistics_copy->site = norm.site->child("statistics.copy");
      apply->inputs.back() = s2;
    }
    fused_list.push_back(*apply);
    if (statistics_copy) fused_list.push_back(*statistics_copy);
  }

  // The bypassed copies are not priced, so their possible removal does not speak for the fusion.
  // The new values must already be in the table, because the fused operations name them.
  const MidOperation separate[] = {sum, norm};
  if (!rewrite::fusion_pays(kFusion, norm.source, separate, fused_list, values)) {
    values.resize(start);
    return false;
  }
  if (same) {
    for (std::size_t k : found->copies) {
      if (rewrite::is_single_use(operations, yields, operations[k].results.front())) removed.insert(k);
    }
  }
  // Insertions land before the operation at their index, so the copy precedes the apply step that
  // reads it.
  if (statistics_copy) inserted[i].push_back(std::move(*statistics_copy));
  operations[j] = std::move(fused);
  if (apply) {
    operations[i] = std::move(*apply);
  } else {
    removed.insert(i);
  }
  return true;
}

}  // namespace

// A value [8, 1024] with its last axis in 4 partitions has 256 elements in each, a multiple of 4,
// and gives [8, 4, 2].
std::optional<tensor::TensorType> row_moments_type(const tensor::TensorType& value) {
  const auto& layout = value.format.layout;
  const std::size_t rank = value.shape.rank();
  if (layout.order != tensor::ElementOrder::row_major() || rank == 0) return std::nullopt;
  auto resolved = layout.resolve(value.shape);
  if (!resolved || layout.tiling.is_linear() || resolved->axes.size() != rank) return std::nullopt;
  const auto& last = resolved->axes.back().extents;
  if (last.empty()) return std::nullopt;
  const std::uint32_t length = last.front().logical_extent();
  for (const auto& e : last) {
    if (e.logical_extent() != length || e.physical_end != e.logical_end) return std::nullopt;
  }
  if (length == 0 || length % 4 != 0) return std::nullopt;

  tensor::TensorType out = value;
  // An untiled last axis keeps this 1 as its partition count; otherwise the loop below replaces
  // it.
  out.shape.dims.back() = 1;
  out.shape.dims.push_back(2);
  out.format.precision = tensor::Precision::f32();
  for (auto& axis : out.format.layout.tiling.axes) {
    std::uint16_t index = 0;
    switch (axis.axis.kind()) {
      case TensorAxis::Kind::FromStart:
        if (axis.axis.index() >= rank) return std::nullopt;
        index = axis.axis.index();
        break;
      case TensorAxis::Kind::FromEnd:
        if (axis.axis.index() < 1 || axis.axis.index() > rank) return std::nullopt;
        // The appended axis shifts positions counted from the end, so they are rewritten from the
        // start: at rank 2, the axis 1 from the end becomes index 1.
        index = static_cast<std::uint16_t>(rank - axis.axis.index());
        break;
      case TensorAxis::Kind::Linear:
        return std::nullopt;
    }
    axis.axis = TensorAxis::from_start(index);
    if (index == rank - 1) {
      out.shape.dims[rank - 1] = axis.partitions;
      // A partition now holds a single entry along this axis, so block and padding settings made
      // for the long axis are reset.
      axis.block_size = 1;
      axis.padding_multiple = 1;
      axis.shard_padding_multiple = 1;
      axis.padding_groups = 1;
      axis.padding = tensor::Padding::Reject;
    }
  }
  return out;
}

bool fuse(std::vector<MidOperation>& operations, std::vector<MidValue>& values, std::span<const MidValueId> yields) {
  bool changed = false;
  for (MidOperation& operation : operations) {
    if (auto* repeat = operation.kind.get_if<MidRepeat>()) {
      // The call stands left of || so that it runs even when changed is already true; the same
      // holds for attempt below.
      changed = fuse(repeat->body.operations, values, repeat->body.yields) || changed;
    }
  }
  std::set<std::size_t> removed;
  std::map<std::size_t, std::vector<MidOperation>> inserted;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    changed = attempt(i, operations, values, yields, removed, inserted) || changed;
  }
  if (!removed.empty() || !inserted.empty()) rewrite::apply_edits(operations, removed, std::move(inserted));
  return changed;
}

}  // namespace zaz_ozazoda::mid::residual
