// Layout-conversion and cast costs, and the memo shared between tasks.
#include "zaz-ozazoda/estimate/cost_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "support/debug.h"

using namespace zaz_ozazoda::tensor;
using zaz_ozazoda::estimate::cycles::ConversionKey;
using zaz_ozazoda::estimate::cycles::CostModel;
using zaz_ozazoda::estimate::cycles::Ipu21CostModel;
using zaz_ozazoda::estimate::cycles::MemoizedCostModel;
using zaz_ozazoda::estimate::cycles::RearrangementCost;
using zaz_ozazoda::mid::CopyPolicy;

namespace {

using Dims = std::vector<std::uint32_t>;
constexpr std::uint64_t kImpossible = 2305843009213693951;  // 2^61 - 1

AxisTiling split(std::uint16_t axis, std::uint16_t partitions) {
  return AxisTiling{.axis = TensorAxis::from_start(axis), .partitions = partitions};
}

Layout layout(TensorTiling tiling, ElementOrder order = {}) {
  return Layout{order, std::move(tiling), MemoryClass::Ipu21Standard};
}

const ElementOrder kBlocks16 = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
const ElementOrder kBlocks32 = ElementOrder::block_major(BlockMajorOrder::matrix(32, 16));

TEST(Ipu21CostModel, ConversionsByPolicyAndOrder) {
  const Ipu21CostModel model;
  // A [4, 8] F16 tensor moving from row halves on tiles 0 and 1 to column
  // halves on the same tiles: each tile keeps one 16-byte piece and receives
  // one (3 controls) and sends one (2 controls): max(16 / 4, 5) + 600 = 605.
  // A direct retile counts grid fragments instead (4 a side): max(4, 12) + 600.
  const Layout rows = layout({2, 1, {split(0, 2)}});
  const Layout columns = layout({2, 1, {split(1, 2)}});
  // 64 x 64 F16 on one tile: 8,192 bytes, one piece, all of it local.
  const Layout whole = layout({1, 1, {}});
  const Layout whole_blocks = layout({1, 1, {}}, kBlocks16);
  const Layout whole_other_blocks = layout({1, 1, {}}, kBlocks32);
  const Layout unresolvable = layout({1, 1, {split(5, 2)}});
  struct Case {
    const char* name;
    Dims shape;
    CopyPolicy policy;
    Layout source;
    Layout target;
    RearrangementCost cost;
  };
  const Case cases[] = {
      {"equal orders retile directly", {4, 8}, CopyPolicy::Automatic, rows, columns, {2 + 288 + 612, 612}},
      {"explicit direct retile", {4, 8}, CopyPolicy::DirectRetile, rows, columns, {2 + 288 + 612, 612}},
      // Reading and writing every byte of the 32-byte target region, 2 pieces.
      {"local kernel", {4, 8}, CopyPolicy::LocalKernel, rows, columns, {8 + 576 + 605, 605}},
      {"staged through the logical order",
       {4, 8},
       CopyPolicy::StageLogicalThenTransform,
       rows,
       columns,
       {8 + 576 + 605, 605}},
      {"same layout stays local", {64, 64}, CopyPolicy::Automatic, whole, whole, {1024 + 288, 0}},
      {"blocks to rows stages", {64, 64}, CopyPolicy::Automatic, whole_blocks, whole, {2048 + 288, 0}},
      {"rows to blocks stages", {64, 64}, CopyPolicy::Automatic, whole, whole_blocks, {2048 + 288, 0}},
      {"between different blocks",
       {64, 64},
       CopyPolicy::Automatic,
       whole_blocks,
       whole_other_blocks,
       RearrangementCost::impossible()},
      {"staging needs a row-major side",
       {64, 64},
       CopyPolicy::StageLogicalThenTransform,
       whole_blocks,
       whole_other_blocks,
       RearrangementCost::impossible()},
      {"a local kernel may change blocks",
       {64, 64},
       CopyPolicy::LocalKernel,
       whole_blocks,
       whole_other_blocks,
       {2048 + 288, 0}},
      {"unresolvable source", {4, 8}, CopyPolicy::Automatic, unresolvable, rows, RearrangementCost::impossible()},
      {"unresolvable target", {4, 8}, CopyPolicy::LocalKernel, rows, unresolvable, RearrangementCost::impossible()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.rearrangement_cost(TensorShape{c.shape}, Precision::f16(), c.policy, c.source, c.target), c.cost)
        << c.name;
  }
  EXPECT_EQ(RearrangementCost::impossible(), (RearrangementCost{kImpossible, kImpossible}));
}

TEST(Ipu21CostModel, DirectRetileBetweenOrdersKeepsThePieceControls) {
  // Grids of different element orders cannot be compared, so the control
  // term stays the per-tile sum of the measured pieces.
  const Ipu21CostModel model;
  const Layout rows = layout({2, 1, {split(0, 2)}});
  const Layout column_blocks = layout({2, 1, {split(1, 2)}}, kBlocks16);
  EXPECT_EQ(
      model.rearrangement_cost(TensorShape{{4, 8}}, Precision::f16(), CopyPolicy::DirectRetile, rows, column_blocks),
      (RearrangementCost{2 + 288 + 605, 605}));
}

TEST(Ipu21CostModel, CastsOnTheLargestShard) {
  const Ipu21CostModel model;
  const auto type = [](Dims dims, Layout l, Precision p = Precision::f16()) {
    return TensorType{TensorShape{std::move(dims)}, TensorFormat{p, std::move(l)}};
  };
  const Precision f8 = Precision::f8f143(-2);
  // 192 elements over two tiles: 96 on the largest, no grouping.
  EXPECT_EQ(model.cast_cycles(type({192}, layout({2, 1, {split(0, 2)}})), f8), 24u * 2 + 330);
  // An unresolvable layout counts as the largest shard imaginable:
  // ceil((2^64 - 1) / 2) = 2^63 elements.
  EXPECT_EQ(model.cast_cycles(type({192}, layout({2, 1, {split(3, 2)}})), f8), (std::uint64_t{1} << 62) + 338);
  // Block-major output groups by its column block: 1,024 elements in 2 groups
  // of 32 x 16, the per-group form.
  EXPECT_EQ(model.cast_cycles(type({64, 16}, layout({1, 1, {}}, kBlocks16)), f8), 2u * (72 * 3 + 120) + 330);
  // AMP left groups by rows: 2 rows of 32.
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
  EXPECT_EQ(model.cast_cycles(type({2, 32}, layout({1, 1, {}}, left)), f8), 1u * (72 * 1 + 120) + 330);
  // ...except a single row of whole 32-element panels, which is not grouped.
  EXPECT_EQ(model.cast_cycles(type({1, 64}, layout({1, 1, {}}, left)), f8), 24u * 2 + 330);
  // Pairs without a kernel of their own stream bytes: 8 F8 elements to F16.
  EXPECT_EQ(model.cast_cycles(type({8}, layout({1, 1, {}}), f8), Precision::f16()), 14u);

  // A format cast is priced on the target layout's shards, in the source precision.
  const TensorType on_one_tile = type({192}, layout({1, 1, {}}));
  const TensorFormat two_tiles{f8, layout({2, 1, {split(0, 2)}})};
  EXPECT_EQ(model.cast_format_cycles(on_one_tile, two_tiles), 378u);
  EXPECT_EQ(model.cast_format_cycles(on_one_tile, TensorFormat{f8, layout({1, 1, {}})}), 24u * 4 + 330);
}

struct Counts {
  std::atomic<int> conversions{0};
  std::atomic<int> casts{0};
};

// Counts its computations; a conversion costs its shape's element count.
struct CountingModel {
  RearrangementCost rearrangement_cost(const TensorShape& shape, const Precision&, CopyPolicy, const Layout&,
                                       const Layout&) const {
    counts->conversions.fetch_add(1);
    std::this_thread::sleep_for(delay);
    return {shape.elements(), 0};
  }
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const { return counts->casts.fetch_add(1) + 1; }
  std::uint64_t cast_format_cycles(const TensorType&, const TensorFormat&) const {
    return counts->casts.fetch_add(1) + 1;
  }

  Counts* counts = nullptr;
  std::chrono::milliseconds delay{0};
};
static_assert(CostModel<CountingModel>);

TEST(MemoizedCostModel, EightTasksOnOneNewKeyComputeItOnce) {
  Counts counts;
  // Slow enough that every task arrives while the first still computes.
  const MemoizedCostModel<CountingModel> model(CountingModel{&counts, std::chrono::milliseconds(20)});
  const Layout l = layout({1, 1, {}});
  constexpr int kTasks = 8;
  std::barrier start(kTasks);
  std::vector<std::future<RearrangementCost>> answers;
  for (int i = 0; i < kTasks; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return model.rearrangement_cost(TensorShape{{6, 7}}, Precision::f16(), CopyPolicy::Automatic, l, l);
    }));
  }
  for (auto& answer : answers) EXPECT_EQ(answer.get(), (RearrangementCost{42, 0}));
  EXPECT_EQ(counts.conversions.load(), 1);
  EXPECT_EQ(model.cached_conversions(), 1u);
}

TEST(MemoizedCostModel, KeysCompareInFullAndCastsPassThrough) {
  Counts counts;
  const MemoizedCostModel<CountingModel> model(CountingModel{&counts});
  const Layout l = layout({2, 1, {split(0, 2)}});
  Layout interleaved = l;
  interleaved.memory_class = MemoryClass::Ipu21Interleaved;
  Layout strided = l;
  strided.tiling.axes[0].tile_stride = 1;
  const TensorShape shape{{4, 8}};
  const auto ask = [&](const Precision& p, CopyPolicy policy, const Layout& source, const Layout& target) {
    return model.rearrangement_cost(shape, p, policy, source, target);
  };
  ask(Precision::f16(), CopyPolicy::Automatic, l, l);
  ask(Precision::f16(), CopyPolicy::Automatic, l, l);
  ask(Precision::f8f143(0), CopyPolicy::Automatic, l, l);
  ask(Precision::f8f143(1), CopyPolicy::Automatic, l, l);  // another scale is another precision
  ask(Precision::f16(), CopyPolicy::DirectRetile, l, l);
  ask(Precision::f16(), CopyPolicy::Automatic, l, interleaved);
  ask(Precision::f16(), CopyPolicy::Automatic, interleaved, l);
  ask(Precision::f16(), CopyPolicy::Automatic, l, strided);
  EXPECT_EQ(counts.conversions.load(), 7);
  EXPECT_EQ(model.cached_conversions(), 7u);

  const TensorType t{shape, TensorFormat{Precision::f16(), l}};
  EXPECT_EQ(model.cast_cycles(t, Precision::f32()), 1u);
  EXPECT_EQ(model.cast_cycles(t, Precision::f32()), 2u);
  EXPECT_EQ(model.cast_format_cycles(t, t.format), 3u);
  EXPECT_EQ(model.cached_conversions(), 7u);
}

TEST(MemoizedCostModel, AnotherKeyIsAnsweredWhileOneIsComputed) {
  // The inner model blocks on the first key until the second has been
  // answered: this only finishes when the map is not locked while computing.
  struct GatedModel {
    RearrangementCost rearrangement_cost(const TensorShape& shape, const Precision&, CopyPolicy, const Layout&,
                                         const Layout&) const {
      if (shape.dims[0] == 1) {
        entered.set_value();
        released.wait();
      }
      return {shape.dims[0], 0};
    }
    std::uint64_t cast_cycles(const TensorType&, const Precision&) const { return 0; }
    std::uint64_t cast_format_cycles(const TensorType&, const TensorFormat&) const { return 0; }
    mutable std::promise<void> entered;
    std::shared_future<void> released;
  };
  std::promise<void> release;
  GatedModel gated;
  gated.released = release.get_future().share();
  auto entered = gated.entered.get_future();
  MemoizedCostModel<GatedModel> model(std::move(gated));
  const Layout l = layout({1, 1, {}});
  auto slow = std::async(std::launch::async, [&] {
    return model.rearrangement_cost(TensorShape{{1}}, Precision::f16(), CopyPolicy::Automatic, l, l);
  });
  entered.wait();
  EXPECT_EQ(model.rearrangement_cost(TensorShape{{2}}, Precision::f16(), CopyPolicy::Automatic, l, l),
            (RearrangementCost{2, 0}));
  release.set_value();
  EXPECT_EQ(slow.get(), (RearrangementCost{1, 0}));
}

TEST(MemoizedCostModel, AnswersAsTheModelItWraps) {
  const Ipu21CostModel plain;
  const MemoizedCostModel<Ipu21CostModel> memoized;
  const Layout rows = layout({2, 1, {split(0, 2)}});
  const Layout columns = layout({2, 1, {split(1, 2)}});
  for (CopyPolicy policy : {CopyPolicy::Automatic, CopyPolicy::LocalKernel, CopyPolicy::DirectRetile,
                            CopyPolicy::StageLogicalThenTransform}) {
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(memoized.rearrangement_cost(TensorShape{{4, 8}}, Precision::f16(), policy, rows, columns),
                plain.rearrangement_cost(TensorShape{{4, 8}}, Precision::f16(), policy, rows, columns));
    }
  }
  EXPECT_EQ(memoized.cached_conversions(), 4u);
  const TensorType t{TensorShape{{96}}, TensorFormat{Precision::f16(), layout({1, 1, {}})}};
  EXPECT_EQ(memoized.cast_format_cycles(t, TensorFormat{Precision::f8f143(0), rows}),
            plain.cast_format_cycles(t, TensorFormat{Precision::f8f143(0), rows}));
}

}  // namespace
