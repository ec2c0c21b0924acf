/*
 * Finds FP16-to-FP8 casts whose input can be overwritten and turns them into in-place kernels by
 * moving the result into the input's storage group. `donate` walks a region in order and descends
 * into repeat bodies, passing each cast through policy, protection, producer, layout, group-size
 * and shard tests before it changes anything. Storage sharing is tracked through `storage_group`
 * in the one value table that all regions use, so the group counts must follow every donation,
 * including those made inside a nested body.
 */
#include "zaz-ozazoda/mid/cast.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "support/arith.h"
#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/kernel/cast_chunks.h"
#include "zaz-ozazoda/mid/rewrite.h"

namespace zaz_ozazoda::mid::cast {
namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::mid::cast";
// A shard this small gains too little from donation to be worth the in-place cast.
constexpr std::uint64_t kSmallestDonatedShard = 32768;

// The values that share storage with a yield through in-place operations.
std::set<MidValueId> protected_values(std::span<const MidOperation> operations, std::span<const MidValueId> yields) {
  std::set<MidValueId> protect(yields.begin(), yields.end());
  // Walking backwards carries protection through a chain in one pass: if c is yielded and written
  // over b, and b over a, then c protects b before the producer of b is reached, which in turn
  // protects a.
  for (std::size_t j = operations.size(); j-- > 0;) {
    const MidOperation& operation = operations[j];
    const auto is_protected = [&](std::size_t result) {
      KORVEL_INVARIANT(result < operation.results.size(), "output alias names result {} of {}", result,
                       operation.results.size());
      return protect.contains(operation.results[result]);
    };
    const auto protect_input = [&](std::size_t input) {
      KORVEL_INVARIANT(input < operation.inputs.size(), "output alias names input {} of {}", input,
                       operation.inputs.size());
      protect.insert(operation.inputs[input]);
    };
    bool any = false;
    for (std::size_t r = 0; r < operation.results.size(); ++r) any = any || is_protected(r);
    if (!any) continue;
    if (const auto* copy = operation.kind.get_if<MidOperationKind::Copy>()) {
      // A copy with `reuse_local` may leave its result in its inputs' storage, so it counts as an
      // alias of them all. Other copies end the chain.
      if (copy->reuse_local) protect.insert(operation.inputs.begin(), operation.inputs.end());
      continue;
    }
    const auto* compute = operation.kind.get_if<Compute>();
    if (!compute) continue;
    const std::vector<OutputAlias>* aliases = nullptr;
    if (const auto* product = std::get_if<Product>(&compute->value)) aliases = &product->output_aliases;
    if (const auto* call = std::get_if<Compute::Kernel>(&compute->value)) aliases = &call->output_aliases;
    if (!aliases) continue;
    for (const OutputAlias& alias : *aliases) {
      if (is_protected(alias.result)) protect_input(alias.input);
    }
  }
  return protect;
}

std::map<MidValueId, std::size_t> group_sizes(std::span<const MidValue> values) {
  std::map<MidValueId, std::size_t> sizes;
  for (const MidValue& value : values) ++sizes[value.storage_group];
  return sizes;
}

// A producer whose result may be overwritten by the cast once it was read.
bool donating_producer(const MidOperation& producer) {
  if (producer.kind.get_if<MidOperationKind::Copy>()) return true;
  const auto* compute = producer.kind.get_if<Compute>();
  if (!compute) return false;
  // With output aliases the result lies in an operand's storage, and the cast would overwrite that
  // operand too.
  if (const auto* product = std::get_if<Product>(&compute->value)) return product->output_aliases.empty();
  if (const auto* call = std::get_if<Compute::Kernel>(&compute->value)) return call->output_aliases.empty();
  return false;
}

// Every tile's shard is large enough and can be cast in place in chunks.
bool shards_allow(const MidValue& input) {
  const auto& type = input.tensor_type;
  auto shards = type.format.layout.shard_extents(type.shape);
  // A layout that cannot be resolved, or that has no shards, offers nothing to check, so the cast
  // stays separate.
  if (!shards || shards->empty()) return false;
  std::vector<std::uint32_t> widths;
  for (const tensor::TileShard& shard : *shards) {
    if (shard.extents.empty()) return false;
    widths.clear();
    std::uint64_t elements = 1;
    for (const tensor::ShardExtent& extent : shard.extents) {
      widths.push_back(extent.stored_extent());
      // Saturating keeps an overflowing product at the large end, so it cannot wrap round and pass
      // for a small shard.
      elements = support::sat_mul(elements, std::uint64_t{extent.stored_extent()});
    }
    // One small shard refuses the whole cast. The bound itself is refused: 128 x 256 = 32768
    // elements fails, 129 x 256 = 33024 passes.
    if (elements <= kSmallestDonatedShard) return false;
    if (!kernel::cast::CastChunks::make(type.format.layout.order, widths)) return false;
  }
  return true;
}

// Writing in place needs each element to stay on its tile and at its position in the shard, so
// owners, shape and layout must match and only the precision may differ.
bool same_but_precision(const MidValue& a, const MidValue& b) {
  const auto& la = a.tensor_type.format.layout;
  const auto& lb = b.tensor_type.format.layout;
  return a.owners == b.owners && a.tensor_type.shape == b.tensor_type.shape && la == lb;
}

}  // namespace

void donate(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
            std::span<const MidValueId> yields, bool repeat_body, const CastStoragePolicy& policy,
            std::set<WorkSite>& sites) {
  // Only repeat bodies need this set. It is built once, before any rewrite, from the aliases the
  // operations have at that point.
  const std::set<MidValueId> protect =
      repeat_body ? protected_values(operations, yields) : std::set<MidValueId>{};
  const auto producers = rewrite::single_use_producers(operations, yields);
  auto sizes = group_sizes(values);

  for (std::size_t j = 0; j < operations.size(); ++j) {
    MidOperation& operation = operations[j];
    if (auto* repeat = operation.kind.get_if<MidRepeat>()) {
      donate(repeat->body.operations, values, repeat->body.yields, true, policy, sites);
      // The nested call may have moved values between groups in the shared table, so the old
      // counts no longer hold.
      sizes = group_sizes(values);
      continue;
    }
    auto cast = rewrite::fp8_cast(operation, values);
    if (!cast) continue;
    const auto [a, b] = *cast;
    // Recorded ahead of the policy and all later tests, so a caller also learns of casts that keep
    // separate storage.
    if (auto site = operation.work_site()) sites.insert(std::move(*site));
    if (policy.choice(operation.source, operation.site) == CastStorage::Separate) continue;
    if (protect.contains(b)) continue;
    auto producer = producers.find(a);
    // The input must come from an operation earlier in this same region; region arguments and
    // values with several uses have no entry to donate from.
    if (producer == producers.end() || producer->second >= j) continue;

    const MidValue& input = rewrite::value_of(values, a);
    const MidValue& output = rewrite::value_of(values, b);
    KORVEL_EVENT(Debug, kTarget, "considering cast storage donation", {"input", a}, {"output", b},
                 {"input_layout", input.tensor_type.format.layout},
                 {"output_layout", output.tensor_type.format.layout});
    if (!same_but_precision(input, output)) continue;
    // Any other value in the input's group would be overwritten along with it.
    if (sizes[input.storage_group] != 1) continue;
    // The result leaves its own storage group: nothing else may stay behind in it.
    if (sizes[output.storage_group] != 1) continue;
    MidOperation& source = operations[producer->second];
    if (!donating_producer(source)) continue;
    if (!shards_allow(input)) continue;

    // The copy must now write a buffer of its own. If it still reused local data, the cast would
    // overwrite the copy's source through the shared storage.
    if (auto* copy = source.kind.get_if<MidOperationKind::Copy>()) copy->reuse_local = false;
    const tensor::Precision to = output.tensor_type.format.precision;
    // The alias pair names result 0 and input 0, which makes the kernel write its output over the
    // operand it reads.
    operation.kind = Compute(Compute::Kernel{kernel::TileKernelSpec::Cast{tensor::Precision::f16(), to},
                                             {OperandIndexing::Elementwise{0}},
                                             {OutputAlias{0, 0}}});
    KORVEL_EVENT(Debug, kTarget, "donated cast input storage", {"input", a}, {"output", b});
    const MidValueId group = input.storage_group;
    // Both groups held one value, so the counts become 0 and 2. A later cast that reads this
    // result then fails the group test and cannot donate the same storage again.
    --sizes[values[b.value].storage_group];
    ++sizes[group];
    values[b.value].storage_group = group;
  }
}

}  // namespace zaz_ozazoda::mid::cast

namespace zaz_ozazoda::mid {

std::set<WorkSite> MidProgram::reuse_cast_inputs(const CastStoragePolicy& policy) {
  std::set<WorkSite> sites;
  // The top level passes false for `repeat_body`, so its yields are not protected; the recursion
  // passes true for the bodies below.
  cast::donate(operations, values, yields, false, policy, sites);
  return sites;
}

}  // namespace zaz_ozazoda::mid
