#pragma once
// From shard values to storage: their sizes, the byte spans of a view, and
// the tile address of a shard byte once tile memory is placed.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/error.h"
#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/shard_view.h"
#include "zaz-ozazoda/storage/byte_traversal.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/storage/tile_address.h"

namespace zaz_ozazoda::low::storage {

struct AddressError : support::VariantError<AddressError> {
  struct UnplacedShard {
    BlockValueId shard;
    bool operator==(const UnplacedShard&) const = default;
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };

  using Variant = std::variant<UnplacedShard, Overflow>;
  template <support::ErrorCase<Variant> C>
  AddressError(C c) : variant(std::move(c)) {}
  Variant variant;

  static AddressError unplaced_shard(BlockValueId shard) { return UnplacedShard{shard}; }
  static AddressError overflow() { return Overflow{}; }

  bool operator==(const AddressError&) const = default;
  std::string message() const;
};

void debug_write(std::string& out, const AddressError& error);

// The addresses tile-memory placement assigned, per shard.
using PlacedAddresses = std::map<BlockValueId, std::uint32_t>;
// The addresses tile lowering assigns directly, per shard.
using AddressOverrides = std::map<BlockValueId, zaz_ozazoda::storage::TileAddress>;

// The bytes the shard itself reserves, padding included (not those of the
// shard whose storage it shares). `Overflow` at 2^32 or more.
std::expected<std::uint32_t, zaz_ozazoda::storage::StorageError> shard_storage_bytes(const BlockValue& value);

// The address of byte `offset` of `shard`. A direct address of the shard, or
// of a shard its alias chain reaches (shifted by the aliases passed), comes
// first; otherwise the shard's own placed address. The result keeps the kind
// and base of the address it starts from.
std::expected<zaz_ozazoda::storage::TileAddress, AddressError> resolve_address(std::span<const BlockValue> values,
                                                                              const PlacedAddresses& placed,
                                                                              const AddressOverrides& overrides,
                                                                              BlockValueId shard,
                                                                              std::uint32_t offset);

// The byte spans of `view` inside `value`, in logical element order.
std::expected<std::vector<zaz_ozazoda::storage::ByteSpan>, zaz_ozazoda::storage::StorageError>
logical_view_byte_spans(const BlockValue& value, const ShardView& view);

}  // namespace zaz_ozazoda::low::storage
