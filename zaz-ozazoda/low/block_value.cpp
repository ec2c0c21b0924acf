/*
 * Finds which shard's storage a shard value really uses by following alias steps through the value
 * list, and prints shard values for debugging. `alias_step` gives one hop, and two walkers repeat
 * it: `storage_root` returns an id and leaves judging the end to its caller, while
 * `alias_chain_end` reports bad ids and cycles as errors. Neither adds up the byte shifts, and
 * neither checks that the chain ends on a shard with storage.
 */
#include "zaz-ozazoda/low/block_value.h"

#include "support/debug.h"
#include "support/error.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::low {

// The generic lambda takes what the three alias overloads leave. An unmaterialized shard therefore
// ends a chain just as a concrete one does.
std::optional<ShardDefinition::AliasStep> ShardDefinition::alias_step() const {
  return std::visit(support::Overloaded{
                        [](const Alias& a) -> std::optional<AliasStep> { return AliasStep{a.target, 0}; },
                        [](const WritableAlias& a) -> std::optional<AliasStep> { return AliasStep{a.target, 0}; },
                        [](const ShiftedAlias& a) -> std::optional<AliasStep> { return AliasStep{a.source, a.offset}; },
                        [](const auto&) -> std::optional<AliasStep> { return std::nullopt; },
                    },
                    kind);
}

void debug_write(std::string& out, const ShardDefinition& definition) {
  using D = ShardDefinition;
  std::visit(support::Overloaded{
                 [&](const D::Value& v) { support::DebugTuple(out, "Value").field(v.value).finish(); },
                 [&](const D::ExchangeStaging&) { out += "ExchangeStaging"; },
                 [&](const D::LocalCopy& v) { support::DebugTuple(out, "LocalCopy").field(v.source).finish(); },
                 [&](const D::Staging&) { out += "Staging"; },
                 [&](const D::Alias& v) { support::DebugTuple(out, "Alias").field(v.target).finish(); },
                 [&](const D::WritableAlias& v) { support::DebugTuple(out, "WritableAlias").field(v.target).finish(); },
                 [&](const D::ShiftedAlias& v) {
                   support::DebugStruct(out, "ShiftedAlias").field("source", v.source).field("offset", v.offset).finish();
                 },
                 [&](const D::Unmaterialized&) { out += "Unmaterialized"; },
             },
             definition.kind);
}

void debug_write(std::string& out, const BlockValue& value) {
  support::DebugStruct(out, "BlockValue")
      .field("id", value.id)
      .field("tile", value.tile)
      .field("tensor_type", value.tensor_type)
      .field("extents", value.extents)
      .field("definition", value.definition)
      .finish();
}

BlockValueId storage_root(std::span<const BlockValue> values, BlockValueId shard) {
  KORVEL_INVARIANT(shard.value < values.size(), "shard {} is outside the {} shard values", shard.value, values.size());
  BlockValueId current = shard;
  // The range test runs again after each move, so an outside id leaves the loop before it is used
  // as an index. With two values aliasing each other, a walk from 0 makes three moves and returns
  // 1, which is still an alias, so callers must test the result.
  for (std::size_t moves = 0; moves <= values.size() && current.value < values.size(); ++moves) {
    const auto step = values[current.value].definition.alias_step();
    if (!step) break;
    current = step->next;
  }
  return current;
}

std::expected<const BlockValue*, storage::StorageError> alias_chain_end(std::span<const BlockValue> values,
                                                                       BlockValueId id) {
  using storage::StorageError;
  if (id.value >= values.size() || values[id.value].id != id) return std::unexpected(StorageError::wrong_shard());
  const BlockValue* current = &values[id.value];
  std::size_t steps = 0;
  while (const auto step = current->definition.alias_step()) {
    if (step->next.value >= values.size()) return std::unexpected(StorageError::wrong_shard());
    // A chain without a cycle has fewer steps than the list has values, so passing that count
    // proves a loop.
    if (++steps > values.size()) return std::unexpected(StorageError::invalid_view());
    current = &values[step->next.value];
  }
  return current;
}

}  // namespace zaz_ozazoda::low
