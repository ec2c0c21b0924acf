/*
 * Lets a Gelu, BiasGelu or LayerNorm kernel write the FP8 tensor that a later cast would otherwise
 * make from its result. fuse runs two trial passes over private copies of the region; in each,
 * attempt walks back from a cast through copies to the producer and replaces operations in place.
 * Removals and insertions are only recorded in the Pass, so indices stay valid until
 * rewrite::apply_edits runs at the end of the pass. Each trial is then priced as a whole, and the
 * cheaper one overwrites the caller's vectors.
 */
#include "zaz-ozazoda/mid/output_fusion.h"

#include <algorithm>
#include <map>
#include <set>

#include "support/arith.h"
#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/estimate/operation_cost.h"
#include "zaz-ozazoda/mid/cast_order.h"
#include "zaz-ozazoda/mid/rewrite.h"
#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::mid::output_fusion {
namespace {

using kernel::TileKernelSpec;
using tensor::TensorAxis;

constexpr std::uint32_t kShardQuantum = 4;

const Compute::Kernel* kernel_of(const MidOperation& operation) {
  const auto* compute = operation.kind.get_if<Compute>();
  return compute == nullptr ? nullptr : std::get_if<Compute::Kernel>(&compute->value);
}

// Ids are positions in the value list, so a value given this id has to be appended at exactly that
// position.
MidValueId next_id(std::size_t length) { return MidValueId(static_cast<std::uint32_t>(length)); }

MidOperation retile_copy(MidValueId from, MidValueId to) {
  MidOperation copy;
  copy.inputs = {from};
  copy.results = {to};
  copy.kind = MidOperationKind::Copy{CoordinateMapping{}, false, CopyPolicy::DirectRetile, PackingPolicy::Automatic};
  return copy;
}

// The producer kernels that can write FP8 directly, with their input counts.
std::optional<std::size_t> producer_inputs(const TileKernelSpec& kernel) {
  if (kernel.is<TileKernelSpec::Gelu>()) return 1;
  if (kernel.is<TileKernelSpec::BiasGelu>()) return 2;
  if (kernel.is<TileKernelSpec::LayerNorm>()) return 3;
  return std::nullopt;
}

bool base_layout_allowed(const tensor::TensorType& base, const tensor::Layout& fp8) {
  const auto& layout = base.format.layout;
  if (layout.order != tensor::ElementOrder::row_major()) return false;
  if (fp8.order != tensor::ElementOrder::row_major() && fp8.order != tensor::ElementOrder::amp(tensor::AmpOrder::Left)) {
    return false;
  }
  auto resolved = layout.resolve(base.shape);
  if (!resolved || layout.tiling.is_linear() || resolved->axes.empty()) return false;
  return std::all_of(resolved->axes.back().extents.begin(), resolved->axes.back().extents.end(),
                     [](const tensor::ShardExtent& e) { return e.stored_extent() % kShardQuantum == 0; });
}

// A layer norm re-laid out on the base must still see whole rows on a tile.
bool keeps_whole_rows(const tensor::TensorType& base) {
  const std::size_t rank = base.shape.rank();
  const std::uint32_t last = rank == 0 ? 0 : base.shape.dims.back();
  // A multiple of 0 fits only an empty last axis, which also avoids a modulo by zero. With a last
  // dimension of 10, a multiple of 5 is accepted but 4 is not, since it would pad the row to 12.
  auto multiple = [&](std::uint32_t m) { return m == 0 ? last == 0 : last % m == 0; };
  for (const auto& axis : base.format.layout.tiling.axes) {
    std::size_t index = 0;
    switch (axis.axis.kind()) {
      case TensorAxis::Kind::FromStart:
        if (axis.axis.index() >= rank) return false;
        index = axis.axis.index();
        break;
      case TensorAxis::Kind::FromEnd:
        if (axis.axis.index() < 1 || axis.axis.index() > rank) return false;
        index = rank - axis.axis.index();
        break;
      case TensorAxis::Kind::Linear:
        return false;
    }
    if (index + 1 == rank &&
        (axis.partitions != 1 || !multiple(axis.padding_multiple) || !multiple(axis.shard_padding_multiple))) {
      return false;
    }
  }
  return true;
}

// State of one trial. The keys of removed and inserted are positions in operations, which hold for
// the whole pass because attempt overwrites elements there but does not add or erase any.
struct Pass {
  std::vector<MidOperation> operations;
  std::vector<MidValue> values;
  std::set<std::size_t> removed;
  std::map<std::size_t, std::vector<MidOperation>> inserted;
};

// Whether an operation between the producer `j` and the cast `i`, other than
// the chain's copies, is a repeat or writes a storage group that the
// producer reads or the chain writes: fusing would move a write across it.
bool written_between(std::span<const MidOperation> operations, const std::vector<MidValue>& values,
                     const std::vector<std::size_t>& copies, std::size_t j, std::size_t i) {
  // The fused kernel may read the producer's inputs as late as the cast's position, and the
  // chain's storage must still hold what was copied there, so a write to either in between would
  // change the result.
  std::set<MidValueId> protected_groups;
  for (MidValueId in : operations[j].inputs) protected_groups.insert(rewrite::value_of(values, in).storage_group);
  for (std::size_t k : copies) {
    protected_groups.insert(rewrite::value_of(values, operations[k].results.front()).storage_group);
  }
  const std::set<std::size_t> chain(copies.begin(), copies.end());
  for (std::size_t k = j + 1; k < i; ++k) {
    if (chain.contains(k)) continue;
    if (operations[k].repeat() != nullptr) return true;
    for (MidValueId written : operations[k].results) {
      if (protected_groups.contains(rewrite::value_of(values, written).storage_group)) return true;
    }
  }
  return false;
}

// There are three rewrites. If p and s are stored alike, the kernel moves to the cast and the
// copies go away. If the copies redistribute the tensor, either the chain carries the kernel's
// first input u instead of p and the kernel runs at the cast, or, with source_form_allowed, the
// kernel writes FP8 where it stands and a retile copy takes the cast's place. An early return
// leaves the pass unchanged.
void attempt(std::size_t i, Pass& pass, std::span<const MidValueId> yields, bool source_form_allowed) {
  auto& operations = pass.operations;
  auto& values = pass.values;
  const MidOperation& cast = operations[i];
  const auto io = rewrite::fp8_cast(cast, values);
  if (!io) return;
  const auto [s, r] = *io;
  auto found = rewrite::producer_through_copies(s, std::span<const MidOperation>(operations).first(i), values, false);
  if (!found) return;
  const std::size_t j = found->producer;
  const MidValueId p = found->value;
  // Neither p nor a copy's result may have another reader, because the rewrite removes them or
  // makes them hold different data.
  if (!rewrite::is_single_use(operations, yields, p)) return;
  for (std::size_t k : found->copies) {
    if (!rewrite::is_single_use(operations, yields, operations[k].results.front())) return;
  }
  if (pass.removed.contains(j)) return;
  const MidOperation& producer = operations[j];
  const Compute::Kernel* kernel = kernel_of(producer);
  if (kernel == nullptr) return;
  const auto arity = producer_inputs(kernel->kernel);
  if (!arity || producer.inputs.size() != *arity) return;
  if (!std::all_of(kernel->operands.begin(), kernel->operands.end(), [](const OperandIndexing& o) {
        const auto* e = std::get_if<OperandIndexing::Elementwise>(&o.value);
        return e != nullptr && e->result == 0;
      })) {
    return;
  }
  const MidValueId u = producer.inputs.front();
  const bool keeps_storage = rewrite::same_storage(rewrite::value_of(values, p), rewrite::value_of(values, s));
  bool source_form = false;
  MidValueId base_id = p;
  if (!keeps_storage) {
    // The chain was built for p's storage, so it can carry u instead only when the two are stored
    // alike.
    if (!rewrite::same_storage(rewrite::value_of(values, u), rewrite::value_of(values, p))) return;
    if (source_form_allowed) {
      source_form = true;
    } else {
      base_id = s;
    }
  }
  const MidValue base = rewrite::value_of(values, base_id);
  const MidValue& result = rewrite::value_of(values, r);
  KORVEL_EVENT(Debug, "zaz_ozazoda::mid::elementwise", "considering direct FP8 output", {"producer", producer.source},
               {"consumer", cast.source}, {"kernel", kernel->kernel}, {"input_layout", base.tensor_type.format.layout},
               {"output_layout", result.tensor_type.format.layout});

  std::optional<tensor::Layout> fp8;
  if (!source_form && result.tensor_type.format.layout.order == tensor::ElementOrder::row_major()) {
    fp8 = base.tensor_type.format.layout;
  } else {
    fp8 = cast_order::producer_layout(base.tensor_type, result.tensor_type.format);
  }
  if (!fp8 || !base_layout_allowed(base.tensor_type, *fp8)) return;
  MidValue n = base;
  n.tensor_type.format.layout = *fp8;
  n.tensor_type.format.precision = result.tensor_type.format.precision;
  // At the cast's position the kernel writes r itself, so its output storage must equal that of r.
  // The source form is exempt because its retile copy converts n to r.
  if (!source_form && !rewrite::same_storage(n, result)) return;

  if (written_between(operations, values, found->copies, j, i)) return;

  MidOperation fused = producer;
  fused.kind = Compute(Compute::Kernel{kernel->kernel, kernel->operands, {}});
  const std::size_t start = values.size();

  if (source_form) {
    const MidValueId id = next_id(start);
    n.id = id;
    n.storage_group = id;
    fused.results = {id};
    MidOperation distribute = retile_copy(id, r);
    distribute.results = cast.results;
    distribute.source = cast.source;
    if (cast.site) distribute.site = cast.site->child("distribute");
    distribute.estimated_cycles = cast.estimated_cycles;
    distribute.estimated_exchange_cycles = cast.estimated_exchange_cycles;
    // Pricing gets the value list, so n is appended before the call and cut off again if the
    // rewrite does not pay.
    values.push_back(std::move(n));
    std::vector<MidOperation> separate{producer};
    for (std::size_t k : found->copies) separate.push_back(operations[k]);
    separate.push_back(cast);
    const MidOperation fused_list[] = {fused, distribute};
    if (!rewrite::fusion_pays("source FP8 output", producer.source, separate, fused_list, values)) {
      values.resize(start);
      return;
    }
    operations[j] = std::move(fused);
    operations[i] = std::move(distribute);
    pass.removed.insert(found->copies.begin(), found->copies.end());
    return;
  }

  fused.results = cast.results;
  std::vector<MidOperation> parameter_copies;
  std::vector<MidValue> added;
  if (!keeps_storage) {
    fused.inputs = {s};
    if (kernel->kernel.is<TileKernelSpec::LayerNorm>() && producer.inputs.size() > 1 &&
        !keeps_whole_rows(base.tensor_type)) {
      return;
    }
    // Input 0 is already s; the other parameters need a tiling that fits the base they are
    // broadcast against. New values are gathered in added, not in values, so v stays valid and a
    // return from this loop has nothing to undo.
    for (std::size_t k = 1; k < producer.inputs.size(); ++k) {
      const MidValue& v = rewrite::value_of(values, producer.inputs[k]);
      auto tiling = tensor::resolved::broadcast_operand_tiling(v.tensor_type.shape, base.tensor_type);
      if (!tiling) return;
      MidValue w = v;
      w.tensor_type.format.layout.tiling = std::move(*tiling);
      w.owners = base.owners;
      if (rewrite::same_storage(v, w)) {
        fused.inputs.push_back(v.id);
        continue;
      }
      // With 40 values at the start, the first added parameter gets id 40 and the second 41, the
      // positions they take once added is appended.
      const MidValueId id = next_id(start + added.size());
      w.id = id;
      w.storage_group = id;
      MidOperation copy = retile_copy(v.id, id);
      copy.source = producer.source;
      if (producer.site) copy.site = producer.site->child("parameter.copy").at(static_cast<std::uint32_t>(k));
      parameter_copies.push_back(std::move(copy));
      fused.inputs.push_back(id);
      added.push_back(std::move(w));
    }
  }
  values.insert(values.end(), added.begin(), added.end());
  std::vector<MidOperation> fused_list{fused};
  fused_list.insert(fused_list.end(), parameter_copies.begin(), parameter_copies.end());
  // When the tensor is redistributed, the chain's copies remain in either case, so they are left
  // out of both lists.
  const MidOperation separate[] = {producer, cast};
  if (!rewrite::fusion_pays("consumer FP8 output", producer.source, separate, fused_list, values)) {
    values.resize(start);
    return;
  }
  if (!parameter_copies.empty()) {
    auto& before = pass.inserted[i];
    before.insert(before.end(), parameter_copies.begin(), parameter_copies.end());
  }
  if (keeps_storage) {
    pass.removed.insert(found->copies.begin(), found->copies.end());
  } else {
    // The producer is about to be removed, so the copy that read p must read u instead;
    // copies.back() is relied on to be that copy.
    KORVEL_INVARIANT(!found->copies.empty(), "redistribution has a copy");
    operations[found->copies.back()].inputs.front() = u;
  }
  operations[i] = std::move(fused);
  pass.removed.insert(j);
}

}  // namespace

bool fuse(std::vector<MidOperation>& operations, std::vector<MidValue>& values, std::span<const MidValueId> yields) {
  std::optional<Pass> best;
  std::uint64_t best_cost = 0;
  for (bool source_form_allowed : {false, true}) {
    Pass pass{operations, values, {}, {}};
    for (std::size_t i = 0; i < pass.operations.size(); ++i) attempt(i, pass, yields, source_form_allowed);
    // An accepted rewrite marks the producer or the chain's copies as removed, so an empty set
    // means the trial changed nothing.
    if (pass.removed.empty()) continue;
    rewrite::apply_edits(pass.operations, pass.removed, std::move(pass.inserted));
    std::uint64_t cost = 0;
    bool priced = true;
    for (const MidOperation& operation : pass.operations) {
      // One operation without a price drops the whole trial, since a partial sum would look too
      // cheap.
      auto c = estimate::mid::operation_cost(operation, pass.values);
      if (!c) {
        priced = false;
        break;
      }
      cost = support::sat_add(cost, c->cycles);
    }
    if (!priced) continue;
    // The strict comparison gives a tie to the first trial, the one that moves kernels to the
    // casts.
    if (!best || cost < best_cost) {
      best_cost = cost;
      best = std::move(pass);
    }
  }
  if (!best) return false;
  operations = std::move(best->operations);
  values = std::move(best->values);
  return true;
}

}  // namespace zaz_ozazoda::mid::output_fusion
