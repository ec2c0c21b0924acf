/*
 * Replaces an Add and the Gelu or LayerNorm that reads its sum by one kernel, placed where the
 * second one stood. fuse_region filters pairs by operand indexing, types, owners and storage, then
 * lets the cost model decide, and finishes with output fusion on the rebuilt list. The
 * program-level entry works on a copy, runs residual fusion before the pairs, and returns the copy
 * only if its refreshed estimates are faster and its memory peaks stay within the limits.
 */
#include "zaz-ozazoda/mid/elementwise.h"

#include <algorithm>
#include <map>
#include <set>

#include "support/arith.h"
#include "zaz-ozazoda/estimate/mid.h"
#include "zaz-ozazoda/mid/output_fusion.h"
#include "zaz-ozazoda/mid/residual.h"
#include "zaz-ozazoda/mid/rewrite.h"

namespace zaz_ozazoda::mid {
namespace {

using kernel::TileKernelSpec;

// Upper limits for the fused program's memory peaks; a peak equal to its limit still passes.
constexpr std::uint64_t kInterleavedLimit = 424'880;
constexpr std::uint64_t kLargestAllocationLimit = 424'880;
constexpr std::uint64_t kTileMemoryCeiling = 586'960;

const Compute::Kernel* kernel_of(const MidOperation& operation) {
  const auto* compute = operation.kind.get_if<Compute>();
  return compute == nullptr ? nullptr : std::get_if<Compute::Kernel>(&compute->value);
}

// This also holds for an empty operand list, so callers check the operand or input counts
// themselves.
bool elementwise_on_first_result(const Compute::Kernel& kernel) {
  return std::all_of(kernel.operands.begin(), kernel.operands.end(), [](const OperandIndexing& o) {
    const auto* e = std::get_if<OperandIndexing::Elementwise>(&o.value);
    return e != nullptr && e->result == 0;
  });
}

bool is_f16_row_major(const tensor::TensorType& type) {
  return type.format.precision == tensor::Precision::f16() && type.format.layout.order == tensor::ElementOrder::row_major();
}

}  // namespace

namespace elementwise {

bool compatible_fusion(const kernel::TileKernelSpec& fused, const tensor::TensorType& a, const tensor::TensorType& b,
                       const tensor::TensorType& r) {
  if (a != r) return false;
  if (r.format.precision != tensor::Precision::f16() || b.format.precision != tensor::Precision::f16()) return false;
  if (r.format.layout.order != tensor::ElementOrder::row_major()) return false;
  if (fused.is<TileKernelSpec::AddLayerNorm>()) return b == r;
  // The bias may vary along the last axis only. For a result of 4 x 128 x 768, a bias of 768 or 1
  // x 1 x 768 passes and 4 x 1 x 768 does not. The empty check must come first, because back() and
  // end() - 1 need an element.
  if (fused.is<TileKernelSpec::BiasGelu>()) {
    const auto& bias = b.shape.dims;
    const auto& result = r.shape.dims;
    if (bias.empty() || result.empty() || bias.back() != result.back()) return false;
    return std::all_of(bias.begin(), bias.end() - 1, [](std::uint32_t d) { return d == 1; });
  }
  return false;
}

bool fuse_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                 std::span<const MidValueId> yields) {
  bool changed = false;
  for (MidOperation& operation : operations) {
    if (auto* repeat = operation.kind.get_if<MidRepeat>()) {
      // The call stands before the || so that an earlier change cannot short-circuit it and leave
      // a body unvisited.
      changed = fuse_region(repeat->body.operations, values, repeat->body.yields) || changed;
    }
  }

  // The sum disappears in a fusion, so it must have a single use. The recorded indices stay valid
  // because removals wait until the loop has ended.
  const auto producers = rewrite::single_use_producers(operations, yields);
  std::set<std::size_t> removed;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const MidOperation& consumer = operations[i];
    const Compute::Kernel* c = kernel_of(consumer);
    if (c == nullptr) continue;
    TileKernelSpec fused_kernel;
    const char* name = nullptr;
    if (c->kernel.is<TileKernelSpec::Gelu>()) {
      fused_kernel = TileKernelSpec::BiasGelu{};
      name = "BiasGelu";
    } else if (c->kernel.is<TileKernelSpec::LayerNorm>()) {
      fused_kernel = TileKernelSpec::AddLayerNorm{};
      name = "AddLayerNorm";
    } else {
      continue;
    }
    if (!elementwise_on_first_result(*c) || consumer.inputs.empty()) continue;
    const MidValueId x = consumer.inputs.front();
    auto found = producers.find(x);
    if (found == producers.end() || found->second >= i) continue;
    const std::size_t j = found->second;
    const MidOperation& producer = operations[j];
    const Compute::Kernel* p = kernel_of(producer);
    if (p == nullptr || !p->kernel.is<TileKernelSpec::Add>() || p->operands.size() != 2 ||
        !elementwise_on_first_result(*p) || producer.inputs.size() < 2) {
      continue;
    }
    if (consumer.results.size() != 1) continue;
    const MidValue& y = rewrite::value_of(values, consumer.results.front());
    const MidValue& a = rewrite::value_of(values, producer.inputs[0]);
    const MidValue& b = rewrite::value_of(values, producer.inputs[1]);
    const MidValue& xv = rewrite::value_of(values, x);
    // The first addend, the sum and the result must agree in type and owners, so the fused kernel
    // can read a and write y without any data changing place.
    if (a.tensor_type != y.tensor_type || !(a.owners == y.owners)) continue;
    if (!is_f16_row_major(y.tensor_type)) continue;
    if (xv.tensor_type != y.tensor_type || !(xv.owners == y.owners)) continue;
    if (!compatible_fusion(fused_kernel, a.tensor_type, b.tensor_type, y.tensor_type)) continue;
    // The second addend of AddLayerNorm is a full tensor and needs the same owners too; a bias is
    // not held to this.
    if (fused_kernel.is<TileKernelSpec::AddLayerNorm>() && !(b.owners == y.owners)) continue;

    // The fused kernel reads a and b at the consumer's position, later than the Add did. Only
    // copies may lie between, and none may read or write a storage group of a, b or the sum, or
    // the kernel could see changed data.
    const std::set<MidValueId> protected_groups{a.storage_group, b.storage_group, xv.storage_group};
    bool clear = true;
    for (std::size_t k = j + 1; k < i && clear; ++k) {
      const MidOperation& between = operations[k];
      if (between.kind.get_if<MidOperationKind::Copy>() == nullptr) {
        clear = false;
        break;
      }
      for (const auto* list : {&between.inputs, &between.results}) {
        for (MidValueId v : *list) {
          if (protected_groups.contains(rewrite::value_of(values, v).storage_group)) clear = false;
        }
      }
    }
    if (!clear) continue;

    // The two addends take the place of the sum and the consumer's other inputs follow: x, s, t
    // becomes a, b, s, t.
    std::vector<MidValueId> inputs{a.id, b.id};
    for (std::size_t k = 1; k < c->operands.size() && k < consumer.inputs.size(); ++k) {
      inputs.push_back(consumer.inputs[k]);
    }

    std::vector<OutputAlias> aliases;
    // An input of y's type already in y's storage group is recorded as the one the result
    // overwrites; the pair is result index, then input index.
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const MidValue& v = rewrite::value_of(values, inputs[k]);
      if (v.storage_group == y.storage_group && v.tensor_type == y.tensor_type) {
        aliases.push_back({0, k});
        break;
      }
    }
    // Otherwise in-place use is carried through the sum: if the consumer may overwrite x and the
    // Add may overwrite one of its own inputs with x, then y may overwrite that input. Its
    // position is looked up again because the fused input list is numbered anew.
    if (aliases.empty()) {
      const bool consumer_aliases_x = std::any_of(c->output_aliases.begin(), c->output_aliases.end(), [&](const OutputAlias& o) {
        return o.result == 0 && o.input < consumer.inputs.size() && consumer.inputs[o.input] == x;
      });
      if (consumer_aliases_x) {
        for (const OutputAlias& o : p->output_aliases) {
          if (o.result != 0 || o.input >= producer.inputs.size()) continue;
          const MidValue& v = rewrite::value_of(values, producer.inputs[o.input]);
          if (v.tensor_type != y.tensor_type || !(v.owners == y.owners)) continue;
          auto at = std::find(inputs.begin(), inputs.end(), v.id);
          if (at == inputs.end()) continue;
          aliases.push_back({0, static_cast<std::size_t>(at - inputs.begin())});
          break;
        }
      }
    }

    // Copying the consumer keeps its results and source, so later readers of y are unaffected.
    MidOperation fused = consumer;
    fused.inputs = inputs;
    fused.kind = Compute(Compute::Kernel{fused_kernel, std::vector<OperandIndexing>(inputs.size(), OperandIndexing::Elementwise{0}),
                                         std::move(aliases)});
    const MidOperation separate[] = {producer, consumer};
    if (!rewrite::fusion_pays(name, consumer.source, separate, std::span<const MidOperation>(&fused, 1), values)) {
      continue;
    }
    // consumer refers to this slot and c points into it, so neither may be used as the old
    // operation after this assignment.
    operations[i] = std::move(fused);
    removed.insert(j);
    changed = true;
  }
  if (!removed.empty()) rewrite::apply_edits(operations, removed, {});
  // Output fusion runs after the removals, so it sees the compacted list, and it stands first in
  // the || so that it runs even when pairs were fused.
  return output_fusion::fuse(operations, values, yields) || changed;
}

}  // namespace elementwise

std::optional<MidProgram> MidProgram::with_elementwise_fusions(std::uint64_t standard_memory_reservation_bytes,
                                                               std::uint64_t tile_memory_budget_bytes) const {
  MidProgram copy = *this;
  // Both passes run before either flag is tested, so finding no residual fusion does not prevent
  // pair fusion.
  const bool residual = residual::fuse(copy.operations, copy.values, copy.yields);
  const bool pairs = elementwise::fuse_region(copy.operations, copy.values, copy.yields);
  if (!residual && !pairs) return std::nullopt;
  const auto unfused = estimate::mid::analyze(*this, {});
  if (!unfused) return std::nullopt;
  // The copy still carries the estimates of the unfused program; they must be refreshed before its
  // cycles and peaks are compared.
  if (!copy.refresh_estimates()) return std::nullopt;
  const auto& peaks = copy.peak_memory;
  // Equal cost is not enough. The reservation is added with saturation, so a huge value cannot
  // wrap into a small sum. A reservation of 100,000 and a peak of 500,000 give 600,000, which
  // exceeds the ceiling of 586,960 whatever the budget.
  const bool faster = copy.estimated_cycles < unfused->cycles;
  const bool fits = peaks.interleaved <= kInterleavedLimit &&
                    support::sat_add(standard_memory_reservation_bytes, peaks.total) <=
                        std::min(tile_memory_budget_bytes, kTileMemoryCeiling) &&
                    peaks.maximum_standard_allocation <= kLargestAllocationLimit;
  if (!faster || !fits) return std::nullopt;
  return copy;
}

}  // namespace zaz_ozazoda::mid
