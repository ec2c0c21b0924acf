#include "zaz-ozazoda/exchange/hazards.h"

#include <algorithm>
#include <limits>

#include "support/error.h"

namespace zaz_ozazoda::exchange::hazards {

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    std::vector<Interval>& list = intervals_[element];
    const auto at = std::upper_bound(list.begin(), list.end(), start,
                                     [](std::uint32_t s, const Interval& i) { return s < i.start; });
    const auto p = static_cast<std::size_t>(at - list.begin());
    list.insert(at, Interval{start, end, 0});
    std::uint32_t covered = p == 0 ? 0 : list[p - 1].covered_end;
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
    const auto found = intervals_.find(element);
    if (found == intervals_.end()) continue;
    const std::vector<Interval>& list = found->second;
    // The last window starting before the queried end.
    const auto after = std::lower_bound(list.begin(), list.end(), end,
                                        [](const Interval& i, std::uint32_t e) { return i.start < e; });
    if (after == list.begin()) continue;
    const std::uint32_t covered = std::prev(after)->covered_end;
    if (covered > start) latest = std::max(latest.value_or(0), covered);
  }
  return latest;
}

namespace {

struct TransferAccess {
  std::uint32_t transfer = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool write = false;
};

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
  std::vector<std::vector<TransferAccess>> accesses(tile_count);
  auto on = [&](std::uint16_t tile) -> std::vector<TransferAccess>& {
    KORVEL_INVARIANT(tile < tile_count, "transfer names tile {} outside {} tiles", tile, tile_count);
    return accesses[tile];
  };
  for (std::uint32_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    const std::uint64_t bytes = std::uint64_t{t.words} * 4;
    for (const std::uint32_t a : t.source_addresses) on(t.source).push_back({i, a, a + bytes, false});
    for (const TransferDestination& d : t.destinations) {
      on(d.tile).push_back({i, d.address, d.address + bytes, true});
    }
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::uint64_t> boundaries;
  std::vector<AccessFrontier> frontiers;
  for (const std::vector<TransferAccess>& list : accesses) {
    if (list.empty()) continue;
    boundaries.clear();
    for (const TransferAccess& a : list) {
      boundaries.push_back(a.start);
      boundaries.push_back(a.end);
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    frontiers.assign(boundaries.size() > 1 ? boundaries.size() - 1 : 0, AccessFrontier{});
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
          f.readers.clear();
          f.last_writer = a.transfer;
        } else if (f.readers.empty() || f.readers.back() != a.transfer) {
          f.readers.push_back(a.transfer);
        }
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace zaz_ozazoda::exchange::hazards
