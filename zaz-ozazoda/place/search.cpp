/*
 * Finds a byte range for each request of a tile by backtracking. solve turns each request into a
 * list of domains, stops early when the live bytes exceed the base ranges, and builds a symmetric
 * conflict matrix; Search::visit then places one request per level. A placement is cut out of the
 * domains of the unplaced requests it affects, and a trail restores those lists on the way back.
 * The node and work counters belong to the Search object and are not reset, so a second visit
 * continues on the same budget.
 */
#include "zaz-ozazoda/place/search.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "support/arith.h"
#include "support/error.h"

namespace zaz_ozazoda::place::search {

using memory::AddressRange;

namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFF;

// Works in 64 bits so that rounding near the top of the address range gives a value above kU32Max,
// which cut can test, instead of wrapping to a low address. 100 at alignment 64 becomes 128. The
// alignment must not be zero.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  return support::div_ceil(value, alignment) * alignment;
}
std::uint64_t round_down(std::uint64_t value, std::uint64_t alignment) { return value / alignment * alignment; }

// Both ends count, hence the + 1: starts 0 to 96 at alignment 16 are 7. Needs highest_start >=
// lowest_start, or the subtraction wraps; cut keeps this by dropping empty pieces.
std::uint64_t starts_in(const Domain& d) {
  KORVEL_INVARIANT(d.alignment != 0, "placement domain without alignment");
  return (std::uint64_t{d.highest_start} - d.lowest_start) / d.alignment + 1;
}

// Last steps are inclusive, so lifetimes 1 to 3 and 3 to 5 overlap at step 3.
bool overlap(const Lifetime& a, const Lifetime& b) { return a.first <= b.last && b.first <= a.last; }

// One level of the search: the request it places, the starts it tries and
// where the cuts of the current start begin on the trail.
struct Frame {
  std::size_t request = 0;
  std::vector<AddressRange> candidates;  // (start, end)
  // Survives while deeper levels run, so backtracking resumes at the first untried candidate.
  std::size_t next = 0;
  std::size_t mark = 0;
};

}  // namespace

// With 32 bytes at alignment 16 and starts 0 to 96, cutting [40, 60) leaves start 0, which ends at
// 32, and starts 64 to 96.
void cut(const Domain& domain, std::uint32_t lo, std::uint32_t hi, std::vector<Domain>& out) {
  KORVEL_INVARIANT(domain.alignment != 0, "placement domain without alignment");
  // When lo is smaller than the request nothing fits below the cut, and lo - domain.bytes would
  // wrap.
  if (lo >= domain.bytes) {
    Domain left = domain;
    left.highest_start = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(domain.highest_start, round_down(lo - domain.bytes, domain.alignment)));
    if (left.highest_start >= left.lowest_start) out.push_back(left);
  }
  const std::uint64_t up = round_up(hi, domain.alignment);
  if (up <= kU32Max) {
    Domain right = domain;
    right.lowest_start = static_cast<std::uint32_t>(std::max<std::uint64_t>(domain.lowest_start, up));
    if (right.highest_start >= right.lowest_start) out.push_back(right);
  }
}

std::vector<std::uint32_t> candidate_starts(const Domain& d) {
  KORVEL_INVARIANT(d.alignment != 0, "placement domain without alignment");
  std::vector<std::uint32_t> out{d.lowest_start, d.highest_start};
  auto keep = [&](std::uint64_t s) {
    if (s >= d.lowest_start && s <= d.highest_start) out.push_back(static_cast<std::uint32_t>(s));
  };
  // One element size serves the whole domain, picked by its lowest start.
  const std::uint64_t element = d.lowest_start < memory::kRegion1Start ? memory::kRegion0ElementBytes : memory::kRegion1ElementBytes;
  const std::uint64_t limit = std::min<std::uint64_t>(std::uint64_t{d.highest_start} + d.bytes, kU32Max);
  // Runs to highest_start + bytes because a request can end on a boundary beyond its highest
  // start. For 100 bytes at alignment 64, a boundary at 16384 gives the starts 16384 and 16256,
  // the latter ending at 16356.
  for (std::uint64_t b = support::div_ceil(d.lowest_start, element) * element; b <= limit && b <= kU32Max;
       b += element) {
    keep(round_up(b, d.alignment));
    if (b >= d.bytes) keep(round_down(b - d.bytes, d.alignment));
  }
  // Boundaries and domain ends can yield the same start; a duplicate would make visit explore one
  // position twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Search::Search(const std::vector<AllocationRequest>* requests, std::vector<std::vector<bool>> conflicts,
               std::uint64_t node_limit, std::uint64_t work_limit)
    : requests_(requests), conflicts_(std::move(conflicts)), node_limit_(node_limit), work_limit_(work_limit) {
  // Reads the member because the parameter has already been moved from.
  KORVEL_INVARIANT(conflicts_.size() == requests_->size(), "conflict matrix does not match the requests");
  for (const auto& row : conflicts_) degree_.push_back(static_cast<std::size_t>(std::count(row.begin(), row.end(), true)));
}

std::size_t Search::choose(const std::vector<std::vector<Domain>>& domains,
                           const std::vector<std::optional<AddressRange>>& assignment) const {
  const auto& requests = *requests_;
  std::optional<std::size_t> best;
  std::tuple<bool, bool, std::uint64_t, std::size_t, std::uint32_t> best_key{};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (assignment[i]) continue;
    const AllocationRequest& r = requests[i];
    std::uint64_t starts = 0;
    for (const Domain& d : domains[i]) starts = support::sat_add(starts, starts_in(d));
    // Relates the room to the size: 7 starts at alignment 16 for 32 bytes give 112 / 32 = 3. The
    // maximum avoids dividing by zero.
    const std::uint64_t freedom = support::sat_mul(starts, r.alignment) / std::max<std::uint64_t>(r.bytes, 1);
    // Ascending: exhausted first, then live to the end, the least free, the
    // most conflicting, the largest; ties to the lowest index.
    const auto key = std::tuple(!domains[i].empty(), r.lifetime.last != kLastStep, freedom,
                                std::size_t(-1) - degree_[i], std::uint32_t(kU32Max - r.bytes));
    if (!best || key < best_key) {
      best = i;
      best_key = key;
    }
  }
  KORVEL_INVARIANT(best.has_value(), "search chose among no requests");
  return *best;
}

// Use `assignment` only after true: a stop at a limit can leave positions of upper levels in it.
// Entries set on arrival count as placed but are not cut here, so the domains must already allow
// for them.
bool Search::visit(std::vector<std::vector<Domain>> domains, std::vector<std::optional<AddressRange>>& assignment) {
  const auto& requests = *requests_;
  const std::size_t n = requests.size();
  KORVEL_INVARIANT(domains.size() == n && assignment.size() == n, "search lists do not match the requests");

  // Cuts are undone from a trail instead of copying every list per start, so
  // a level's cuts never reach its siblings and memory stays bounded by the
  // work limit.
  std::vector<std::pair<std::size_t, std::vector<Domain>>> trail;
  // Newest first matters: one placement can cut the same request several times, and its oldest
  // list must be put back last.
  auto undo = [&](std::size_t mark) {
    while (trail.size() > mark) {
      domains[trail.back().first] = std::move(trail.back().second);
      trail.pop_back();
    }
  };
  std::size_t placed = static_cast<std::size_t>(std::count_if(assignment.begin(), assignment.end(),
                                                              [](const auto& a) { return a.has_value(); }));
  std::vector<Frame> stack;

  // Entering a level: the limit test, the node count and the choice of the
  // next request. False when the level gives up at once.
  auto enter = [&]() -> std::optional<bool> {
    // Tested before counting, and the last entry with everything placed counts too, so n requests
    // need n + 1 nodes: a limit of 4096 admits at most 4095 requests. An empty result means a
    // frame was pushed.
    if (exhausted()) return false;
    ++nodes_;
    if (placed == n) return true;
    Frame frame;
    frame.request = choose(domains, assignment);
    for (const Domain& d : domains[frame.request]) {
      for (const std::uint32_t s : candidate_starts(d)) {
        frame.candidates.push_back({s, static_cast<std::uint32_t>(std::uint64_t{s} + d.bytes)});
      }
    }
    frame.mark = trail.size();
    stack.push_back(std::move(frame));
    return std::nullopt;
  };

  if (auto done = enter()) return *done;
  std::vector<Domain> pieces;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // No start is left, so the parent's current placement is taken back and the parent moves to
    // its next candidate.
    if (frame.next == frame.candidates.size()) {
      stack.pop_back();
      if (stack.empty()) return false;
      Frame& parent = stack.back();
      assignment[parent.request].reset();
      --placed;
      undo(parent.mark);
      if (exhausted()) return false;
      continue;
    }
    const std::size_t k = frame.request;
    const AddressRange position = frame.candidates[frame.next++];
    frame.mark = trail.size();

    bool emptied = false;
    for (std::size_t j = 0; j < n && !emptied; ++j) {
      if (j == k || assignment[j]) continue;
      std::vector<AddressRange> cuts;
      // Tested before the lifetimes: conflicting requests are kept off the element spans of the
      // position even when they are never live together.
      if (conflicts_[k][j]) {
        cuts = element_spans(position);
      } else if (overlap(requests[k].lifetime, requests[j].lifetime)) {
        cuts.push_back(position);
      } else {
        continue;
      }
      for (const AddressRange c : cuts) {
        // Charged before each cut; a later cut works on the pieces left by the earlier ones.
        work_ += domains[j].size();
        pieces.clear();
        for (const Domain& d : domains[j]) cut(d, c.start, c.end, pieces);
        trail.emplace_back(j, std::move(domains[j]));
        domains[j] = pieces;
      }
      emptied = domains[j].empty();
    }
    // Some unplaced request has no start left. Such a position costs work but no node, so the
    // limit is tested here as enter is not reached.
    if (emptied) {
      undo(frame.mark);
      if (exhausted()) return false;
      continue;
    }

    assignment[k] = position;
    ++placed;
    // enter may grow the stack and invalidate `frame`, so this level is reached by index
    // afterwards.
    const std::size_t depth = stack.size();
    if (auto done = enter()) {
      if (*done) return true;
      assignment[stack[depth - 1].request].reset();
      --placed;
      undo(stack[depth - 1].mark);
      if (exhausted()) return false;
    }
  }
  return false;
}

Outcome solve(const std::vector<AllocationRequest>& requests, const Arena& arena) {
  const std::size_t n = requests.size();
  std::vector<std::vector<Domain>> lists(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& [range, domain] : domains(requests[i], arena.base, arena.interleaved_offset)) {
      lists[i].push_back(domain);
    }
  }

  // A tile whose busiest step needs more bytes than it has cannot fit
  // however the requests are arranged.
  std::vector<std::uint64_t> weight(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (lists[i].empty()) continue;
    // The smallest size over the domains keeps the peak a lower bound, so the early exit never
    // rejects a tile that could fit.
    std::uint64_t w = lists[i].front().bytes;
    for (const Domain& d : lists[i]) w = std::min<std::uint64_t>(w, d.bytes);
    weight[i] = w;
  }
  std::uint64_t peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Live bytes rise only where a lifetime begins, so testing the first steps finds the peak.
    const std::uint32_t t = requests[i].lifetime.first;
    std::uint64_t live = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (requests[j].lifetime.first <= t && t <= requests[j].lifetime.last) live = support::sat_add(live, weight[j]);
    }
    peak = std::max(peak, live);
  }
  std::uint64_t capacity = 0;
  for (const AddressRange r : arena.base) capacity += support::sat_sub(r.end, r.start);
  Outcome outcome;
  if (peak > capacity) {
    outcome.excess_live_bytes = peak - capacity;
    return outcome;
  }

  std::map<std::size_t, std::size_t> owner;
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& [root, offset] : requests[i].assignments) owner[root] = i;
  }
  std::vector<std::vector<bool>> matrix(n, std::vector<bool>(n, false));
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::size_t key : requests[i].conflicts) {
      const auto found = owner.find(key);
      // A conflict inside one request is skipped, since its roots move as a single block.
      if (found == owner.end() || found->second == i) continue;
      matrix[i][found->second] = true;
      // Set both ways because visit reads the row of whichever request is placed first.
      matrix[found->second][i] = true;
    }
  }

  Search search(&requests, std::move(matrix));
  std::vector<std::optional<AddressRange>> assignment(n);
  const bool found = search.visit(std::move(lists), assignment);
  outcome.nodes = search.nodes();
  if (found) {
    std::vector<AddressRange> solution;
    solution.reserve(n);
    for (const auto& a : assignment) solution.push_back(*a);
    outcome.solution = std::move(solution);
  }
  return outcome;
}

}  // namespace zaz_ozazoda::place::search
