/*
 * Checks which reductions a mid program proposes to run side by side on separate tiles, as groups
 * of output reductions or as homes for preparation sums. The fixtures build small programs in
 * which a copy takes each sum's result onward, and table rows then alter one condition at a time.
 * Proposals identify operations by source and site role, so work() and result() rebuild those keys
 * for the comparisons. A home is an OwnerMap, whose rotation moves a result's tiles around the
 * ring.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zaz-ozazoda/mid/grouping.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::mid::testing;
using zaz_ozazoda::graph::OperationId;
using zaz_ozazoda::kernel::TileKernelSpec;
using zaz_ozazoda::tensor::AmpOrder;
using zaz_ozazoda::tensor::AxisFactorView;
using zaz_ozazoda::tensor::ElementOrder;
using zaz_ozazoda::tensor::OwnerMap;

// Small enough for two reductions of four tiles to fill the ring, and for a rotation near the end
// to wrap to tile 0.
constexpr std::uint16_t kTiles = 8;

WorkSite work(std::uint32_t source, std::string role = "sum") {
  return WorkSite{OperationId(source), LocalSite::from(role)};
}
// Index 0 is enough because each sum here has a single result.
ResultSite result(std::uint32_t source, std::string role = "sum") { return ResultSite{work(source, role), 0}; }

MidOperation sum(MidValueId from, MidValueId to, std::uint32_t source, std::string role = "sum") {
  return operation(Compute(Compute::Sum{0, ReductionStaging::complete()}), {from}, {to}, source,
                   LocalSite::from(role));
}

// Output reductions: each sum's result only leaves through a copy.
struct ReductionFixture : ProgramFixture {
  MidValueId x;
  // Result ids in the order of the reduction() calls, so a row can give a chosen sum another
  // reader or yield it.
  std::vector<MidValueId> sums;
  ReductionFixture() : ProgramFixture(kTiles) { x = input({8, 8}); }

  // sum `source` of x on `tiles` tiles, and the copy that takes its result onward.
  std::pair<MidOperation, MidOperation> reduction(std::uint32_t source, std::uint16_t tiles = 2,
                                                  OwnerMap owners = {}) {
    // The values, the sums entry and the yield are recorded at once, but the two operations are
    // only returned: the caller decides where in the program they stand.
    const MidValueId r = value({8}, {.tiles = tiles, .owners = owners});
    const MidValueId out = value({8});
    sums.push_back(r);
    program.yields.push_back(out);
    return {sum(x, r, source), copy_op(r, out)};
  }
  // Sums first, then their copies.
  void build(std::vector<std::pair<MidOperation, MidOperation>> reductions, std::vector<MidOperation> between = {}) {
    // Only the first half of each pair is moved out here; the copies stay valid for the last loop.
    // Operations are appended, so whatever the program already holds remains in front.
    for (auto& [s, c] : reductions) program.operations.push_back(std::move(s));
    for (auto& op : between) program.operations.push_back(std::move(op));
    for (auto& [s, c] : reductions) program.operations.push_back(std::move(c));
  }
};

TEST(ProposeReductionGroups, GroupsOutputReductionsOnDisjointTiles) {
  ReductionFixture f;
  auto first = f.reduction(1, 2, OwnerMap(5, nullptr));
  auto second = f.reduction(2, 3);
  // The copy between the two sums reads an unrelated input, so it must not end the run.
  f.program.operations = {std::move(first.first), copy_op(f.input({8}), f.value({8})), std::move(second.first),
                          std::move(first.second), std::move(second.second)};
  // The first sum holds tiles 5 and 6. The second needs three tiles and gets 7, 0 and 1, hence
  // rotation 5 + 2 = 7.
  const GroupProposal proposal = f.program.propose_reduction_groups(2);
  EXPECT_EQ(proposal.groups, (std::vector{ReductionGroup{{work(1), work(2)}}}));
  // The first keeps its rotation; the second follows on the next tiles, around the ring.
  EXPECT_EQ(proposal.result_homes,
            (std::map<ResultSite, OwnerMap>{{result(1), OwnerMap(5, nullptr)}, {result(2), OwnerMap(7, nullptr)}}));
  // A group needs two members, so sizes 0 and 1 propose nothing, and comparing the whole proposal
  // shows that no homes are left behind either.
  EXPECT_EQ(f.program.propose_reduction_groups(0), GroupProposal{});
  EXPECT_EQ(f.program.propose_reduction_groups(1), GroupProposal{});
}

TEST(ProposeReductionGroups, RunsStopAtKernelsConflictsAndFullTiles) {
  struct Case {
    std::string name;
    std::function<void(ReductionFixture&)> build;
    // The largest number of reductions one group may hold, passed to the proposal.
    std::size_t size;
    std::vector<ReductionGroup> groups;
  };
  // A braced list is evaluated left to right, so sources 1, 2 and 3 get their values in that
  // order.
  const auto three = [](ReductionFixture& f) { f.build({f.reduction(1), f.reduction(2), f.reduction(3)}); };
  const std::vector<Case> cases{
      {"three with size 2", three, 2, {{{work(1), work(2)}}}},
      {"three with size 3", three, 3, {{{work(1), work(2), work(3)}}}},
      {"kernel between",
       [](ReductionFixture& f) {
         auto a = f.reduction(1);
         auto b = f.reduction(2);
         f.program.operations = {std::move(a.first), kernel(TileKernelSpec::Gelu{}, {f.x}, {f.value({8, 8})}),
                                 std::move(b.first), std::move(a.second), std::move(b.second)};
       },
       2, {}},
      {"repeat between",
       [](ReductionFixture& f) {
         f.build({f.reduction(1), f.reduction(2)});
         // Position 1 lies between the two sums, since build() puts them first. Even an empty
         // repeat ends the run.
         f.program.operations.insert(f.program.operations.begin() + 1, repeat(1, 0, 0, {}, MidRegion{}, {}, {}));
       },
       2, {}},
      {"copy of the first result between",
       [](ReductionFixture& f) {
         auto a = f.reduction(1);
         auto b = f.reduction(2);
         // Each copy directly follows its sum, so the first result is already read before the
         // second sum.
         f.program.operations = {std::move(a.first), std::move(a.second), std::move(b.first), std::move(b.second)};
       },
       2, {}},
      {"all tiles each", [](ReductionFixture& f) { f.build({f.reduction(1, kTiles), f.reduction(2, kTiles)}); }, 2,
       {}},
      // The third does not fit beside the first two: the group closes without it.
      {"no room for the third",
       [](ReductionFixture& f) { f.build({f.reduction(1, 4), f.reduction(2, 4), f.reduction(3, 2)}); }, 3,
       {{{work(1), work(2)}}}},
      {"result read by a compute",
       [](ReductionFixture& f) {
         // In this row and the next two, only one of the two sums is spoiled. The other then
         // stands alone, and a single reduction makes no group.
         f.build({f.reduction(1), f.reduction(2)});
         f.program.operations.push_back(kernel(TileKernelSpec::Gelu{}, {f.sums[0]}, {f.value({8})}));
       },
       2, {}},
      {"result yielded",
       [](ReductionFixture& f) {
         f.build({f.reduction(1), f.reduction(2)});
         // The second sum's result now leaves the program directly as well as through its copy.
         f.program.yields.push_back(f.sums[1]);
       },
       2, {}},
      {"result not read",
       [](ReductionFixture& f) {
         f.build({f.reduction(1), f.reduction(2)});
         // Drops the last operation, the copy of source 2, leaving that sum without a reader.
         f.program.operations.pop_back();
       },
       2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReductionFixture f;
    c.build(f);
    EXPECT_EQ(f.program.propose_reduction_groups(c.size).groups, c.groups);
  }
}

TEST(ProposeReductionGroups, WalksRepeatBodiesFirst) {
  ReductionFixture f;
  f.build({f.reduction(1), f.reduction(2)});
  MidRegion body;
  body.operations = std::move(f.program.operations);
  body.yields = f.program.yields;
  // A moved-from vector has unspecified contents; clearing it guarantees that the next build()
  // starts from an empty list.
  f.program.operations.clear();
  f.build({f.reduction(3), f.reduction(4)});
  f.program.operations.insert(f.program.operations.begin(), repeat(1, 0, 0, {}, std::move(body), {}, {}));
  const auto groups = f.program.propose_reduction_groups(2).groups;
  // Sums 1 and 2 sit in the body and 3 and 4 outside it. Groups do not cross that border, and the
  // body's group is listed first.
  EXPECT_EQ(groups, (std::vector{ReductionGroup{{work(1), work(2)}}, ReductionGroup{{work(3), work(4)}}}));
}

TEST(SeparateHomes, NeedsTwoSitedOperationsThatFit) {
  ReductionFixture f;
  auto a = f.reduction(1, 3);
  // A rotation selects positions in the list, not tile numbers: rotation 3 with three tiles takes
  // positions 3 to 5, which are tiles 4, 3 and 2.
  auto b = f.reduction(2, 3, OwnerMap::with_embedding({7, 6, 5, 4, 3, 2}, 4));
  // These point into a and b, so the pairs must outlive the list, and resetting a's site below is
  // visible through it.
  const std::vector<const MidOperation*> both{&a.first, &b.first};
  auto homes = grouping::separate_homes(both, f.program.values, kTiles);
  ASSERT_TRUE(homes);
  // Tiles 0-2 are taken: rotations 3, 4 and 5 of the embedding each reach
  // tile 2, and rotation 6 wraps to 0 (tiles 7, 6, 5).
  EXPECT_EQ(homes->at(result(1)), OwnerMap());
  const OwnerMap& second = homes->at(result(2));
  EXPECT_EQ(second, OwnerMap::with_embedding({7, 6, 5, 4, 3, 2}, 0));
  EXPECT_EQ(second.embedding, f[f.sums[1]].owners.embedding);  // the same list, shared

  // A single operation has nothing to be separated from, so there is no answer.
  EXPECT_FALSE(grouping::separate_homes(std::vector<const MidOperation*>{&a.first}, f.program.values, kTiles));
  a.first.site.reset();
  EXPECT_FALSE(grouping::separate_homes(both, f.program.values, kTiles));
}

// sums p1, p2 of x in transposed-left order, each read once by a reshaping copy.
struct PreparationFixture : ProgramFixture {
  MidValueId x, t1, t2, u1, u2;
  PreparationFixture() : ProgramFixture(kTiles) {
    const ElementOrder left = ElementOrder::amp(AmpOrder::TransposedLeft);
    x = input({8, 8});
    t1 = value({8, 8}, {.tiles = 2, .order = left});
    t2 = value({8, 8}, {.tiles = 2, .order = left});
    u1 = value({8, 8});
    u2 = value({8, 8});
    // Both reshaping copies carry source 5, which makes them one operation for the same-source
    // flag. Rows below rely on the positions: sums at 0 and 1, their copies at 2 and 3.
    program.operations = {sum(x, t1, 1, "prep"), sum(x, t2, 2, "prep"), reshape(t1, u1, 5), reshape(t2, u2, 5)};
    program.yields = {u1, u2};
  }
  static MidOperation reshape(MidValueId from, MidValueId to, std::uint32_t source) {
    // The view is what sets this copy apart from a plain one; without it the sum is not a
    // preparation.
    MidOperation op = copy_op(from, to, CoordinateMapping{{}, AxisFactorView{0, 1, 2, false}});
    op.source = OperationId(source);
    return op;
  }
};

TEST(ProposePreparationHomes, GivesTheRunsReductionsDisjointHomes) {
  PreparationFixture f;
  // Each sum takes two tiles: the first stays on 0 and 1, the second moves by two to 2 and 3.
  const std::map<ResultSite, OwnerMap> expected{{result(1, "prep"), OwnerMap()},
                                                {result(2, "prep"), OwnerMap(2, nullptr)}};
  EXPECT_EQ(f.program.propose_preparation_homes(false), expected);
  EXPECT_EQ(f.program.propose_preparation_homes(true), expected);  // both copies of one operation

  struct Case {
    std::string name;
    std::function<void(PreparationFixture&)> change;
  };
  // Spoiling one of the two sums or copies is enough to lose the whole proposal, because one
  // remaining reduction needs no separate home.
  const std::vector<Case> cases{
      {"copy without view", [](PreparationFixture& f) { f.program.operations[3] = copy_op(f.t2, f.u2); }},
      {"read twice", [](PreparationFixture& f) { f.program.operations.push_back(copy_op(f.t1, f.value({8, 8}))); }},
      {"yielded", [](PreparationFixture& f) { f.program.yields.push_back(f.t2); }},
      {"row-major", [](PreparationFixture& f) { f[f.t1].tensor_type.format.layout.order = ElementOrder(); }},
      {"not a sum",
       [](PreparationFixture& f) {
         f.program.operations[0] = kernel(TileKernelSpec::Gelu{}, {f.x}, {f.t1});
       }},
      {"dependent copies", [](PreparationFixture& f) { f.program.operations[3].inputs = {f.u1}; }},
      {"no copies", [](PreparationFixture& f) { f.program.operations.resize(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreparationFixture g;
    c.change(g);
    EXPECT_TRUE(g.program.propose_preparation_homes(false).empty());
  }

  // Copies of different operations share a run only without the same-source flag.
  PreparationFixture sources;
  sources.program.operations[3].source = OperationId(6);
  EXPECT_EQ(sources.program.propose_preparation_homes(false), expected);
  // With the flag set, sources 5 and 6 split the copies into runs of one, too short to propose
  // anything.
  EXPECT_TRUE(sources.program.propose_preparation_homes(true).empty());
}

}  // namespace
