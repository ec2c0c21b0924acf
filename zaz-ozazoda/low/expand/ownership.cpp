/*
 * Splits a requested region into the pieces that source views cover and names one source view for
 * each piece. Views with the same logical extents are first grouped into one region with a shared
 * owner record, and the regions are sorted along one axis so that a lookup scans only a narrow
 * index range. Lookups intersect the query with those regions and cache the result under a mutex.
 * The choice of view by requesting tile comes last, outside the cache, so one cached entry serves
 * requests from different tiles.
 */
#include "zaz-ozazoda/low/expand/ownership.h"

#include <algorithm>
#include <set>

#include "support/error.h"
#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::low::expand::ownership {

namespace {

// Padding is dropped here so that extents differing only in physical_end give the same map key,
// both for grouping and for the cache.
Extents logical(std::span<const tensor::ShardExtent> extents) {
  Extents out(extents.begin(), extents.end());
  for (tensor::ShardExtent& e : out) e.physical_end = e.logical_end;
  return out;
}

// Keeps the lowest view index, overall and per tile, so the outcome does not depend on the order
// in which owners are merged.
void own(Owners& owners, std::uint16_t tile, std::size_t index) {
  owners.first = std::min(owners.first, index);
  const auto [it, inserted] = owners.tiles.emplace(tile, index);
  if (!inserted) it->second = std::min(it->second, index);
}

}  // namespace

void Owners::merge(const Owners& other) {
  for (const auto& [tile, index] : other.tiles) own(*this, tile, index);
}

CopyRegions CopyRegions::make(std::span<const BlockValue> shards, std::span<const ShardView> views) {
  std::map<Extents, Owners> grouped;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const std::uint16_t tile = element_at(shards, views[i].shard.value, "source shard").tile;
    auto [it, inserted] = grouped.try_emplace(logical(views[i].extents), Owners{i, {{tile, i}}});
    if (!inserted) own(it->second, tile, i);
  }
  CopyRegions out;
  out.regions_.reserve(grouped.size());
  for (auto& [extents, owners] : grouped) {
    out.regions_.emplace_back(extents, std::make_shared<const Owners>(std::move(owners)));
  }
  if (out.regions_.empty()) return out;
  const std::size_t rank = out.regions_.front().first.size();
  // Without one common nonzero rank no axis is chosen, and pieces() then scans all regions.
  if (rank == 0 ||
      !std::ranges::all_of(out.regions_, [&](const auto& region) { return region.first.size() == rank; })) {
    return out;
  }
  // The axis with the most distinct region starts separates them best; a
  // tie goes to the later axis.
  std::size_t best = 0;
  std::size_t best_count = 0;
  for (std::size_t a = 0; a < rank; ++a) {
    std::set<std::uint32_t> starts;
    for (const auto& region : out.regions_) starts.insert(region.first[a].start);
    if (starts.size() >= best_count) {
      best = a;
      best_count = starts.size();
    }
  }
  out.axis_ = best;
  std::ranges::stable_sort(out.regions_, {}, [&](const auto& region) { return region.first[best].start; });
  // Ends need not ascend once regions are sorted by start, but their running maximum does, which
  // is what allows a binary search on it.
  std::uint32_t reach = 0;
  out.reach_.reserve(out.regions_.size());
  for (const auto& region : out.regions_) {
    reach = std::max(reach, region.first[best].logical_end);
    out.reach_.push_back(reach);
  }
  return out;
}

const CopyRegions::Pieces& CopyRegions::pieces(const Extents& query) {
  {
    const std::lock_guard lock(*mutex_);
    if (const auto found = pieces_.find(query); found != pieces_.end()) return found->second;
  }

  std::size_t begin = 0;
  std::size_t end = regions_.size();
  if (axis_) {
    const std::size_t a = *axis_;
    // An axis is set only if all regions share one rank above it, so a query this short can match
    // none.
    if (query.size() <= a) {
      end = 0;
    } else {
      const std::uint32_t s = query[a].start;
      const std::uint32_t e = query[a].logical_end;
      // Regions before lo end at or before s; those from hi on start at or after e. With regions
      // [0,4), [1,3), [4,8), reach_ is 4, 4, 8, and query [4,6) gives lo 2 and hi 3, so only the
      // last is scanned.
      const auto lo = static_cast<std::size_t>(std::ranges::upper_bound(reach_, s) - reach_.begin());
      const auto hi = static_cast<std::size_t>(
          std::ranges::partition_point(regions_, [&](const auto& region) { return region.first[a].start < e; }) -
          regions_.begin());
      begin = std::min(lo, hi);
      end = hi;
    }
  }

  std::map<Extents, std::shared_ptr<const Owners>> met;
  for (std::size_t i = begin; i < end; ++i) {
    const auto& [region, owners] = regions_[i];
    if (region.size() != query.size()) continue;
    Extents piece;
    piece.reserve(region.size());
    bool meets = true;
    for (std::size_t a = 0; a < region.size() && meets; ++a) {
      const std::uint32_t start = std::max(region[a].start, query[a].start);
      const std::uint32_t stop = std::min(region[a].logical_end, query[a].logical_end);
      // Ranges are half-open, so regions that merely touch the query yield nothing.
      meets = start < stop;
      piece.push_back({region[a].axis, start, stop, stop});
    }
    if (!meets) continue;
    auto [it, inserted] = met.try_emplace(std::move(piece), owners);
    // Different regions can clip to the same piece: [0,4) and [0,8) both give [0,4) for query
    // [0,4). The merge goes into a copy because the record is still shared with regions_.
    if (!inserted) {
      auto merged = std::make_shared<Owners>(*it->second);
      merged->merge(*owners);
      it->second = std::move(merged);
    }
  }
  Pieces stored(std::make_move_iterator(met.begin()), std::make_move_iterator(met.end()));
  // Map entries stay where they are, so callers keep reading theirs while
  // others insert. A query computed twice at once keeps the first entry.
  const std::lock_guard lock(*mutex_);
  return pieces_.emplace(query, std::move(stored)).first->second;
}

// Indices refer to the views passed to make(). If a piece is held by view 0 on tile 3 and view 5
// on tile 7, tile 7 gets 5 and tile 9 falls back to 0. Pieces cut from overlapping regions can
// themselves overlap.
std::vector<std::pair<Extents, std::size_t>> CopyRegions::intersections(std::span<const tensor::ShardExtent> extents,
                                                                       std::uint16_t tile) {
  const Pieces& found = pieces(logical(extents));
  std::vector<std::pair<Extents, std::size_t>> out;
  out.reserve(found.size());
  for (const auto& [piece, owners] : found) {
    const auto local = owners->tiles.find(tile);
    out.emplace_back(piece, local != owners->tiles.end() ? local->second : owners->first);
  }
  return out;
}

}  // namespace zaz_ozazoda::low::expand::ownership
