#pragma once
// A shard as the byte geometry sees it, and the check that a view lies inside it.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/tensor/element_order.h"
#include "zaz-ozazoda/tensor/format.h"
#include "zaz-ozazoda/tensor/precision.h"
#include "zaz-ozazoda/tensor/shard_extent.h"

namespace zaz_ozazoda::storage {

// A shard's format and its extents, one per axis in axis order. The shard
// occupies bytes [0, product of stored extents x element bytes) of its
// storage; a shard without axes (a scalar) occupies one whole word.
struct StoredShard {
  tensor::TensorFormat format;
  std::vector<tensor::ShardExtent> extents;

  bool operator==(const StoredShard&) const = default;
};

void debug_write(std::string& out, const StoredShard& shard);

// The shard's size in bytes, padding included; `Overflow` at 2^32 or more.
std::expected<std::uint32_t, StorageError> storage_bytes(const StoredShard& shard);

// The stored size of a scalar's one element. Exchanges and host transfers
// move whole 32-bit words, so a scalar narrower than a word is padded to one:
// its bytes past the element are padding, like those past a logical end.
std::uint32_t scalar_storage_bytes(tensor::Precision precision);

// The view must have one extent per shard axis, name the same axes, and lie
// inside the shard's storage on every axis. A refusal is logged.
std::expected<void, StorageError> validate_view(const StoredShard& shard, std::span<const tensor::ShardExtent> view);

// Everything that fixes a view's traversal up to the shard's base address;
// the memo key of traversals.
struct ViewGeometry {
  // Per axis the shard's extent and the view's, both relative to the shard start.
  std::vector<std::pair<tensor::ShardExtent, tensor::ShardExtent>> pairs;
  tensor::ElementOrder order;
  tensor::Precision precision = tensor::Precision::f16();

  // Pairs the axes up to the shorter of the two lists. An invalid view still
  // gets a key; it never equals the key of a valid one.
  static ViewGeometry make(const StoredShard& shard, std::span<const tensor::ShardExtent> view);

  bool operator==(const ViewGeometry&) const = default;
};

void debug_write(std::string& out, const ViewGeometry& geometry);

}  // namespace zaz_ozazoda::storage

template <>
struct std::hash<zaz_ozazoda::storage::ViewGeometry> {
  std::size_t operator()(const zaz_ozazoda::storage::ViewGeometry& g) const noexcept;
};
