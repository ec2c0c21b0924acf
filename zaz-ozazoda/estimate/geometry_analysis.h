#pragma once
// The byte geometry of a tile graph's exchanges, memoised: the traversal of
// every distinct view and the destination spans of every distinct
// shard-to-shard copy. One caller owns an analysis and may share it between
// several estimates of the same tile graph.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/expand/expansion_error.h"
#include "zaz-ozazoda/low/shard_view.h"
#include "zaz-ozazoda/storage/byte_traversal.h"
#include "zaz-ozazoda/storage/movement.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::estimate::geometry {

// Where one copy writes its destination and in how many transfer pieces.
struct CopyGeometry {
  // Destination spans in copy order, offsets relative to the destination
  // view's shard; none is empty.
  std::vector<zaz_ozazoda::storage::RegularSpan> spans;
  std::uint64_t bytes = 0;           // bytes copied
  std::uint64_t fragments = 0;       // pieces of at most 16,592 bytes
  std::uint64_t long_fragments = 0;  // those of them longer than 256 bytes

  // The i-th source byte goes to the i-th destination byte. Two traversals of
  // different byte lengths fail with `InvalidView`. Regular strided runs on
  // both sides become one span without walking their bytes.
  static std::expected<CopyGeometry, zaz_ozazoda::storage::StorageError> between(
      const zaz_ozazoda::storage::ByteTraversal& source, const zaz_ozazoda::storage::ByteTraversal& destination);

  bool operator==(const CopyGeometry&) const = default;
};

void debug_write(std::string& out, const CopyGeometry& geometry);

class GeometryAnalysis {
 public:
  using Order = zaz_ozazoda::storage::movement::CopyOrder;

  // The index of the traversal of `view` in `order`, computed once per
  // (order, view geometry). The view must resolve to storage on its own tile
  // and lie inside its shard; every failure is an `ExpansionError::Storage`.
  std::expected<std::size_t, low::expand::ExpansionError> view(std::span<const low::BlockValue> values,
                                                              const low::ShardView& view, Order order);

  // The geometry of copying traversal `source` onto traversal `destination`,
  // computed once per pair. Both must be indices this analysis handed out.
  std::expected<std::shared_ptr<const CopyGeometry>, low::expand::ExpansionError> copy(std::size_t source,
                                                                                      std::size_t destination);

  const zaz_ozazoda::storage::ByteTraversal& traversal(std::size_t index) const;
  // The byte length of traversal `index`.
  std::uint64_t byte_len(std::size_t index) const;

  std::size_t traversal_count() const { return traversals_.size(); }
  std::size_t copy_count() const { return copies_.size(); }
  // The spans of every memoised copy geometry, summed.
  std::uint64_t copy_span_count() const;
  // The heap bytes the memo holds (an estimate for reports).
  std::uint64_t retained_bytes() const;

 private:
  struct ViewKey {
    Order order = Order::Semantic;
    zaz_ozazoda::storage::ViewGeometry geometry;
    bool operator==(const ViewKey&) const = default;
  };
  struct ViewKeyHash {
    std::size_t operator()(const ViewKey& key) const noexcept;
  };
  struct PairHash {
    std::size_t operator()(const std::pair<std::size_t, std::size_t>& key) const noexcept;
  };

  std::vector<zaz_ozazoda::storage::ByteTraversal> traversals_;
  std::vector<std::uint64_t> lengths_;  // byte length per traversal
  std::unordered_map<ViewKey, std::size_t, ViewKeyHash> views_;
  std::unordered_map<std::pair<std::size_t, std::size_t>, std::shared_ptr<const CopyGeometry>, PairHash> copies_;
};

}  // namespace zaz_ozazoda::estimate::geometry
