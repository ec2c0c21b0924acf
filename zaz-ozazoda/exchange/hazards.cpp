/*
 * Keeps two kinds of bookkeeping about overlapping use of tile memory. Recording a window inserts
 * it into its element's ordered list and repairs the running largest end from there on, which lets
 * a conflict query read a single entry per element. The dependency search uses none of that
 * history. It groups accesses by tile with a counting pass and a writing pass, cuts each tile's
 * bytes where accesses start or end, and walks them in transfer order to pair those that touch the
 * same bytes.
 */
#include "zaz-ozazoda/exchange/hazards.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "support/error.h"
#include "support/parallel.h"

namespace zaz_ozazoda::exchange::hazards {

// Creates the element's list when it has none. An interleaved element of index 3 maps to slot 35,
// so the table grows to 36 lists, the new ones empty. Growing can move the lists, so a reference
// obtained earlier must not be kept across this call.
std::vector<Interval>& MemoryHistory::list(const ExchangeMemoryElement& element) {
  const auto at = slot(element);
  if (!at) return others_[element];
  if (*at >= slots_.size()) slots_.resize(*at + 1);
  return slots_[*at];
}

// Never creates a list, so queries leave the history unchanged. A slot below the highest recorded
// one yields an empty list rather than null, so callers have to handle both.
const std::vector<Interval>* MemoryHistory::find(const ExchangeMemoryElement& element) const {
  if (const auto at = slot(element)) return *at < slots_.size() ? &slots_[*at] : nullptr;
  const auto found = others_.find(element);
  return found == others_.end() ? nullptr : &found->second;
}

// The span views the stored list itself, and a later record on the element can invalidate it.
std::span<const Interval> MemoryHistory::intervals(const ExchangeMemoryElement& element) const {
  const std::vector<Interval>* found = find(element);
  return found ? std::span<const Interval>(*found) : std::span<const Interval>();
}

void MemoryHistory::prefetch(std::span<const ExchangeMemoryElement> elements) const {
  for (const ExchangeMemoryElement& element : elements) {
    const std::vector<Interval>* found = find(element);
    if (found != nullptr && !found->empty()) __builtin_prefetch(&found->back());
  }
}

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    std::vector<Interval>& list = this->list(element);
    // Windows mostly come in start order, and then go last without a search
    // through a long list.
    const auto at = list.empty() || list.back().start <= start
                        ? list.end()
                        : std::upper_bound(list.begin(), list.end(), start,
                                           [](std::uint32_t s, const Interval& i) { return s < i.start; });
    // Taken as an index before the insert, which may reallocate and invalidate the iterator.
    const auto p = static_cast<std::size_t>(at - list.begin());
    list.insert(at, Interval{start, end, 0});
    std::uint32_t covered = p == 0 ? 0 : list[p - 1].covered_end;
    // Entries after the new one can have a larger running end too. With [0,10) and [20,30)
    // recorded, adding [5,40) puts it at position 1 and raises the covered end of [20,30) from 30
    // to 40.
    for (std::size_t i = p; i < list.size(); ++i) {
      covered = std::max(covered, list[i].end);
      list[i].covered_end = covered;
    }
  }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                         std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  for (const ExchangeMemoryElement& element : elements) {
    const std::vector<Interval>* found = find(element);
    if (found == nullptr) continue;
    const std::vector<Interval>& list = *found;
    // The last window starting before the queried end: mostly the last one.
    const auto after = list.empty() || list.back().start < end
                           ? list.end()
                           : std::lower_bound(list.begin(), list.end(), end,
                                              [](const Interval& i, std::uint32_t e) { return i.start < e; });
    if (after == list.begin()) continue;
    // Everything before `after` starts before `end`, so the largest end among those windows alone
    // decides whether one overlaps. With [0,50) and [10,20) recorded, a query for [30,40) reads 50
    // from the second entry. A window ending exactly at `start` is no conflict. Windows starting
    // at `end` or later are not considered, so the result does not promise room for a window moved
    // there.
    const std::uint32_t covered = std::prev(after)->covered_end;
    if (covered > start) latest = std::max(latest.value_or(0), covered);
  }
  return latest;
}

namespace {

// Left uninitialised when made: the accesses of a large phase are written
// side by side, each once.
struct TransferAccess {
  std::uint32_t transfer;
  std::uint64_t start;
  std::uint64_t end;
  bool write;
};

// Transfers whose accesses are gathered together.
constexpr std::size_t kAccessBlockTransfers = std::size_t{1} << 14;

// State of one byte segment during the walk: its latest writer and the transfers that read it
// since that write.
struct AccessFrontier {
  std::optional<std::uint32_t> last_writer;
  std::vector<std::uint32_t> readers;
};

std::size_t boundary_index(const std::vector<std::uint64_t>& boundaries, std::uint64_t value, const char* what) {
  const auto at = std::lower_bound(boundaries.begin(), boundaries.end(), value);
  KORVEL_INVARIANT(at != boundaries.end() && *at == value, "{}", what);
  return static_cast<std::size_t>(at - boundaries.begin());
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> memory_dependencies(std::span<const PendingTransfer> transfers,
                                                                         std::uint16_t tile_count) {
  KORVEL_INVARIANT(transfers.size() <= std::numeric_limits<std::uint32_t>::max(), "{} transfers in one phase",
                   transfers.size());
  // Each tile's accesses in transfer order, all tiles in one list: blocks of
  // transfers count theirs per tile, and then write them side by side, each
  // block from where the blocks before it end within each tile.
  const std::size_t blocks = (transfers.size() + kAccessBlockTransfers - 1) / kAccessBlockTransfers;
  // Runs twice per block, and both runs must visit the same accesses, or the second would write
  // outside the slots the first one counted.
  const auto each_access = [&](std::size_t block, auto&& visit) {
    const std::size_t end = std::min(transfers.size(), (block + 1) * kAccessBlockTransfers);
    for (std::size_t i = block * kAccessBlockTransfers; i < end; ++i) {
      const PendingTransfer& t = transfers[i];
      // Widened before multiplying, so neither the byte count nor the end address wraps at 32
      // bits.
      const std::uint64_t bytes = std::uint64_t{t.words} * 4;
      const auto transfer = static_cast<std::uint32_t>(i);
      KORVEL_INVARIANT(t.source < tile_count, "transfer names tile {} outside {} tiles", t.source, tile_count);
      for (const std::uint32_t a : t.source_addresses) visit(t.source, TransferAccess{transfer, a, a + bytes, false});
      for (const TransferDestination& d : t.destinations) {
        KORVEL_INVARIANT(d.tile < tile_count, "transfer names tile {} outside {} tiles", d.tile, tile_count);
        visit(d.tile, TransferAccess{transfer, d.address, d.address + bytes, true});
      }
    }
  };
  std::vector<std::size_t> at(blocks * tile_count, 0);  // per block, per tile: its first slot
  support::parallel::for_each(blocks, [&](std::size_t b) {
    std::size_t* counts = &at[b * tile_count];
    each_access(b, [&](std::uint16_t tile, const TransferAccess&) { ++counts[tile]; });
  });
  std::vector<std::size_t> tile_start(std::size_t{tile_count} + 1, 0);
  // Turns counts into first slots. If two blocks count 2 and 3 accesses on tile 0, and 1 and 4 on
  // tile 1, their slots start at 0 and 2, then at 5 and 6, and `tile_start` becomes 0, 5, 10.
  for (std::size_t tile = 0, next = 0; tile < tile_count; ++tile) {
    tile_start[tile] = next;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t count = at[b * tile_count + tile];
      at[b * tile_count + tile] = next;
      next += count;
    }
    tile_start[tile + 1] = next;
  }
  const auto all = std::make_unique_for_overwrite<TransferAccess[]>(tile_start[tile_count]);
  support::parallel::for_each(blocks, [&](std::size_t b) {
    std::size_t* next = &at[b * tile_count];
    // Advances the block's own cursor, so `at` no longer holds first slots afterwards; the tile
    // ranges below come from `tile_start`.
    each_access(b, [&](std::uint16_t tile, const TransferAccess& a) { all[next[tile]++] = a; });
  });

  // Tiles share no accesses, so each finds its pairs on its own; the list is
  // sorted at the end, so the order they come in changes nothing.
  auto per_tile = support::parallel::map(tile_count, [&](std::size_t tile) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    const std::span<const TransferAccess> list(all.get() + tile_start[tile], all.get() + tile_start[tile + 1]);
    if (list.empty()) return pairs;
    std::vector<std::uint64_t> boundaries;
    boundaries.reserve(2 * list.size());
    for (const TransferAccess& a : list) {
      boundaries.push_back(a.start);
      boundaries.push_back(a.end);
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    // One segment lies between each two neighbouring boundaries: [0,8) and [4,12) give 0, 4, 8, 12
    // and three segments, sharing the middle one. An access of no bytes covers none.
    std::vector<AccessFrontier> frontiers(boundaries.size() > 1 ? boundaries.size() - 1 : 0);
    for (const TransferAccess& a : list) {
      const std::size_t first = boundary_index(boundaries, a.start, "access start is a boundary");
      const std::size_t last = boundary_index(boundaries, a.end, "access end is a boundary");
      for (std::size_t s = first; s < last; ++s) {
        AccessFrontier& f = frontiers[s];
        if (f.last_writer && *f.last_writer != a.transfer) pairs.emplace_back(*f.last_writer, a.transfer);
        if (a.write) {
          for (const std::uint32_t reader : f.readers) {
            if (reader != a.transfer) pairs.emplace_back(reader, a.transfer);
          }
          // Later accesses need pairs only with this write, as older ones are ordered through it.
          // If 0 writes, 1 reads, 2 writes and 3 reads, the pairs are (0,1), (0,2), (1,2) and
          // (2,3); (0,3) follows from them.
          f.readers.clear();
          f.last_writer = a.transfer;
        } else if (f.readers.empty() || f.readers.back() != a.transfer) {
          // Looking at the last reader is enough to skip repeats, because a transfer's accesses
          // are adjacent in the list.
          f.readers.push_back(a.transfer);
        }
      }
    }
    return pairs;
  });
  std::size_t pair_count = 0;
  for (const auto& list : per_tile) pair_count += list.size();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(pair_count);
  for (auto& list : per_tile) {
    pairs.insert(pairs.end(), list.begin(), list.end());
    list = {};
  }
  support::parallel::sort(pairs);
  // Two transfers that overlap in several segments, or on several tiles, yield the same pair each
  // time.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace zaz_ozazoda::exchange::hazards
