/*
 * Answers three questions about moving bytes between shard views: which byte copies a move needs,
 * what geometry a set of copies into one shard has, and whether a sent view falls off word
 * boundaries. Each query checks its views first, then computes directly or probes a table keyed by
 * shape, and computes on a miss. The helpers in the unnamed namespace index the shard list by view
 * without checking, so they depend on those checks having run. Copies and geometries that fail are
 * returned before the insert, so their tables hold successful results only.
 */
#include "zaz-ozazoda/low/expand/cache.h"

#include <limits>

#include "support/hash.h"
#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/storage/traversal.h"

namespace zaz_ozazoda::low::expand {

namespace {

using cache::CopyKey;
using cache::CopyOrder;
using cache::GeometryKey;
using cache::GeometrySource;
using Extents = std::vector<tensor::ShardExtent>;

ExpansionError storage_error(zaz_ozazoda::storage::StorageError e) { return ExpansionError::storage(e); }

// Compares the extent lists entry by entry. The answer only decides whether a table is used, so it
// changes the cost of a query and not its result.
bool whole(const ShardView& view, const BlockValue& shard) { return view.extents == shard.extents; }

// The length goes in first so that neighbouring lists cannot run together: {a}, {b, c} feeds 1, a,
// 2, b, c while {a, b}, {c} feeds 2, a, b, 1, c.
void mix(std::size_t& seed, std::span<const tensor::ShardExtent> extents) {
  support::hash_combine(seed, extents.size());
  for (const tensor::ShardExtent& e : extents) support::hash_combine(seed, e);
}

// The hash of a geometry key, read from the key's fields wherever they
// live, so that a lookup need not build the key.
struct GeometryHasher {
  std::size_t seed = 0;

  // Call once, before `source`, which then runs once per pair in pair order. Stored sources are
  // compared by position, so equal keys always feed the same sequence.
  void head(const tensor::Precision& precision, const tensor::ElementOrder& order,
            std::span<const tensor::ShardExtent> extents, CopyOrder copy_order, std::size_t sources) {
    support::hash_combine(seed, precision);
    support::hash_combine(seed, order);
    mix(seed, extents);
    support::hash_combine(seed, static_cast<int>(copy_order));
    support::hash_combine(seed, sources);
  }
  // Whatever is hashed here must also be compared by `matches` in `geometry`; otherwise keys that
  // count as equal could land on different hashes and be missed.
  void source(const tensor::Precision& precision, const tensor::ElementOrder& order,
              std::span<const tensor::ShardExtent> shard, std::span<const tensor::ShardExtent> source,
              std::span<const tensor::ShardExtent> destination) {
    support::hash_combine(seed, precision);
    support::hash_combine(seed, order);
    mix(seed, shard);
    mix(seed, source);
    mix(seed, destination);
  }
};

std::uint64_t copy_hash(const CopyKey& key) {
  return support::hash_fields(key.source, key.destination, static_cast<int>(key.order), key.same_storage);
}

// Panels have a walk of their own. The other orders share one function, whose last argument is
// true for physical and false for semantic.
std::expected<zaz_ozazoda::storage::ByteTraversal, zaz_ozazoda::storage::StorageError> traversal(
    const BlockValue& shard, const ShardView& view, CopyOrder order) {
  namespace traversal = zaz_ozazoda::storage::traversal;
  if (order == CopyOrder::Panels) return traversal::panel_byte_traversal(shard.stored_shard(), view.extents);
  return traversal::byte_traversal(shard.stored_shard(), view.extents, order == CopyOrder::Physical);
}

// `same_storage` must come from comparing storage roots, as `copy` does; it cannot be told from
// the two views' shard ids, since different shards may alias one storage.
std::expected<std::shared_ptr<const cache::CopyShapes>, ExpansionError> compute_copy(
    std::span<const BlockValue> shards, const ShardView& source, const ShardView& destination, CopyOrder order,
    bool same_storage) {
  const auto from = traversal(shards[source.shard.value], source, order);
  if (!from) return std::unexpected(storage_error(from.error()));
  const auto to = traversal(shards[destination.shard.value], destination, order);
  if (!to) return std::unexpected(storage_error(to.error()));
  auto shapes = copy::copies_between(std::span(&*from, 1), std::span(&*to, 1), same_storage);
  if (!shapes) return std::unexpected(storage_error(shapes.error()));
  return std::make_shared<const cache::CopyShapes>(std::move(*shapes));
}

// The order reaches the analysis only as semantic or not, so physical and panel requests run the
// same computation, although their keys differ.
std::expected<std::shared_ptr<const ExpansionCache::Geometry>, ExpansionError> compute_geometry(
    std::span<const BlockValue> shards, std::span<const std::pair<ShardView, ShardView>> pairs,
    BlockValueId destination, CopyOrder order) {
  std::vector<zaz_ozazoda::storage::movement::CopyMapping> mappings;
  mappings.reserve(pairs.size());
  for (const auto& [source, target] : pairs) {
    mappings.push_back({shards[source.shard.value].stored_shard(), source.extents, target.extents});
  }
  auto geometry = zaz_ozazoda::storage::movement::CopyGeometry::analyze(
      shards[destination.value].stored_shard(), mappings, order != CopyOrder::Semantic, cache::kFragmentBytes);
  if (!geometry) return std::unexpected(storage_error(geometry.error()));
  return std::move(*geometry);
}

// Lets a stored vector be compared with a caller's span without copying the span; lists of
// different length are unequal.
bool equal(const Extents& owned, std::span<const tensor::ShardExtent> borrowed) {
  return std::ranges::equal(owned, borrowed);
}

}  // namespace

namespace cache {

std::size_t SenderKeyHash::operator()(const SenderKey& key) const noexcept {
  return support::hash_fields(key.view, static_cast<int>(key.order));
}

// A traversal that yields no summary counts as aligned, so `unaligned_sender_bytes` then reports
// nothing to pack.
bool word_aligned(const zaz_ozazoda::storage::ByteTraversal& traversal) {
  const auto summary = traversal.summary(std::numeric_limits<std::uint32_t>::max());
  return !summary || summary->misaligned[0] == 0;
}

}  // namespace cache

std::expected<BlockValueId, ExpansionError> checked_view(std::span<const BlockValue> shards, const ShardView& view) {
  const auto bound = view.bind(shards);
  if (!bound) return std::unexpected(storage_error(bound.error()));
  return bound->storage;
}

std::expected<std::shared_ptr<const cache::CopyShapes>, ExpansionError> ExpansionCache::copy(
    std::span<const BlockValue> shards, const ShardView& source, const ShardView& destination, CopyOrder order) {
  const auto source_root = checked_view(shards, source);
  if (!source_root) return std::unexpected(source_root.error());
  const auto destination_root = checked_view(shards, destination);
  if (!destination_root) return std::unexpected(destination_root.error());
  // Roots are compared, not shard ids: if shards 4 and 7 both resolve to storage 2, a copy between
  // them is within one storage.
  const bool same_storage = *source_root == *destination_root;
  const BlockValue& from = shards[source.shard.value];
  const BlockValue& to = shards[destination.shard.value];

  // Whole-shard copies in storage order are cheap to compute and rarely repeat.
  const bool row_major = from.tensor_type.format.layout.order.kind() == tensor::ElementOrder::Kind::RowMajor &&
                         to.tensor_type.format.layout.order.kind() == tensor::ElementOrder::Kind::RowMajor;
  // Panel copies never bypass, nor do partial views, nor semantic copies where either shard is not
  // row-major.
  const bool bypass = whole(source, from) && whole(destination, to) &&
                      (order == CopyOrder::Physical || (order == CopyOrder::Semantic && row_major));
  // The views are already checked here, so bad ones are reported on this path too. Bypassed copies
  // count as neither hit nor miss.
  if (bypass || !enabled_) return compute_copy(shards, source, destination, order, same_storage);

  CopyKey key{zaz_ozazoda::storage::ViewGeometry::make(from.stored_shard(), source.extents),
              zaz_ozazoda::storage::ViewGeometry::make(to.stored_shard(), destination.extents), order, same_storage};
  // Taken before the key is moved into the table, and used for both the probe and the insert.
  const std::uint64_t hash = copy_hash(key);
  if (auto hit = copies_.find(hash, [&](const CopyKey& stored) { return stored == key; })) return hit;
  auto computed = compute_copy(shards, source, destination, order, same_storage);
  if (!computed) return std::unexpected(computed.error());
  // The table receives its own shared pointer, so the caller keeps a valid result even when the
  // insert is dropped.
  copies_.insert(hash, std::move(key), *computed);
  return computed;
}

std::expected<std::optional<std::uint64_t>, ExpansionError> ExpansionCache::unaligned_sender_bytes(
    std::span<const BlockValue> shards, const ShardView& view, CopyOrder order) {
  if (auto checked = checked_view(shards, view); !checked) return std::unexpected(checked.error());
  const BlockValue& shard = shards[view.shard.value];
  // Three outcomes: an error, none when aligned, or the length of the whole traversal. A
  // misaligned traversal of 10 bytes gives 10, not just the bytes that are off.
  const auto compute = [&]() -> std::expected<std::optional<std::uint64_t>, ExpansionError> {
    const auto bytes = traversal(shard, view, order);
    if (!bytes) return std::unexpected(storage_error(bytes.error()));
    if (cache::word_aligned(*bytes)) return std::nullopt;
    return bytes->byte_len();
  };
  if (!enabled_) return compute();
  const cache::SenderKey key{zaz_ozazoda::storage::ViewGeometry::make(shard.stored_shard(), view.extents), order};
  // The pointer tells found from not found. The stored value may itself be an error or none, so it
  // must not be tested in its place.
  if (const auto* hit = senders_.lookup(key)) return *hit;
  // Concurrent misses of one key may each count it: the table only stops a little early.
  if (sender_entries_.fetch_add(1, std::memory_order_relaxed) >= cache::kCapacity) return compute();
  // `fetch_add` returns the count before its own step, so callers that drew 0 to 32767 get here,
  // and the one that drew 32768 computes without storing. Relaxed order is enough because the
  // counter guards no other data.
  return senders_.get_or_compute(key, compute);
}

std::expected<std::shared_ptr<const ExpansionCache::Geometry>, ExpansionError> ExpansionCache::geometry(
    std::span<const BlockValue> shards, std::span<const std::pair<ShardView, ShardView>> pairs,
    BlockValueId destination, CopyOrder order) {
  // The pair list may be empty, in which case the loop below checks nothing, so the destination is
  // resolved here rather than through a pair.
  const BlockValue& target = element_at(shards, destination.value, "destination shard");
  for (const auto& [source, written] : pairs) {
    if (auto checked = checked_view(shards, source); !checked) return std::unexpected(checked.error());
    if (auto checked = checked_view(shards, written); !checked) return std::unexpected(checked.error());
    // Compares the shard itself, not its storage root, so a view of another shard aliasing the
    // same storage is refused.
    if (written.shard != destination) return std::unexpected(ExpansionError{ExpansionError::InvalidCopyPlan{}});
  }
  // The size test comes first because it guards `pairs[0]`. Only the destination side has to be
  // whole; the source may be a partial view.
  const bool single_whole = pairs.size() == 1 && order != CopyOrder::Semantic && whole(pairs[0].second, target);
  if (!enabled_ || single_whole) return compute_geometry(shards, pairs, destination, order);

  const tensor::TensorFormat& format = target.tensor_type.format;
  // Sources are hashed in pair order, so the same pairs listed in another order make a different
  // key.
  GeometryHasher hasher;
  hasher.head(format.precision, format.layout.order, target.extents, order, pairs.size());
  for (const auto& [source, written] : pairs) {
    const BlockValue& from = shards[source.shard.value];
    hasher.source(from.tensor_type.format.precision, from.tensor_type.format.layout.order, from.extents,
                  source.extents, written.extents);
  }
  const std::uint64_t hash = hasher.seed;
  // Mirrors the equality of `GeometryKey` without building one. A field added to that key must be
  // compared here too, or a lookup could return the geometry of a different request. It runs under
  // the table's lock, which is not recursive, so it must not call back into `geometries_`.
  const auto matches = [&](const GeometryKey& key) {
    // The source count must be compared before the loop below, which indexes the stored sources by
    // position in `pairs`.
    if (key.precision != format.precision || key.element_order != format.layout.order ||
        !equal(key.extents, target.extents) || key.order != order || key.sources.size() != pairs.size()) {
      return false;
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const GeometrySource& stored = key.sources[i];
      const BlockValue& from = shards[pairs[i].first.shard.value];
      if (stored.precision != from.tensor_type.format.precision ||
          stored.element_order != from.tensor_type.format.layout.order || !equal(stored.shard, from.extents) ||
          !equal(stored.source, pairs[i].first.extents) || !equal(stored.destination, pairs[i].second.extents)) {
        return false;
      }
    }
    return true;
  };
  if (auto hit = geometries_.find(hash, matches)) return hit;
  // A full table stores nothing more: skip building a key it would drop.
  if (geometries_.size() >= cache::kCapacity) return compute_geometry(shards, pairs, destination, order);

  // The key owns copies of the extents because an entry outlives the caller's spans. Other threads
  // may fill the table after the size test above; `insert` tests again under its lock.
  GeometryKey key{format.precision, format.layout.order, target.extents, order, {}};
  key.sources.reserve(pairs.size());
  for (const auto& [source, written] : pairs) {
    const BlockValue& from = shards[source.shard.value];
    // Shard, source and destination extents share one type, so swapping them would still compile,
    // yet the stored key would no longer match its own request.
    key.sources.push_back({from.tensor_type.format.precision, from.tensor_type.format.layout.order, from.extents,
                           source.extents, written.extents});
  }
  auto computed = compute_geometry(shards, pairs, destination, order);
  if (!computed) return std::unexpected(computed.error());
  geometries_.insert(hash, std::move(key), *computed);
  return computed;
}

// The sender table is in neither number. Each table is locked in turn, so under concurrent use the
// two numbers may belong to different moments.
std::pair<std::uint64_t, std::uint64_t> ExpansionCache::retained_bytes() const {
  using zaz_ozazoda::storage::ByteTraversal;
  using Pair = std::pair<tensor::ShardExtent, tensor::ShardExtent>;
  // Capacities are counted, not sizes, since vectors keep their spare room. Keys with capacities 2
  // and 3 and a list with capacity 4 give 5 pairs, 4 shapes, two pointers and one vector header.
  const std::uint64_t copies = copies_.retained([](const auto& entry) {
    // The shared list's control block and header, approximated by two pointers.
    return (entry.key.source.pairs.capacity() + entry.key.destination.pairs.capacity()) * sizeof(Pair) +
           entry.value->capacity() * sizeof(CopyShape) + 2 * sizeof(void*) + sizeof(cache::CopyShapes);
  });
  const std::uint64_t geometries = geometries_.retained([](const auto& entry) {
    std::uint64_t bytes = entry.key.extents.capacity() * sizeof(tensor::ShardExtent) +
                          entry.key.sources.capacity() * sizeof(GeometrySource);
    // The source records themselves are counted above by capacity; this adds the heap blocks of
    // their three lists, which only constructed records have.
    for (const GeometrySource& s : entry.key.sources) {
      bytes += (s.shard.capacity() + s.source.capacity() + s.destination.capacity()) * sizeof(tensor::ShardExtent);
    }
    const Geometry& g = *entry.value;
    bytes += sizeof(Geometry) + 2 * sizeof(void*);
    // The uncovered spans are left out: the geometry does not tell whether
    // they were computed, and asking would compute them.
    bytes += sizeof(ByteTraversal) + g.coverage.heap_bytes();
    return bytes;
  });
  return {copies, geometries};
}

}  // namespace zaz_ozazoda::low::expand
