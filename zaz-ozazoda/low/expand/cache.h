#pragma once
// The memo of copy shapes and copy geometries shared by every expansion of
// one compilation. Keys hold formats, extents and flags only, never shard
// identities, so one entry serves every shard pair of that shape in every
// candidate. It only accelerates: a disabled or full cache computes the same
// answers.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/once.h"
#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/copy.h"
#include "zaz-ozazoda/low/expand/expansion_error.h"
#include "zaz-ozazoda/low/shard_view.h"
#include "zaz-ozazoda/storage/copy_geometry.h"
#include "zaz-ozazoda/storage/movement.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::low::expand {

// The storage root of `view`'s shard after checking that the chain of
// aliases ends in storage on the view's tile and that the view lies inside
// its own shard. Every copy of the expansion checks its views this way.
std::expected<BlockValueId, ExpansionError> checked_view(std::span<const BlockValue> shards, const ShardView& view);

namespace cache {

using zaz_ozazoda::storage::movement::CopyOrder;

// The largest number of entries either table stores.
inline constexpr std::size_t kCapacity = 32768;
// The largest copy fragment in bytes: the largest transfer the exchange
// encoder accepts.
inline constexpr std::uint32_t kFragmentBytes = 16592;

struct CopyKey {
  zaz_ozazoda::storage::ViewGeometry source;
  zaz_ozazoda::storage::ViewGeometry destination;
  CopyOrder order = CopyOrder::Semantic;
  // Copies within one storage keep their order; between two they are merged.
  bool same_storage = false;

  bool operator==(const CopyKey&) const = default;
};

struct GeometrySource {
  tensor::Precision precision;
  tensor::ElementOrder element_order;
  std::vector<tensor::ShardExtent> shard;
  std::vector<tensor::ShardExtent> source;
  std::vector<tensor::ShardExtent> destination;

  bool operator==(const GeometrySource&) const = default;
};

struct GeometryKey {
  tensor::Precision precision;
  tensor::ElementOrder element_order;
  std::vector<tensor::ShardExtent> extents;
  CopyOrder order = CopyOrder::Semantic;
  std::vector<GeometrySource> sources;

  bool operator==(const GeometryKey&) const = default;
};

// A remote copy's sender view, by shape, and the order it is read in.
struct SenderKey {
  zaz_ozazoda::storage::ViewGeometry view;
  CopyOrder order = CopyOrder::Semantic;

  bool operator==(const SenderKey&) const = default;
};

struct SenderKeyHash {
  std::size_t operator()(const SenderKey& key) const noexcept;
};

// Whether every span of `traversal` starts and ends on a word.
bool word_aligned(const zaz_ozazoda::storage::ByteTraversal& traversal);

// (entries, hits, misses) of one table.
struct MemoStats {
  std::size_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  bool operator==(const MemoStats&) const = default;
};

// One table behind one lock, held only to probe and count, to read the size
// or to insert. Values are computed outside it, so concurrent misses of one
// key all compute; the first insertion stays. Nothing is ever evicted.
template <class K, class V>
class Memo {
 public:
  struct Entry {
    K key;
    std::shared_ptr<const V> value;
  };

  // The stored value whose key `matches` accepts, counting a hit; or null,
  // counting a miss.
  template <class Matches>
  std::shared_ptr<const V> find(std::uint64_t hash, Matches&& matches) {
    std::lock_guard lock(mutex_);
    const auto [first, last] = table_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (matches(it->second.key)) {
        ++hits_;
        return it->second.value;
      }
    }
    ++misses_;
    return nullptr;
  }

  // Offers a computed entry: dropped when the table is full or already holds
  // an equal key.
  void insert(std::uint64_t hash, K key, std::shared_ptr<const V> value) {
    std::lock_guard lock(mutex_);
    if (table_.size() >= kCapacity) return;
    const auto [first, last] = table_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (it->second.key == key) return;
    }
    table_.emplace(hash, Entry{std::move(key), std::move(value)});
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return table_.size();
  }

  MemoStats stats() const {
    std::lock_guard lock(mutex_);
    return {table_.size(), hits_, misses_};
  }

  // The bytes the table holds: `entry_bytes` of every entry plus one slot
  // and one control byte per entry or free bucket.
  template <class F>
  std::uint64_t retained(F&& entry_bytes) const {
    std::lock_guard lock(mutex_);
    std::uint64_t bytes = 0;
    for (const auto& [hash, entry] : table_) bytes += entry_bytes(entry);
    const std::size_t slots = std::max(table_.size(), table_.bucket_count());
    return bytes + slots * (sizeof(typename decltype(table_)::value_type) + 1);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_multimap<std::uint64_t, Entry> table_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

using CopyShapes = std::vector<CopyShape>;

}  // namespace cache

class ExpansionCache {
 public:
  using CopyOrder = zaz_ozazoda::storage::movement::CopyOrder;
  using Geometry = zaz_ozazoda::storage::movement::CopyGeometry;

  explicit ExpansionCache(bool enabled) : enabled_(enabled) {}
  // The form every holder shares.
  static std::shared_ptr<ExpansionCache> make(bool enabled) { return std::make_shared<ExpansionCache>(enabled); }

  ExpansionCache(const ExpansionCache&) = delete;
  ExpansionCache& operator=(const ExpansionCache&) = delete;

  bool enabled() const { return enabled_; }

  // The byte copies (without shard identities) that move `source` onto
  // `destination` read in `order`. Whole-shard physical copies, and
  // whole-shard semantic copies between row-major shards, bypass the table.
  std::expected<std::shared_ptr<const cache::CopyShapes>, ExpansionError> copy(std::span<const BlockValue> shards,
                                                                             const ShardView& source,
                                                                             const ShardView& destination,
                                                                             CopyOrder order);

  // After the check of `checked_view`: the bytes of `view` read in `order`
  // (semantic or physical) when they do not fall on whole words, so that the
  // view must be packed before it is sent; none when they do. A whole-chip
  // copy sends one view to many destinations, and the three expansions of a
  // screened program send the same views: the traversal is worked out once
  // per shape.
  std::expected<std::optional<std::uint64_t>, ExpansionError> unaligned_sender_bytes(std::span<const BlockValue> shards,
                                                                                    const ShardView& view,
                                                                                    CopyOrder order);

  // The geometry of copying every (source, destination) pair into
  // `destination`, which every destination view must name.
  std::expected<std::shared_ptr<const Geometry>, ExpansionError> geometry(
      std::span<const BlockValue> shards, std::span<const std::pair<ShardView, ShardView>> pairs,
      BlockValueId destination, CopyOrder order);

  cache::MemoStats stats() const { return copies_.stats(); }
  cache::MemoStats geometry_stats() const { return geometries_.stats(); }
  // (copy-shape table, copy-geometry table), in bytes.
  std::pair<std::uint64_t, std::uint64_t> retained_bytes() const;

 private:
  cache::Memo<cache::CopyKey, cache::CopyShapes> copies_;
  cache::Memo<cache::GeometryKey, Geometry> geometries_;
  // Asked for by every remote pair of every destination side by side, so
  // looked up without a lock; stops taking entries at `kCapacity`.
  support::KeyedMemo<cache::SenderKey, std::expected<std::optional<std::uint64_t>, ExpansionError>,
                     cache::SenderKeyHash>
      senders_;
  std::atomic<std::size_t> sender_entries_{0};
  bool enabled_ = true;
};

}  // namespace zaz_ozazoda::low::expand
