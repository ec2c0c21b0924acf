// The expansion entry, region lowering, kernel lowering and zero fills.
#include <gtest/gtest.h>

#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/low/expand/expand.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace zaz_ozazoda::low::expand {
namespace {

using kernel::TileKernelSpec;
using mid::MidValueId;
using mid::OperandIndexing;
using mid::testing::Dims;
using mid::testing::ProgramFixture;
using mid::testing::ValueSpec;
using tensor::Precision;
using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Runs one expansion with its own geometry analysis and its own cache, so no result in this file
// can depend on an earlier test having warmed either of them.
Expanded<std::shared_ptr<const TileGraph>> expand(const mid::MidProgram& program, bool checkpoints = false) {
  estimate::geometry::GeometryAnalysis geometry;
  return expand_tiles_analyzed(program, checkpoints, ExpansionCache::make(true), geometry);
}

// Returns the error text, or the word "expanded" on success. A case that unexpectedly succeeds
// then shows up as a readable string mismatch instead of an access to an absent error.
std::string failure(const mid::MidProgram& program) {
  auto graph = expand(program);
  return graph ? std::string("expanded") : graph.error().message();
}

// The operand follows result 0 element by element. When no source is passed, the operation keeps
// what the kernel helper set, which the log test below sees as "None".
mid::MidOperation gelu(MidValueId from, MidValueId to, std::optional<std::uint32_t> source = std::nullopt) {
  mid::MidOperation op = mid::testing::kernel(TileKernelSpec::Gelu{}, {from}, {to}, {OperandIndexing::Elementwise{0}});
  if (source) op.source = graph::OperationId(*source);
  return op;
}

// Follows the schedule rather than the kernel_runs table, so positions in the returned vector are
// execution order. Other kinds of step are skipped. The pointers reach into the graph, which has
// to outlive them.
std::vector<const kernel::KernelRun*> runs(const TileGraph& graph) {
  std::vector<const kernel::KernelRun*> out;
  for (const BlockOperation& step : graph.schedule.operations) {
    if (const auto* k = step.get_if<BlockOperation::Kernel>()) out.push_back(&graph.kernel_runs.at(k->run));
  }
  return out;
}

TEST(ExpansionEntry, RefusesBadProgramsWithTheirMessages) {
  {
    // The input's four-tile layout would not fit zero tiles either. The expected text shows that
    // the tile count is tested before the layouts are.
    ProgramFixture f(0);
    f.input({8, 8}, {.tiles = 4});
    EXPECT_EQ(failure(f.program), "tile expansion requires a nonzero tile count");
  }
  {
    // The tensor has 256 rows, enough for 128 tiles, so the graph's 64 tiles are what the layout
    // fails on.
    ProgramFixture f(64);
    f.input({256, 8}, {.tiles = 128});
    EXPECT_EQ(failure(f.program), "invalid tensor layout: layout requires 128 tiles but the graph has 64");
  }
  {
    ProgramFixture f(8);
    const MidValueId v = f.input({8, 8});
    // The count is zeroed on the finished value, after the fixture has used a usable layout to
    // create it.
    f[v].tensor_type.format.layout.tiling.tile_count = 0;
    EXPECT_EQ(failure(f.program), "invalid tensor layout: layout has an empty tile group");
  }
  {
    ProgramFixture f(8);
    // Four entries for four owners, and each is below the tile count of 8, but tile 1 is listed
    // twice: two logical owners would land on one device tile.
    f.input({8, 8}, {.tiles = 4, .owners = tensor::OwnerMap::with_embedding({0, 1, 1, 2})});
    EXPECT_EQ(failure(f.program), "invalid tensor layout: invalid owner embedding for 4 logical owners on 8 device tiles");
  }
  {
    // Named by the inputs but missing from the value table: it never gets
    // shards, which the boundary check reports after lowering.
    ProgramFixture f(8);
    f.input({8, 8});
    f.program.inputs.push_back({"ghost", MidValueId(9), false});
    EXPECT_EQ(failure(f.program), "value MidValueId(9) does not exist");
  }
}

// A value gets shards when an operation, the inputs or the yields name it. The third value here is
// named by none of them, and its 128-tile layout on 8 tiles would give the layout error tested
// above if it were looked at.
TEST(ExpansionEntry, UnmentionedValuesGetNoShardsAndNoLayoutCheck) {
  ProgramFixture f(8);
  const MidValueId in = f.input({8, 8}, {.tiles = 4});
  const MidValueId out = f.value({8, 8}, {.tiles = 4});
  const MidValueId unused = f.value({256, 8}, {.tiles = 128});  // needs more tiles than there are
  f.program.operations.push_back(gelu(in, out));
  f.program.yields = {out};
  auto graph = expand(f.program);
  ASSERT_TRUE(graph) << graph.error().message();
  const TileGraph& g = **graph;
  // Four shards for the input plus four for the result. The unused value adds nothing.
  EXPECT_EQ(g.values.size(), 8u);
  // The view table still has an entry for the unused value, though an empty one, so it can be
  // indexed by value id without a lookup for gaps.
  EXPECT_TRUE(g.value_views.at(unused.value).empty());
  EXPECT_EQ(g.value_views.at(in.value).size(), 4u);
  // A shard's id is its position in the values table. Tests below rely on this when they write
  // values.at(shard.value).
  for (std::size_t i = 0; i < g.values.size(); ++i) EXPECT_EQ(g.values[i].id.value, i);
  EXPECT_EQ(g.tile_count, 8);
  EXPECT_EQ(g.yields, std::vector<MidValueId>{out});
  EXPECT_EQ(g.inputs, f.program.inputs);
}

TEST(ExpansionEntry, OwnerMapsPlaceShards) {
  ProgramFixture f(8);
  // The map starts at tile 6 and wraps at the device's 8 tiles: shard i lands on (6 + i) mod 8,
  // which gives 6, 7, 0, 1.
  const MidValueId in = f.input({8, 8}, {.tiles = 4, .owners = tensor::OwnerMap(6, nullptr)});
  f.program.yields = {in};
  auto graph = expand(f.program);
  ASSERT_TRUE(graph) << graph.error().message();
  std::vector<std::uint16_t> tiles;
  for (const BlockValue& v : (*graph)->values) tiles.push_back(v.tile);
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{6, 7, 0, 1}));
  // A shard that stands for a program value, rather than for an alias or a staging buffer, names
  // that value as its definition.
  for (const BlockValue& v : (*graph)->values) EXPECT_EQ(v.definition, ShardDefinition::value(in));
}

TEST(KernelLowering, OneRunPerResultShardWithBroadcastOperands) {
  ProgramFixture f(4);
  const MidValueId x = f.input({8, 4}, {.tiles = 4});
  // One row cannot be split over four tiles, so the layout holds four replicas of it. That lets
  // the run on any of the four tiles read a local copy, as the last check in the loop confirms.
  const MidValueId bias = f.input({1, 4}, {.tiles = 4, .replicas = 4});
  const MidValueId y = f.value({8, 4}, {.tiles = 4});
  f.program.operations.push_back(mid::testing::kernel(TileKernelSpec::Add{}, {x, bias}, {y},
                                                      {OperandIndexing::Elementwise{0}, OperandIndexing::Elementwise{0}}));
  f.program.yields = {y};
  auto graph = expand(f.program);
  ASSERT_TRUE(graph) << graph.error().message();
  const auto all = runs(**graph);
  ASSERT_EQ(all.size(), 4u);
  for (std::uint16_t t = 0; t < 4; ++t) {
    const kernel::KernelRun& run = *all[t];
    // Eight rows over four tiles make two rows per shard, so tile 3 holds rows 6 to 8.
    const std::uint32_t row = 2 * t;
    EXPECT_EQ((*graph)->values.at(run.outputs.at(0).shard.value).tile, t);
    // An extent reads axis, start, logical end, physical end. Both ends are equal here because
    // these shards carry no padding.
    EXPECT_EQ(run.inputs.at(0).extents, (std::vector<tensor::ShardExtent>{{0, row, row + 2, row + 2}, {1, 0, 4, 4}}));
    // The bias reads its one row against every row block of the result.
    EXPECT_EQ(run.inputs.at(1).extents, (std::vector<tensor::ShardExtent>{{0, 0, 1, 1}, {1, 0, 4, 4}}));
    EXPECT_EQ((*graph)->values.at(run.inputs.at(1).shard.value).tile, t);
  }
}

// A Local operand is matched to the result by position among the shards on the same tile. Were the
// position advanced only for results that produce a run, the second result shard would pair with
// x's first shard, rows 0 to 2, instead of rows 2 to 4.
TEST(KernelLowering, SkippedEmptyShardStillCountsInItsTilesOrdinal) {
  ProgramFixture f(2);
  const MidValueId x = f.input({4, 4});
  const MidValueId y = f.value({4, 4});
  f.program.yields = {y};
  // The builder is driven by hand because the layouts used elsewhere put one shard of a value on a
  // tile, and this case needs two.
  auto made = TileGraphBuilder::make(f.program);
  ASSERT_TRUE(made);
  TileGraphBuilder& b = *made;
  // Two shards of each value on tile 0; the first result shard is empty.
  const auto push = [&](MidValueId value, std::uint32_t first, std::uint32_t end) {
    // The end serves as both logical and physical end, so the shards have no padding, and first
    // equal to end gives an empty one.
    BlockValue v;
    v.tile = 0;
    v.tensor_type = f[value].tensor_type;
    v.extents = {{0, first, end, end}, {1, 0, 4, 4}};
    v.definition = ShardDefinition::value(value);
    return *b.push_shard(std::move(v));
  };
  // Replaces the views that make() set up for the value. The order inside the vector matters,
  // since it gives the shards their positions on tile 0.
  b.views[x.value] = {b.full_view(push(x, 0, 2)), b.full_view(push(x, 2, 4))};
  b.views[y.value] = {b.full_view(push(y, 0, 0)), b.full_view(push(y, 2, 4))};
  const mid::MidOperation op =
      mid::testing::kernel(TileKernelSpec::Gelu{}, {x}, {y}, {OperandIndexing::Local{{}}});
  BlockRegion region;
  // The steps go into the region passed in, while the kernel runs they refer to are stored in the
  // builder.
  ASSERT_TRUE(b.build_compute(op, region));
  // Two result shards but one run: the empty one produces no work. The run has to join the second
  // view of x to the second view of y.
  ASSERT_EQ(b.kernel_runs.size(), 1u);
  EXPECT_EQ(b.kernel_runs[0].inputs.at(0), b.views[x.value][1]);
  EXPECT_EQ(b.kernel_runs[0].outputs.at(0), b.views[y.value][1]);
}

TEST(KernelLowering, AliasedResultsShareTheirInputsStorage) {
  ProgramFixture f(1);
  const MidValueId x = f.input({256, 512});
  const MidValueId y = f.value({256, 512}, {.precision = Precision::f8f143(0)});
  // The trailing pair ties result 0 to input 0, so the F8 result is written into the storage of
  // the F16 input while that input is still being read.
  f.program.operations.push_back(mid::testing::kernel(TileKernelSpec::Cast{Precision::f16(), Precision::f8f143(0)},
                                                      {x}, {y}, {OperandIndexing::Elementwise{0}}, {{0, 0}}));
  // The second pair keeps its precision, so its result can take the input's storage at the same
  // position. It stands beside the cast to show the alias without a shift.
  const MidValueId z = f.value({256, 512});
  const MidValueId w = f.value({256, 512});
  f.program.operations.push_back(
      mid::testing::kernel(TileKernelSpec::Gelu{}, {z}, {w}, {OperandIndexing::Elementwise{0}}, {{0, 0}}));
  // z was made with value(), which does not list it among the program's inputs, so it is added by
  // hand.
  f.program.inputs.push_back({"z", z, false});
  f.program.yields = {y, w};
  auto graph = expand(f.program);
  ASSERT_TRUE(graph) << graph.error().message();
  const TileGraph& g = **graph;
  const BlockValueId xs = g.value_views.at(x.value).at(0).shard;
  const BlockValueId ys = g.value_views.at(y.value).at(0).shard;
  // The result begins 32768 bytes before its input. An F8 row of 512 elements takes 512 bytes, so
  // that lead holds exactly 64 result rows before writing reaches the first input byte.
  EXPECT_EQ(g.values.at(ys.value).definition, ShardDefinition::shifted_alias(xs, -32768));
  EXPECT_EQ(g.values.at(g.value_views.at(w.value).at(0).shard.value).definition,
            ShardDefinition::writable_alias(g.value_views.at(z.value).at(0).shard));
  // Rows of 1 KiB: the cast frees room as it goes, so the chunks grow.
  const auto all = runs(g);
  // Three chunks of the cast, then the single Gelu run, which needs no chunks because it
  // overwrites its input in place.
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(all[i]->spec().is<TileKernelSpec::Cast>());
    // Takes the start from the input and the end from the output, so the pairs below come out
    // right only if both sides of a chunk cover the same rows.
    rows.emplace_back(all[i]->inputs.at(0).extents[0].start, all[i]->outputs.at(0).extents[0].physical_end);
  }
  // Offsets count from the input's start. Rows 0 to 64 fill the 32768 bytes ahead of it. Reading
  // them frees 64 KiB, room for 128 result rows of 512 bytes, so the next chunk is 64 to 192 and
  // ends at byte 65536, where input row 64 began. The last chunk takes the 64 rows that are left.
  EXPECT_EQ(rows, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 64}, {64, 192}, {192, 256}}));
}

TEST(KernelLowering, RefusedPlansAndOperands) {
  // Each case builds a fresh two-tile program with a single operation, so the message returned
  // comes from that operation and not from an earlier one.
  const auto lower = [](auto build) {
    ProgramFixture f(2);
    build(f);
    return failure(f.program);
  };
  const std::string plan = "operator plan is incompatible with its values or block dimensions";
  // A cast whose rows are not whole groups of eight cannot be chunked.
  EXPECT_EQ(lower([](ProgramFixture& f) {
              const MidValueId x = f.input({4, 6});
              const MidValueId y = f.value({4, 6}, {.precision = Precision::f8f143(0)});
              f.program.operations.push_back(
                  mid::testing::kernel(TileKernelSpec::Cast{Precision::f16(), Precision::f8f143(0)}, {x}, {y},
                                       {OperandIndexing::Elementwise{0}}, {{0, 0}}));
            }),
            plan);
  // A window outside the operand.
  EXPECT_EQ(lower([](ProgramFixture& f) {
              const MidValueId x = f.input({4, 4});
              const MidValueId y = f.value({4, 4});
              // The window asks for columns 2 to 6 of axis 1, and the operand has four columns.
              f.program.operations.push_back(mid::testing::kernel(
                  TileKernelSpec::Gelu{}, {x}, {y}, {OperandIndexing::Local{{{1, 2, 6}}}}));
            }),
            plan);
  // An input that covers only part of the result.
  EXPECT_EQ(lower([](ProgramFixture& f) {
              // The input is split over two tiles, two rows on each, while the result is one shard
              // of four rows. No single input shard can supply it.
              const MidValueId x = f.input({4, 4}, {.tiles = 2});
              const MidValueId y = f.value({4, 4});
              f.program.operations.push_back(gelu(x, y));
            }),
            plan);
  // An elementwise operand naming a result that does not exist.
  EXPECT_EQ(lower([](ProgramFixture& f) {
              const MidValueId x = f.input({4, 4});
              const MidValueId y = f.value({4, 4});
              // Result indices start at 0, so index 1 points past the kernel's one result. The
              // error is the arity message, not the plan message of the cases above.
              f.program.operations.push_back(
                  mid::testing::kernel(TileKernelSpec::Gelu{}, {x}, {y}, {OperandIndexing::Elementwise{1}}));
            }),
            "operation must have exactly one result");
  // A kernel the device cannot run on these operands.
  EXPECT_EQ(lower([](ProgramFixture& f) {
              // Compares just the start of the message: rfind with position 0 gives 0 if the text
              // begins with the prefix, and npos otherwise, so an unexpected "expanded" fails too.
              const MidValueId x = f.input({4, 4}, {.precision = Precision::f32()});
              const MidValueId y = f.value({4, 4}, {.precision = Precision::f32()});
              f.program.operations.push_back(gelu(x, y));
            }).rfind("invalid kernel binding: ", 0),
            0u);
}

TEST(RegionLowering, LogsEveryStepAndFailsWithoutAGraph) {
  ProgramFixture f(1);
  const MidValueId a = f.input({4, 4});
  const MidValueId b = f.value({4, 4});
  const MidValueId c = f.value({4, 4});
  // One operation carries a source id and one does not, to cover both forms of the optional log
  // field.
  f.program.operations = {gelu(a, b, 7), gelu(b, c)};
  f.program.yields = {c};
  {
    // The capture lives for this block. The failing expansion below opens its own, so its search
    // for a "built" event cannot find the one logged here.
    support::log::Capture capture;
    ASSERT_TRUE(expand(f.program));
    const auto steps = capture.find("lowered mid operation to tile work");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].field("operation"), "0");
    EXPECT_EQ(steps[0].field("source"), "Some(7)");
    EXPECT_EQ(steps[1].field("source"), "None");
    // Three values on a one-tile device have one shard each. No data changes tile, so there are no
    // exchange phases.
    EXPECT_EQ(steps[1].field("shards"), "3");
    EXPECT_EQ(steps[1].field("exchange_phases"), "0");
    EXPECT_TRUE(steps[1].field("elapsed_ms"));
    const auto built = capture.find("built logical tile schedule");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].field("shards"), "3");
    EXPECT_EQ(built[0].field("exchange_phases"), "0");
    // Durations vary from run to run, so their presence is tested and not their value.
    for (const char* timing : {"build_ms", "simplify_ms", "relay_ms"}) EXPECT_TRUE(built[0].field(timing));
  }

  // A product with two results, a copy, a sum that cannot be planned.
  f.program.operations.push_back(mid::testing::operation(mid::Compute(mid::Product{}), {a, b}, {c, b}));
  {
    support::log::Capture capture;
    // The first two operations still lower, so the log names operation 2. The caller gets the full
    // sentence, while the log field holds the short name of the error, and no schedule is reported
    // as built.
    EXPECT_EQ(failure(f.program), "operation must have exactly one result");
    const auto failed = capture.find("failed to lower mid operation to tile work");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("operation"), "2");
    EXPECT_EQ(failed[0].field("error"), "ResultArity");
    EXPECT_TRUE(capture.find("built logical tile schedule").empty());
  }
  // The same slot in the program now holds a copy that can be lowered. That the expansion succeeds
  // shows that the product alone caused the failure above.
  f.program.operations.back() = mid::testing::copy_op(a, c);
  EXPECT_EQ(failure(f.program), "expanded");
  // A sum over an axis that leaves fewer than two axes behind.
  f.program.operations.back() =
      mid::testing::operation(mid::Compute(mid::Compute::Sum{0, mid::ReductionStaging::complete()}), {a}, {c});
  EXPECT_EQ(failure(f.program), "operator plan is incompatible with its values or block dimensions");
}

// Neighbouring operations with the same source id form one group, and the last result of the group
// is recorded for that id. With checkpoints on, a checkpoint step follows the last kernel of each
// such group.
TEST(RegionLowering, CheckpointsAndOperationResults) {
  ProgramFixture f(1);
  std::vector<MidValueId> v{f.input({4, 4})};
  for (int i = 0; i < 5; ++i) v.push_back(f.value({4, 4}));
  // Operation i reads v[i] and writes v[i + 1]. Operations 0 and 1 form source 3's group and end
  // in v[2], operation 2 ends source 4 in v[3], operation 3 has no source, and operation 4 opens
  // source 4 again and ends it in v[5].
  const std::vector<std::optional<std::uint32_t>> sources{3, 3, 4, std::nullopt, 4};
  for (std::size_t i = 0; i < sources.size(); ++i) f.program.operations.push_back(gelu(v[i], v[i + 1], sources[i]));
  f.program.yields = {v.back()};
  // Source 4 is listed twice because the operation without a source splits it into two groups.
  // v[4] is absent, as it belongs to no source.
  const std::vector<std::pair<graph::OperationId, std::vector<MidValueId>>> expected_results{
      {graph::OperationId(3), {v[2]}}, {graph::OperationId(4), {v[3]}}, {graph::OperationId(4), {v[5]}}};

  auto plain = expand(f.program, false);
  ASSERT_TRUE(plain);
  // Five kernels and nothing else. With checkpoints the same program has eight steps, and the
  // recorded results stay the same.
  EXPECT_EQ((*plain)->schedule.operations.size(), 5u);
  EXPECT_EQ((*plain)->operation_results, expected_results);

  auto checked = expand(f.program, true);
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)->operation_results, expected_results);
  std::vector<std::string> kinds;
  for (const BlockOperation& step : (*checked)->schedule.operations) {
    if (const auto* c = step.get_if<BlockOperation::Checkpoint>()) {
      kinds.push_back(fmt::format("checkpoint {} {}", c->breakpoint, c->operation.value));
    } else {
      kinds.push_back("kernel");
    }
  }
  // The fourth kernel has no source, so the fifth follows it with no checkpoint between.
  // Breakpoint numbers go 0, 1, 0, so two checkpoints in a row differ in number even when both
  // belong to operation 4.
  EXPECT_EQ(kinds, (std::vector<std::string>{"kernel", "kernel", "checkpoint 0 3", "kernel", "checkpoint 1 4",
                                             "kernel", "kernel", "checkpoint 0 4"}));
}

// Fixture for zero fills on hand-made shards. The builder holds the shards and kernel runs, and
// the region gathers the steps. Both last for the whole test, so fills() reports the fills of
// earlier calls as well, in call order. A test has to call shard() first, since that creates the
// builder the other helpers use.
class ZeroFills : public ::testing::Test {
 protected:
  // A builder with one shard of `extents` on tile 0.
  BlockValueId shard(std::vector<tensor::ShardExtent> extents, Precision precision = Precision::f16()) {
    // Made on first use and then kept, so ids returned by earlier calls stay valid in the same
    // builder.
    if (!builder) {
      ProgramFixture f(1);
      builder.emplace(*TileGraphBuilder::make(f.program));
    }
    BlockValue v;
    v.tensor_type.format.precision = precision;
    // The shape takes the logical ends, so padding exists in the extents alone. Extents should
    // start at 0 for the shape to match the shard.
    for (const auto& e : extents) v.tensor_type.shape.dims.push_back(e.logical_end);
    v.extents = std::move(extents);
    v.definition = ShardDefinition::staging();
    return *builder->push_shard(std::move(v));
  }
  // (offset, bytes, padding_only) of every fill of the region.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> fills() const {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> out;
    for (const BlockOperation& step : region.operations) {
      // Dereferences without a test: the region must contain nothing but kernel steps, and those
      // must be zero fills.
      const auto& run = builder->kernel_runs.at(step.get_if<BlockOperation::Kernel>()->run);
      const auto* fill = run.spec().get_if<TileKernelSpec::FillZero>();
      out.emplace_back(fill->offset, fill->bytes, fill->padding_only);
    }
    return out;
  }
  // A span is a byte offset and a byte length within the shard's storage. An empty provenance is
  // enough, as these tests look at the fills alone.
  Expanded<void> clear(BlockValueId id, Spans spans) {
    return builder->append_copy_clears(region, id, spans, WorkProvenance{});
  }

  std::optional<TileGraphBuilder> builder;
  BlockRegion region;
};

TEST_F(ZeroFills, CloseSpansMergeIntoAlignedRanges) {
  const BlockValueId s = shard({{0, 0, 2048, 2048}});  // 4096 bytes
  // The first span ends at byte 3 and the next starts at 4. The one-byte gap is filled too, which
  // gives one range, 0 to 8.
  ASSERT_TRUE(clear(s, {{0, 3}, {4, 4}}));
  // The gap runs from byte 8 to byte 536, 528 bytes and within the limit, so one fill of 544 bytes
  // covers both spans and the gap.
  ASSERT_TRUE(clear(s, {{0, 8}, {536, 8}}));   // covers 528 bytes apart
  ASSERT_TRUE(clear(s, {{0, 8}, {544, 8}}));   // 536 bytes apart: past the 529-byte limit
  // The span covers bytes 4090 to 4095. Its start goes down to 4088 and its end up to 4096, both
  // multiples of 8, which makes a fill of 8 bytes that stops at the storage size.
  ASSERT_TRUE(clear(s, {{4090, 5}}));          // rounded up past the end
  using F = std::tuple<std::uint32_t, std::uint32_t, bool>;
  EXPECT_EQ(fills(), (std::vector<F>{{0, 8, false}, {0, 544, false}, {0, 8, false}, {544, 8, false},
                                     {4088, 8, false}}));
}

TEST_F(ZeroFills, PaddingOnlyWhenTheSpansAreExactlyThePadding) {
  // Rows of 6 logical and 8 stored F16 elements: 4 padding bytes per row.
  const BlockValueId padded = shard({{0, 0, 2, 2}, {1, 0, 6, 8}});
  const BlockValueId dense = shard({{0, 0, 2, 2}, {1, 0, 8, 8}});
  // A stored row is 16 bytes with its padding at 12 to 16, so these two spans are the whole
  // padding. Merged and aligned they become 8 to 32, a range that also takes in logical elements,
  // and the padding_only flag records the difference.
  ASSERT_TRUE(clear(padded, {{12, 4}, {28, 4}}));
  // Covers the padding of the first row but not of the second, so the fill is an ordinary one over
  // bytes 8 to 16.
  ASSERT_TRUE(clear(padded, {{12, 4}}));
  ASSERT_TRUE(clear(dense, {{0, 32}}));
  // No spans, no fill: four calls leave three entries below.
  ASSERT_TRUE(clear(dense, {}));
  using F = std::tuple<std::uint32_t, std::uint32_t, bool>;
  EXPECT_EQ(fills(), (std::vector<F>{{8, 24, true}, {8, 8, false}, {0, 32, false}}));
}

TEST_F(ZeroFills, WholeShardsAndOversizedStorage) {
  // A whole-shard fill goes by physical ends, padding included: 4 rows of 6 elements at 4 bytes
  // make 96 bytes, not the 60 of the logical part.
  const BlockValueId s = shard({{0, 0, 3, 4}, {1, 0, 5, 6}}, Precision::f32());
  const BlockValueId empty = shard({{0, 0, 0, 0}, {1, 0, 5, 6}});
  // At one byte per element this takes 65536 times 65536, or 2^32, bytes: one more than the
  // largest 32-bit number.
  const BlockValueId huge = shard({{0, 0, 65536, 65536}, {1, 0, 65536, 65536}}, Precision::f8f143(0));
  ASSERT_TRUE(builder->append_fill_zero(region, s, WorkProvenance{}));
  // An empty shard still gets a fill step, of zero bytes. This differs from append_copy_clears,
  // where an empty span list adds no step.
  ASSERT_TRUE(builder->append_fill_zero(region, empty, WorkProvenance{}));
  using F = std::tuple<std::uint32_t, std::uint32_t, bool>;
  EXPECT_EQ(fills(), (std::vector<F>{{0, 96, false}, {0, 0, false}}));
  const std::string overflow = "invalid tensor storage view: tensor storage size overflowed";
  EXPECT_EQ(builder->append_fill_zero(region, huge, WorkProvenance{}).error().message(), overflow);
  // Clearing 8 bytes fails as well, because the size of the whole storage is worked out even for a
  // small span.
  EXPECT_EQ(clear(huge, {{0, 8}}).error().message(), overflow);
}

TEST(TileGraphBuilder, ExchangePhasesAreAppendedOnlyWithTransfers) {
  ProgramFixture f(2);
  const MidValueId x = f.input({4, 4}, {.tiles = 2});
  f.program.yields = {x};
  auto b = TileGraphBuilder::make(f.program);
  ASSERT_TRUE(b);
  BlockRegion region;
  support::log::Capture capture;
  // With no transfers the call succeeds and leaves no trace: no step in the region, no phase in
  // the builder and no log event.
  ASSERT_TRUE(b->append_exchange_phase({}, WorkProvenance{}, region));
  EXPECT_TRUE(region.operations.empty());
  EXPECT_TRUE(b->exchange_phases.empty());
  EXPECT_TRUE(capture.find("scheduled exchange phase").empty());

  // Source view first, then the list of destination views. The two shards lie on different tiles,
  // so the exchange has real work to carry.
  const LogicalExchange exchange{b->views[x.value][0], {b->views[x.value][1]}};
  const WorkProvenance provenance{graph::OperationId(2), x, WorkReason::OperatorInputs};
  ASSERT_TRUE(b->append_exchange_phase({exchange}, provenance, region));
  ASSERT_EQ(b->exchange_phases.size(), 1u);
  // A phase's id is its position in exchange_phases, and the region's step refers to the phase by
  // that id.
  EXPECT_EQ(b->exchange_phases[0].id, ExchangePhaseId(0));
  EXPECT_EQ(region.operations, std::vector<BlockOperation>{BlockOperation::exchange(ExchangePhaseId(0))});
  const auto events = capture.find("scheduled exchange phase");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("operation"), "Some(2)");
  EXPECT_EQ(events[0].field("reason"), "OperatorInputs");
}

TEST(TileGraphBuilder, ViewHelpers) {
  ProgramFixture f(4);
  const MidValueId x = f.input({8, 4}, {.tiles = 2, .owners = tensor::OwnerMap::with_embedding({2, 3, 0, 1})});
  const MidValueId y = f.input({8, 4}, {.tiles = 4, .replicas = 2});
  auto b = TileGraphBuilder::make(f.program);
  ASSERT_TRUE(b);
  // y's replicas lie on tiles 0..3, x's shards on tiles 2 and 3: the matching
  // replica on the same tile wins over an earlier one elsewhere.
  const BlockValueId x1 = b->views[x.value][1].shard;
  ASSERT_EQ(b->shards[x1.value].tile, 3);
  const BlockValueId match = *b->corresponding_shard(y, x1);
  EXPECT_EQ(b->shards[match.value].tile, 3);
  EXPECT_EQ(b->shards[match.value].extents, b->shards[x1.value].extents);

  const ShardView whole = b->full_view(x1);
  // Ranges are given in coordinates of the whole tensor, not relative to the shard. x1 holds rows
  // 4 to 8, so 5 to 7 lies inside it.
  auto narrowed = TileGraphBuilder::narrow_view(whole, std::vector<AxisRange>{{0, 5, 7}});
  ASSERT_TRUE(narrowed);
  // The physical end is set to the end of the range, so a narrowed axis carries no padding.
  EXPECT_EQ(narrowed->extents[0], (tensor::ShardExtent{0, 5, 7, 7}));
  // Row 3 lies before the shard's first row, 4. A range that sticks out is refused, not clipped.
  EXPECT_FALSE(TileGraphBuilder::narrow_view(whole, std::vector<AxisRange>{{0, 3, 6}}));
  // The view has axes 0 and 1, so a range on axis 2 has nothing to narrow.
  EXPECT_FALSE(TileGraphBuilder::narrow_view(whole, std::vector<AxisRange>{{2, 0, 1}}));

  const BlockValueId packed = *b->push_packed_buffer(1, 24, Precision::f8f143(-2), ShardDefinition::staging());
  // A packed buffer has a single axis as long as the requested size, with no padding, whatever
  // shape the data packed into it had.
  EXPECT_EQ(b->shards[packed.value].extents, (std::vector<tensor::ShardExtent>{{0, 0, 24, 24}}));
  EXPECT_EQ(b->shards[packed.value].tensor_type.format.precision, Precision::f8f143(-2));
  // Value 1 is y. Its replicas are counted as shards of their own: two parts of the rows times two
  // copies.
  EXPECT_EQ(b->allocation_shards(MidValueId(1)).value().size(), 4u);
  EXPECT_EQ(b->allocation_shards(MidValueId(7)).error().message(), "value MidValueId(7) does not exist");
}

TEST(TileGraphBuilder, ElementwiseViewsCutCandidatesToTheResult) {
  ProgramFixture f(2);
  const MidValueId r = f.input({4, 8}, {.tiles = 2});
  auto b = TileGraphBuilder::make(f.program);
  ASSERT_TRUE(b);
  const BlockValueId top = b->views[r.value][0].shard;     // rows [0, 2)
  const BlockValueId bottom = b->views[r.value][1].shard;  // rows [2, 4)
  // The shape passed along is that of the whole candidate tensor. It decides which axes broadcast,
  // while the view's extents say which part is at hand.
  const tensor::TensorShape full{{4, 8}};
  // Equal logical range: the candidate keeps its padding.
  const ShardView padded{BlockValueId(9), {{0, 0, 2, 3}, {1, 0, 8, 8}}};
  // Rows 0 to 2 match the result's logical range, so the view comes back unchanged, including the
  // physical end of 3.
  EXPECT_EQ(b->elementwise_view(padded, full, top)->extents, padded.extents);
  // A larger candidate is cut to the result's logical range.
  const ShardView larger{BlockValueId(9), {{0, 0, 4, 6}, {1, 0, 8, 8}}};
  // The bottom result shard needs rows 2 to 4. Cutting rows 0 to 4 down to these also drops the
  // padding up to 6, so the physical end becomes 4.
  EXPECT_EQ(b->elementwise_view(larger, full, bottom)->extents,
            (std::vector<tensor::ShardExtent>{{0, 2, 4, 4}, {1, 0, 8, 8}}));
  // One row against every row of the result.
  const ShardView row{BlockValueId(9), {{0, 0, 1, 1}, {1, 0, 8, 8}}};
  // The candidate's row axis has size 1, so it is not cut to rows 2 to 4 and keeps its own range,
  // 0 to 1.
  EXPECT_EQ(b->elementwise_view(row, tensor::TensorShape{{1, 8}}, bottom)->extents, row.extents);
  // Shapes align from the last axis. The candidate's one axis of 8 pairs with axis 1 of the
  // result, and its extent is numbered by the result's axis, not its own.
  EXPECT_EQ(b->elementwise_view(ShardView{BlockValueId(9), {{1, 0, 8, 8}}}, tensor::TensorShape{{8}}, bottom)->extents,
            (std::vector<tensor::ShardExtent>{{1, 0, 8, 8}}));
  // Candidates that miss part of the result, and shapes that do not broadcast.
  EXPECT_FALSE(b->elementwise_view(padded, full, bottom));
  // Ten columns against eight: neither equal nor 1, so the shapes do not broadcast.
  EXPECT_FALSE(b->elementwise_view(larger, tensor::TensorShape{{4, 10}}, bottom));
  // An operand with more axes than the result is refused as well.
  EXPECT_FALSE(b->elementwise_view(larger, tensor::TensorShape{{2, 4, 8}}, bottom));
}


// ---- expansions made together ------------------------------------------------

namespace shared {

const tensor::ElementOrder kLeft = tensor::ElementOrder::amp(tensor::AmpOrder::Left);

// Row-major rows through a kernel, retiled, through another kernel, and
// gathered into AMP-left panels: only the last copy can be packed or staged.
mid::MidProgram chain(std::uint16_t retiled = 8) {
  // Operations are numbered 0 kernel, 1 retile, 2 kernel, 3 gather, and the tests below change
  // them by these numbers. The parameter alters the tile count of a and a2 but leaves the
  // operations equal.
  ProgramFixture f(16);
  const MidValueId x = f.input({64, 256}, {.tiles = 16});
  const MidValueId x2 = f.value({64, 256}, {.tiles = 16});
  const MidValueId a = f.value({64, 256}, {.tiles = retiled});
  const MidValueId a2 = f.value({64, 256}, {.tiles = retiled});
  const MidValueId y = f.value({64, 256}, {.tiles = 4, .order = kLeft});
  f.program.operations.push_back(gelu(x, x2));
  f.program.operations.push_back(mid::testing::copy_op(x2, a));
  f.program.operations.push_back(gelu(a, a2));
  // Reads x2 and not a2, so this copy does not depend on operations 1 and 2. The grouped variant
  // below can therefore move it next to the other copy.
  f.program.operations.push_back(mid::testing::copy_op(x2, y));
  f.program.yields = {a2, y};
  return f.program;
}

void set_packing(mid::MidOperation& operation, mid::PackingPolicy packing) {
  // The operation must be a copy, as the pointer is used without a test. Callers pass operation 3
  // of the chain.
  operation.kind.get_if<mid::MidOperationKind::Copy>()->packing = packing;
}

// Everything an expansion makes, compared part by part.
void expect_same_graph(const TileGraph& a, const TileGraph& b) {
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.exchange_phases, b.exchange_phases);
  EXPECT_EQ(a.schedule, b.schedule);
  EXPECT_EQ(a.local_copies, b.local_copies);
  EXPECT_EQ(a.value_views, b.value_views);
  EXPECT_EQ(a.mid_values, b.mid_values);
  EXPECT_EQ(a.operation_results, b.operation_results);
  EXPECT_EQ(a.inputs, b.inputs);
  EXPECT_EQ(a.yields, b.yields);
  // Stops here when the counts differ, since the loop below indexes both vectors with one counter.
  ASSERT_EQ(a.kernel_runs.size(), b.kernel_runs.size());
  for (std::size_t i = 0; i < a.kernel_runs.size(); ++i) {
    // Runs are compared through their debug text, which also makes a mismatch readable in the test
    // output.
    EXPECT_EQ(support::debug(a.kernel_runs[i]), support::debug(b.kernel_runs[i])) << "run " << i;
  }
}

TEST(SharedLowering, PrefixEndsAtTheFirstDifferenceOnAStepBoundary) {
  const mid::MidProgram plain = chain();
  mid::MidProgram staged = chain();
  set_packing(staged.operations[3], mid::PackingPolicy::Staged);
  mid::MidProgram early = chain();
  // Changes the retile, operation 1, so that just the first kernel stays common to both programs.
  early.operations[1].kind.get_if<mid::MidOperationKind::Copy>()->policy = mid::CopyPolicy::DirectRetile;
  const mid::MidProgram other_values = chain(4);
  // The two copies read the same value only, so they are lowered as one step:
  // a prefix may not end between them.
  mid::MidProgram grouped = chain();
  // The order becomes kernel, copy, copy, kernel, with both copies reading x2.
  std::swap(grouped.operations[2], grouped.operations[3]);

  struct Case {
    const char* name;
    ExpansionRequest first;
    ExpansionRequest other;
    bool checkpoints;
    // The number of leading operations that both requests can lower once and share.
    std::size_t prefix;
  };
  // Two rows worth tracing. With other values the operations are equal, and a is first used by
  // operation 1, yet the prefix is 0, because a differing value table rules out sharing. In the
  // grouped program, packing first matters at operation 2, but that copy is in one step with
  // operation 1, so the prefix falls back from 2 to 1.
  const Case cases[] = {
      {"the same", {&plain, false}, {&plain, false}, false, 4},
      {"the same, packed", {&plain, true}, {&plain, true}, false, 4},
      {"packed: up to the copy packing may change", {&plain, false}, {&plain, true}, false, 3},
      {"staged: up to the staged copy", {&plain, false}, {&staged, false}, false, 3},
      {"staged and packed", {&plain, false}, {&staged, true}, false, 3},
      {"an earlier difference", {&plain, true}, {&early, true}, false, 1},
      {"other values", {&plain, false}, {&other_values, false}, false, 0},
      {"a step across the difference", {&grouped, false}, {&grouped, true}, false, 1},
      {"checkpoints", {&plain, false}, {&staged, false}, true, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared_lowering_prefix(c.first, c.other, c.checkpoints), c.prefix) << c.name;
    // The order of the two requests must not matter.
    EXPECT_EQ(shared_lowering_prefix(c.other, c.first, c.checkpoints), c.prefix) << c.name << ", swapped";
  }
  std::vector<MidValueId> groups;
  for (const mid::MidValue& value : grouped.values) groups.push_back(value.storage_group);
  // Starting at operation 1, the step takes in both copies, which is why no prefix can end at 2.
  EXPECT_EQ(TileGraphBuilder::step_length_of(grouped.operations, 1, false, groups), 2u);
  // Packing affects nothing in the first three operations: their one copy goes from row-major to
  // row-major. The gather into AMP-left panels makes the answer true.
  EXPECT_FALSE(packs_row_major_sources(std::span(plain.operations).first(3), plain.values));
  EXPECT_TRUE(packs_row_major_sources(plain.operations, plain.values));
}

// Each request's graph, or error message, made alone.
std::vector<std::string> alone(std::span<const ExpansionRequest> requests, bool checkpoints,
                               std::vector<std::shared_ptr<const TileGraph>>& graphs) {
  std::vector<std::string> errors;
  for (const ExpansionRequest& request : requests) {
    // A new analysis and a new cache for each request keep these graphs a fair reference: nothing
    // made for one can reach the next.
    estimate::geometry::GeometryAnalysis geometry;
    auto graph = expand_tiles_analyzed(*request.program, checkpoints, ExpansionCache::make(true), geometry,
                                       request.pack_row_major_sources);
    errors.push_back(graph ? "" : graph.error().message());
    // Appends, so the vector should come in empty for positions to match the requests. A failed
    // request leaves a null pointer that keeps the later ones in place.
    graphs.push_back(graph ? *graph : nullptr);
  }
  return errors;
}

// The counterpart of alone(): the requests go in as one call and the results come back through a
// callback that names the request by index.
std::vector<std::string> together(std::span<const ExpansionRequest> requests, bool checkpoints,
                                  std::vector<std::shared_ptr<const TileGraph>>& graphs) {
  // Filled with a marker, so a request whose callback never runs differs from the expected errors
  // instead of passing unnoticed.
  std::vector<std::string> errors(requests.size(), "not done");
  graphs.assign(requests.size(), nullptr);
  std::vector<estimate::geometry::GeometryAnalysis> geometries(requests.size());
  std::mutex mutex;
  expand_tiles_shared(requests, checkpoints, ExpansionCache::make(true), geometries,
                      [&](std::size_t k, ExpandedGraph graph) {
                        // Results may be delivered from several threads, and the callback writes
                        // to vectors shared between them. It refers to locals of this function, so
                        // it must not run after expand_tiles_shared returns.
                        std::lock_guard lock(mutex);
                        // The marker is gone after the first delivery, so a second one for the
                        // same index is caught here.
                        EXPECT_EQ(errors[k], "not done") << "request " << k << " done twice";
                        errors[k] = graph ? "" : graph.error().message();
                        graphs[k] = graph ? *graph : nullptr;
                      });
  return errors;
}

TEST(SharedLowering, ExpansionsMadeTogetherEqualThoseMadeAlone) {
  const mid::MidProgram plain = chain();
  mid::MidProgram staged = chain();
  set_packing(staged.operations[3], mid::PackingPolicy::Staged);
  const mid::MidProgram elsewhere = chain(4);
  for (const bool checkpoints : {false, true}) {
    SCOPED_TRACE(checkpoints ? "checkpoints" : "no checkpoints");
    // The mix covers a variant that differs late, a packed one, an exact duplicate of the first
    // request, and a program with other values that shares no prefix with the rest.
    const std::vector<ExpansionRequest> requests{
        {&plain, false}, {&staged, true}, {&plain, true}, {&plain, false}, {&elsewhere, false}};
    std::vector<std::shared_ptr<const TileGraph>> expected;
    std::vector<std::shared_ptr<const TileGraph>> made;
    const auto expected_errors = alone(requests, checkpoints, expected);
    // Messages are compared before the graphs, so a request that failed or was not delivered is
    // reported as such first.
    EXPECT_EQ(together(requests, checkpoints, made), expected_errors);
    for (std::size_t k = 0; k < requests.size(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_TRUE(expected[k]) << expected_errors[k];
      ASSERT_TRUE(made[k]);
      expect_same_graph(*made[k], *expected[k]);
    }
    // The variants differ where they should: packing and staging add rearrangements.
    EXPECT_LT(expected[0]->kernel_runs.size(), expected[2]->kernel_runs.size());
    EXPECT_LT(expected[0]->kernel_runs.size(), expected[1]->kernel_runs.size());
    // Four tiles in place of eight for a and a2 give fewer shards. Together with the two checks
    // above, this makes sure the graphs compared in the loop are not all alike.
    EXPECT_NE(expected[0]->values.size(), expected[4]->values.size());
  }
}

TEST(SharedLowering, AFailureInTheSharedOperationsReachesEveryRequest) {
  mid::MidProgram broken = chain();
  // Two inputs: the copy fails when it is lowered.
  broken.operations[1].inputs.push_back(broken.operations[1].inputs.front());
  // Copied after the fault was put in, so the three requests share the broken operation.
  mid::MidProgram staged = broken;
  set_packing(staged.operations[3], mid::PackingPolicy::Staged);
  const std::vector<ExpansionRequest> requests{{&broken, false}, {&broken, true}, {&staged, true}};
  // The failing copy is operation 1, inside the shared prefix of 3. Its error therefore arises in
  // work done once and has to be handed to each request.
  ASSERT_EQ(shared_lowering_prefix(requests[0], requests[2], false), 3u);
  std::vector<std::shared_ptr<const TileGraph>> graphs;
  const auto expected = alone(requests, false, graphs);
  // Without this, the comparison below could pass with three successful expansions.
  ASSERT_FALSE(expected[0].empty());
  EXPECT_EQ(together(requests, false, graphs), expected);
}

}  // namespace shared

}  // namespace
}  // namespace zaz_ozazoda::low::expand
