#include "zaz-ozazoda/estimate/traffic.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <vector>

#include "support/arith.h"
#include "support/debug.h"
#include "zaz-ozazoda/estimate/movement.h"

namespace zaz_ozazoda::estimate::traffic {

using movement::AxisRange;
using movement::intersect_ranges;
using zaz_ozazoda::tensor::TileShard;

namespace {

// The distinct shards of one layout, each with the ascending list of tiles
// that hold it; replicas therefore count once.
class Regions {
 public:
  explicit Regions(const std::vector<TileShard>& shards) {
    std::vector<std::size_t> order(shards.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return less(shards[x], shards[y]); });
    for (std::size_t i = 0; i < order.size(); ++i) {
      const TileShard& shard = shards[order[i]];
      if (i == 0 || less(shards[order[i - 1]], shard)) {
        range_begin_.push_back(ranges_.size());
        for (const auto& e : shard.extents) ranges_.push_back({e.start, e.logical_end});
        tile_begin_.push_back(tiles_.size());
      }
      tiles_.push_back(shard.tile);
    }
    range_begin_.push_back(ranges_.size());
    tile_begin_.push_back(tiles_.size());
    // The local test searches these lists; keep them ascending whatever
    // order the shards came in.
    for (std::size_t r = 0; r < size(); ++r) {
      std::sort(tiles_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[r]),
                tiles_.begin() + static_cast<std::ptrdiff_t>(tile_begin_[r + 1]));
    }
    disjoint_ = axes_disjoint();
  }

  // Whether no two regions share an element: true when, on every axis, the
  // distinct nonempty ranges of the regions do not overlap (two regions then
  // differ on some axis where their ranges are apart). Grids pass; the row
  // segments of a dealt-out layout do not, though they are disjoint too.
  bool disjoint() const { return disjoint_; }

  std::size_t size() const { return range_begin_.size() - 1; }
  std::span<const AxisRange> ranges(std::size_t r) const {
    return std::span(ranges_).subspan(range_begin_[r], range_begin_[r + 1] - range_begin_[r]);
  }
  std::span<const std::uint16_t> tiles(std::size_t r) const {
    return std::span(tiles_).subspan(tile_begin_[r], tile_begin_[r + 1] - tile_begin_[r]);
  }

 private:
  // Orders shards by their logical ranges only; stored extents do not make a
  // different region.
  static bool less(const TileShard& x, const TileShard& y) {
    const std::size_t n = std::min(x.extents.size(), y.extents.size());
    for (std::size_t k = 0; k < n; ++k) {
      const auto& a = x.extents[k];
      const auto& b = y.extents[k];
      if (a.start != b.start) return a.start < b.start;
      if (a.logical_end != b.logical_end) return a.logical_end < b.logical_end;
    }
    return x.extents.size() < y.extents.size();
  }

  bool axes_disjoint() const {
    if (size() == 0) return true;
    const std::size_t rank = ranges(0).size();
    for (std::size_t r = 1; r < size(); ++r) {
      if (ranges(r).size() != rank) return false;
    }
    std::vector<AxisRange> axis;
    for (std::size_t k = 0; k < rank; ++k) {
      axis.clear();
      for (std::size_t r = 0; r < size(); ++r) {
        if (ranges(r)[k].length() > 0) axis.push_back(ranges(r)[k]);
      }
      std::sort(axis.begin(), axis.end());
      axis.erase(std::unique(axis.begin(), axis.end()), axis.end());
      for (std::size_t i = 1; i < axis.size(); ++i) {
        if (axis[i].start < axis[i - 1].end) return false;
      }
    }
    return true;
  }

  std::vector<AxisRange> ranges_;
  std::vector<std::size_t> range_begin_;
  std::vector<std::uint16_t> tiles_;
  std::vector<std::size_t> tile_begin_;
  bool disjoint_ = true;
};

// One piece of the target region being measured.
struct Piece {
  std::size_t source = 0;  // source region
  std::uint64_t bytes = 0;
  std::size_t ranges = 0;  // offset into the piece-range buffer
  bool remote = false;     // some target tile lacks it
};

// One remote piece as its sender sends it; equal pieces from one sender are
// sent once however many regions ask for them.
struct Sent {
  std::uint16_t sender = 0;
  std::uint64_t bytes = 0;
  std::size_t ranges = 0;  // offset into the sent-range buffer
  std::size_t rank = 0;
};

}  // namespace

std::optional<ConversionTraffic> conversion_traffic(const zaz_ozazoda::tensor::TensorShape& shape,
                                                    const zaz_ozazoda::tensor::Precision& precision,
                                                    const zaz_ozazoda::tensor::Layout& source,
                                                    const zaz_ozazoda::tensor::Layout& target) {
  const auto source_shards = source.shard_extents(shape);
  if (!source_shards) return std::nullopt;
  const auto target_shards = target.shard_extents(shape);
  if (!target_shards) return std::nullopt;
  const Regions from(*source_shards);
  const Regions to(*target_shards);
  const std::uint64_t element_bytes = precision.element_bytes();

  ConversionTraffic traffic;
  // Pieces of disjoint regions are themselves disjoint, so no two can be
  // equal and each is sent as found; otherwise equal pieces are merged below.
  const bool distinct_pieces = from.disjoint() && to.disjoint();
  std::vector<Piece> pieces;
  std::vector<AxisRange> piece_ranges;
  std::vector<Sent> sent;
  std::vector<AxisRange> sent_ranges;

  for (std::size_t t = 0; t < to.size(); ++t) {
    const auto region = to.ranges(t);
    pieces.clear();
    piece_ranges.clear();
    std::uint64_t region_bytes = 0;
    for (std::size_t s = 0; s < from.size(); ++s) {
      const auto other = from.ranges(s);
      if (other.size() != region.size()) continue;
      const std::size_t offset = piece_ranges.size();
      std::uint64_t bytes = element_bytes;
      bool empty = false;
      for (std::size_t k = 0; k < region.size(); ++k) {
        const AxisRange common = intersect_ranges(region[k], other[k]);
        if (common.start >= common.end) {
          empty = true;
          break;
        }
        piece_ranges.push_back(common);
        bytes = support::sat_mul(bytes, common.end - common.start);
      }
      if (empty) {
        piece_ranges.resize(offset);
        continue;
      }
      pieces.push_back({s, bytes, offset, false});
      region_bytes = support::sat_add(region_bytes, bytes);
    }
    traffic.largest_region_bytes = std::max(traffic.largest_region_bytes, region_bytes);
    traffic.largest_region_pieces = std::max<std::uint64_t>(traffic.largest_region_pieces, pieces.size());

    for (const std::uint16_t tile : to.tiles(t)) {
      std::uint64_t local_bytes = 0;
      std::uint64_t local_pieces = 0;
      std::uint64_t remote_bytes = 0;
      std::uint64_t remote_pieces = 0;
      for (Piece& piece : pieces) {
        const auto holders = from.tiles(piece.source);
        if (std::binary_search(holders.begin(), holders.end(), tile)) {
          local_bytes = support::sat_add(local_bytes, piece.bytes);
          ++local_pieces;
        } else {
          remote_bytes = support::sat_add(remote_bytes, piece.bytes);
          ++remote_pieces;
          piece.remote = true;
        }
      }
      // Every received piece costs a control more than a sent one: the
      // receiver also sets up where it lands.
      traffic.endpoints.add_receive(tile, remote_bytes, remote_pieces, remote_pieces);
      traffic.largest_local_bytes = std::max(traffic.largest_local_bytes, local_bytes);
      traffic.largest_local_pieces = std::max(traffic.largest_local_pieces, local_pieces);
    }

    for (const Piece& piece : pieces) {
      if (!piece.remote) continue;
      if (distinct_pieces) {
        traffic.endpoints.add_outgoing(from.tiles(piece.source).front(), piece.bytes, 1);
        continue;
      }
      sent.push_back({from.tiles(piece.source).front(), piece.bytes, sent_ranges.size(), region.size()});
      const auto ranges = std::span(piece_ranges).subspan(piece.ranges, region.size());
      sent_ranges.insert(sent_ranges.end(), ranges.begin(), ranges.end());
    }
  }

  const auto ranges_of = [&](const Sent& x) { return std::span(sent_ranges).subspan(x.ranges, x.rank); };
  const auto less = [&](const Sent& x, const Sent& y) {
    if (x.sender != y.sender) return x.sender < y.sender;
    return std::ranges::lexicographical_compare(ranges_of(x), ranges_of(y));
  };
  std::sort(sent.begin(), sent.end(), less);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (i > 0 && !less(sent[i - 1], sent[i])) continue;
    traffic.endpoints.add_outgoing(sent[i].sender, sent[i].bytes, 1);
  }
  return traffic;
}

void debug_write(std::string& out, const ConversionTraffic& v) {
  support::DebugStruct(out, "ConversionTraffic")
      .field("endpoints", v.endpoints)
      .field("largest_region_bytes", v.largest_region_bytes)
      .field("largest_local_bytes", v.largest_local_bytes)
      .field("largest_region_pieces", v.largest_region_pieces)
      .field("largest_local_pieces", v.largest_local_pieces)
      .finish();
}

}  // namespace zaz_ozazoda::estimate::traffic
