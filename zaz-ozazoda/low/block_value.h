#pragma once
// Per-tile shard values of the tile graph and how each gets its storage.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/storage/view.h"
#include "zaz-ozazoda/tensor/format.h"
#include "zaz-ozazoda/tensor/shard_extent.h"

namespace zaz_ozazoda::low {

struct BlockValueIdTag {
  static constexpr std::string_view name = "BlockValueId";
};
// A shard value's position in the tile graph's value list.
using BlockValueId = graph::Id<BlockValueIdTag>;

// How a shard gets its data. The first four alternatives own storage; the
// three aliases share another shard's storage; an unmaterialized shard has none.
struct ShardDefinition {
  // A shard of a mid-level value.
  struct Value {
    mid::MidValueId value;
    auto operator<=>(const Value&) const = default;
  };
  struct ExchangeStaging {
    auto operator<=>(const ExchangeStaging&) const = default;
  };
  // A local copy of `source`.
  struct LocalCopy {
    BlockValueId source;
    auto operator<=>(const LocalCopy&) const = default;
  };
  struct Staging {
    auto operator<=>(const Staging&) const = default;
  };
  struct Alias {
    BlockValueId target;
    auto operator<=>(const Alias&) const = default;
  };
  // Like `Alias`, for a shard that is written.
  struct WritableAlias {
    BlockValueId target;
    auto operator<=>(const WritableAlias&) const = default;
  };
  // Storage starting `offset` bytes (signed) after the start of `source`'s.
  struct ShiftedAlias {
    BlockValueId source;
    std::int32_t offset = 0;
    auto operator<=>(const ShiftedAlias&) const = default;
  };
  struct Unmaterialized {
    auto operator<=>(const Unmaterialized&) const = default;
  };

  using Kind = std::variant<Value, ExchangeStaging, LocalCopy, Staging, Alias, WritableAlias, ShiftedAlias,
                            Unmaterialized>;
  Kind kind;

  static ShardDefinition value(mid::MidValueId v) { return {Value{v}}; }
  static ShardDefinition exchange_staging() { return {ExchangeStaging{}}; }
  static ShardDefinition local_copy(BlockValueId source) { return {LocalCopy{source}}; }
  static ShardDefinition staging() { return {Staging{}}; }
  static ShardDefinition alias(BlockValueId target) { return {Alias{target}}; }
  static ShardDefinition writable_alias(BlockValueId target) { return {WritableAlias{target}}; }
  static ShardDefinition shifted_alias(BlockValueId source, std::int32_t offset) {
    return {ShiftedAlias{source, offset}};
  }
  static ShardDefinition unmaterialized() { return {Unmaterialized{}}; }

  // Owns storage: `Value`, `ExchangeStaging`, `LocalCopy` or `Staging`.
  bool is_concrete() const { return kind.index() < 4; }

  // One step along an alias: the shard whose storage this one shares and the
  // byte shift into it (0 for the unshifted aliases).
  struct AliasStep {
    BlockValueId next;
    std::int32_t shift = 0;
  };
  std::optional<AliasStep> alias_step() const;

  auto operator<=>(const ShardDefinition&) const = default;
};

void debug_write(std::string& out, const ShardDefinition& definition);

// One shard of a tensor on one tile.
struct BlockValue {
  BlockValueId id;  // its own position in the value list
  std::uint16_t tile = 0;
  tensor::TensorType tensor_type;  // the whole tensor's shape and format
  std::vector<tensor::ShardExtent> extents;  // one per axis
  ShardDefinition definition;

  // The shard as the byte geometry sees it.
  zaz_ozazoda::storage::StoredShard stored_shard() const { return {tensor_type.format, extents}; }

  bool operator==(const BlockValue&) const = default;
};

void debug_write(std::string& out, const BlockValue& value);

// The shard whose storage `shard` occupies: the end of its alias chain,
// followed for at most `values.size() + 1` moves so that a cycle cannot loop.
// A move to an id outside `values` ends the walk with that id. `shard` itself
// must index `values`.
BlockValueId storage_root(std::span<const BlockValue> values, BlockValueId shard);

// The end of the alias chain of the value `id`, checked: an id that is not
// its value's position in `values` or a step outside them fails
// `wrong_shard`, a chain longer than the list (a cycle) `invalid_view`.
std::expected<const BlockValue*, storage::StorageError> alias_chain_end(std::span<const BlockValue> values,
                                                                       BlockValueId id);

}  // namespace zaz_ozazoda::low
