// Repeats lowered once into a block repeat whose bindings say, per tile,
// which shards the body reads and writes in each iteration.
#include "zaz-ozazoda/low/expand/repeat.h"

#include <algorithm>
#include <set>

#include "support/error.h"
#include "zaz-ozazoda/low/expand/builder.h"

namespace zaz_ozazoda::low::expand {

namespace repeat {

namespace {

// Null means that no result is known to share storage with an input: the operation is not compute,
// or it is a compute other than a kernel or a product. The pointer leads into `operation` and
// lives only as long as it does.
const std::vector<mid::OutputAlias>* output_aliases(const mid::MidOperation& operation) {
  const auto* compute = operation.kind.get_if<mid::Compute>();
  if (compute == nullptr) return nullptr;
  if (const auto* kernel = std::get_if<mid::Compute::Kernel>(&compute->value)) return &kernel->output_aliases;
  if (const auto* product = std::get_if<mid::Product>(&compute->value)) return &product->output_aliases;
  return nullptr;
}

bool produces(const mid::MidOperation& operation, mid::MidValueId value) {
  return std::ranges::find(operation.results, value) != operation.results.end();
}

}  // namespace

// Walks backwards from `value`: finds its producer, then follows each alias of that result to the
// input it shares storage with, and asks the same of that input. If C aliases B and B aliases A, C
// can alias A. A value that no operation in the list produces, such as another body argument,
// passes only when it is the target itself.
bool value_can_alias(mid::MidValueId value, mid::MidValueId target, std::span<const mid::MidOperation> operations) {
  if (value == target) return true;
  const auto producer = std::ranges::find_if(operations, [&](const auto& op) { return produces(op, value); });
  if (producer == operations.end()) return false;
  const auto* aliases = output_aliases(*producer);
  if (aliases == nullptr) return false;
  for (const mid::OutputAlias& alias : *aliases) {
    const mid::MidValueId result = element_at(producer->results, alias.result, "aliased result");
    if (result != value) continue;
    if (value_can_alias(element_at(producer->inputs, alias.input, "aliased input"), target, operations)) return true;
  }
  return false;
}

// If no alias chain links the two, the yield may still take over the argument's storage once the
// argument is dead. With x = f(a) followed by y = g(x), y can be written over a, provided that x
// is not itself in a's storage. If g also read a, or x aliased a, the answer would be no.
bool repeat_yield_can_alias(mid::MidValueId yield, mid::MidValueId argument,
                            std::span<const mid::MidOperation> operations) {
  if (value_can_alias(yield, argument, operations)) return true;
  const auto producer = std::ranges::find_if(operations, [&](const auto& op) { return produces(op, yield); });
  if (producer == operations.end()) return false;
  const std::size_t p = static_cast<std::size_t>(producer - operations.begin());
  // Grows during the scan to hold the values that may sit in the argument's storage. Operations
  // before the producer may read them freely, but they must be scanned too, because they can add
  // members.
  std::set<mid::MidValueId> storage{argument};
  for (std::size_t j = 0; j < operations.size(); ++j) {
    const mid::MidOperation& operation = operations[j];
    // The producer itself is included: it would overwrite the argument while still reading it.
    // From here on nothing joins the set, since an operation that could add to it reads it and
    // ends the scan first.
    if (j >= p) {
      bool reads = std::ranges::any_of(operation.inputs, [&](mid::MidValueId v) { return storage.contains(v); });
      // Iterated inputs of a nested repeat are kept apart from `inputs`, so a read through them
      // would be missed without this loop.
      if (const mid::MidRepeat* nested = operation.repeat()) {
        for (const auto& sequence : nested->iterated_inputs) {
          reads = reads || std::ranges::any_of(sequence, [&](mid::MidValueId v) { return storage.contains(v); });
        }
      }
      if (reads) return false;
    }
    if (const auto* copy = operation.kind.get_if<mid::MidOperationKind::Copy>()) {
      if (copy->reuse_local &&
          std::ranges::any_of(operation.inputs, [&](mid::MidValueId v) { return storage.contains(v); })) {
        storage.insert(operation.results.begin(), operation.results.end());
      }
    } else if (const auto* aliases = output_aliases(operation)) {
      for (const mid::OutputAlias& alias : *aliases) {
        if (storage.contains(element_at(operation.inputs, alias.input, "aliased input"))) {
          storage.insert(element_at(operation.results, alias.result, "aliased result"));
        }
      }
    }
  }
  return true;
}

}  // namespace repeat

// Inputs and body arguments are ordered carried, invariant, iterated. With c = 1, v = 2 and t = 1
// the operation has three inputs and one result, and the body has four arguments, the last of them
// fed from a sequence with one value per iteration. The new step joins `region` only at the end,
// after every lookup has succeeded.
Expanded<void> TileGraphBuilder::build_repeat(const mid::MidOperation& operation, BlockRegion& region) {
  const mid::MidRepeat& r = *operation.repeat();
  const std::size_t c = r.carried_inputs;
  const std::size_t v = r.invariant_inputs;
  const std::size_t t = r.iterated_inputs.size();
  const mid::MidRegion& body = r.body;
  const bool consistent =
      operation.inputs.size() == c + v && operation.results.size() == c && body.arguments.size() == c + v + t &&
      body.yields.size() == c &&
      std::ranges::all_of(r.iterated_inputs, [&](const auto& sequence) { return sequence.size() == r.count; });
  if (!consistent) return std::unexpected(ExpansionError{ExpansionError::InvalidRepeat{}});
  // Checked before the body is lowered, because the aliases set below put each yield into its
  // argument's storage whatever the body does.
  for (std::size_t k = 0; k < c; ++k) {
    if (!repeat::repeat_yield_can_alias(body.yields[k], body.arguments[k], body.operations)) {
      return std::unexpected(ExpansionError{ExpansionError::RepeatRequiresInPlace{k}});
    }
  }

  auto lowered_body = build_region(body.operations, false);
  if (!lowered_body) return std::unexpected(lowered_body.error());

  // Tiles without any shard of the repeat get a binding too, so that position equals tile number
  // and `binding_of` can index by a shard's tile.
  std::vector<BlockRepeatBinding> bindings(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) bindings[tile].tile = tile;
  const auto binding_of = [&](BlockValueId s) -> BlockRepeatBinding& {
    return element_at(bindings, shard(s).tile, "repeat binding");
  };

  // Input, argument, yield and result of a carried value end up in one storage: what an iteration
  // writes as its yield is what the next one reads as its argument, and after the last iteration
  // the result is already in place.
  for (std::size_t k = 0; k < c; ++k) {
    auto arguments = allocation_shards(body.arguments[k]);
    if (!arguments) return std::unexpected(arguments.error());
    for (BlockValueId s : *arguments) {
      auto input = corresponding_shard(operation.inputs[k], s);
      if (!input) return std::unexpected(input.error());
      auto yield = corresponding_shard(body.yields[k], s);
      if (!yield) return std::unexpected(yield.error());
      auto result = corresponding_shard(operation.results[k], s);
      if (!result) return std::unexpected(result.error());
      shards[s.value].definition = ShardDefinition::alias(*input);
      // A body that passes the argument straight through yields the same shard; aliasing it to
      // itself would make a cycle in the alias chain.
      if (*yield != s) shards[yield->value].definition = ShardDefinition::writable_alias(s);
      shards[result->value].definition = ShardDefinition::alias(*input);
      binding_of(s).carried.push_back({*input, s, *yield, *result});
    }
  }
  for (std::size_t k = c; k < c + v; ++k) {
    auto arguments = allocation_shards(body.arguments[k]);
    if (!arguments) return std::unexpected(arguments.error());
    for (BlockValueId s : *arguments) {
      auto input = corresponding_shard(operation.inputs[k], s);
      if (!input) return std::unexpected(input.error());
      binding_of(s).invariant.push_back({*input, s});
    }
  }
  for (std::size_t j = 0; j < t; ++j) {
    auto arguments = allocation_shards(body.arguments[c + v + j]);
    if (!arguments) return std::unexpected(arguments.error());
    for (BlockValueId s : *arguments) {
      // Keeps the order of the sequence, so that member i belongs to iteration i.
      std::vector<BlockValueId> members;
      members.reserve(r.iterated_inputs[j].size());
      for (mid::MidValueId x : r.iterated_inputs[j]) {
        auto member = corresponding_shard(x, s);
        if (!member) return std::unexpected(member.error());
        members.push_back(*member);
      }
      binding_of(s).iterated.push_back({std::move(members), s});
    }
  }

  BlockRepeat lowered;
  lowered.bindings = std::move(bindings);
  lowered.body = std::move(*lowered_body);
  lowered.provenance.operation = operation.source;
  // Without carried values there are no results, and `front` on the empty list would be undefined.
  if (c > 0) lowered.provenance.value = operation.results.front();
  lowered.provenance.reason = WorkReason::Repeat;
  lowered.iterations = r.count;
  region.operations.push_back(BlockOperation::repeat(std::move(lowered)));
  return {};
}

}  // namespace zaz_ozazoda::low::expand
