#pragma once
// Memory hazards between the transfers of one phase: the order that
// overlapping accesses of one tile impose, and per memory element the cycle
// windows in which placed transfers already read or write it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zaz-ozazoda/exchange/transfer.h"

namespace zaz_ozazoda::exchange::hazards {

// One recorded access window [start, end) of one element.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t covered_end = 0;  // the largest end up to and including this one
  bool operator==(const Interval&) const = default;
};

// Per element, its windows sorted by start (later records after equal
// starts), each with the running largest end, so that a query costs one
// binary search per element.
class MemoryHistory {
 public:
  void record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end);
  // The latest end among windows on these elements that overlap [start, end).
  std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                                            std::uint32_t end) const;
  // Asks for the last window of each element ahead of a query or record on
  // them, which reads it first.
  void prefetch(std::span<const ExchangeMemoryElement> elements) const;
  // The windows recorded on `element`, in the order queries read them.
  std::span<const Interval> intervals(const ExchangeMemoryElement& element) const;
  bool operator==(const MemoryHistory&) const = default;

 private:
  // A tile's memory has a few dozen elements: those of the first
  // `kSlotsPerRegion` in each region are found by position, which every
  // placement does for each tile it touches; any other in a map.
  static constexpr std::uint32_t kSlotsPerRegion = 32;
  static std::optional<std::size_t> slot(const ExchangeMemoryElement& element) {
    if (element.index >= kSlotsPerRegion) return std::nullopt;
    return (element.interleaved ? kSlotsPerRegion : 0) + element.index;
  }
  std::vector<Interval>& list(const ExchangeMemoryElement& element);
  const std::vector<Interval>* find(const ExchangeMemoryElement& element) const;

  std::vector<std::vector<Interval>> slots_;  // grown to the highest slot recorded
  std::map<ExchangeMemoryElement, std::vector<Interval>> others_;
};

// Pairs (earlier, later) of transfer positions that must keep their order:
// read after write, write after read and write after write on overlapping
// bytes of one tile. Sorted, without repeats. More transfers than 32 bits
// number is a broken invariant.
std::vector<std::pair<std::uint32_t, std::uint32_t>> memory_dependencies(std::span<const PendingTransfer> transfers,
                                                                         std::uint16_t tile_count);

}  // namespace zaz_ozazoda::exchange::hazards
