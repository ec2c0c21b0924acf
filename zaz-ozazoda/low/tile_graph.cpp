/*
 * Implements the parts of the tile graph that need the full BlockRepeat type or walk the schedule.
 * Regions hold steps and a repeat step owns another region, so filtering, counting, comparing and
 * copying all recurse through that nesting. Phases and shard values are named by position and
 * looked up through element_at, which treats an index outside the table as a broken invariant. The
 * debug writers print the same structures field by field for test and diagnostic output.
 */
#include "zaz-ozazoda/low/tile_graph.h"

#include <algorithm>
#include <limits>

#include "support/arith.h"
#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::low {

using zaz_ozazoda::storage::movement::CopyOrder;

CopyOrder LogicalExchange::span_order(std::span<const BlockValue> values) const {
  // Panels returns before any lookup, so such an exchange never reads the value table.
  if (order == CopyOrder::Panels) return CopyOrder::Panels;
  const auto& element_order = [&](BlockValueId shard) -> const tensor::ElementOrder& {
    return element_at(values, shard.value, "shard value").tensor_type.format.layout.order;
  };
  // The source is looked up before the physical case returns, so a source id outside the table
  // breaks the invariant there as well.
  const tensor::ElementOrder& source_order = element_order(source.shard);
  if (order == CopyOrder::Physical) return CopyOrder::Physical;
  // The destinations are compared by element order alone. With no destinations all_of is true and
  // the result is physical.
  const bool same = std::all_of(destinations.begin(), destinations.end(),
                                [&](const ShardView& d) { return element_order(d.shard) == source_order; });
  return same ? CopyOrder::Physical : CopyOrder::Semantic;
}

// Appends in a fixed order that callers can compare against. The argument of an iterated input
// comes before its members, although the struct declares it after them.
std::vector<BlockValueId> BlockRepeatBinding::bound_shards() const {
  std::vector<BlockValueId> shards;
  for (const RepeatCarried& c : carried) {
    const auto four = c.shards();
    shards.insert(shards.end(), four.begin(), four.end());
  }
  for (const RepeatInvariant& i : invariant) {
    shards.push_back(i.input);
    shards.push_back(i.argument);
  }
  for (const RepeatIterated& i : iterated) {
    shards.push_back(i.argument);
    shards.insert(shards.end(), i.members.begin(), i.members.end());
  }
  return shards;
}

// The constructors, the copy assignment and the destructor are defined here because the header
// only forward-declares BlockRepeat where Repeat is declared, and creating, copying or deleting
// one needs the complete type.
BlockOperation::Repeat::Repeat(BlockRepeat value) : repeat(std::make_unique<BlockRepeat>(std::move(value))) {}
BlockOperation::Repeat::Repeat(const Repeat& other)
    : repeat(other.repeat ? std::make_unique<BlockRepeat>(*other.repeat) : nullptr) {}
BlockOperation::Repeat& BlockOperation::Repeat::operator=(const Repeat& other) {
  // The new copy is built before the old repeat is released, so assigning from a repeat nested in
  // this one's own body still reads live data.
  if (this != &other) repeat = other.repeat ? std::make_unique<BlockRepeat>(*other.repeat) : nullptr;
  return *this;
}
BlockOperation::Repeat::~Repeat() = default;

bool BlockOperation::Repeat::operator==(const Repeat& other) const {
  // With a null on either side the pointers are compared: two nulls are equal, one null is not.
  // Otherwise the contents decide, so a deep copy equals its source.
  if (!repeat || !other.repeat) return repeat == other.repeat;
  return *repeat == *other.repeat;
}

BlockOperation BlockOperation::repeat(BlockRepeat repeat) { return {Repeat(std::move(repeat))}; }

void BlockRegion::retain(const std::function<bool(const BlockOperation&)>& keep) {
  std::erase_if(operations, [&](BlockOperation& step) {
    // The predicate is not asked about the repeat itself, only about the steps in its body. A body
    // that ends up empty leaves the repeat in place with its bindings and iteration count.
    if (auto* r = step.get_if<BlockOperation::Repeat>()) {
      KORVEL_INVARIANT(r->repeat != nullptr, "repeat step without its repeat");
      r->repeat->body.retain(keep);
      return false;
    }
    return !keep(step);
  });
}

namespace {

// Adds the runs of each phase in the region to counts. The multiplier is the product of the
// iteration counts of all enclosing repeats, and a phase named by several steps gets the sum.
// Counts must already have one entry per phase.
void count_phases(const BlockRegion& region, std::uint64_t multiplier, std::vector<std::uint64_t>& counts) {
  for (const BlockOperation& step : region.operations) {
    if (const auto* e = step.get_if<BlockOperation::Exchange>()) {
      std::uint64_t& count = element_at(counts, e->phase.value, "exchange phase");
      count = support::sat_add(count, multiplier);
    } else if (const auto* r = step.get_if<BlockOperation::Repeat>()) {
      // A repeat of 3 inside a repeat of 4 passes 12 down. With 0 iterations the body is still
      // walked, so its phase ids are checked but add nothing.
      count_phases(r->repeat->body, support::sat_mul(multiplier, r->repeat->iterations), counts);
    }
  }
}

}  // namespace

std::vector<std::uint64_t> TileGraph::exchange_multiplicities() const {
  std::vector<std::uint64_t> counts(exchange_phases.size(), 0);
  // The schedule itself runs once, hence the multiplier 1. Phases that no step names keep their 0.
  count_phases(schedule, 1, counts);
  return counts;
}

// Prints the stored order, which can differ from what span_order returns for the same exchange.
void debug_write(std::string& out, const LogicalExchange& exchange) {
  support::DebugStruct(out, "LogicalExchange")
      .field("source", exchange.source)
      .field("destinations", exchange.destinations)
      .field("order", exchange.order)
      .finish();
}

void debug_write(std::string& out, const ExchangePhase& phase) {
  support::DebugStruct(out, "ExchangePhase")
      .field("exchanges", phase.exchanges)
      .field("provenance", phase.provenance)
      .field("id", phase.id)
      .finish();
}

void debug_write(std::string& out, const RepeatCarried& carried) {
  support::DebugStruct(out, "RepeatCarried")
      .field("input", carried.input)
      .field("argument", carried.argument)
      .field("yield", carried.yield)
      .field("result", carried.result)
      .finish();
}

void debug_write(std::string& out, const RepeatInvariant& invariant) {
  support::DebugStruct(out, "RepeatInvariant")
      .field("input", invariant.input)
      .field("argument", invariant.argument)
      .finish();
}

void debug_write(std::string& out, const RepeatIterated& iterated) {
  support::DebugStruct(out, "RepeatIterated")
      .field("members", iterated.members)
      .field("argument", iterated.argument)
      .finish();
}

void debug_write(std::string& out, const BlockRepeatBinding& binding) {
  support::DebugStruct(out, "BlockRepeatBinding")
      .field("carried", binding.carried)
      .field("invariant", binding.invariant)
      .field("iterated", binding.iterated)
      .field("tile", binding.tile)
      .finish();
}

void debug_write(std::string& out, const BlockOperation& operation) {
  using Op = BlockOperation;
  std::visit(support::Overloaded{
                 [&](const Op::Exchange& e) { support::DebugTuple(out, "Exchange").field(e.phase).finish(); },
                 [&](const Op::LocalCopy& c) {
                   support::DebugStruct(out, "LocalCopy").field("tile", c.tile).field("copy", c.copy).finish();
                 },
                 [&](const Op::Kernel& k) {
                   support::DebugStruct(out, "Kernel").field("tile", k.tile).field("run", k.run).finish();
                 },
                 [&](const Op::Repeat& r) {
                   // Written by hand because the step holds a pointer: a null one prints as
                   // "Repeat()" instead of being dereferenced.
                   out += "Repeat(";
                   if (r.repeat) debug_write(out, *r.repeat);
                   out += ")";
                 },
                 [&](const Op::Checkpoint& c) {
                   support::DebugStruct(out, "Checkpoint")
                       .field("breakpoint", c.breakpoint)
                       .field("operation", c.operation)
                       .finish();
                 },
             },
             operation.kind);
}

void debug_write(std::string& out, const BlockRegion& region) {
  support::DebugStruct(out, "BlockRegion").field("operations", region.operations).finish();
}

// The iteration count comes last, so in a long dump it stands after the whole body.
void debug_write(std::string& out, const BlockRepeat& repeat) {
  support::DebugStruct(out, "BlockRepeat")
      .field("bindings", repeat.bindings)
      .field("body", repeat.body)
      .field("provenance", repeat.provenance)
      .field("iterations", repeat.iterations)
      .finish();
}

}  // namespace zaz_ozazoda::low
