/*
 * Tests the address search from its parts up to whole solutions. Small arenas with hand-computed
 * sizes check how domains are cut and which starts are tried, then how solve treats conflicts,
 * shared lifetimes and requests that cannot fit. The last test drives Search directly, because its
 * node and work limits can be chosen there.
 */
#include "zaz-ozazoda/place/search.h"

#include <gtest/gtest.h>

namespace zaz_ozazoda::place::search {
namespace {

using memory::AddressRange;

AllocationRequest request(std::size_t root, std::uint32_t bytes, Lifetime lifetime = {1, 2, true},
                          std::vector<std::size_t> conflicts = {}) {
  AllocationRequest r;
  r.lifetime = lifetime;
  r.bytes = bytes;
  r.alignment = 4;
  // The root number is the name by which other requests list this one in `conflicts`; it is not a
  // position in the request list. Tests with a conflict state it on both sides.
  r.assignments = {{root, 0}};
  r.conflicts = std::move(conflicts);
  return r;
}

// Keeps one list per request, in request order, and drops the range that comes with each domain,
// which is the form Search::visit takes.
std::vector<std::vector<Domain>> domain_lists(const std::vector<AllocationRequest>& requests, const Arena& arena) {
  std::vector<std::vector<Domain>> out;
  for (const auto& r : requests) {
    out.emplace_back();
    for (const auto& [range, d] : domains(r, arena.base, arena.interleaved_offset)) out.back().push_back(d);
  }
  return out;
}

TEST(PlacementSearch, CutsAndCandidateStarts) {
  std::vector<Domain> pieces;
  cut({0x60000, 0x60100, 16, 0x20}, 0x60040, 0x60050, pieces);
  // A domain holds its first and last start, alignment and size. A block of 0x20 bytes must start
  // by 0x60020 to end at the cut's 0x60040, and may start again at 0x60050.
  EXPECT_EQ(pieces, (std::vector<Domain>{{0x60000, 0x60020, 16, 0x20}, {0x60050, 0x60100, 16, 0x20}}));
  pieces.clear();
  cut({0x60000, 0x60100, 16, 0x20}, memory::kHostExchangeAperture.start, memory::kHostExchangeAperture.end,
      pieces);  // wholly below: only the right piece
  EXPECT_EQ(pieces, (std::vector<Domain>{{0x60000, 0x60100, 16, 0x20}}));
  pieces.clear();
  // The only start is 0x60000, and a block there would overlap the cut, so neither side keeps a
  // piece.
  cut({0x60000, 0x60000, 16, 0x20}, 0x5fff0, 0x60010, pieces);
  EXPECT_TRUE(pieces.empty());

  EXPECT_EQ(candidate_starts({0x60010, 0x60010, 16, 0x20}), std::vector<std::uint32_t>{0x60010});
  // Ends of the domain, and starts that begin or end on a 16 KiB boundary.
  EXPECT_EQ(candidate_starts({0x63000, 0x65000, 0x100, 0x800}),
            (std::vector<std::uint32_t>{0x63000, 0x63800, 0x64000, 0x65000}));
  // Region 1 counts in 32 KiB elements.
  constexpr std::uint32_t r1 = memory::kRegion1Start;
  EXPECT_EQ(
      candidate_starts({r1, r1 + 0x10000, 0x1000, 0x1000}),
      (std::vector<std::uint32_t>{r1, r1 + 0x7000, r1 + memory::kRegion1ElementBytes, r1 + 0xf000, r1 + 0x10000}));
}

TEST(PlacementSearch, LiveBytesBoundSkipsTheSearch) {
  const Arena arena = Arena::create({{0x60000, 0x60100}}, 0);
  const std::vector<AllocationRequest> requests{request(1, 200, {2, 9, true}), request(2, 100, {1, 9, true})};
  const Outcome outcome = solve(requests, arena);
  EXPECT_FALSE(outcome.solution);
  EXPECT_EQ(outcome.nodes, 0u);
  // From step 2 on both are live: 200 + 100 = 300 bytes against 256 in the arena, 44 too many, so
  // no node is visited.
  EXPECT_EQ(outcome.excess_live_bytes, 44u);
}

TEST(PlacementSearch, RequestWithoutDomainFailsAtTheFirstNode) {
  const Arena arena = Arena::create({{0x60000, 0x60100}}, 0);
  // 0x1000 bytes have no possible start in an arena of 0x100, so the search must stop before
  // spending nodes on the small request.
  const std::vector<AllocationRequest> requests{request(1, 16, {1, 1, true}), request(2, 0x1000, {5, 5, true})};
  const Outcome outcome = solve(requests, arena);
  EXPECT_FALSE(outcome.solution);
  EXPECT_EQ(outcome.nodes, 1u);
  EXPECT_EQ(outcome.excess_live_bytes, 0u);
}

TEST(PlacementSearch, ConflictsHoldAcrossTimeAndDisjointLifetimesShare) {
  // The arena spans two 16 KiB elements, 0x60000 and 0x64000, just enough to keep two conflicting
  // requests apart.
  const Arena arena = Arena::create({{0x60000, 0x68000}}, 0);
  const std::vector<AllocationRequest> apart{request(1, 64, {1, 1, true}, {2}), request(2, 64, {2, 2, true}, {1})};
  const Outcome conflicting = solve(apart, arena);
  ASSERT_TRUE(conflicting.solution);
  const auto& c = *conflicting.solution;
  EXPECT_NE(c[0].start / 0x4000, c[1].start / 0x4000);  // never in one element, though never live together

  const std::vector<AllocationRequest> sharing{request(1, 64, {1, 1, true}), request(2, 64, {2, 2, true})};
  const Outcome shared = solve(sharing, arena);
  ASSERT_TRUE(shared.solution);
  EXPECT_EQ((*shared.solution)[0], (*shared.solution)[1]);
}

TEST(PlacementSearch, FindsWhatFirstFitMisses) {
  // First fit puts the second request across the element boundary, leaving
  // no element for the third, which conflicts with it.
  const Arena arena = Arena::create({{0x60000, 0x68000}}, 0);
  const std::vector<AllocationRequest> requests{request(1, 0x3800, {1, 9, true}),
                                                request(2, 0x1000, {1, 9, true}, {3}),
                                                request(3, 0x800, {1, 9, true}, {2})};
  const Outcome outcome = solve(requests, arena);
  ASSERT_TRUE(outcome.solution);
  // Results follow request order. Moving the second request up to 0x64000 leaves 0x63800 to
  // 0x64000, exactly 0x800 bytes, for the third in the other element.
  EXPECT_EQ(*outcome.solution, (std::vector<AddressRange>{{0x60000, 0x63800}, {0x64000, 0x65000}, {0x63800, 0x64000}}));
  EXPECT_GT(outcome.nodes, 3u);  // one dead start on the way
}

TEST(PlacementSearch, GivesUpAtItsLimitsEvenWithASolution) {
  EXPECT_EQ(kNodeLimit, 4096u);
  EXPECT_EQ(kWorkLimit, 2000000u);
  const Arena arena = Arena::create({{0x60000, 0x68000}}, 0);
  std::vector<AllocationRequest> requests;
  for (std::size_t i = 0; i < 6; ++i) requests.push_back(request(i, 64, {1, 9, true}));
  const std::vector<std::vector<bool>> none(6, std::vector<bool>(6, false));
  auto run = [&](std::uint64_t nodes, std::uint64_t work) {
    // Search receives a pointer to the requests, which therefore have to outlive it. The all-false
    // matrix says that no pair conflicts.
    Search search(&requests, none, nodes, work);
    std::vector<std::optional<AddressRange>> assignment(requests.size());
    const bool found = search.visit(domain_lists(requests, arena), assignment);
    EXPECT_LE(search.nodes(), nodes);
    return found;
  };
  EXPECT_TRUE(run(7, kWorkLimit));  // six placements and the final check
  // All six requests can be placed within six nodes, but the final check needs a seventh, so the
  // result counts as not found.
  EXPECT_FALSE(run(6, kWorkLimit));
  EXPECT_TRUE(run(kNodeLimit, 16));  // 5 + 4 + 3 + 2 + 1 domains cut before the last node
  // The cuts add up to exactly 15, so work that reaches its limit already ends the search, whereas
  // the node count may equal its own.
  EXPECT_FALSE(run(kNodeLimit, 15));
}

}  // namespace
}  // namespace zaz_ozazoda::place::search
