// Placed mid-level values as the host reads them, and the GEMM multiply
// precisions beside them.
#include <memory>

#include <gtest/gtest.h>

#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"
#include "zaz-ozazoda/package/diagnostic_tensor.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::package {
namespace {

using low::BlockValueId;
using low::ShardDefinition;
using low::ShardView;
using mid::MidValueId;
using tensor::Precision;
using tensor::ShardExtent;

// Values of 4 x 8 tensors in 2 x 8 shards.
mid::MidValue mid_value(std::uint32_t id, std::uint32_t origin, Precision precision) {
  // The origin is the graph value that a description reports, so two mid-level values may share
  // one.
  return low::fixture::mid_value(id, origin, precision, {4, 8});
}
// Every block is F16, whatever the precision of the mid-level value that views it.
low::BlockValue block(std::uint32_t id, std::uint16_t tile, ShardDefinition definition) {
  return low::fixture::shard_block(id, tile, definition, {4, 8}, Precision::f16());
}
ShardView view(std::uint32_t shard) { return low::fixture::whole_shard_view(shard); }

// Value 0 lies on two tiles (listed tile 1 first) and names a block the graph
// lacks; value 1 derives from the same graph value; value 2 is unmaterialized.
struct PlacedProgram {
  low::LowProgram program;
  place::Placement placement;
  // The index is the logical tile and the entry its physical tile: logical 0 is physical 100,
  // logical 1 is physical 200.
  ipu_target::Topology topology = *ipu_target::Topology::make({100, 200});

  PlacedProgram() {
    auto graph = std::make_shared<low::TileGraph>();
    graph->mid_values = {mid_value(0, 5, Precision::f16()), mid_value(1, 5, Precision::f8f143(-2)),
                         mid_value(2, 6, Precision::f32())};
    graph->values = {block(0, 0, ShardDefinition::value(MidValueId(0))),
                     block(1, 1, ShardDefinition::value(MidValueId(0))), block(2, 1, ShardDefinition::unmaterialized())};
    // The outer index is the mid-level value. Block 9 is in no list of the graph, so a view of it
    // has to be passed over rather than fail.
    graph->value_views = {{view(1), view(0), view(9)}, {view(0)}, {view(2), view(9)}};
    graph->inputs = {{"x", MidValueId(0), false}, {"w", MidValueId(1), true}};
    graph->tile_count = 2;
    program.graph = std::move(graph);
    // Block 2 has no address on purpose: it is unmaterialized, so describing value 2 must not look
    // one up.
    placement.addresses = {{BlockValueId(0), 0x60000}, {BlockValueId(1), 0x61040}};
  }
  // The const_cast is well defined because the constructor creates the graph as a non-const
  // TileGraph; only the pointer held by the program is const.
  low::TileGraph& graph() { return const_cast<low::TileGraph&>(*program.graph); }
};

TEST(DiagnosticTensor, DescribesEveryPlacedShardInViewOrder) {
  const PlacedProgram fixture;
  const auto tensor =
      diagnostic_tensor(fixture.program, fixture.placement, fixture.topology, MidValueId(0), "output.0");
  ASSERT_TRUE(tensor) << tensor.error().message();
  EXPECT_EQ(tensor->name, "output.0");
  EXPECT_EQ(tensor->shape.dims, (std::vector<std::uint32_t>{4, 8}));
  EXPECT_EQ(tensor->value, graph::ValueId(5));
  EXPECT_EQ(tensor->precision, Precision::f16());
  ASSERT_EQ(tensor->shards.size(), 2u);
  // View order decides, not block order: block 1 on logical tile 1 comes first, with address
  // 0x61040 and physical tile 200.
  EXPECT_EQ(tensor->shards[0], (DiagnosticShard{fixture.program.graph->values[1], view(1), 0x61040, 200}));
  EXPECT_EQ(tensor->shards[1], (DiagnosticShard{fixture.program.graph->values[0], view(0), 0x60000, 100}));

  // A derived value reads back its graph value, not its own id.
  const auto derived = diagnostic_tensor(fixture.program, fixture.placement, fixture.topology, MidValueId(1), {});
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->value, graph::ValueId(5));
  // The precision comes from the mid-level value: the viewed block 0 is F16, yet the description
  // says F8.
  EXPECT_EQ(derived->precision, Precision::f8f143(-2));
  EXPECT_FALSE(derived->name.has_value());
}

TEST(DiagnosticTensor, AValueWithoutMaterializedShardsHasNone) {
  const PlacedProgram fixture;
  const auto tensor = diagnostic_tensor(fixture.program, fixture.placement, fixture.topology, MidValueId(2), {});
  ASSERT_TRUE(tensor) << tensor.error().message();
  // Success with an empty list shows that unmaterialized and absent blocks are skipped before the
  // address lookup, which would otherwise report a missing placement.
  EXPECT_TRUE(tensor->shards.empty());
  EXPECT_EQ(tensor->value, graph::ValueId(6));
}

TEST(DiagnosticTensor, FailsWithoutAPartialTensor) {
  // Each case damages a fresh fixture in one way, so no case sees the damage of another.
  struct Case {
    const char* what;
    std::function<void(PlacedProgram&)> spoil;
    MidValueId value;
    std::string message;
  };
  // Values 0 to 2 exist, so 3 is missing. Erasing block 0 hits the second view of value 0, after
  // block 1 could already be described, and the whole call must still fail. With one topology
  // entry, logical tile 1 has no physical tile.
  const std::vector<Case> cases = {
      {"missing value", [](PlacedProgram&) {}, MidValueId(3), "invalid package build: diagnostic mid-level value is missing"},
      {"unplaced shard", [](PlacedProgram& p) { p.placement.addresses.erase(BlockValueId(0)); }, MidValueId(0),
       "invalid package build: diagnostic shard placement is missing"},
      {"tile outside the topology", [](PlacedProgram& p) { p.topology = *ipu_target::Topology::make({100}); },
       MidValueId(0), "logical tile 1 is out of range"},
  };
  for (const Case& c : cases) {
    PlacedProgram fixture;
    c.spoil(fixture);
    const auto tensor = diagnostic_tensor(fixture.program, fixture.placement, fixture.topology, c.value, "x");
    ASSERT_FALSE(tensor) << c.what;
    EXPECT_EQ(tensor.error().message(), c.message) << c.what;
  }
  PlacedProgram fixture;
  fixture.topology = *ipu_target::Topology::make({100});
  const auto tensor = diagnostic_tensor(fixture.program, fixture.placement, fixture.topology, MidValueId(0), {});
  ASSERT_FALSE(tensor);
  // The loop compares messages only; this also pins the error case, which callers can branch on.
  EXPECT_TRUE(tensor.error().is<PackageBuildError::Topology>());
}

TEST(PackageInputs, NamesEveryInputInOrder) {
  PlacedProgram fixture;
  const auto inputs = package_inputs(fixture.program, fixture.placement, fixture.topology);
  ASSERT_TRUE(inputs) << inputs.error().message();
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0].name, "x");
  EXPECT_EQ((*inputs)[0].shards.size(), 2u);
  EXPECT_EQ((*inputs)[1].name, "w");
  EXPECT_EQ((*inputs)[1].precision, Precision::f8f143(-2));

  // With no addresses left, the first shard of input "x" fails, and that error becomes the result
  // for the whole list.
  fixture.placement.addresses.clear();
  const auto unplaced = package_inputs(fixture.program, fixture.placement, fixture.topology);
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().message(), "invalid package build: diagnostic shard placement is missing");

  // The addresses are still cleared here; with no inputs there is nothing to look up, so the call
  // succeeds with an empty list.
  fixture.graph().inputs.clear();
  const auto none = package_inputs(fixture.program, fixture.placement, fixture.topology);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

kernel::KernelRun run(kernel::TileKernelSpec spec, std::optional<std::uint32_t> operation) {
  kernel::KernelRun r;
  low::WorkProvenance provenance;
  // Without an operation the provenance field stays unset, which makes a kernel run that belongs
  // to no graph operation.
  if (operation) provenance.operation = graph::OperationId(*operation);
  r.metadata = std::make_shared<kernel::KernelRunMetadata>(kernel::KernelRunMetadata{{}, spec, provenance});
  return r;
}

TEST(PackageMultiplyPrecisions, KeepsTheLastGemmOfEveryOperation) {
  PlacedProgram fixture;
  EXPECT_TRUE(package_multiply_precisions(fixture.program).empty());

  using Gemm = kernel::TileKernelSpec::Gemm;
  // Operation 3 has two Gemm runs, F16 and then F8, and the later one must win. The Gemm without
  // an operation has no key to be stored under, and operation 4 runs only FillZero, so neither
  // gives an entry.
  fixture.graph().kernel_runs = {
      run(Gemm{Precision::f16()}, 3),     run(Gemm{Precision::f32()}, std::nullopt),
      run(kernel::TileKernelSpec::FillZero{}, 4), run(Gemm{Precision::f8f143(-1)}, 3),
      run(Gemm{Precision::f32()}, 1),
  };
  EXPECT_EQ(package_multiply_precisions(fixture.program),
            (MultiplyPrecisions{{graph::OperationId(1), Precision::f32()}, {graph::OperationId(3), Precision::f8f143(-1)}}));

  // One run is a Gemm without an operation, the other an operation without a Gemm; an entry needs
  // both.
  fixture.graph().kernel_runs = {run(Gemm{Precision::f16()}, std::nullopt), run(kernel::TileKernelSpec::Gelu{}, 2)};
  EXPECT_TRUE(package_multiply_precisions(fixture.program).empty());
}

}  // namespace
}  // namespace zaz_ozazoda::package
