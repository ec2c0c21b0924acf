/*
 * Folds pairs of copies x to m and m to y into one copy x to y when nothing else reads m.
 * compose_region walks a region in order and remembers earlier copies by the value they write;
 * compose_pair decides whether a remembered copy and the current one can merge, and
 * compose_mappings does the offset and view arithmetic. The later copy is rewritten in place,
 * while the earlier one is only marked and dropped at the end, so indices stay valid during the
 * walk.
 */
#include "zaz-ozazoda/mid/copy.h"

#include <algorithm>
#include <map>

#include "support/arith.h"
#include "zaz-ozazoda/mid/rewrite.h"

namespace zaz_ozazoda::mid::copy {
namespace {

using tensor::AxisFactorView;
using tensor::TensorShape;

// The source as a mapping sees it: through its view, when it has one.
std::optional<TensorShape> viewed(const CoordinateMapping& mapping, const TensorShape& source) {
  if (!mapping.view) return source;
  return mapping.view->output_shape(source);
}

// Offset lists may be shorter than the rank; the axes they leave out start at zero.
std::uint32_t offset_at(const std::vector<std::uint32_t>& offsets, std::size_t axis) {
  return axis < offsets.size() ? offsets[axis] : 0;
}

const tensor::TensorType& type_of(std::span<const MidValue> values, MidValueId id) {
  return rewrite::value_of(values, id).tensor_type;
}

// Orders that store the same element sequence for the narrower precisions.
int order_class(const tensor::ElementOrder& order) {
  using tensor::AmpOrder;
  using tensor::BlockMajorOrder;
  // Block-major and AMP orders share class numbers, so a block order can match an AMP order. Class
  // 0 means no known partner: such an order matches only itself, through the equality test in
  // interchangeable.
  if (auto block = order.block_major_order()) return block->kind == BlockMajorOrder::Kind::Matrix ? 1 : 2;
  if (auto amp = order.amp_order()) {
    switch (*amp) {
      case AmpOrder::TransposedLeft:
        return 1;
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        return 2;
      default:
        return 0;
    }
  }
  return 0;
}

bool interchangeable(const tensor::TensorFormat& x, const tensor::TensorFormat& m) {
  if (x.layout.order == m.layout.order) return true;
  // For F32 only identical orders count; the classes hold for other precisions, and then only if
  // both sides have the same one.
  if (x.precision.kind() == tensor::Precision::Kind::F32 || m.precision != x.precision) return false;
  const int cx = order_class(x.layout.order);
  return cx != 0 && cx == order_class(m.layout.order);
}

struct Composed {
  CoordinateMapping mapping;
  CopyPolicy policy = CopyPolicy::Automatic;
  bool reuse_local = false;
};

// The mapping of the copy x -> y that does what P (x -> m) then W (m -> y) do.
std::optional<CoordinateMapping> compose_mappings(const CoordinateMapping& p, const CoordinateMapping& w,
                                                  const TensorShape& x, const TensorShape& m, std::size_t rank) {
  // Offsets apply after the view, in the coordinates of the viewed source, so P's offsets must be
  // restated in the final view's coordinates before W's are added.
  std::vector<std::uint32_t> offsets = p.offsets;
  offsets.resize(std::max(offsets.size(), rank), 0);
  std::optional<AxisFactorView> view = p.view;
  if (w.view) {
    const AxisFactorView& vw = *w.view;
    const std::size_t s = vw.split_axis;
    const std::size_t t = vw.merge_axis;
    if (s >= rank || t >= rank) return std::nullopt;
    if (!p.view) {
      // Equal extents mean P took the whole split axis; with P's window inside x, its offset there
      // is zero. The merge axis grows by the factor, so P's offset on it is scaled: offset 3 with
      // factor 4 becomes 12, and a W offset of 2 then gives 14.
      if (x.dims[s] != m.dims[s]) return std::nullopt;
      auto scaled = support::checked_mul(offsets[t], vw.factor);
      if (!scaled) return std::nullopt;
      offsets[t] = *scaled;
      view = vw;
    } else {
      const AxisFactorView& vp = *p.view;
      // Two views combine only on the same pair of axes and with no P offset on either. Their
      // factors multiply, so 2 followed by 3 becomes 6. The result can be marked not reversed
      // because compose_pair has already refused reversed views when W has one.
      if (vp.split_axis != s || vp.merge_axis != t) return std::nullopt;
      if (offsets[s] != 0 || offsets[t] != 0) return std::nullopt;
      auto through_p = vp.output_shape(x);
      if (!through_p || through_p->dims[s] != m.dims[s]) return std::nullopt;
      auto factor = support::checked_mul(vp.factor, vw.factor);
      if (!factor) return std::nullopt;
      view = AxisFactorView{s, t, *factor, false};
    }
  }
  // The index stays in range because compose_pair limits W's offsets to the rank of y. Trailing
  // zeros are trimmed afterwards, so 0, 5, 0 becomes 0, 5.
  for (std::size_t axis = 0; axis < w.offsets.size(); ++axis) {
    auto sum = support::checked_add(offsets[axis], w.offsets[axis]);
    if (!sum) return std::nullopt;
    offsets[axis] = *sum;
  }
  while (!offsets.empty() && offsets.back() == 0) offsets.pop_back();
  return CoordinateMapping{std::move(offsets), view};
}

// Staging on either side wins. Otherwise Automatic gives way to the other policy, and when both
// are specific P's is kept.
CopyPolicy combine_policies(CopyPolicy p, CopyPolicy w) {
  if (p == CopyPolicy::StageLogicalThenTransform || w == CopyPolicy::StageLogicalThenTransform) {
    return CopyPolicy::StageLogicalThenTransform;
  }
  return p == CopyPolicy::Automatic ? w : p;
}

// P copies x to m, W copies m to y.
std::optional<Composed> compose_pair(const MidOperation& p_op, const MidOperation& w_op,
                                     std::span<const MidValue> values) {
  // The dereferences rely on the caller: both operations have passed eligible and have exactly one
  // input and one result.
  const auto& p = *p_op.kind.get_if<MidOperationKind::Copy>();
  const auto& w = *w_op.kind.get_if<MidOperationKind::Copy>();
  const auto& x = type_of(values, p_op.inputs[0]);
  const auto& m = type_of(values, p_op.results[0]);
  const auto& y = type_of(values, w_op.results[0]);

  if (x.format.precision != y.format.precision) return std::nullopt;
  // Skipping m is allowed when P is a viewless copy between interchangeable formats, or when y has
  // no more replicas than m. With 2 replicas in m, a y with 1 passes, while a y with 4 needs the
  // first condition.
  const bool skippable = (!p.mapping.view && interchangeable(x.format, m.format)) ||
                         y.format.layout.tiling.replicas <= m.format.layout.tiling.replicas;
  if (!skippable) return std::nullopt;
  if (w.mapping.view && (w.mapping.view->reversed || (p.mapping.view && p.mapping.view->reversed))) {
    return std::nullopt;
  }
  if (!fits(p.mapping, x, m.shape.dims)) return std::nullopt;

  auto d = viewed(w.mapping, m.shape);
  if (!d || y.shape.rank() != d->rank() || w.mapping.offsets.size() > y.shape.rank()) return std::nullopt;
  for (std::size_t axis = 0; axis < y.shape.rank(); ++axis) {
    // This guards the 32-bit sum even for windows that the fallback below accepts although they
    // reach outside m.
    if (!support::checked_add(offset_at(w.mapping.offsets, axis), y.shape.dims[axis])) return std::nullopt;
  }
  if (!fits(w.mapping, m, y.shape.dims)) {
    // A window outside m still composes behind a pure reshape of x.
    const bool zero_offsets =
        std::all_of(p.mapping.offsets.begin(), p.mapping.offsets.end(), [](auto o) { return o == 0; });
    auto p_source = viewed(p.mapping, x.shape);
    if (!zero_offsets || !p_source || *p_source != m.shape || y.shape.rank() != m.shape.rank()) return std::nullopt;
  }

  auto mapping = compose_mappings(p.mapping, w.mapping, x.shape, m.shape, y.shape.rank());
  if (!mapping) return std::nullopt;
  const CopyPolicy policy = combine_policies(p.policy, w.policy);
  // A direct retile is not combined with a view or a change of element order, so such a pair stays
  // as two copies.
  if (policy == CopyPolicy::DirectRetile && (mapping->view || x.format.layout.order != y.format.layout.order)) {
    return std::nullopt;
  }
  return Composed{std::move(*mapping), policy, p.reuse_local && w.reuse_local};
}

// Copies with an explicit packing or the LocalKernel policy are neither folded nor folded into.
bool eligible(const MidOperation& operation) {
  const auto* copy = operation.kind.get_if<MidOperationKind::Copy>();
  return copy && copy->packing == PackingPolicy::Automatic && copy->policy != CopyPolicy::LocalKernel;
}

}  // namespace

bool fits(const CoordinateMapping& mapping, const tensor::TensorType& source, std::span<const std::uint32_t> target) {
  auto dims = viewed(mapping, source.shape);
  if (!dims) return false;
  if (target.size() != dims->rank() || target.size() < mapping.offsets.size()) return false;
  for (std::size_t axis = 0; axis < target.size(); ++axis) {
    // An offset of 4 with extent 8 fits an axis of 12 but not one of 11. A sum that overflows
    // counts as not fitting.
    auto end = support::checked_add(offset_at(mapping.offsets, axis), target[axis]);
    if (!end || *end > dims->dims[axis]) return false;
  }
  return true;
}

void compose_region(std::vector<MidOperation>& operations, std::span<const MidValue> values,
                    std::span<const MidValueId> yields) {
  for (MidOperation& operation : operations) {
    if (auto* repeat = operation.kind.get_if<MidRepeat>()) {
      compose_region(repeat->body.operations, values, repeat->body.yields);
    }
  }

  std::map<MidValueId, std::size_t> reads;
  for (const MidOperation& operation : operations) {
    for (MidValueId input : operation.inputs) ++reads[input];
    if (const MidRepeat* repeat = operation.repeat()) {
      for (const auto& list : repeat->iterated_inputs) {
        for (MidValueId input : list) ++reads[input];
      }
    }
  }
  // A yielded value counts as read, so one that is also read by a copy has two reads and its
  // producer is kept.
  for (MidValueId id : yields) ++reads[id];

  std::map<MidValueId, std::size_t> pending;
  std::set<std::size_t> removed;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    MidOperation& w_op = operations[index];
    if (!eligible(w_op)) {
      // Folding delays the read of x to the position of the later copy. Forgetting the remembered
      // copies here ensures that only eligible copies can stand between the two.
      pending.clear();
      continue;
    }
    if (w_op.inputs.size() != 1 || w_op.results.size() != 1) continue;
    bool changed = false;
    // After a fold the new input x may come from another remembered copy, one that did not compose
    // with P alone but may with the merged mapping. The read counts need no update, since the
    // single read of x passes from P to this copy.
    for (;;) {
      const MidValueId m = w_op.inputs[0];
      auto found = pending.find(m);
      if (reads[m] != 1 || found == pending.end()) break;
      const std::size_t p_index = found->second;
      const MidOperation& p_op = operations[p_index];
      auto composed = compose_pair(p_op, w_op, values);
      if (!composed) break;
      const MidValueId x = p_op.inputs[0];
      removed.insert(p_index);
      pending.erase(found);
      w_op.inputs[0] = x;
      auto& w = *w_op.kind.get_if<MidOperationKind::Copy>();
      w.mapping = std::move(composed->mapping);
      w.policy = composed->policy;
      w.reuse_local = composed->reuse_local;
      changed = true;
    }
    if (changed) {
      w_op.kind.get_if<MidOperationKind::Copy>()->packing = PackingPolicy::Automatic;
      // The old figures priced a copy from m, so they are cleared instead of being carried over to
      // the new source.
      w_op.estimated_cycles = 0;
      w_op.estimated_exchange_cycles = 0;
    }
    // Recorded after folding, so the next copy in a chain sees the merged mapping.
    pending[w_op.results[0]] = index;
  }
  rewrite::apply_edits(operations, removed, {});
}

}  // namespace zaz_ozazoda::mid::copy
