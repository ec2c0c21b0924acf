/*
 * Checks phase counts through nested repeats, the byte order an exchange moves in, the shards a
 * repeat binding lists, and the filtering of a region. Two tests fill a TileGraph through the
 * fixture helpers, which use positions as ids; the other two build a binding and a region
 * directly, with ids that no table backs. Results are compared whole, so order and duplicates
 * count.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"
#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::low {
namespace {

using namespace fixture;
using zaz_ozazoda::storage::movement::CopyOrder;
using Op = BlockOperation;

TEST(TileGraph, MultiplicitiesMultiplyThroughNestedRepeats) {
  TileGraph graph;
  // The phases carry no exchanges because only their number matters: it sets the length of the
  // result.
  for (int i = 0; i < 4; ++i) add_phase(graph, {});
  const auto e = [](std::uint32_t p) { return Op::exchange(ExchangePhaseId(p)); };
  graph.schedule.operations.push_back(e(1));
  graph.schedule.operations.push_back(repeat(4, {Op::kernel(0, 0), repeat(3, {e(0), e(0)})}));
  graph.schedule.operations.push_back(repeat(5, {e(1)}));
  graph.schedule.operations.push_back(Op::checkpoint(0, graph::OperationId(1)));
  // Phase 0 runs 4 * 3 * 2 = 24 times. Phase 1 runs once at the top and 5 times in its repeat,
  // giving 6.
  EXPECT_EQ(graph.exchange_multiplicities(), (std::vector<std::uint64_t>{24, 6, 0, 0}));

  // A repeat never run leaves its phases at zero; huge products saturate.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // kMax * kMax still fits in 64 bits, so it is the third repeat that saturates the product. The
  // second e(3) checks that the addition stays at the limit too.
  graph.schedule.operations = {repeat(0, {e(2)}), repeat(kMax, {repeat(kMax, {repeat(kMax, {e(3), e(3)})})})};
  EXPECT_EQ(graph.exchange_multiplicities(),
            (std::vector<std::uint64_t>{0, 0, 0, std::numeric_limits<std::uint64_t>::max()}));
}

TEST(TileGraph, SpanOrderFollowsTheElementOrdersOfTheShards) {
  TileGraph graph;
  const auto block = [](std::uint16_t rows, std::uint16_t columns) {
    return tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(rows, columns));
  };
  // All the shards share extents and precision, so only the element order can change a result.
  const auto shard = [&](tensor::ElementOrder order) {
    return whole(graph, add_value(graph, {{axis(0, 16, 16), axis(1, 64, 64)}, tensor::Precision::f16(), order}));
  };
  const ShardView row_a = shard(tensor::ElementOrder::row_major());
  const ShardView row_b = shard(tensor::ElementOrder::row_major());
  const ShardView block_a = shard(block(16, 64));
  const ShardView block_b = shard(block(16, 32));
  const ShardView amp_left = shard(tensor::ElementOrder::amp(tensor::AmpOrder::Left));
  const ShardView amp_out = shard(tensor::ElementOrder::amp(tensor::AmpOrder::Output));
  struct Case {
    LogicalExchange exchange;
    CopyOrder expected;
  };
  // row_a and row_b are different shards in one order, so the match is by order, not by id. One
  // differing destination makes the whole exchange semantic, and an empty list counts as matching.
  const std::vector<Case> cases{
      {exchange(row_a, {row_b, block_a}), CopyOrder::Semantic},
      {exchange(row_a, {row_b, row_a}), CopyOrder::Physical},
      {exchange(row_a, {}), CopyOrder::Physical},
      {exchange(row_a, {block_a}, CopyOrder::Panels), CopyOrder::Panels},
      {exchange(row_a, {block_a}, CopyOrder::Physical), CopyOrder::Physical},
      {exchange(block_a, {block_b}), CopyOrder::Semantic},  // the column blocks differ
      {exchange(block_a, {block_a}), CopyOrder::Physical},
      {exchange(amp_left, {amp_out}), CopyOrder::Semantic},
      {exchange(amp_left, {amp_left}), CopyOrder::Physical},
  };
  for (const Case& c : cases) EXPECT_EQ(c.exchange.span_order(graph.values), c.expected) << support::debug(c.exchange);
}

TEST(TileGraph, BoundShardsListCarriedInvariantThenIterated) {
  // Id 1 is both a carried input and an iterated argument, so it must be listed twice.
  const BlockRepeatBinding binding{{{id(1), id(2), id(3), id(4)}},
                                   {{id(5), id(6)}},
                                   {{{id(7), id(8)}, id(9)}, {{id(10)}, id(1)}},
                                   3};
  EXPECT_EQ(binding.bound_shards(),
            (std::vector<BlockValueId>{id(1), id(2), id(3), id(4), id(5), id(6), id(9), id(7), id(8), id(1), id(10)}));
  EXPECT_TRUE(empty_binding(0).bound_shards().empty());
}

TEST(TileGraph, RetainFiltersRepeatBodiesAndKeepsTheRepeats) {
  BlockRegion region{{Op::kernel(0, 1), Op::kernel(1, 2),
                      repeat(2, {Op::kernel(0, 3), repeat(3, {Op::kernel(0, 4)}), Op::local_copy(0, LocalCopyId(0))}),
                      Op::exchange(ExchangePhaseId(0))}};
  const BlockRegion copy = region;  // copies of a repeat are deep
  region.retain([](const Op& step) {
    const auto* k = step.get_if<Op::Kernel>();
    return k == nullptr || k->tile != 0;
  });
  // The inner repeat loses its only step but stays, with an empty body.
  const BlockRegion expected{{Op::kernel(1, 2), repeat(2, {repeat(3, {}), Op::local_copy(0, LocalCopyId(0))}),
                              Op::exchange(ExchangePhaseId(0))}};
  EXPECT_EQ(region, expected) << support::debug(region);
  EXPECT_NE(copy, region);
  EXPECT_EQ(copy.operations.size(), 4u);
}

}  // namespace
}  // namespace zaz_ozazoda::low
