// The host's view of a compiled program: inputs, outputs, checkpoints paired
// with the device's checkpoint stops, and the precisions of the reference.
#include <memory>

#include <gtest/gtest.h>

#include "support/log.h"
#include "zaz-ozazoda/compile/diagnostics.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::compile {
namespace {

using low::BlockOperation;
using low::BlockValueId;
using low::ShardDefinition;
using low::ShardView;
using mid::MidValueId;
using package::PackageBuildError;
using tensor::Precision;
using tensor::ShardExtent;

// Values of 2 x 8 tensors, each shard the whole tensor.
mid::MidValue mid_value(std::uint32_t id, std::uint32_t origin, Precision precision) {
  // The origin is the graph value this value stems from. Several values may share one, and
  // precisions are reported per origin.
  return low::fixture::mid_value(id, origin, precision, {2, 8});
}
low::BlockValue block(std::uint32_t id, std::uint16_t tile, ShardDefinition definition) {
  return low::fixture::shard_block(id, tile, definition, {2, 8});
}
ShardView view(std::uint32_t shard) { return low::fixture::whole_shard_view(shard); }

// Values 0 (input), 1 and 3 are placed on tiles 0 and 1; value 2 has no
// materialized shard. Operations 10, 11 and 12 produce values 1, 2 and 3.
struct Fixture {
  // The program holds the graph through a shared pointer that gives read access, which is why
  // changes after construction go through graph().
  low::LowProgram program;
  place::Placement placement;

  Fixture() {
    // Created as a non-const object and handed to the program when complete. This is what makes
    // the cast in graph() well defined.
    auto graph = std::make_shared<low::TileGraph>();
    // Values 1 and 3 share origin 1 but differ in precision, so a test can tell which of the two
    // decides for that origin.
    graph->mid_values = {mid_value(0, 0, Precision::f16()), mid_value(1, 1, Precision::f32()),
                         mid_value(2, 2, Precision::f16()), mid_value(3, 1, Precision::f16())};
    graph->values = {block(0, 0, ShardDefinition::value(MidValueId(0))),
                     block(1, 1, ShardDefinition::value(MidValueId(1))),
                     block(2, 1, ShardDefinition::unmaterialized()),
                     block(3, 0, ShardDefinition::value(MidValueId(3)))};
    graph->value_views = {{view(0)}, {view(1)}, {view(2)}, {view(3)}};
    graph->inputs = {{"x", MidValueId(0), false}};
    // One value is yielded twice, so two outputs have to describe the same shards.
    graph->yields = {MidValueId(3), MidValueId(3)};
    graph->operation_results = {{graph::OperationId(10), {MidValueId(1)}},
                                {graph::OperationId(11), {MidValueId(2)}},
                                {graph::OperationId(12), {MidValueId(3)}}};
    graph->tile_count = 2;
    program.graph = std::move(graph);
    // Addresses count per tile, so values 0 and 1 can both lie at 0x60000 on different tiles.
    // Value 3 shares tile 0 with value 0 and lies 0x1000 bytes further up. Value 2 has no entry.
    placement.addresses = {{BlockValueId(0), 0x60000}, {BlockValueId(1), 0x60000}, {BlockValueId(3), 0x61000}};
  }
  low::TileGraph& graph() { return const_cast<low::TileGraph&>(*program.graph); }
  // Appends one checkpoint for each operation, in the order given, with breakpoints that alternate
  // from 0: operations 10, 11 and 12 get 0, 1 and 0.
  void stops(std::vector<std::uint32_t> operations) {
    std::uint8_t breakpoint = 0;
    for (auto operation : operations) {
      graph().schedule.operations.push_back(BlockOperation::checkpoint(breakpoint, graph::OperationId(operation)));
      breakpoint ^= 1;
    }
  }
};

TEST(ProgramTopology, FollowsTheDeviceSerpentine) {
  const auto topology = program_topology(64);
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(topology->tile_count(), 64u);
  const auto physical = topology->physical_tiles();
  EXPECT_EQ(std::vector<std::uint16_t>(physical.begin(), physical.begin() + 4),
            (std::vector<std::uint16_t>{0, 2, 64, 66}));
  // The first four tiles climb by 64 for each pair. At that pace, 23 pairs take up indices 0 to 45
  // and the last pair starts at 22 x 64 = 1408. Index 46 is the turn: 1409 lies beside 1408 at the
  // far end, not back near 0.
  EXPECT_EQ(physical[46], 1409);
  const auto empty = program_topology(0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "tile mapping must be nonempty and injective");
  // One tile more than the 23 x 64 = 1472 of the device, so no mapping can give each tile a place
  // of its own.
  EXPECT_FALSE(program_topology(1473).has_value());
}

TEST(DescribePackage, InputsOutputsAndPrecisions) {
  Fixture f;
  f.stops({10, 11, 12});  // ignored without checkpoints
  const auto described = describe_package(f.program, f.placement, false);
  ASSERT_TRUE(described.has_value()) << described.error().message();
  ASSERT_EQ(described->inputs.size(), 1u);
  EXPECT_EQ(described->inputs[0].name, "x");
  ASSERT_EQ(described->outputs.size(), 2u);
  EXPECT_EQ(described->outputs[0].name, "output.0");
  EXPECT_EQ(described->outputs[1].name, "output.1");
  // Both outputs yield value 3, so they differ in name but not in shards.
  EXPECT_EQ(described->outputs[0].shards, described->outputs[1].shards);
  EXPECT_EQ(described->outputs[0].shards.size(), 1u);
  EXPECT_TRUE(described->checkpoints.empty());
  // Origin 1 has values 1 (F32) and 3 (F16): the lower id decides.
  EXPECT_EQ(described->value_precisions,
            (std::map<graph::ValueId, Precision>{{graph::ValueId(0), Precision::f16()},
                                                 {graph::ValueId(1), Precision::f32()},
                                                 {graph::ValueId(2), Precision::f16()}}));
}

TEST(DescribePackage, CheckpointsPairWithTheDevicesStops) {
  Fixture f;
  f.stops({10, 11, 12});
  // Has to exist before the call, since it is what collects the events counted at the end.
  support::log::Capture capture;
  const auto described = describe_package(f.program, f.placement, true);
  ASSERT_TRUE(described.has_value()) << described.error().message();
  const auto& checkpoints = described->checkpoints;
  ASSERT_EQ(checkpoints.size(), 3u);
  // The device stops after operation 11 too, although nothing of it is placed.
  EXPECT_EQ(checkpoints[1].operation, graph::OperationId(11));
  // The tensor is kept with an empty shard list rather than dropped, so the checkpoint still takes
  // its position and the later ones stay aligned with the device's stops.
  ASSERT_EQ(checkpoints[1].tensors.size(), 1u);
  EXPECT_TRUE(checkpoints[1].tensors[0].shards.empty());
  EXPECT_FALSE(checkpoints[1].tensors[0].name.has_value());
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(checkpoints[k].breakpoint, k % 2);
  EXPECT_EQ(capture.find("recorded diagnostic tensor").size(), 3u);
}

TEST(DescribePackage, ShardlessOperationWithoutStopIsSkipped) {
  Fixture f;
  // Operation 11 has neither a stop nor a placed shard, so leaving it out loses nothing. Operation
  // 12 then moves up to index 1 and carries breakpoint 1, the second in the alternation.
  f.stops({10, 12});
  const auto described = describe_package(f.program, f.placement, true);
  ASSERT_TRUE(described.has_value()) << described.error().message();
  ASSERT_EQ(described->checkpoints.size(), 2u);
  EXPECT_EQ(described->checkpoints[1].operation, graph::OperationId(12));
  EXPECT_EQ(described->checkpoints[1].breakpoint, 1);
}

TEST(DescribePackage, StopsThatDoNotPairUpFail) {
  // In turn: the stop for operation 12 is missing although its result is placed, one stop is left
  // over at the end, the order is reversed, and there are no stops at all.
  for (const auto& stops : std::vector<std::vector<std::uint32_t>>{{10}, {10, 11, 12, 12}, {12, 10}, {}}) {
    Fixture f;
    f.stops(stops);
    const auto described = describe_package(f.program, f.placement, true);
    ASSERT_FALSE(described.has_value()) << stops.size();
    EXPECT_TRUE(std::holds_alternative<PackageBuildError::Invalid>(described.error().variant));
  }
}

TEST(DescribePackage, AFailingOutputReturnsOnlyTheError) {
  Fixture f;
  // Value 3 backs both outputs while the input keeps its address, so the failure comes from
  // describing an output.
  f.placement.addresses.erase(BlockValueId(3));
  const auto described = describe_package(f.program, f.placement, false);
  ASSERT_FALSE(described.has_value());
  EXPECT_EQ(described.error().message(), "invalid package build: diagnostic shard placement is missing");
}

}  // namespace
}  // namespace zaz_ozazoda::compile
