#pragma once
// Which source view holds each part of a copy's destination: the source
// views grouped into regions of equal logical extents with their owners,
// swept along the axis that separates them best.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/shard_view.h"

namespace zaz_ozazoda::low::expand::ownership {

using Extents = std::vector<tensor::ShardExtent>;

// The views holding one region, by position in the list the regions were
// built from.
struct Owners {
  std::size_t first = 0;                      // the smallest index overall
  std::map<std::uint16_t, std::size_t> tiles;  // the smallest index per tile; never empty

  void merge(const Owners& other);

  bool operator==(const Owners&) const = default;
};

class CopyRegions {
 public:
  // Reads each view's extents and the tile of its shard, which must index
  // `shards`.
  static CopyRegions make(std::span<const BlockValue> shards, std::span<const ShardView> views);

  // (piece extents, view index) for every part of `extents` some source
  // holds, in the order of the piece extents, preferring a view on `tile`.
  // Pieces are remembered per query; only the view choice depends on the tile.
  // Several threads may ask at once.
  std::vector<std::pair<Extents, std::size_t>> intersections(std::span<const tensor::ShardExtent> extents,
                                                            std::uint16_t tile);

  std::optional<std::size_t> axis() const { return axis_; }
  std::size_t region_count() const { return regions_.size(); }
  std::size_t memo_size() const {
    const std::lock_guard lock(*mutex_);
    return pieces_.size();
  }

 private:
  using Pieces = std::vector<std::pair<Extents, std::shared_ptr<const Owners>>>;

  const Pieces& pieces(const Extents& query);

  std::optional<std::size_t> axis_;
  std::vector<std::pair<Extents, std::shared_ptr<const Owners>>> regions_;
  std::vector<std::uint32_t> reach_;
  // Guards `pieces_`; held only to look up and to insert.
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::map<Extents, Pieces> pieces_;
};

}  // namespace zaz_ozazoda::low::expand::ownership
