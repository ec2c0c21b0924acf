#pragma once
// A rectangular part of one shard value, and the view bound to the storage
// it lives in.
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/tensor/shard_extent.h"

namespace zaz_ozazoda::low {

struct BoundView;

// Ordered by shard, then by extents lexicographically.
struct ShardView {
  BlockValueId shard;
  std::vector<tensor::ShardExtent> extents;  // one per axis, inside the shard's extents

  // Follows the shard's alias definitions to the shard that owns the storage
  // and checks the extents against the view's own shard. Fails with
  // `WrongShard` when a shard of the chain is not in `values`, and with
  // `InvalidView` when the chain ends on another tile, at a shard without
  // storage, or not within `values.size() + 1` steps.
  // The bound view borrows `values` and this view's extents: neither may be a temporary.
  std::expected<BoundView, zaz_ozazoda::storage::StorageError> bind(std::span<const BlockValue> values) const&;
  std::expected<BoundView, zaz_ozazoda::storage::StorageError> bind(
      std::span<const BlockValue> values) const&& = delete;
  std::expected<BoundView, zaz_ozazoda::storage::StorageError> bind(std::vector<BlockValue>&& values) const& = delete;

  auto operator<=>(const ShardView&) const = default;
};

void debug_write(std::string& out, const ShardView& view);

// A view together with the storage it resolves to. Borrows the value list
// and the view it was bound from.
struct BoundView {
  const BlockValue* value = nullptr;  // the view's own shard
  std::span<const tensor::ShardExtent> extents;
  BlockValueId storage;     // the shard that owns the storage
  std::int64_t offset = 0;  // where the view's shard starts inside that storage, in bytes
};

}  // namespace zaz_ozazoda::low
