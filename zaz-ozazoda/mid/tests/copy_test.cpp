/*
 * Tests the helpers that check, merge and group copy operations. fits decides whether a copy's
 * window lies inside its source, and compose_region folds neighbouring copies of an operation list
 * in place, including those in repeat bodies. independent_copy_prefix counts the leading copies
 * that do not depend on one another. The folding tests mostly use Chain, two copies through an
 * intermediate m, and check either that one copy from x remains or that the list is unchanged.
 */
#include "zaz-ozazoda/mid/copy.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::mid::testing;
using zaz_ozazoda::kernel::TileKernelSpec;
using zaz_ozazoda::tensor::AmpOrder;
using zaz_ozazoda::tensor::AxisFactorView;
using zaz_ozazoda::tensor::BlockMajorOrder;
using zaz_ozazoda::tensor::ElementOrder;
namespace copy_ops = zaz_ozazoda::mid::copy;

using Offsets = std::vector<std::uint32_t>;

TEST(CopyFits, WindowMustLieInsideTheViewedSource) {
  struct Case {
    std::string name;
    CoordinateMapping mapping;
    Dims source, target;
    bool fits;
  };
  // With offset max and extent 2 the end is 2^32 + 1, which wraps to 1 in 32 bits and would seem
  // to fit a source of 8. The sum has to be formed without wrapping.
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // On each axis, offset plus target extent may reach the source extent but not pass it: 1 + 5 = 6
  // fits six columns, 2 + 5 = 7 does not. Missing offsets count as zero, but surplus ones are
  // refused even when zero. A view applies first: factor 2 turns [4, 6] into [2, 12], so columns 4
  // to 12 fit, while factor 3 does not divide 4.
  const std::vector<Case> cases{
      {"identity", {}, {4, 6}, {4, 6}, true},
      {"ends exactly at the source end", {{2, 1}, {}}, {4, 6}, {2, 5}, true},
      {"one element past the end", {{2, 2}, {}}, {4, 6}, {2, 5}, false},
      {"end overflows 32 bits", {{max}, {}}, {8}, {2}, false},
      {"different rank", {}, {4, 6}, {24}, false},
      {"more offsets than axes", {{0, 0, 0}, {}}, {4, 6}, {4, 6}, false},
      {"through a view", {{0, 4}, AxisFactorView{0, 1, 2, false}}, {4, 6}, {2, 8}, true},
      {"the unviewed shape under a view", {{}, AxisFactorView{0, 1, 2, false}}, {4, 6}, {4, 6}, false},
      {"a view that does not apply", {{}, AxisFactorView{0, 1, 3, false}}, {4, 6}, {4, 6}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_ops::fits(c.mapping, tensor_type(c.source), c.target), c.fits);
  }
}

// x -> (P) -> m -> (W) -> y, with m read only by W unless a test says otherwise.
struct Chain {
  // The fixture supplies the value table; the operations and yields under test are held beside it
  // and not in its program.
  ProgramFixture f;
  MidValueId x, m, y;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> yields;

  Chain(Dims xd, Dims md, Dims yd, CoordinateMapping p, CoordinateMapping w, ValueSpec xs = {}, ValueSpec ms = {},
        ValueSpec ys = {}) {
    x = f.input(std::move(xd), xs);
    m = f.value(std::move(md), ms);
    y = f.value(std::move(yd), ys);
    operations = {copy_op(x, m, std::move(p)), copy_op(m, y, std::move(w))};
    // The second copy gets a source, a site and cycle estimates so that a test can tell which of
    // them survive a fold.
    operations[1].source = zaz_ozazoda::graph::OperationId(8);
    operations[1].site = LocalSite::from("w");
    operations[1].estimated_cycles = 40;
    operations[1].estimated_exchange_cycles = 4;
    yields = {y};
  }
  // Edits operations in place. The yields are passed along because a yielded intermediate must not
  // disappear.
  void compose() { copy_ops::compose_region(operations, f.program.values, yields); }
  // Checks the count and the input; tests that care about the result or the mapping look at those
  // themselves.
  bool folded() const { return operations.size() == 1 && operations[0].inputs == std::vector{x}; }
};

TEST(CopyCompose, FoldsTwoCopiesIntoOne) {
  // The window of y in x starts at (2, 3) and measures [8, 7], so it ends exactly at x's corner
  // (10, 10).
  Chain c({10, 10}, {8, 10}, {8, 7}, {{2, 0}, {}}, {{0, 3}, {}});
  c.compose();
  ASSERT_TRUE(c.folded());
  const MidOperation& w = c.operations[0];
  EXPECT_EQ(w.results, std::vector{c.y});
  EXPECT_EQ(copy_of(w).mapping, (CoordinateMapping{{2, 3}, {}}));
  EXPECT_EQ(w.source, zaz_ozazoda::graph::OperationId(8));  // source and site stay
  EXPECT_EQ(w.site, LocalSite::from("w"));
  // The estimates of 40 and 4 described the second copy alone, so they are cleared and not carried
  // over to the merged one.
  EXPECT_EQ(w.estimated_cycles, 0u);
  EXPECT_EQ(w.estimated_exchange_cycles, 0u);
}

TEST(CopyCompose, AddsOffsetsAndDropsTrailingZeros) {
  struct Case {
    Offsets p, w, composed;
    Dims x, m, y;
  };
  // Offsets add axis by axis, and a missing one counts as zero. Zeros are dropped from the end
  // alone: {3, 0} becomes {3}, while {0, 5} keeps its leading zero because position names the
  // axis.
  const std::vector<Case> cases{
      {{1}, {0}, {1}, {8}, {7}, {7}},
      {{0, 5}, {0, 0}, {0, 5}, {4, 9}, {4, 4}, {4, 4}},
      {{0, 0}, {0, 0}, {}, {4, 4}, {4, 4}, {4, 4}},
      {{3, 0}, {0, 0}, {3}, {8, 4}, {5, 4}, {5, 4}},
      {{}, {1, 2}, {1, 2}, {4, 4}, {4, 4}, {3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(support::debug(c.p) + " then " + support::debug(c.w));
    Chain chain(c.x, c.m, c.y, {c.p, {}}, {c.w, {}});
    chain.compose();
    ASSERT_TRUE(chain.folded());
    EXPECT_EQ(copy_of(chain.operations[0]).mapping.offsets, c.composed);
  }
}

TEST(CopyCompose, LeavesPairsThatCannotFold) {
  struct Case {
    std::string name;
    std::function<void(Chain&)> change;
  };
  const std::vector<Case> cases{
      {"intermediate yielded", [](Chain& c) { c.yields.push_back(c.m); }},
      {"intermediate read again",
       [](Chain& c) {
         // Folding would remove the write of m that this later copy still needs.
         c.operations.push_back(copy_op(c.m, c.f.value({4, 4})));
       }},
      {"unrelated compute between",
       [](Chain& c) {
         // The kernel touches neither x, m nor y, yet it still prevents the fold: the two copies
         // must be neighbours.
         const MidValueId a = c.f.value({4, 4}), b = c.f.value({4, 4});
         c.operations.insert(c.operations.begin() + 1,
                             kernel(TileKernelSpec::Gelu{}, {a}, {b}, {OperandIndexing::Elementwise{0}}));
       }},
      {"first copy is a local kernel",
       [](Chain& c) { c.operations[0] = copy_op(c.x, c.m, {}, CopyPolicy::LocalKernel); }},
      {"second copy is a local kernel",
       [](Chain& c) { c.operations[1] = copy_op(c.m, c.y, {}, CopyPolicy::LocalKernel); }},
      {"first copy packs directly",
       [](Chain& c) { c.operations[0] = copy_op(c.x, c.m, {}, CopyPolicy::Automatic, PackingPolicy::Direct); }},
      {"second copy packs in stages",
       [](Chain& c) { c.operations[1] = copy_op(c.m, c.y, {}, CopyPolicy::Automatic, PackingPolicy::Staged); }},
      {"F16 then F32", [](Chain& c) { c.f[c.y].tensor_type.format.precision = Precision::f32(); }},
      {"first window outside its source",
       [](Chain& c) {
         // Rows 1 to 5 of a four-row source: the window leaves x.
         c.operations[0] = copy_op(c.x, c.m, {{1, 0}, {}});
       }},
      {"second window outside and no pure reshape",
       [](Chain& c) {
         // The first copy is valid, since columns 1 to 5 fit the widened x. The second asks for
         // rows 1 to 5 of m, which has four.
         c.operations[0] = copy_op(c.x, c.m, {{0, 1}, {}});
         c.f[c.x].tensor_type.shape.dims = {4, 5};
         c.operations[1] = copy_op(c.m, c.y, {{1, 0}, {}});
       }},
      {"retile across element orders",
       [](Chain& c) {
         // x is row-major and y is Amp(Left). With equal orders the same pair of policies does
         // fold, as CombinesPolicies shows.
         c.operations[0] = copy_op(c.x, c.m, {}, CopyPolicy::DirectRetile);
         c.f[c.y].tensor_type.format.layout.order = ElementOrder::amp(AmpOrder::Left);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unchanged, this chain of identity copies would fold, so the single change in each case is
    // what prevents it.
    Chain chain({4, 4}, {4, 4}, {4, 4}, {}, {});
    c.change(chain);
    // Taken after the change, so the comparison sees the effect of compose alone.
    const auto before = chain.operations;
    chain.compose();
    EXPECT_EQ(chain.operations, before);
  }
}

TEST(CopyCompose, FoldsWholeChainsAndRepeatBodies) {
  ProgramFixture f;
  const MidValueId x = f.input({16}), m1 = f.value({12}), m2 = f.value({10}), y = f.value({9});
  std::vector<MidOperation> operations{copy_op(x, m1, {{1}, {}}), copy_op(m1, m2, {{2}, {}}),
                                       copy_op(m2, y, {{0}, {}})};
  // Folding must repeat until nothing is left: the offsets 1, 2 and 0 add up to 3, and y covers
  // elements 3 to 12 of the 16 in x.
  copy_ops::compose_region(operations, f.program.values, std::vector{y});
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].inputs, std::vector{x});
  EXPECT_EQ(operations[0].results, std::vector{y});
  EXPECT_EQ(copy_of(operations[0]).mapping.offsets, (Offsets{3}));

  // The same chain inside a repeat body, yielded by the body.
  const MidValueId a = f.value({16}), b1 = f.value({12}), b2 = f.value({9}), r = f.value({9});
  // b2 is yielded by the body and must keep its writer, while b1 is read once and can go.
  MidRegion body{{a}, {copy_op(a, b1, {{1}, {}}), copy_op(b1, b2, {{2}, {}})}, {b2}, 0, {}};
  std::vector<MidOperation> outer{repeat(1, 0, 1, {}, std::move(body), {x}, {}), copy_op(y, r)};
  // The outer list has nothing to fold itself; it shows that the call descends into the repeat.
  copy_ops::compose_region(outer, f.program.values, {});
  const auto& folded = outer[0].repeat()->body.operations;
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].inputs, std::vector{a});
  EXPECT_EQ(copy_of(folded[0]).mapping.offsets, (Offsets{3}));
}

TEST(CopyCompose, ComposesViews) {
  {
    // x [4, 6] cut at column 1 to m [4, 4], then viewed as [2, 8]: the column
    // offset is scaled by the factor and the view moves to x.
    Chain c({4, 6}, {4, 4}, {2, 8}, {{0, 1}, {}}, {{}, AxisFactorView{0, 1, 2, false}});
    // Under factor 2 x becomes [2, 12], and column offset 1 becomes 1 x 2 = 2, so the window
    // covers columns 2 to 10.
    c.compose();
    ASSERT_TRUE(c.folded());
    EXPECT_EQ(copy_of(c.operations[0]).mapping, (CoordinateMapping{{0, 2}, AxisFactorView{0, 1, 2, false}}));
  }
  {
    // Two views on the same axes multiply their factors.
    Chain c({8, 2}, {4, 4}, {2, 8}, {{}, AxisFactorView{0, 1, 2, false}}, {{}, AxisFactorView{0, 1, 2, false}});
    c.compose();
    ASSERT_TRUE(c.folded());
    // 2 x 2 = 4 takes [8, 2] straight to [2, 8].
    EXPECT_EQ(copy_of(c.operations[0]).mapping, (CoordinateMapping{{}, AxisFactorView{0, 1, 4, false}}));
  }
  {
    // A view on the first copy alone is carried over.
    Chain c({8, 2}, {4, 4}, {3, 4}, {{}, AxisFactorView{0, 1, 2, false}}, {{1}, {}});
    c.compose();
    ASSERT_TRUE(c.folded());
    // The offset already counts rows of the viewed [4, 4] shape, so it needs no scaling: rows 1 to
    // 4.
    EXPECT_EQ(copy_of(c.operations[0]).mapping, (CoordinateMapping{{1}, AxisFactorView{0, 1, 2, false}}));
  }
  {
    // A reversed view on the second copy never composes.
    Chain c({2, 8}, {2, 8}, {4, 4}, {}, {{}, AxisFactorView{0, 1, 2, true}});
    const auto before = c.operations;
    c.compose();
    EXPECT_EQ(c.operations, before);
  }
}

TEST(CopyCompose, SkipsTheIntermediateOnlyWhereItsStorageDoesNotMatter) {
  const ValueSpec block{.order = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16))};
  const ValueSpec transposed_left{.order = ElementOrder::amp(AmpOrder::TransposedLeft)};
  const ValueSpec left{.order = ElementOrder::amp(AmpOrder::Left)};
  const ValueSpec replicated{.tiles = 2, .replicas = 2};
  const ValueSpec block_f32{.precision = Precision::f32(), .order = block.order};
  const ValueSpec left_f32{.precision = Precision::f32(), .order = left.order};
  struct Case {
    std::string name;
    ValueSpec x, m, y;
    bool folds;
  };
  // Folding drops m, so its element order matters when y has more replicas than m. The orders of x
  // and m must then be equal or interchangeable. Matrix blocks of 16 x 16 and TransposedLeft are
  // interchangeable in the default precision but not in F32. Without extra replicas, F32 values
  // fold even across different orders.
  const std::vector<Case> cases{
      {"fewer replicas", {}, replicated, {}, true},
      {"more replicas, orders equal", {}, {}, replicated, true},
      {"more replicas, interchangeable orders", block, transposed_left, replicated, true},
      {"more replicas, orders of different classes", block, left, replicated, false},
      {"more replicas, F32",
       block_f32,
       {.precision = Precision::f32(), .order = transposed_left.order},
       {.precision = Precision::f32(), .tiles = 2, .replicas = 2},
       false},
      {"more replicas, row-major is in no class", {}, left, replicated, false},
      {"F32 with replicas to spare", block_f32, left_f32, {.precision = Precision::f32()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shapes and mappings are the same in each case, so the three value specs decide the outcome.
    Chain chain({4, 4}, {4, 4}, {4, 4}, {}, {}, c.x, c.m, c.y);
    chain.compose();
    EXPECT_EQ(chain.folded(), c.folds);
  }
}

TEST(CopyCompose, CombinesPolicies) {
  using P = CopyPolicy;
  struct Case {
    P p, w;
    bool reuse_p, reuse_w;
    std::optional<P> combined;
    bool reuse;
  };
  // Automatic yields to the other policy, and StageLogicalThenTransform wins over DirectRetile.
  // Local reuse survives when both copies allow it; one refusal is enough to clear it.
  const std::vector<Case> cases{
      {P::Automatic, P::Automatic, true, true, P::Automatic, true},
      {P::DirectRetile, P::Automatic, true, false, P::DirectRetile, false},
      {P::Automatic, P::DirectRetile, false, true, P::DirectRetile, false},
      {P::DirectRetile, P::StageLogicalThenTransform, false, false, P::StageLogicalThenTransform, false},
      {P::StageLogicalThenTransform, P::Automatic, false, false, P::StageLogicalThenTransform, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(support::debug(c.p) + " then " + support::debug(c.w));
    Chain chain({4, 4}, {4, 4}, {4, 4}, {}, {});
    chain.operations[0].kind = MidOperationKind::Copy{{}, c.reuse_p, c.p};
    chain.operations[1].kind = MidOperationKind::Copy{{}, c.reuse_w, c.w};
    chain.compose();
    ASSERT_EQ(chain.folded(), c.combined.has_value());
    EXPECT_EQ(copy_of(chain.operations[0]).policy, *c.combined);
    EXPECT_EQ(copy_of(chain.operations[0]).reuse_local, c.reuse);
  }
  // A retile cannot also reshape through a view.
  Chain viewed({4, 4}, {4, 4}, {2, 8}, {}, {{}, AxisFactorView{0, 1, 2, false}});
  viewed.operations[0].kind = MidOperationKind::Copy{{}, false, P::DirectRetile};
  viewed.compose();
  // Automatic copies do fold with the same view in ComposesViews, so the retile policy is what
  // keeps these two apart.
  EXPECT_EQ(viewed.operations.size(), 2u);
}

TEST(CopyIndependentPrefix, StopsAtTheFirstDependentCopy) {
  const MidValueId a(0), b(1), c(2), d(3), e(4);
  // Entry i is the storage key of value i. With this table each value has its own storage, so
  // copies conflict only through the ids themselves.
  const std::vector<MidValueId> keys{a, b, c, d, e};
  const std::vector<MidValueId> shared{a, b, c, a, e};  // d lives in a's storage
  const auto gelu = kernel(TileKernelSpec::Gelu{}, {a}, {b}, {OperandIndexing::Elementwise{0}});
  auto from = [](MidOperation op, std::uint32_t source) {
    op.source = zaz_ozazoda::graph::OperationId(source);
    return op;
  };
  struct Case {
    std::string name;
    std::vector<MidOperation> operations;
    bool same_source;
    // Points at one of the two tables above, which outlive the cases.
    const std::vector<MidValueId>* keys;
    std::size_t prefix;
  };
  // A copy ends the prefix if it reads or writes storage that an earlier copy wrote, or writes
  // storage that an earlier copy read. Copying a to b and c to d gives 2 with separate keys but 1
  // with shared ones, because writing d then overwrites a. When sources must match, two missing
  // sources count as equal.
  const std::vector<Case> cases{
      {"reads what an earlier copy wrote", {copy_op(a, b), copy_op(c, d), copy_op(b, e)}, false, &keys, 2},
      {"reads do not conflict", {copy_op(a, b), copy_op(a, c)}, false, &keys, 2},
      {"writes what an earlier copy wrote", {copy_op(a, b), copy_op(c, b)}, false, &keys, 1},
      {"writes what an earlier copy read", {copy_op(a, b), copy_op(c, d)}, false, &shared, 1},
      {"empty", {}, false, &keys, 0},
      {"starts with a compute", {gelu, copy_op(c, d)}, false, &keys, 0},
      {"other source allowed", {from(copy_op(a, b), 1), from(copy_op(c, d), 2)}, false, &keys, 2},
      {"other source refused", {from(copy_op(a, b), 1), from(copy_op(c, d), 2)}, true, &keys, 1},
      {"both without source", {copy_op(a, b), copy_op(c, d)}, true, &keys, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_ops::independent_copy_prefix(std::span<const MidOperation>(c.operations), c.same_source,
                                                std::span<const MidValueId>(*c.keys)),
              c.prefix);
  }
}

}  // namespace
