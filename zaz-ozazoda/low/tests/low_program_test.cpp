/*
 * Checks how a graph's single block schedule is split into one work list per tile. The tests take
 * a shared four-tile graph, fill in its schedule and call LowProgram::project with checkpoints on
 * or off. The resulting lists hold plain ids and run numbers, and work(tile) pairs these with
 * pointers into the graph's tables or into the program's repeat_runs. Graph and program must
 * therefore outlive the refs that work() returns.
 */
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"

namespace zaz_ozazoda::low {
namespace {

using namespace fixture;
using Op = BlockOperation;
using W = TileWork;

TileWork exchange_item(std::uint32_t phase) { return {W::Exchange{ExchangePhaseId(phase)}}; }
TileWork repeat_item(std::uint32_t run) { return {W::Repeat{run}}; }

// Four tiles, each with one shard; phases 0 and 1 send tile 0's to tile 1's.
std::shared_ptr<TileGraph> four_tiles() {
  auto graph = std::make_shared<TileGraph>();
  graph->tile_count = 4;
  for (std::uint16_t t = 0; t < 4; ++t) {
    add_value(*graph, {{axis(0, 8, 8), axis(1, 32, 32)}, tensor::Precision::f16(), tensor::ElementOrder::row_major(),
                       ShardDefinition::staging(), t});
  }
  for (int i = 0; i < 2; ++i) add_phase(*graph, {exchange(whole(*graph, id(0)), {whole(*graph, id(1))})});
  return graph;
}

TEST(Projection, EachTileGetsItsWorkInScheduleOrder) {
  auto graph = four_tiles();
  // Two tiles take part now, although shards 2 and 3 still sit on tiles 2 and 3. The program must
  // then hold two lists, and work(2), one past the last, must come back empty.
  graph->tile_count = 2;
  const Op copy = add_copy(*graph, contiguous_copy(id(1), 0, id(1), 256, 64));  // on tile 1
  const Op kernel = add_kernel(*graph, kernel::TileKernelSpec::Gelu{}, {whole(*graph, id(0))}, {whole(*graph, id(0))});
  // The exchanges and the checkpoint reach both tiles, while the kernel goes to tile 0 and the
  // copy to tile 1. Each list keeps the common steps in schedule order around the tile's own step.
  graph->schedule.operations = {Op::exchange(ExchangePhaseId(0)), copy, kernel,
                                Op::checkpoint(1, graph::OperationId(5)), Op::exchange(ExchangePhaseId(1))};

  for (const bool checkpoints : {false, true}) {
    const LowProgram program = LowProgram::project(graph, checkpoints);
    ASSERT_EQ(program.tiles.size(), 2u);
    std::vector<TileWork> zero{exchange_item(0), {W::Kernel{0}}};
    std::vector<TileWork> one{exchange_item(0), {W::LocalCopy{LocalCopyId(0)}}};
    if (checkpoints) {
      for (auto* list : {&zero, &one}) list->push_back({W::Checkpoint{1, graph::OperationId(5)}});
    }
    zero.push_back(exchange_item(1));
    one.push_back(exchange_item(1));
    EXPECT_EQ(program.tiles[0], (TileWorkList{zero, 0})) << support::debug(program.tiles[0]);
    EXPECT_EQ(program.tiles[1], (TileWorkList{one, 1})) << support::debug(program.tiles[1]);
    EXPECT_TRUE(program.repeat_runs.empty());
  }

  // Without checkpoints a tile's own step stands at index 1 of three. Addresses are compared here,
  // not contents, so a duplicate of the graph's table entry would fail.
  const LowProgram program = LowProgram::project(graph, false);
  const auto zero = program.work(0);
  ASSERT_EQ(zero.size(), 3u);
  EXPECT_EQ(zero[1].kernel, &graph->kernel_runs[0]);
  EXPECT_EQ(zero[0].kernel, nullptr);
  const auto one = program.work(1);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[1].copy, &graph->local_copies[0]);
  EXPECT_EQ(one[1].work, (TileWork{W::LocalCopy{LocalCopyId(0)}}));
  EXPECT_TRUE(program.work(2).empty());
}

TEST(Projection, RepeatRunsNumberInnerBeforeOuter) {
  auto graph = four_tiles();
  const auto bindings = [](std::uint32_t first_shard) {
    std::vector<BlockRepeatBinding> list;
    for (std::uint16_t t = 0; t < 4; ++t) list.push_back({{}, {}, {{{id(first_shard + t)}, id(t)}}, t});
    return list;
  };
  // Shard 2 lives on tile 2, so the inner body has kernel work there and is empty on the other
  // three tiles.
  const Op kernel = add_kernel(*graph, kernel::TileKernelSpec::Gelu{}, {whole(*graph, id(2))}, {whole(*graph, id(2))});
  const Op inner = repeat(3, {kernel, Op::checkpoint(0, graph::OperationId(1))}, bindings(10));
  Op outer = repeat(4, {Op::exchange(ExchangePhaseId(0)), inner}, bindings(20));
  outer.get_if<Op::Repeat>()->repeat->provenance.operation = graph::OperationId(9);
  graph->schedule.operations = {outer, Op::exchange(ExchangePhaseId(1))};

  const LowProgram program = LowProgram::project(graph, true);
  // Two repeats on four tiles give 2 x 4 = 8 runs. The inner repeat takes numbers 0 to 3 and the
  // outer one 4 to 7, so an outer body refers to runs with lower numbers than its own.
  ASSERT_EQ(program.repeat_runs.size(), 8u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    EXPECT_EQ(program.tiles[t].work, (std::vector<TileWork>{repeat_item(4 + t), exchange_item(1)})) << t;

    const RepeatRun& in = program.repeat_runs[t];
    EXPECT_EQ(in.binding.tile, t);
    EXPECT_EQ(in.binding.iterated[0].members, std::vector<BlockValueId>{id(10 + t)});
    EXPECT_EQ(in.iterations, 3u);
    // The body's checkpoint is never projected.
    const std::vector<TileWork> inner_body =
        t == 2 ? std::vector<TileWork>{{W::Kernel{0}}} : std::vector<TileWork>{};
    // A tile with an empty body still gets its run; skipping it would shift the numbers, and tile
    // t's inner run would no longer be run t.
    EXPECT_EQ(in.body, (TileWorkList{inner_body, t})) << t;

    const RepeatRun& out = program.repeat_runs[4 + t];
    EXPECT_EQ(out.binding.iterated[0].members, std::vector<BlockValueId>{id(20 + t)});
    EXPECT_EQ(out.iterations, 4u);
    EXPECT_EQ(out.provenance.operation, graph::OperationId(9));
    EXPECT_EQ(out.body, (TileWorkList{{exchange_item(0), repeat_item(t)}, t})) << t;
  }
  const auto refs = program.work(3);
  ASSERT_EQ(refs.size(), 2u);
  // Tile 3's outer run is number 4 + 3 = 7. The exchange item after it has no repeat to point to.
  EXPECT_EQ(refs[0].repeat, &program.repeat_runs[7]);
  EXPECT_EQ(refs[1].repeat, nullptr);
}

}  // namespace
}  // namespace zaz_ozazoda::low
