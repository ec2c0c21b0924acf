// Product lowering, repeat lowering and multicast relays of the expansion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/low/expand/expand.h"
#include "zaz-ozazoda/low/expand/relay.h"
#include "zaz-ozazoda/low/expand/repeat.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace zaz_ozazoda::low::expand {
namespace {

using kernel::GemmKernelMode;
using kernel::TileKernelSpec;
using mid::MidValueId;
using mid::OperandIndexing;
using mid::testing::ProgramFixture;
using tensor::Precision;
using tensor::TensorAxis;

// Each call builds its own geometry analysis, so no measured geometry passes from one expansion to
// the next. A refused program gives an error in place of the graph, so callers check the result
// before they use it.
Expanded<std::shared_ptr<const TileGraph>> expand(const mid::MidProgram& program, bool checkpoints = false) {
  estimate::geometry::GeometryAnalysis geometry;
  return expand_tiles_analyzed(program, checkpoints, ExpansionCache::make(true), geometry);
}

// Success comes back as the word "expanded" and not as a test failure, so comparing the result
// with an expected message also catches a program that should have been refused but was not.
std::string failure(const mid::MidProgram& program) {
  auto graph = expand(program);
  return graph ? std::string("expanded") : graph.error().message();
}

// Looks at the top-level schedule alone: kernels inside a repeat body are not collected. The
// pointers refer into graph.kernel_runs, so the graph must outlive them. They come in schedule
// order, which the tests rely on when they index them.
std::vector<const kernel::KernelRun*> runs(const TileGraph& graph) {
  std::vector<const kernel::KernelRun*> out;
  for (const BlockOperation& step : graph.schedule.operations) {
    if (const auto* k = step.get_if<BlockOperation::Kernel>()) out.push_back(&graph.kernel_runs.at(k->run));
  }
  return out;
}

// Precondition: the run's spec holds a GEMM, because the pointer from get_if is dereferenced
// directly.
const TileKernelSpec::Gemm& gemm_of(const kernel::KernelRun& run) { return *run.spec().get_if<TileKernelSpec::Gemm>(); }

mid::MidOperation product_op(MidValueId a, MidValueId b, MidValueId out, mid::Product product) {
  return mid::testing::operation(mid::Compute(std::move(product)), {a, b}, {out});
}

// left [K, 4] (inner axis 0), right [K, 8] (inner axis 0) -> [4, 8].
mid::Product row_major_product(std::uint32_t inner_block) {
  mid::Product p;
  p.mode = GemmKernelMode::Initialize;
  p.inner_block = inner_block;
  p.output_columns = 8;
  // The third axis is the right operand's column axis: from_end(1) of [K, 8] is the axis of 8 that
  // output_columns matches. valid_inner stays unset here; a test that needs it assigns it
  // afterwards.
  p.axes = {TensorAxis::from_start(0), TensorAxis::from_start(0), TensorAxis::from_end(1), std::nullopt, std::nullopt};
  return p;
}

// An inner axis of 200 cut into blocks of 64 gives runs of 64, 64, 64 and 8, since 3 * 64 = 192
// leaves 8. All runs add into the same 4 x 8 output, so only the first may initialize it; a later
// one that did so would discard the sums before it.
TEST(ProductLowering, InnerBlocksAccumulateAfterTheFirst) {
  ProgramFixture f(1);
  const MidValueId a = f.input({200, 4});
  const MidValueId b = f.input({200, 8});
  const MidValueId o = f.value({4, 8});
  mid::Product p = row_major_product(64);
  // Limits what counts as useful work, not what is run: with 100 valid inner positions the four
  // blocks hold 64, 36, 0 and 0 of them, yet all four are still expected as runs.
  p.axes.valid_inner = 100;
  f.program.operations.push_back(product_op(a, b, o, p));
  f.program.yields = {o};
  auto graph = expand(f.program);
  ASSERT_TRUE(graph) << graph.error().message();
  const auto all = runs(**graph);
  ASSERT_EQ(all.size(), 4u);
  const std::vector<std::uint32_t> lengths{64, 64, 64, 8};
  const std::vector<std::uint64_t> valid_inner{64, 36, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& spec = gemm_of(*all[i]);
    EXPECT_EQ(spec.inner_block, lengths[i]);
    EXPECT_EQ(spec.output_columns, 8u);
    EXPECT_EQ(spec.mode, i == 0 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate);
    EXPECT_EQ(spec.weights, kernel::GemmWeightLoad::Standard);
    EXPECT_EQ(all[i]->inputs.at(0).extents[0].start, 64 * i);
    ASSERT_TRUE(all[i]->work);
    // Two operations, a multiply and an add, for each of the 4 x 8 outputs and each valid inner
    // position: the second run has 2 * 4 * 8 * 36 = 2304 useful but 4 * 8 * 2 * 64 = 4096
    // executed.
    EXPECT_EQ(all[i]->work->useful, 2u * 4 * 8 * valid_inner[i]);
    EXPECT_EQ(all[i]->work->executed, 4u * 8 * 2 * lengths[i]);
  }
}

TEST(ProductLowering, InterleavedWeightsAndOutputGroups) {
  // Block-major output with 32-row groups: the column groups follow them,
  // capped by the product's own column count.
  for (std::uint32_t columns : {64u, 16u}) {
    ProgramFixture f(1);
    const MidValueId a = f.input({16, 48});
    const MidValueId b = f.input({64, 48});
    // The memory class of the right operand is what turns the expected weight load to Interleaved;
    // the product above, whose operands keep the default format, expects Standard.
    f[b].tensor_type.format.layout.memory_class = tensor::MemoryClass::Ipu21Interleaved;
    const MidValueId o = f.value({64, 16}, {.order = tensor::ElementOrder::block_major(
                                                {tensor::BlockMajorOrder::Kind::Matrix, 32, 16})});
    mid::Product p;
    // The inner axis is 48, less than the block of 64, so it makes one block and the number of
    // runs depends on the column groups alone.
    p.inner_block = 64;
    p.output_columns = columns;
    // from_end(2) makes the first axis of the right operand, 64 long, the column axis; the output
    // [64, 16] carries those columns on its first axis too.
    p.axes = {TensorAxis::from_end(1), TensorAxis::from_end(1), TensorAxis::from_end(2), std::nullopt, std::nullopt};
    f.program.operations.push_back(product_op(a, b, o, p));
    f.program.yields = {o};
    auto graph = expand(f.program);
    ASSERT_TRUE(graph) << graph.error().message();
    const auto all = runs(**graph);
    // 64 columns are capped at the output's group of 32 and give 64 / 32 = 2 runs; 16 columns stay
    // as they are and give 64 / 16 = 4.
    const std::uint32_t group = std::min(columns, 32u);
    ASSERT_EQ(all.size(), 64 / group);
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(gemm_of(*all[i]).output_columns, group);
      EXPECT_EQ(gemm_of(*all[i]).weights, kernel::GemmWeightLoad::Interleaved);
      EXPECT_EQ(all[i]->outputs.at(0).extents[0].start, group * i);
      EXPECT_EQ(all[i]->inputs.at(1).extents[0].start, group * i);
    }
  }
}

// The output has batch axes 2 x 3, hence six matrices and six runs. The left operand lacks the
// leading axis and is reused for both of its positions, while the right operand's single matrix
// serves all six.
TEST(ProductLowering, BatchedProductsRunOncePerMatrix) {
  ProgramFixture f(1);
  const MidValueId a = f.input({3, 16, 4});  // [batch, K, rows]
  const MidValueId b = f.input({1, 16, 8});  // broadcast batch
  const MidValueId o = f.value({2, 3, 4, 8});
  mid::Product p;
  p.inner_block = 16;
  p.output_columns = 8;
  p.axes = {TensorAxis::from_end(2), TensorAxis::from_end(2), TensorAxis::from_end(1), std::nullopt, std::nullopt};
  f.program.operations.push_back(product_op(a, b, o, p));
  f.program.yields = {o};
  auto graph = expand(f.program);
  ASSERT_TRUE(graph) << graph.error().message();
  const auto all = runs(**graph);
  ASSERT_EQ(all.size(), 6u);
  for (std::uint32_t i = 0; i < 6; ++i) {
    const auto& out = all[i]->outputs.at(0).extents;
    // Runs go through the batch axes in row-major order: run 4 writes output matrix (1, 1) and
    // reads left matrix 1 and right matrix 0.
    EXPECT_EQ(std::make_pair(out[0].start, out[1].start), std::make_pair(i / 3, i % 3));
    EXPECT_EQ(all[i]->inputs.at(0).extents[0], (tensor::ShardExtent{0, i % 3, i % 3 + 1, i % 3 + 1}));
    EXPECT_EQ(all[i]->inputs.at(1).extents[0], (tensor::ShardExtent{0, 0, 1, 1}));
    EXPECT_EQ(all[i]->work->useful, 2u * 4 * 8 * 16);
  }
}

TEST(ProductLowering, PackedBatchedProductOfOneGroupRunsOnceOverEveryMatrix) {
  // The packed batched product of the smoke run on one tile: three matrices
  // of one row padded to 16 in the AMP left order, broadcast weights, and a
  // packed output. The left operand keeps each 16-column group of all three
  // matrices together, so no one matrix of it is one byte span.
  const auto padded_rows = [](tensor::Layout layout, std::uint32_t columns_block) {
    // The second-to-last axis, one row per matrix, is zero-padded to 16 within the shard; the last
    // axis is cut into blocks of columns_block and padded to a whole block.
    layout.tiling = tensor::TensorTiling{
        1, 1,
        {tensor::AxisTiling{.axis = TensorAxis::from_end(2), .shard_padding_multiple = 16,
                            .padding = tensor::Padding::Zero},
         tensor::AxisTiling{.axis = TensorAxis::from_end(1), .block_size = columns_block,
                            .padding_multiple = columns_block, .padding = tensor::Padding::Zero}}};
    return layout;
  };
  const auto packed = tensor::ElementOrder::block_major(tensor::BlockMajorOrder::transposed_matrix(64, 16));
  // The same program with one and with two output column groups of 64: only the first lets a
  // single run take all three matrices.
  for (const std::uint32_t columns : {64u, 128u}) {
    ProgramFixture f(1);
    const MidValueId a = f.input({3, 1, 64});
    f[a].tensor_type.format.layout = padded_rows(tensor::Layout::amp_left(64, 1), 16);
    const MidValueId b = f.input({1, 64, columns});
    f[b].tensor_type.format.layout = tensor::Layout::block_major_matrix(64, 1);
    const MidValueId o = f.value({3, 1, columns});
    f[o].tensor_type.format.layout = padded_rows(tensor::Layout{packed, {}, tensor::MemoryClass::Ipu21Standard}, 64);
    mid::Product p;
    p.multiply = Precision::f16();
    p.inner_block = 64;
    p.output_columns = 64;
    p.axes = {TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1), std::nullopt, std::nullopt};
    f.program.operations.push_back(product_op(a, b, o, p));
    f.program.yields = {o};
    auto graph = expand(f.program);
    if (columns == 128) {
      // Two column groups keep the matrices apart in the output, and the
      // left operand cannot be cut per matrix: no run can be bound.
      ASSERT_FALSE(graph);
      // Four spans, because the left operand's 64 columns form 64 / 16 = 4 groups and one matrix
      // has a piece in each of them.
      EXPECT_EQ(graph.error().message(), "invalid kernel binding: kernel operand view of shard BlockValueId(0) has 4 "
                                         "physical byte spans");
      continue;
    }
    ASSERT_TRUE(graph) << graph.error().message();
    const auto all = runs(**graph);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->inputs.at(0).extents[0], (tensor::ShardExtent{0, 0, 3, 3}));
    EXPECT_EQ(all[0]->outputs.at(0).extents[0], (tensor::ShardExtent{0, 0, 3, 3}));
    const auto call = all[0]->call();
    ASSERT_TRUE(call) << call.error().message();
    const auto* implementation = std::get_if<kernel::KernelImplementation::Gemm>(&call->implementation.value);
    ASSERT_NE(implementation, nullptr);
    // The matrices are stacked into one: three times 16 padded rows make 48, so the kernel's row
    // count includes the padding and not just the three real rows.
    EXPECT_EQ(implementation->rows, 48u);
    EXPECT_EQ(implementation->output_group, 64u);
  }
}

// Each case makes one change to the same starting product and compares the message, so a mismatch
// points at a single rule.
TEST(ProductLowering, RefusedProducts) {
  const auto lower = [](auto change) {
    ProgramFixture f(1);
    const MidValueId a = f.input({200, 4});
    const MidValueId b = f.input({200, 8});
    const MidValueId o = f.value({4, 8});
    mid::Product p = row_major_product(64);
    mid::MidOperation op = product_op(a, b, o, p);
    // The change receives the product stored inside op, because product_op took its own copy;
    // editing p at this point would have no effect.
    change(f, op, std::get<mid::Product>(op.kind.get_if<mid::Compute>()->value));
    f.program.operations.push_back(op);
    return failure(f.program);
  };
  const std::string plan = "operator plan is incompatible with its values or block dimensions";
  EXPECT_EQ(lower([](ProgramFixture&, mid::MidOperation&, mid::Product& p) { p.inner_block = 0; }), plan);
  // Five rows on the left do not match an output of four.
  EXPECT_EQ(lower([](ProgramFixture& f, mid::MidOperation& op, mid::Product&) {
              op.inputs[0] = f.input({200, 5});
            }),
            plan);
  // The operands disagree on the inner length, 200 on the left against 100 on the right.
  EXPECT_EQ(lower([](ProgramFixture& f, mid::MidOperation& op, mid::Product&) {
              op.inputs[1] = f.input({100, 8});
            }),
            plan);
  // An axis the operand does not have is reported as a wrapped layout error and not as an
  // incompatible plan.
  EXPECT_EQ(lower([](ProgramFixture&, mid::MidOperation&, mid::Product& p) {
              p.axes.left_inner = TensorAxis::from_end(3);
            }),
            "invalid tensor layout: axis FromEnd(3) is outside rank 2");
  EXPECT_EQ(lower([](ProgramFixture& f, mid::MidOperation& op, mid::Product&) {
              op.results.push_back(f.value({4, 8}));
            }),
            "operation must have exactly one result");
  // Only products record arithmetic work.
  ProgramFixture g(1);
  const MidValueId x = g.input({4, 4});
  const MidValueId y = g.value({4, 4});
  // This kernel expands normally but leaves its work field empty, so code that totals work has to
  // test the field before reading it.
  g.program.operations.push_back(mid::testing::kernel(TileKernelSpec::Gelu{}, {x}, {y}, {OperandIndexing::Elementwise{0}}));
  g.program.yields = {y};
  auto graph = expand(g.program);
  ASSERT_TRUE(graph);
  EXPECT_FALSE(runs(**graph).at(0)->work);
}

// A repeat carrying one [4, 4] value split over tiles 0 and 1 of 4, with
// the body built by `body`.
struct RepeatFixture {
  // Four tiles while the values are split over two, so tiles 2 and 3 take part in the repeat
  // without holding a shard of it.
  ProgramFixture f{4};
  MidValueId input, argument, result;
  std::vector<MidValueId> sequence;
  MidValueId element;
  mid::MidRegion body;

  // The default of three sequence values matches the three iterations that program() asks for; a
  // shorter sequence makes the repeat inconsistent. The body's yields stay empty here, so a test
  // sets them before it calls program().
  explicit RepeatFixture(std::uint32_t sequence_length = 3) {
    input = f.input({4, 4}, {.tiles = 2});
    argument = f.value({4, 4}, {.tiles = 2});
    result = f.value({4, 4}, {.tiles = 2});
    element = f.value({4, 4}, {.tiles = 2});
    for (std::uint32_t i = 0; i < sequence_length; ++i) sequence.push_back(f.input({4, 4}, {.tiles = 2}));
    body.arguments = {argument, element};
    f.program.yields = {result};
  }
  // Works on a copy of f.program, so the fixture's own program gains no operation, and takes the
  // body as it stands at the time of the call. A source, if given, ends up in the repeat's
  // provenance.
  mid::MidProgram program(std::optional<std::uint32_t> source = std::nullopt) {
    mid::MidOperation op = mid::testing::repeat(3, 1, 0, {sequence}, body, {input}, {result});
    if (source) op.source = graph::OperationId(*source);
    mid::MidProgram p = f.program;
    p.operations.push_back(op);
    return p;
  }
};

// Returns the first repeat of the top-level schedule as a reference into the graph, which must
// stay alive while the reference is used.
const BlockRepeat& only_repeat(const TileGraph& graph) {
  for (const BlockOperation& step : graph.schedule.operations) {
    if (const auto* r = step.get_if<BlockOperation::Repeat>()) return *r->repeat;
  }
  KORVEL_INVARIANT(false, "no repeat in the schedule");
  std::abort();
}

// A body that yields its argument untouched needs no kernel and no copy: argument, yield and
// result all rest on the input's shard.
TEST(RepeatLowering, UnchangedYieldSharesTheArgumentsShard) {
  RepeatFixture r;
  r.body.yields = {r.argument};
  auto graph = expand(r.program(5), true);
  ASSERT_TRUE(graph) << graph.error().message();
  const TileGraph& g = **graph;
  const BlockRepeat& repeat = only_repeat(g);
  EXPECT_EQ(repeat.iterations, 3u);
  EXPECT_EQ(repeat.provenance, (WorkProvenance{graph::OperationId(5), r.result, WorkReason::Repeat}));
  ASSERT_EQ(repeat.bindings.size(), 4u);
  // There is one binding per tile of the graph. Those of tiles 2 and 3 are present but empty, so
  // code that walks the bindings must accept empty lists.
  for (std::uint16_t t = 0; t < 4; ++t) {
    const BlockRepeatBinding& binding = repeat.bindings[t];
    EXPECT_EQ(binding.tile, t);
    EXPECT_EQ(binding.carried.size(), t < 2 ? 1u : 0u);
    EXPECT_EQ(binding.iterated.size(), t < 2 ? 1u : 0u);
  }
  const RepeatCarried& carried = repeat.bindings[1].carried.at(0);
  // The yield is the very same shard as the argument, unlike the next test, where a kernel writes
  // it and it becomes a shard of its own.
  EXPECT_EQ(carried.argument, carried.yield);
  EXPECT_EQ(g.values.at(carried.argument.value).definition, ShardDefinition::alias(carried.input));
  EXPECT_EQ(g.values.at(carried.result.value).definition, ShardDefinition::alias(carried.input));
  EXPECT_EQ(g.values.at(carried.input.value).tile, 1);
  const RepeatIterated& iterated = repeat.bindings[1].iterated.at(0);
  ASSERT_EQ(iterated.members.size(), 3u);
  // Members stand in iteration order: iteration i reads the tile 1 shard of sequence value i, so
  // reordering them would feed the body the wrong values.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(iterated.members[i], g.value_views.at(r.sequence[i].value).at(1).shard);
  }
  // The checkpoint follows the repeat; its body holds none.
  EXPECT_TRUE(g.schedule.operations.back().get_if<BlockOperation::Checkpoint>());
  EXPECT_TRUE(repeat.body.operations.empty());
}

// The kernel's {0, 0} alias lets output 0 take the storage of input 0, which is the carried
// argument. That is how the next iteration finds the yield where it reads its argument.
TEST(RepeatLowering, AliasedYieldIsWrittenInPlace) {
  RepeatFixture r;
  const MidValueId next = r.f.value({4, 4}, {.tiles = 2});
  mid::MidOperation step =
      mid::testing::kernel(TileKernelSpec::Add{}, {r.argument, r.element}, {next},
                           {OperandIndexing::Elementwise{0}, OperandIndexing::Elementwise{0}}, {{0, 0}});
  // Gives the body step a graph operation of its own while checkpoints are on, so the count of two
  // below also shows that steps in a body get no checkpoint.
  step.source = graph::OperationId(9);
  r.body.operations = {step};
  r.body.yields = {next};
  auto graph = expand(r.program(), true);
  ASSERT_TRUE(graph) << graph.error().message();
  const BlockRepeat& repeat = only_repeat(**graph);
  const RepeatCarried& carried = repeat.bindings[0].carried.at(0);
  EXPECT_NE(carried.yield, carried.argument);
  // The alias is a writable one here, since the kernel stores its result through it; the unchanged
  // yield above needed only a plain alias.
  EXPECT_EQ((*graph)->values.at(carried.yield.value).definition, ShardDefinition::writable_alias(carried.argument));
  ASSERT_EQ(repeat.body.operations.size(), 2u);  // one run per tile, no checkpoint
  for (const BlockOperation& step : repeat.body.operations) EXPECT_TRUE(step.get_if<BlockOperation::Kernel>());
}

TEST(RepeatLowering, RefusedStructures) {
  {
    RepeatFixture r(2);  // two values for three iterations
    r.body.yields = {r.argument};
    EXPECT_EQ(failure(r.program()),
              "repeat structure is inconsistent with its inputs, arguments, yields, or results");
  }
  {
    // The yield is computed from the argument without aliasing it.
    RepeatFixture r;
    const MidValueId next = r.f.value({4, 4}, {.tiles = 2});
    r.body.operations = {mid::testing::kernel(TileKernelSpec::Gelu{}, {r.argument}, {next},
                                              {OperandIndexing::Elementwise{0}})};
    r.body.yields = {next};
    EXPECT_EQ(failure(r.program()), "repeat carried value 0 cannot alias its body argument");
  }
  {
    // A failure inside the body is logged at both levels.
    RepeatFixture r;
    const MidValueId copy = r.f.value({4, 4}, {.tiles = 2});
    // The indexing is what lowering refuses here: Elementwise{1}, where the accepted kernels in
    // these tests use Elementwise{0}. The yield is the unchanged argument, so the aliasing rule is
    // not what fails.
    r.body.operations = {mid::testing::kernel(TileKernelSpec::Gelu{}, {r.element}, {copy},
                                              {OperandIndexing::Elementwise{1}})};
    r.body.yields = {r.argument};
    support::log::Capture capture;
    EXPECT_EQ(failure(r.program()), "operation must have exactly one result");
    // One event comes from the kernel and one from the repeat around it, while the returned
    // message stays that of the inner failure.
    EXPECT_EQ(capture.find("failed to lower mid operation to tile work").size(), 2u);
  }
}

TEST(RepeatAliasing, YieldsThatCanTakeTheArgumentsStorage) {
  using mid::testing::kernel;
  const MidValueId arg(0), a(1), b(2), c(3);
  // With alias set, the pair {0, 0} says that output 0 shares the storage of input 0; without it
  // no sharing is declared.
  const auto gelu = [](MidValueId from, MidValueId to, bool alias) {
    return kernel(TileKernelSpec::Gelu{}, {from}, {to}, {}, alias ? std::vector<mid::OutputAlias>{{0, 0}}
                                                                  : std::vector<mid::OutputAlias>{});
  };
  // Through a chain of aliases.
  const std::vector<mid::MidOperation> chain{gelu(arg, a, true), gelu(a, b, true)};
  // b shares with a, and a with arg, so the yield already lies in the argument's storage.
  EXPECT_TRUE(expand::repeat::repeat_yield_can_alias(b, arg, chain));
  // Read before the yield is produced: fine; read by the producer or after: not.
  EXPECT_TRUE(expand::repeat::repeat_yield_can_alias(b, arg, std::vector{gelu(arg, a, false), gelu(c, b, false)}));
  // Here b is produced first. If it were placed in arg's storage, the later read of arg would see
  // the new value instead of the old one.
  EXPECT_FALSE(expand::repeat::repeat_yield_can_alias(b, arg, std::vector{gelu(c, b, false), gelu(arg, a, false)}));
  // A local copy that reuses the storage carries the argument along.
  mid::MidOperation reuse = mid::testing::copy_op(arg, a);
  // From here on a stands for arg's storage, so reading a after b is written is a late read of the
  // argument, although arg itself is not named again.
  reuse.kind.get_if<mid::MidOperationKind::Copy>()->reuse_local = true;
  EXPECT_FALSE(expand::repeat::repeat_yield_can_alias(b, arg, std::vector{reuse, gelu(c, b, false), gelu(a, c, false)}));
  // No operation produces b, so there is no write that could be directed into the argument's
  // storage.
  EXPECT_FALSE(expand::repeat::repeat_yield_can_alias(b, arg, std::vector<mid::MidOperation>{}));
}

// ---- relays ------------------------------------------------------------------

// Sources on tiles 0.. each holding one row of one slice of a
// [slices, rows, 8] F16 tensor, all multicast to destinations on `targets`.
struct RelayFixture {
  TileGraph graph;
  // Held apart from the graph: tests edit this list before select() and compare it with the phase
  // afterwards to see whether the phase was left alone.
  std::vector<LogicalExchange> exchanges;
  std::vector<BlockValueId> destinations;

  // The id equals the index in graph.values, and lookups by id depend on that, so shards are
  // appended and not reordered.
  BlockValueId add(std::uint16_t tile, std::vector<tensor::ShardExtent> extents, Precision precision) {
    BlockValue v;
    v.id = BlockValueId(static_cast<std::uint32_t>(graph.values.size()));
    v.tile = tile;
    v.tensor_type.shape.dims = {16, 16, 8};
    v.tensor_type.format.precision = precision;
    v.extents = std::move(extents);
    v.definition = ShardDefinition::staging();
    graph.values.push_back(v);
    return v.id;
  }

  RelayFixture(std::uint16_t tiles, std::uint32_t slices, std::uint32_t rows, std::vector<std::uint16_t> targets) {
    graph.tile_count = tiles;
    const std::vector<tensor::ShardExtent> whole{{0, 0, slices, slices}, {1, 0, rows, rows}, {2, 0, 8, 8}};
    // Destinations are added first and take the ids from 0; the sources follow. Each destination
    // holds the whole tensor.
    for (std::uint16_t t : targets) destinations.push_back(add(t, whole, Precision::f16()));
    std::uint16_t tile = 0;
    for (std::uint32_t s = 0; s < slices; ++s) {
      for (std::uint32_t r = 0; r < rows; ++r) {
        std::vector<tensor::ShardExtent> box{{0, s, s + 1, s + 1}, {1, r, r + 1, r + 1}, {2, 0, 8, 8}};
        // Sources go round tiles 0 to 7, while the tests put their targets on 8 and up, so no
        // destination tile also sends. Four slices of eight rows give 32 sources, four on each of
        // the eight tiles.
        const BlockValueId source = add(static_cast<std::uint16_t>(tile++ % 8), box, Precision::f16());
        LogicalExchange e{ShardView{source, box}, {}};
        // Source and destination use the same box, so a row lands at its own place in the whole
        // tensor.
        for (BlockValueId d : destinations) e.destinations.push_back(ShardView{d, box});
        exchanges.push_back(std::move(e));
      }
    }
  }

  // Builds the phase from exchanges as the list stands at the call and replaces the graph's
  // phases, so edits to the list must come first.
  Expanded<void> select() {
    graph.exchange_phases = {ExchangePhase{exchanges, {}, ExchangePhaseId(0)}};
    return relay::select(graph, geometry);
  }

  // Kept in the fixture so that a test can read the traversal count after select() has run.
  estimate::geometry::GeometryAnalysis geometry;
};

// Each slice of eight rows becomes one panel with a relay of its own. The relays take tiles 63,
// 62, 61 and 60, away from the sources on 0 to 7 and the destinations on 8 to 10.
TEST(Relays, GatherPanelsOnTheHighestFreeTiles) {
  RelayFixture r(64, 4, 8, {8, 9, 10});
  // New shards are appended, so the relays are found from this index on.
  const std::size_t before = r.graph.values.size();
  support::log::Capture capture;
  ASSERT_TRUE(r.select());
  const auto events = capture.find("selected packed multicast relays");
  ASSERT_EQ(events.size(), 1u);
  for (const char* field : {"phase", "relays", "before_cycles", "after_cycles", "before_bytes", "after_bytes"}) {
    EXPECT_TRUE(events[0].field(field)) << field;
  }
  EXPECT_EQ(events[0].field("relays"), "4");
  ASSERT_EQ(r.graph.values.size(), before + 4);
  for (std::uint16_t i = 0; i < 4; ++i) {
    const BlockValue& relay = r.graph.values[before + i];
    EXPECT_EQ(relay.tile, 63 - i);
    EXPECT_EQ(relay.definition, ShardDefinition::exchange_staging());
    EXPECT_EQ(relay.extents[0], (tensor::ShardExtent{0, i, i + 1u, i + 1u}));
  }
  // 32 gathering pieces, then one multicast per panel.
  const auto& exchanges = r.graph.exchange_phases[0].exchanges;
  // The phase began with 32 exchanges of three destinations each. Now each row travels once to its
  // relay, and only four exchanges go to all three destinations.
  ASSERT_EQ(exchanges.size(), 32u + 4u);
  EXPECT_EQ(exchanges.back().destinations.size(), 3u);
  EXPECT_EQ(exchanges.back().order, zaz_ozazoda::storage::movement::CopyOrder::Physical);
}

TEST(Relays, PhasesLeftAlone) {
  {
    // One destination each: neither touched nor priced.
    RelayFixture r(64, 4, 8, {8});
    ASSERT_TRUE(r.select());
    EXPECT_EQ(r.graph.exchange_phases[0].exchanges, r.exchanges);
    EXPECT_EQ(r.geometry.traversal_count(), 0u);
  }
  {
    // One small panel: the relay's own storage outweighs what the
    // destinations save, so the candidate is refused and its shard dropped.
    RelayFixture r(64, 1, 2, {8, 9});
    const std::size_t before = r.graph.values.size();
    support::log::Capture capture;
    ASSERT_TRUE(r.select());
    EXPECT_EQ(r.graph.exchange_phases[0].exchanges, r.exchanges);
    EXPECT_EQ(r.graph.values.size(), before);
    EXPECT_GT(r.geometry.traversal_count(), 0u);
    EXPECT_TRUE(capture.find("selected packed multicast relays").empty());
  }
  {
    // Twenty panels do not fit on sixteen tiles.
    RelayFixture r(16, 20, 1, {8, 9});
    const std::size_t before = r.graph.values.size();
    ASSERT_TRUE(r.select());
    EXPECT_EQ(r.graph.exchange_phases[0].exchanges, r.exchanges);
    EXPECT_EQ(r.graph.values.size(), before);
  }
  {
    // A missing row leaves a gap in its panel: the whole phase stays.
    RelayFixture r(64, 4, 8, {8, 9, 10});
    // Index 5 is row 5 of slice 0, as the rows of a slice are adjacent in the list. The other
    // three panels are complete, yet no relay is made for them either.
    r.exchanges.erase(r.exchanges.begin() + 5);
    const std::size_t before = r.graph.values.size();
    ASSERT_TRUE(r.select());
    EXPECT_EQ(r.graph.exchange_phases[0].exchanges, r.exchanges);
    EXPECT_EQ(r.graph.values.size(), before);
  }
  {
    // Exchanges in panel order, padded or changing precision do not qualify.
    RelayFixture r(64, 4, 8, {8, 9, 10});
    for (auto& e : r.exchanges) e.order = zaz_ozazoda::storage::movement::CopyOrder::Panels;
    ASSERT_TRUE(r.select());
    EXPECT_EQ(r.graph.exchange_phases[0].exchanges, r.exchanges);
  }
  {
    RelayFixture r(64, 4, 8, {8, 9, 10});
    // Only the destination on tile 9 changes; the sources and the other two destinations stay F16,
    // so one mismatch is enough to rule the relays out.
    r.graph.values[r.destinations[1].value].tensor_type.format.precision = Precision::f8f143(0);
    ASSERT_TRUE(r.select());
    EXPECT_EQ(r.graph.exchange_phases[0].exchanges, r.exchanges);
  }
}

// The box is cut at each index of the first axis and every 16 of the last: 4 - 2 = 2 slices times
// 48 / 16 = 3 blocks make six panels.
TEST(Relays, PanelViews) {
  const std::vector<tensor::ShardExtent> box{{0, 2, 4, 4}, {1, 0, 3, 4}, {2, 0, 40, 48}};
  const auto panels = relay::panel_views(box, 16);
  ASSERT_EQ(panels.size(), 2u * 3u);
  // Padding of the middle axis is dropped: its physical end of 4 becomes 3.
  EXPECT_EQ(panels[0], (std::vector<tensor::ShardExtent>{{0, 2, 3, 3}, {1, 0, 3, 3}, {2, 0, 16, 16}}));
  // Padding of the last axis is kept and counted as data: the box is valid up to 40, but this
  // panel runs from 32 to 48 with a logical end of 48.
  EXPECT_EQ(panels[5], (std::vector<tensor::ShardExtent>{{0, 3, 4, 4}, {1, 0, 3, 3}, {2, 32, 48, 48}}));
}

}  // namespace
}  // namespace zaz_ozazoda::low::expand
