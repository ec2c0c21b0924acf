#pragma once
// The last placement strategy of a tile: a depth-first search over the legal
// starts of every request, cutting the domains of the requests not yet placed
// as it goes. Its effort is bounded by counters, never by time, so the result
// does not depend on machine speed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/allocation.h"
#include "zaz-ozazoda/place/arena.h"

namespace zaz_ozazoda::place::search {

inline constexpr std::uint64_t kNodeLimit = 4096;
inline constexpr std::uint64_t kWorkLimit = 2000000;

struct Outcome {
  // One (start, end) per request, in request order; none when the search
  // gave up or found nothing.
  std::optional<std::vector<memory::AddressRange>> solution;
  std::uint64_t nodes = 0;
  // How far the busiest step exceeds the tile's memory; 0 when it does not.
  std::uint64_t excess_live_bytes = 0;
};

// Cuts [lo, hi) out of a domain: the starts ending at or before `lo`, then
// those at or after `hi`, each kept only when not empty.
void cut(const Domain& domain, std::uint32_t lo, std::uint32_t hi, std::vector<Domain>& out);

// The starts worth trying inside a domain: its ends and the aligned starts
// that begin or end on a memory-element boundary, ascending.
std::vector<std::uint32_t> candidate_starts(const Domain& domain);

class Search {
 public:
  // `requests` must outlive the search.
  Search(const std::vector<AllocationRequest>* requests, std::vector<std::vector<bool>> conflicts,
         std::uint64_t node_limit = kNodeLimit, std::uint64_t work_limit = kWorkLimit);

  // Gives every request a position within its domains, or gives up. The
  // positions are in `assignment` on success.
  bool visit(std::vector<std::vector<Domain>> domains, std::vector<std::optional<memory::AddressRange>>& assignment);

  std::uint64_t nodes() const { return nodes_; }
  std::uint64_t work() const { return work_; }

 private:
  bool exhausted() const { return nodes_ >= node_limit_ || work_ >= work_limit_; }
  std::size_t choose(const std::vector<std::vector<Domain>>& domains,
                     const std::vector<std::optional<memory::AddressRange>>& assignment) const;

  const std::vector<AllocationRequest>* requests_;
  std::vector<std::vector<bool>> conflicts_;
  std::vector<std::size_t> degree_;
  std::uint64_t nodes_ = 0;
  std::uint64_t work_ = 0;
  std::uint64_t node_limit_;
  std::uint64_t work_limit_;
};

// Searches positions for `requests` (in size order) in the arena's base
// ranges. The arena is only read.
Outcome solve(const std::vector<AllocationRequest>& requests, const Arena& arena);

}  // namespace zaz_ozazoda::place::search
