/*
 * Tests turning an operator plan and concrete tensor types into a small program, and the cache
 * that keeps such programs. The first half calls build_fragment and inspects the operations, or
 * expects null when plan and types do not fit together. The second half mostly swaps in a counting
 * builder, so the number of builds shows whether a request was answered from memory. In the cache,
 * a null answer is remembered like a program, while a build that throws leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/catalogue.h"
#include "zaz-ozazoda/planner/fragments/fragment.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::fragments {
namespace {

using mid::LocalSite;
using mid::MidValueId;
using testing::row_major;
using testing::type;
using tensor::Layout;
using tensor::Precision;
using tensor::TensorFormat;
using tensor::TensorType;

const TensorFormat kRowMajor{Precision::f16(), row_major(4)};

// Both operands and the result use the same four-tile f16 format, so tests vary the tensor types
// and, where it matters, the aliasing rule.
plan::OperatorPlan add_plan(plan::OutputAliasing aliasing = plan::aliasing::Fresh{}) {
  return testing::pointwise_plan(plan::family::Add{}, kernel::TileKernelSpec::Add{}, {kRowMajor, kRowMajor}, kRowMajor,
                                 std::move(aliasing));
}

// std::get throws if the compute is something other than a kernel, so a wrong kind fails the test
// instead of being misread.
const mid::Compute::Kernel& kernel_of(const mid::MidOperation& op) {
  return std::get<mid::Compute::Kernel>(op.kind.get_if<mid::Compute>()->value);
}

TEST(BuildFragment, PointwiseInBroadcastStorageIsOneKernel) {
  const TensorType t = type({64, 64}, Precision::f16(), row_major(4));
  const auto f = build_fragment(add_plan(), std::vector{t, t}, t);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->operations.size(), 1u);
  EXPECT_EQ(*f->operations[0].site, LocalSite::from("compute"));
  // The kernel writes straight into the result's storage, so its own result is yielded with no
  // closing copy.
  EXPECT_EQ(f->yields, std::vector{f->operations[0].results[0]});
  EXPECT_EQ(f->tile_count, 4);
  EXPECT_EQ(f->inputs.size(), 2u);
  EXPECT_GT(f->estimated_cycles, 0u);

  // A broadcast operand on other tiles is copied; the tile count is the largest of all values.
  const TensorType bias = type({64}, Precision::f16(),
                               Layout{{}, tensor::TensorTiling{8, 1, {tensor::AxisTiling{tensor::TensorAxis::from_start(0), 8}}}, {}});
  const auto g = build_fragment(add_plan(), std::vector{t, bias}, t);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->operations.size(), 2u);
  // The site carries the operand's index. Operand 0 is already in place and gets no copy, so the
  // first operation belongs to operand 1.
  EXPECT_EQ(*g->operations[0].site, LocalSite::from("operand").at(1));
  // max(4, 8) = 8: the bias is still read from its 8 original tiles.
  EXPECT_EQ(g->tile_count, 8);

  // An operand that does not broadcast to the result has no fragment.
  EXPECT_EQ(build_fragment(add_plan(), std::vector{t, type({3, 64}, Precision::f16(), row_major(1))}, t), nullptr);
}

TEST(BuildFragment, PointwiseAliasesTheFirstListedMatchingOperand) {
  const TensorType t = type({64, 64}, Precision::f16(), row_major(4));
  // The list is tried in order. Entry 2 names no operand, since there are two, and is passed over;
  // entry 1 has the result's type and wins over entry 0.
  const auto f = build_fragment(add_plan(plan::aliasing::MayAliasInputs{{2, 1, 0}}), std::vector{t, t}, t);
  ASSERT_NE(f, nullptr);
  const auto& op = f->operations[0];
  // The aliased operand is added again as a third input, so value 1 appears once as an addend and
  // once as the storage to write into.
  EXPECT_EQ(op.inputs, (std::vector{MidValueId(0), MidValueId(1), MidValueId(1)}));
  EXPECT_EQ(kernel_of(op).output_aliases, std::vector{(mid::OutputAlias{0, 2})});

  // With 2 as the sole entry no operand qualifies, so the plan falls back to a fresh output and
  // the kernel keeps its two inputs.
  const auto fresh = build_fragment(add_plan(plan::aliasing::MayAliasInputs{{2}}), std::vector{t, t}, t);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->operations[0].inputs.size(), 2u);
}

TEST(BuildFragment, PointwiseFlashAttentionRunsInF32) {
  const auto entries = catalogue::operator_candidates_for_tile_count(4);
  // The flash attention plan is found by position, second from the end, so a change in the
  // catalogue's order shows up in the family check below. The reference points into entries, which
  // has to stay alive for the whole test.
  const auto& flash = entries[entries.size() - 2].get_if<catalogue::ConcreteOperatorCandidate>()->plan;
  ASSERT_TRUE(flash.family.is<plan::family::FlashAttention>());
  const TensorType t = type({4, 64, 64}, Precision::f16(), flash.requirements.output.format.layout);
  // Operands on other tiles are read where they are: never copied.
  const TensorType elsewhere = type({4, 64, 64}, Precision::f16(), row_major(4));
  const auto f = build_fragment(flash, std::vector{t, elsewhere, t}, t);
  ASSERT_NE(f, nullptr);
  // One kernel and one cast, with no operand copies. The kernel yields f32 and the cast brings it
  // back to the f16 result.
  ASSERT_EQ(f->operations.size(), 2u);
  EXPECT_EQ(f->values[f->operations[0].results[0].value].tensor_type.format.precision, Precision::f32());
  EXPECT_EQ(kernel_of(f->operations[0]).operands[0], mid::OperandIndexing(mid::OperandIndexing::Local{}));
  EXPECT_EQ(*f->operations[1].site, LocalSite::from("output.cast"));
}

TEST(BuildFragment, LayerNormInParts) {
  auto plan = testing::pointwise_plan(plan::family::LayerNorm{}, kernel::TileKernelSpec::LayerNorm{},
                                      {kRowMajor, kRowMajor, kRowMajor}, kRowMajor);
  // The 2 here has to agree with the two parts of the last axis in the layout built below.
  plan.dispatch = plan::dispatch::LayerNorm{2};
  // Rows over two tiles, the normalised axis in two parts: four tiles.
  Layout parts = row_major(2);
  // Adding an axis does not update the tile count that row_major set to 2, so it is raised by
  // hand: 2 row parts × 2 column parts = 4.
  parts.tiling.tile_count = 4;
  parts.tiling.axes.push_back(tensor::AxisTiling{tensor::TensorAxis::from_end(1), 2});
  const TensorType x = type({64, 8}, Precision::f16(), parts);
  const TensorType scale = type({8}, Precision::f16(), Layout{{}, tensor::TensorTiling{1, 1, {}}, {}});
  // The builder decides before estimating: a last dimension of 6 is not whole parts of 4.
  const TensorType narrow = type({6}, Precision::f16(), Layout{{}, tensor::TensorTiling{1, 1, {}}, {}});
  // The two narrow operands match the last dimension of 6, so a mismatch with them cannot be the
  // reason for the null result.
  EXPECT_EQ(build_fragment(plan, std::vector{type({64, 6}, Precision::f16(), parts), narrow, narrow},
                           type({64, 6}, Precision::f16(), parts)),
            nullptr);
  const auto f = build_fragment(plan, std::vector{x, scale, scale}, x);
  ASSERT_NE(f, nullptr);
  std::vector<std::string> roles;
  for (const auto& op : f->operations) roles.push_back(op.site->role);
  // The first operand already has the result's storage and needs no copy; the two "operand" steps
  // bring in the one-tile operands. Partial moments are then completed across the parts before
  // they are applied.
  EXPECT_EQ(roles, (std::vector<std::string>{"operand", "operand", "moments", "moments.complete", "apply"}));
  const auto& moments = f->values[f->operations[2].results[0].value].tensor_type;
  EXPECT_EQ(moments.shape.dims, (std::vector<std::uint32_t>{64, 2, 2}));
  // The moments are kept in f32 although operands and result are f16.
  EXPECT_EQ(moments.format.precision, Precision::f32());
  const auto& complete = f->values[f->operations[3].results[0].value].tensor_type;
  // Each row is split into two parts, and two replicas let both parts work with the completed
  // moments of the whole row.
  EXPECT_EQ(complete.format.layout.tiling.replicas, 2);

  // Fewer than three operands, or a Linear axis in the result, give no fragment.
  EXPECT_EQ(build_fragment(plan, std::vector{x, scale}, x), nullptr);
  TensorType linear = x;
  linear.format.layout.tiling.axes[0].axis = tensor::TensorAxis::linear();
  EXPECT_EQ(build_fragment(plan, std::vector{x, scale, scale}, linear), nullptr);
}

TEST(BuildFragment, LayerNormAxisFilter) {
  using tensor::AxisTiling;
  using tensor::TensorAxis;
  const std::vector<AxisTiling> axes{AxisTiling{TensorAxis::from_start(1), 2}, AxisTiling{TensorAxis::from_end(1), 3},
                                     AxisTiling{TensorAxis::from_start(0), 4}, AxisTiling{TensorAxis::from_start(1), 5}};
  // At rank 2, from_start(1) is the last axis, the one from_end(1) also names. Both from_start(1)
  // entries are dropped, whatever their partitions, and the from_end(1) entry stays.
  EXPECT_EQ(layernorm_axis_filter(axes, 2), (std::vector{axes[1], axes[2]}));
  // At rank 3, from_start(1) is the middle axis, so nothing is dropped, not even the repeated
  // entry.
  EXPECT_EQ(layernorm_axis_filter(axes, 3), axes);
}

TEST(BuildFragment, ViewAndSlice) {
  const TensorType operand = type({4, 6}, Precision::f16(), row_major(1));
  // The slice works on axis 1 from offset 2 and takes 3 elements: columns 2, 3 and 4 of 6.
  auto slice = testing::pointwise_plan(plan::family::Slice{graph::AxisSlice{1, 2, 3}}, {}, {kRowMajor}, kRowMajor);
  slice.dispatch = plan::dispatch::View{};
  const auto s = build_fragment(slice, std::vector{operand}, type({4, 3}, Precision::f16(), row_major(1)));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->operations.size(), 1u);
  const auto& copy = *s->operations[0].kind.get_if<mid::MidOperationKind::Copy>();
  // There is one offset per dimension: 0 for the untouched rows and 2 for the sliced columns.
  EXPECT_EQ(copy.mapping.offsets, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_FALSE(copy.reuse_local);

  auto view = slice;
  // A factor of 2 moves from axis 1 to axis 0: {4, 6} becomes {4 × 2, 6 / 2} = {8, 3}, still 24
  // elements.
  view.family = plan::family::View{tensor::AxisFactorView{1, 0, 2, false}};
  const auto v = build_fragment(view, std::vector{operand}, type({8, 3}, Precision::f16(), row_major(1)));
  ASSERT_NE(v, nullptr);
  const auto& vcopy = *v->operations[0].kind.get_if<mid::MidOperationKind::Copy>();
  // A view is carried by mapping.view and leaves the offsets empty, the reverse of a slice, which
  // is expressed through offsets.
  EXPECT_TRUE(vcopy.mapping.offsets.empty());
  EXPECT_EQ(vcopy.mapping.view, (tensor::AxisFactorView{1, 0, 2, false}));

  // Saved plans that do not suit their operands give no fragment.
  auto past = slice;
  // Axis 2 does not exist in a rank-2 operand.
  past.family = plan::family::Slice{graph::AxisSlice{2, 0, 1}};
  EXPECT_EQ(build_fragment(past, std::vector{operand}, operand), nullptr);
  EXPECT_EQ(build_fragment(slice, std::vector<TensorType>{}, operand), nullptr);
  // Gelu is neither a view nor a slice, so it does not go with the View dispatch that the copied
  // plan still carries.
  auto gelu_view = slice;
  gelu_view.family = plan::family::Gelu{};
  EXPECT_EQ(build_fragment(gelu_view, std::vector{operand}, operand), nullptr);
  // A program that does not validate (a copy cannot change the precision) is no fragment.
  EXPECT_EQ(build_fragment(view, std::vector{operand}, type({8, 3}, Precision::f32(), row_major(1))), nullptr);
}

// ---- the cache ---------------------------------------------------------------------

struct CountingBuilder {
  // Atomic because builds may run on several threads at once. If sharing broke, the count must
  // still be exact to show it.
  std::atomic<int> builds{0};
  std::chrono::milliseconds delay{0};
  bool absent = false;

  // The returned function holds a pointer to this object, so the object has to outlive the cache.
  // In return, a test can change absent or delay after the cache is made and the next build sees
  // it.
  cache::FragmentCache::Builder function() {
    return [this](const plan::OperatorPlan&, std::span<const TensorType> operands, const TensorType&) -> Fragment {
      ++builds;
      std::this_thread::sleep_for(delay);
      if (absent) return nullptr;
      auto program = std::make_shared<mid::MidProgram>();
      // The figures follow the number of operands, so results can be told apart: two operands give
      // 2 tiles, 200 cycles and 2000 standard memory, one operand gives 1, 100 and 1000.
      program->tile_count = static_cast<std::uint16_t>(operands.size());
      program->estimated_cycles = 100 * operands.size();
      program->peak_memory.standard = 1000 * operands.size();
      return program;
    };
  }
};

TEST(FragmentCache, ThreadsAskingForOneKeyShareOneBuild) {
  CountingBuilder counter;
  // The delay keeps the first build running long enough for the other threads to ask while it is
  // unfinished.
  counter.delay = std::chrono::milliseconds(20);
  cache::FragmentCache cache(counter.function());
  const TensorType t = type({64, 64}, Precision::f16(), row_major(4));
  std::vector<Fragment> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes its own element of got, and the elements are read after the joins, so no
    // lock is needed.
    threads.emplace_back([&, i] { got[i] = cache.get(add_plan(), std::vector{t, t}, t); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.builds, 1);
  for (const auto& f : got) EXPECT_EQ(f.get(), got[0].get());
  // Eight null pointers would also pass the comparison above, so a real fragment is checked for as
  // well.
  ASSERT_NE(got[0], nullptr);
}

TEST(FragmentCache, KeysAndAbsence) {
  CountingBuilder counter;
  counter.absent = true;
  const TensorType t = type({64, 64}, Precision::f16(), row_major(4));
  Fragment kept;
  {
    cache::FragmentCache cache(counter.function());
    EXPECT_EQ(cache.get(add_plan(), std::vector{t, t}, t), nullptr);
    EXPECT_EQ(cache.get(add_plan(), std::vector{t, t}, t), nullptr);
    // Two requests, one build: the null answer was stored under its key, otherwise the second
    // request would have built again.
    EXPECT_EQ(counter.builds, 1);

    counter.absent = false;
    TensorType scaled = t;
    scaled.format.precision = Precision::f8f143(1);
    TensorType rescaled = t;
    rescaled.format.precision = Precision::f8f143(2);
    const TensorType wide = type({64, 128}, Precision::f16(), row_major(4));
    EXPECT_NE(cache.get(add_plan(), std::vector{t, scaled}, t), nullptr);
    EXPECT_NE(cache.get(add_plan(), std::vector{t, rescaled}, t), nullptr);
    // Operand order is part of the key: {scaled, t} is a different entry from {t, scaled}.
    EXPECT_NE(cache.get(add_plan(), std::vector{scaled, t}, t), nullptr);
    // The result type is part of the key too: the operands match the first request, whose stored
    // answer was null, and this one still gets a program.
    kept = cache.get(add_plan(), std::vector{t, t}, wide);
    // One absent answer plus four programs make 5 builds. The size is 5 as well, so the absent
    // answer takes up an entry.
    EXPECT_EQ(counter.builds, 5);
    EXPECT_EQ(cache.size(), 5u);
  }
  // The fragment outlives the cache.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->tile_count, 2);
}

TEST(FragmentCache, EstimatesAloneKeepNoFragment) {
  CountingBuilder counter;
  cache::FragmentCache cache(counter.function());
  const TensorType t = type({64, 64}, Precision::f16(), row_major(4));
  const TensorType wide = type({64, 128}, Precision::f16(), row_major(4));
  const auto expected = [&](const Fragment& f) { return cache::FragmentEstimates{f->estimated_cycles, f->peak_memory}; };

  const auto first = cache.estimates(add_plan(), std::vector{t, t}, t);
  ASSERT_TRUE(first.has_value());
  // Answered from the remembered figures, so the build count stays at 1.
  EXPECT_EQ(cache.estimates(add_plan(), std::vector{t, t}, t), first);
  EXPECT_EQ(counter.builds, 1);
  // The program built for the estimate is dropped: size() counts no fragment, while estimated()
  // counts one set of figures.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.estimated(), 1u);
  // A build that asks later gets the fragment built again, with the same figures.
  const Fragment f = cache.get(add_plan(), std::vector{t, t}, t);
  EXPECT_EQ(counter.builds, 2);
  EXPECT_EQ(*first, expected(f));
  // A fragment in the cache is read without building or remembering anything.
  const Fragment g = cache.get(add_plan(), std::vector{t}, wide);
  EXPECT_EQ(cache.estimates(add_plan(), std::vector{t}, wide), expected(g));
  EXPECT_EQ(counter.builds, 3);
  EXPECT_EQ(cache.estimated(), 1u);

  counter.absent = true;
  // Three operands make a new key, which has to be built while absent is set. The empty answer is
  // remembered for the second call, so builds goes from 3 to 4 and no further.
  EXPECT_EQ(cache.estimates(add_plan(), std::vector{t, t, t}, t), std::nullopt);
  EXPECT_EQ(cache.estimates(add_plan(), std::vector{t, t, t}, t), std::nullopt);
  EXPECT_EQ(counter.builds, 4);
}

// The exception reaches the caller and the key is freed again. If the failed attempt stayed in the
// cache, the second request could not run its own build.
TEST(FragmentCache, AnAbandonedBuildIsBuiltAgain) {
  int calls = 0;
  cache::FragmentCache cache([&](const plan::OperatorPlan&, std::span<const TensorType>, const TensorType&) -> Fragment {
    if (++calls == 1) throw std::runtime_error("fault");
    return std::make_shared<mid::MidProgram>();
  });
  const TensorType t = type({64, 64}, Precision::f16(), row_major(4));
  EXPECT_THROW(cache.get(add_plan(), std::vector{t, t}, t), std::runtime_error);
  EXPECT_NE(cache.get(add_plan(), std::vector{t, t}, t), nullptr);
  EXPECT_EQ(calls, 2);
}

TEST(FragmentCache, BuildsRealFragmentsByDefault) {
  cache::FragmentCache cache;
  const TensorType t = type({64, 64}, Precision::f16(), row_major(4));
  const auto f = cache.get(add_plan(), std::vector{t, t}, t);
  ASSERT_NE(f, nullptr);
  // Compares the programs by value, since the two are built separately. It relies on building
  // being repeatable for equal inputs.
  EXPECT_EQ(*f, *build_fragment(add_plan(), std::vector{t, t}, t));
}

}  // namespace
}  // namespace zaz_ozazoda::planner::fragments
