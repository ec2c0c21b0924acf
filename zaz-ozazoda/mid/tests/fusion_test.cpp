/*
 * Checks the rewrites that merge neighbouring kernels: a sum into the Gelu or layer norm that
 * reads it, a residual sum with the row statistics of a norm, and a kernel with the FP8 cast of
 * its result. The region structs build a short operation list over a fixture's value table; a pass
 * edits both in place and returns whether it fused anything. Some fusions are taken only when the
 * estimated cost falls, so the rows per tile chosen in a test decide its outcome. A refusal must
 * leave the operations unchanged. The last test goes through the program-level driver, which
 * returns a new program and leaves its own alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zaz-ozazoda/mid/elementwise.h"
#include "zaz-ozazoda/mid/output_fusion.h"
#include "zaz-ozazoda/mid/residual.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::mid::testing;
using zaz_ozazoda::kernel::TileKernelSpec;
namespace tensor = zaz_ozazoda::tensor;

const OperandIndexing kElementwise = OperandIndexing::Elementwise{0};

// The operation must hold a kernel: the pointer from get_if is dereferenced directly, and std::get
// throws for any other Compute alternative. The reference points into the operation, so it ends
// with it.
const TileKernelSpec& kernel_spec(const MidOperation& op) {
  return std::get<Compute::Kernel>(op.kind.get_if<Compute>()->value).kernel;
}

TEST(CompatibleFusion, BiasMustBroadcastAlongTheLastAxis) {
  const auto r = tensor_type({8, 16});
  struct Case {
    const char* name;
    TileKernelSpec fused;
    tensor::TensorType a, b;
    bool ok;
  };
  // The first operand is the data and the second the bias or other summand; the result is [8, 16]
  // throughout. A leading 1 still describes one bias row for all 8 rows, but a leading 2 does not.
  // Swapping the operands is refused although a sum is symmetric, because the fused kernel gives
  // each position a fixed role. The fused layer norm broadcasts nothing, so both of its summands
  // need the full shape.
  const std::vector<Case> cases{
      {"bias [n]", TileKernelSpec::BiasGelu{}, r, tensor_type({16}), true},
      {"bias [1, n]", TileKernelSpec::BiasGelu{}, r, tensor_type({1, 16}), true},
      {"bias [2, n]", TileKernelSpec::BiasGelu{}, r, tensor_type({2, 16}), false},
      {"bias first", TileKernelSpec::BiasGelu{}, tensor_type({16}), r, false},
      {"f32 bias", TileKernelSpec::BiasGelu{}, r, tensor_type({16}, {.precision = Precision::f32()}), false},
      {"add layer norm", TileKernelSpec::AddLayerNorm{}, r, r, true},
      {"broadcast layer norm", TileKernelSpec::AddLayerNorm{}, r, tensor_type({16}), false},
      {"other kernel", TileKernelSpec::Gelu{}, r, r, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elementwise::compatible_fusion(c.fused, c.a, c.b, r), c.ok) << c.name;
  }
}

// s = Add(x, bias); y = Gelu(s); y yielded.
struct BiasGeluRegion {
  // Four tiles share the 64 rows below, 16 rows each.
  ProgramFixture f{4};
  MidValueId x, bias, s, y;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> yields;

  explicit BiasGeluRegion(Dims bias_dims = {256}) {
    x = f.input({64, 256}, {.tiles = 4});
    // The bias keeps the default of one tile, so it is not split like x.
    bias = f.input(bias_dims);
    s = f.value({64, 256}, {.tiles = 4});
    y = f.value({64, 256}, {.tiles = 4});
    operations = {kernel(TileKernelSpec::Add{}, {x, bias}, {s}, {kElementwise, kElementwise}),
                  kernel(TileKernelSpec::Gelu{}, {s}, {y}, {kElementwise})};
    yields = {y};
  }
  // The yields are passed along because a value leaving the region counts as read, even when no
  // operation in the list reads it.
  bool fuse() { return elementwise::fuse_region(operations, f.program.values, yields); }
};

TEST(ElementwiseFusion, AddThenGeluBecomesBiasGelu) {
  for (Dims bias : {Dims{256}, Dims{1, 256}}) {
    BiasGeluRegion r(bias);
    ASSERT_TRUE(r.fuse());
    ASSERT_EQ(r.operations.size(), 1u);
    EXPECT_EQ(kernel_spec(r.operations[0]), TileKernelSpec{TileKernelSpec::BiasGelu{}});
    // The fused kernel takes the Add's operands in their order and writes the Gelu's result id, so
    // readers of y need no change. s is no longer written.
    EXPECT_EQ(r.operations[0].inputs, (std::vector{r.x, r.bias}));
    EXPECT_EQ(r.operations[0].results, std::vector{r.y});
  }
}

TEST(ElementwiseFusion, PairsThatMustStaySeparate) {
  enum Fault { WideBias, BiasFirst, ComputeBetween, SecondReader, Yielded };
  for (Fault fault : {WideBias, BiasFirst, ComputeBetween, SecondReader, Yielded}) {
    SCOPED_TRACE(fault);
    // WideBias is set up here, through the bias shape, which is why the switch has no case for it.
    BiasGeluRegion r(fault == WideBias ? Dims{2, 256} : Dims{256});
    switch (fault) {
      case BiasFirst:
        // The Add computes the same sum either way, but the fused kernel expects the data first.
        r.operations[0].inputs = {r.bias, r.x};
        break;
      case ComputeBetween: {
        const MidValueId z = r.f.value({64, 256}, {.tiles = 4});
        // This Gelu touches neither s nor y; its position between the two operations is what keeps
        // them apart. Its result is yielded so that it counts as needed.
        r.operations.insert(r.operations.begin() + 1, kernel(TileKernelSpec::Gelu{}, {r.x}, {z}, {kElementwise}));
        r.yields.push_back(z);
        break;
      }
      case SecondReader: {
        const MidValueId z = r.f.value({64, 256}, {.tiles = 4});
        // Fusing would leave s without a writer while this kernel still reads it.
        r.operations.push_back(kernel(TileKernelSpec::Gelu{}, {r.s}, {z}, {kElementwise}));
        r.yields.push_back(z);
        break;
      }
      case Yielded:
        // s now leaves the region, so it has to be written even though the Gelu is its one reading
        // operation.
        r.yields.push_back(r.s);
        break;
      default:
        break;
    }
    // Taken after the fault is in place, so any difference found below comes from the pass.
    const auto operations = r.operations;
    const auto values = r.f.program.values;
    EXPECT_FALSE(r.fuse());
    EXPECT_EQ(r.operations, operations);
    EXPECT_EQ(r.f.program.values, values);
  }
}

TEST(ElementwiseFusion, RepeatBodiesFuseOnTheirOwn) {
  BiasGeluRegion r;
  MidRegion body;
  body.arguments = {r.x, r.bias};
  body.operations = r.operations;
  body.yields = {r.y};
  const MidValueId out = r.f.value({64, 256}, {.tiles = 4});
  // Two rounds with x carried and the bias invariant. The outer list holds nothing but the repeat,
  // so a successful fusion must have happened inside the body.
  std::vector<MidOperation> top{repeat(2, 1, 1, {}, body, {r.x, r.bias}, {out})};
  ASSERT_TRUE(elementwise::fuse_region(top, r.f.program.values, std::vector{out}));
  const auto& fused = top[0].repeat()->body.operations;
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(kernel_spec(fused[0]), TileKernelSpec{TileKernelSpec::BiasGelu{}});

  // A producer outside the body never pairs with a consumer inside it.
  BiasGeluRegion split;
  MidRegion inner;
  inner.arguments = {split.s};
  inner.operations = {split.operations[1]};
  inner.yields = {split.y};
  const MidValueId result = split.f.value({64, 256}, {.tiles = 4});
  // The Add runs once ahead of the loop and s enters the body as its argument. Pairing it with the
  // Gelu would move the sum across the loop boundary.
  std::vector<MidOperation> outer{split.operations[0], repeat(1, 1, 0, {}, inner, {split.s}, {result})};
  EXPECT_FALSE(elementwise::fuse_region(outer, split.f.program.values, std::vector{result}));
  EXPECT_EQ(outer.size(), 2u);
}

TEST(RowMomentsType, TwoNumbersPerRowAndPartition) {
  // Splits [8, columns] into 2 partitions of the rows and `parts` of the columns, so 2 * parts
  // tiles in all. A pad other than 1 rounds each column partition up to a multiple of it with
  // zeros.
  auto split_last = [](std::uint16_t parts, std::uint32_t columns, std::uint32_t pad = 1) {
    tensor::TensorType t = tensor_type({8, columns});
    t.format.layout.tiling = tensor::TensorTiling{
        static_cast<std::uint16_t>(2 * parts),
        1,
        {tensor::AxisTiling{.axis = tensor::TensorAxis::from_end(2), .partitions = 2},
         tensor::AxisTiling{.axis = tensor::TensorAxis::from_end(1), .partitions = parts, .shard_padding_multiple = pad,
                            .padding = pad == 1 ? tensor::Padding::Reject : tensor::Padding::Zero}}};
    return t;
  };
  auto four = residual::row_moments_type(split_last(4, 64));
  ASSERT_TRUE(four);
  // Eight rows, one entry for each of the 4 column partitions, and the two numbers. They are f32
  // although the input is f16.
  EXPECT_EQ(four->shape.dims, (Dims{8, 4, 2}));
  EXPECT_EQ(four->format.precision, Precision::f32());
  // The input counts its axes from the end. The added third dimension would shift that count,
  // making from_end(2) the partition axis and not the rows, so the result counts from the start.
  EXPECT_EQ(four->format.layout.tiling.axes[0].axis, tensor::TensorAxis::from_start(0));
  EXPECT_EQ(four->format.layout.tiling.axes[1].axis, tensor::TensorAxis::from_start(1));
  EXPECT_EQ(four->format.layout.tiling.axes[1].partitions, 4);

  // 24 columns divide evenly in both cases, so it is the partition size that is refused and not a
  // remainder. The accepted split above has 64 / 4 = 16 elements.
  EXPECT_FALSE(residual::row_moments_type(split_last(4, 24)));     // partitions of 6
  EXPECT_FALSE(residual::row_moments_type(split_last(3, 24, 12)));  // 8 filled up to 12

  // Splitting the rows alone leaves the last axis whole, which counts as one partition.
  auto whole = residual::row_moments_type(tensor_type({8, 64}, {.tiles = 4}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->shape.dims, (Dims{8, 1, 2}));
}

// h = Add(a, b); n = LayerNorm(h, g, beta); z = Add(h, a).
struct ResidualRegion {
  ProgramFixture f{4};
  MidValueId a, b, g, beta, h, n, z;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> yields;

  // The row count sets the work per tile on four tiles: 64 gives 16 rows each and 4 gives one. The
  // tests use it to move a fusion across the point where it pays.
  explicit ResidualRegion(std::uint32_t rows = 64) {
    a = f.input({rows, 256}, {.tiles = 4});
    b = f.input({rows, 256}, {.tiles = 4});
    g = f.input({256});
    beta = f.input({256});
    h = f.value({rows, 256}, {.tiles = 4});
    n = f.value({rows, 256}, {.tiles = 4});
    z = f.value({rows, 256}, {.tiles = 4});
    // h has two readers, the norm and the second sum, so a fusion of the first sum with the norm
    // has to keep writing h.
    operations = {kernel(TileKernelSpec::Add{}, {a, b}, {h}, {kElementwise, kElementwise}),
                  kernel(TileKernelSpec::LayerNorm{}, {h, g, beta}, {n}, {kElementwise, kElementwise, kElementwise}),
                  kernel(TileKernelSpec::Add{}, {h, a}, {z}, {kElementwise, kElementwise})};
    yields = {n, z};
  }
};

TEST(ResidualFusion, AFusionThatDoesNotPayLeavesRegionAndValues) {
  // On its own tiles the split norm costs more than the plain one.
  ResidualRegion r;
  const auto operations = r.operations;
  const auto values = r.f.program.values;
  EXPECT_FALSE(residual::fuse(r.operations, r.f.program.values, r.yields));
  EXPECT_EQ(r.operations, operations);
  EXPECT_EQ(r.f.program.values, values);
}

TEST(ResidualFusion, MomentsKernelBehindStoragePreservingCopiesDisappears) {
  // One row per tile: the statistics cost less than a separate sum.
  ResidualRegion r(4);
  // Same shape and tiling as h, so the copy redistributes nothing and the pass can look through
  // it.
  const MidValueId moved = r.f.value({4, 256}, {.tiles = 4});
  // Matches what row_moments_type gives for this input: 4 rows, one partition and two f32 numbers.
  const MidValueId stats = r.f.value({4, 1, 2}, {.precision = Precision::f32(), .tiles = 4});
  r.operations = {r.operations[0], copy_op(r.h, moved),
                  kernel(TileKernelSpec::LayerNormMoments{}, {moved}, {stats}, {OperandIndexing::Local{}})};
  r.yields = {stats};
  const std::size_t values = r.f.program.values.size();
  ASSERT_TRUE(residual::fuse(r.operations, r.f.program.values, r.yields));
  ASSERT_EQ(r.operations.size(), 1u);
  // The fused kernel writes the statistics first and the sum second. It reuses both existing ids,
  // so the yield stays valid and the table does not grow. The copy goes too, as nothing reads its
  // result any more.
  EXPECT_EQ(r.operations[0].results, (std::vector{stats, r.h}));
  EXPECT_EQ(r.f.program.values.size(), values);
}

TEST(ResidualFusion, RedistributedInputGetsAStatisticsCopy) {
  ResidualRegion r;
  // The norm reads h moved onto 2 tiles.
  const MidValueId moved = r.f.value({64, 256}, {.tiles = 2});
  const MidValueId normed = r.f.value({64, 256}, {.tiles = 2});
  r.operations = {r.operations[0], copy_op(r.h, moved),
                  kernel(TileKernelSpec::LayerNorm{}, {moved, r.g, r.beta}, {normed},
                         {kElementwise, kElementwise, kElementwise})};
  // The norm gets a source and a site so that the site derived for the added copy can be checked.
  r.operations[2].source = zaz_ozazoda::graph::OperationId(3);
  r.operations[2].site = LocalSite::from("norm");
  r.operations.push_back(kernel(TileKernelSpec::Add{}, {r.h, r.a}, {r.z}, {kElementwise, kElementwise}));
  r.yields = {normed, r.z};
  ASSERT_TRUE(residual::fuse(r.operations, r.f.program.values, r.yields));
  // The order is now the sum with statistics, the copy of h, the copy of the statistics, the apply
  // kernel and the second sum. The norm became two operations, taking the list from four to five.
  ASSERT_EQ(r.operations.size(), 5u);
  EXPECT_EQ(kernel_spec(r.operations[0]), TileKernelSpec{TileKernelSpec::AddLayerNormMoments{}});
  EXPECT_EQ(r.operations[0].results[1], r.h);
  // 64 rows and a single partition, because the sum is split by rows only. The statistics are
  // produced on the sum's 4 tiles but needed on the norm's 2, hence their own copy.
  EXPECT_EQ(r.f[r.operations[0].results[0]].tensor_type.shape.dims, (Dims{64, 1, 2}));
  // The second sum still finds h under its old id, now written as the second result of the fused
  // kernel.
  EXPECT_EQ(r.operations[4].inputs, (std::vector{r.h, r.a}));
  EXPECT_EQ(r.operations[2].site, LocalSite::from("norm/statistics.copy"));
  EXPECT_EQ(kernel_spec(r.operations[3]), TileKernelSpec{TileKernelSpec::LayerNormApply{1}});
  // The apply kernel reads the moved data first, as the norm did, and the copied statistics last.
  EXPECT_EQ(r.operations[3].inputs.front(), moved);
  EXPECT_EQ(r.operations[3].inputs.back(), r.operations[2].results.front());
}

TEST(ResidualFusion, WriterBetweenPreventsItAndLeavesValues) {
  ResidualRegion r;
  // Another writer into the sum's storage between the sum and the norm.
  const MidValueId other = r.f.value({64, 256}, {.tiles = 4});
  // The Gelu below then writes into the storage that holds the sum. The norm reads that storage
  // after this write, and gathering its statistics in the sum would take them before it.
  r.f[other].storage_group = r.h;
  r.operations.insert(r.operations.begin() + 1, kernel(TileKernelSpec::Gelu{}, {r.a}, {other}, {kElementwise}));
  const auto operations = r.operations;
  const auto values = r.f.program.values;
  EXPECT_FALSE(residual::fuse(r.operations, r.f.program.values, r.yields));
  EXPECT_EQ(r.operations, operations);
  EXPECT_EQ(r.f.program.values, values);
}

// y = Gelu(x); q = Cast(y) to FP8, yielded.
struct CastRegion {
  ProgramFixture f{4};
  MidValueId x, y, q;
  std::vector<MidOperation> operations;
  std::vector<MidValueId> yields;

  CastRegion() {
    x = f.input({64, 256}, {.tiles = 4});
    y = f.value({64, 256}, {.tiles = 4});
    // The value and the cast kernel below name the same FP8 format; the two are set separately and
    // have to agree.
    q = f.value({64, 256}, {.precision = Precision::f8f143(0), .tiles = 4});
    operations = {kernel(TileKernelSpec::Gelu{}, {x}, {y}, {kElementwise}),
                  cast(y, q, Precision::f16(), Precision::f8f143(0))};
    yields = {q};
  }
};

TEST(OutputFusion, SecondReaderOrWideCastIsLeftAlone) {
  for (int fault = 0; fault < 3; ++fault) {
    CastRegion r;
    // Yielding y makes it needed in f16 as well, so the Gelu cannot switch to writing FP8.
    if (fault == 0) r.yields.push_back(r.y);
    // Changes the type of the value alone; the cast kernel keeps its FP8 target. A result wider
    // than FP8 is enough to rule the fusion out.
    if (fault == 1) r.f[r.q].tensor_type.format.precision = Precision::f32();
    // fault 2: the plain pair, which the model does not price cheaper here.
    const auto operations = r.operations;
    EXPECT_FALSE(output_fusion::fuse(r.operations, r.f.program.values, r.yields));
    EXPECT_EQ(r.operations, operations);
  }
}

TEST(ElementwiseFusion, AddThenLayerNormBecomesAddLayerNorm) {
  // One 256-wide row per tile: the sum's fixed start-up outweighs the fused
  // norm's extra per-row work.
  ResidualRegion r(4);
  // Without the second sum, the norm is the one reader of h. Together with yielding n alone, this
  // lets h disappear.
  r.operations.pop_back();
  r.yields = {r.n};
  ASSERT_TRUE(elementwise::fuse_region(r.operations, r.f.program.values, r.yields));
  ASSERT_EQ(r.operations.size(), 1u);
  EXPECT_EQ(kernel_spec(r.operations[0]), TileKernelSpec{TileKernelSpec::AddLayerNorm{}});
  // The two summands come first, then the norm's remaining operands g and beta in their old order.
  EXPECT_EQ(r.operations[0].inputs, (std::vector{r.a, r.b, r.g, r.beta}));
  EXPECT_EQ(r.operations[0].results, std::vector{r.n});

  // The same pair over 16 rows per tile costs more fused and stays apart.
  ResidualRegion wide(64);
  wide.operations.pop_back();
  wide.yields = {wide.n};
  const auto operations = wide.operations;
  EXPECT_FALSE(elementwise::fuse_region(wide.operations, wide.f.program.values, wide.yields));
  EXPECT_EQ(wide.operations, operations);
}

// One 192-wide row per tile: a Gelu writing FP8 itself is cheaper than the
// Gelu and the cast.
TEST(OutputFusion, GeluReadByACastWritesFp8AtTheCast) {
  ProgramFixture f{4};
  const MidValueId x = f.input({4, 192}, {.tiles = 4});
  const MidValueId y = f.value({4, 192}, {.tiles = 4});
  const MidValueId q = f.value({4, 192}, {.precision = Precision::f8f143(0), .tiles = 4});
  std::vector<MidOperation> operations{kernel(TileKernelSpec::Gelu{}, {x}, {y}, {kElementwise}),
                                       cast(y, q, Precision::f16(), Precision::f8f143(0))};
  operations[1].source = zaz_ozazoda::graph::OperationId(7);
  const std::size_t values = f.program.values.size();
  ASSERT_TRUE(output_fusion::fuse(operations, f.program.values, std::vector{q}));
  ASSERT_EQ(operations.size(), 1u);
  // The spec is still the plain Gelu; that it writes FP8 shows only in the type of q.
  EXPECT_EQ(kernel_spec(operations[0]), TileKernelSpec{TileKernelSpec::Gelu{}});
  EXPECT_EQ(operations[0].inputs, std::vector{x});
  EXPECT_EQ(operations[0].results, std::vector{q});
  // y is no longer written, but its entry stays in the table, so ids remain equal to indices.
  EXPECT_EQ(f.program.values.size(), values);
}

TEST(OutputFusion, SourceFormMovesTheFp8ValueWithOneDistributeCopy) {
  // The Gelu stays on its four tiles and writes FP8; one copy then moves the
  // half-size value onto the cast's two tiles.
  ProgramFixture f{4};
  const MidValueId x = f.input({4, 192}, {.tiles = 4});
  const MidValueId y = f.value({4, 192}, {.tiles = 4});
  // From here on the data sits on 2 tiles while the Gelu runs on 4, so its result cannot be
  // written straight into q as in the test before.
  const MidValueId moved = f.value({4, 192}, {.tiles = 2});
  const MidValueId q = f.value({4, 192}, {.precision = Precision::f8f143(0), .tiles = 2});
  std::vector<MidOperation> operations{kernel(TileKernelSpec::Gelu{}, {x}, {y}, {kElementwise}), copy_op(y, moved),
                                       cast(moved, q, Precision::f16(), Precision::f8f143(0))};
  operations[2].site = LocalSite::from("cast");
  const std::size_t values = f.program.values.size();
  ASSERT_TRUE(output_fusion::fuse(operations, f.program.values, std::vector{q}));
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(kernel_spec(operations[0]), TileKernelSpec{TileKernelSpec::Gelu{}});
  EXPECT_EQ(operations[0].inputs, std::vector{x});
  // The one new value is the Gelu's FP8 result on its original four tiles. The f16 value y has 4 *
  // 192 = 768 elements, or 1536 bytes, and the FP8 one takes 768.
  ASSERT_EQ(f.program.values.size(), values + 1);
  const MidValueId written = operations[0].results.at(0);
  // New values are appended, so the id is the table's size before the pass.
  EXPECT_EQ(written, MidValueId(static_cast<std::uint32_t>(values)));
  EXPECT_EQ(f[written].tensor_type.format.precision, Precision::f8f143(0));
  EXPECT_EQ(f[written].tensor_type.format.layout, f[y].tensor_type.format.layout);
  EXPECT_EQ(copy_of(operations[1]).policy, CopyPolicy::DirectRetile);
  EXPECT_EQ(operations[1].inputs, std::vector{written});
  // The copy writes q itself, which leaves the cast nothing to do; its site lives on in the name
  // of the copy.
  EXPECT_EQ(operations[1].results, std::vector{q});
  EXPECT_EQ(operations[1].site, LocalSite::from("cast/distribute"));
}

TEST(OutputFusion, BiasGeluAtTheCastGetsItsBiasCopied) {
  // The biased Gelu runs on one tile and its result is moved to four;
  // fusing at the cast reads x moved there and a bias laid out for the four
  // tiles, which saves three rows of work on the busiest tile.
  ProgramFixture f{4};
  // x, the bias and y all default to one tile, so that tile works on 4 rows. After fusion each of
  // four tiles has one.
  const MidValueId x = f.input({4, 192});
  const MidValueId bias = f.input({192});
  const MidValueId y = f.value({4, 192});
  const MidValueId moved = f.value({4, 192}, {.tiles = 4});
  const MidValueId q = f.value({4, 192}, {.precision = Precision::f8f143(0), .tiles = 4});
  std::vector<MidOperation> operations{
      kernel(TileKernelSpec::BiasGelu{}, {x, bias}, {y}, {kElementwise, kElementwise}), copy_op(y, moved),
      cast(moved, q, Precision::f16(), Precision::f8f143(0))};
  operations[0].site = LocalSite::from("gelu");
  const std::size_t values = f.program.values.size();
  ASSERT_TRUE(output_fusion::fuse(operations, f.program.values, std::vector{q}));
  ASSERT_EQ(operations.size(), 3u);
  // The copy now moves x; the bias copy comes just before the fused kernel.
  EXPECT_EQ(operations[0].inputs, std::vector{x});
  // The copy keeps its destination id, but `moved` now holds x where it used to hold the Gelu's
  // result.
  EXPECT_EQ(operations[0].results, std::vector{moved});
  ASSERT_EQ(f.program.values.size(), values + 1);
  const MidValueId copied = MidValueId(static_cast<std::uint32_t>(values));
  EXPECT_EQ(operations[1].inputs, std::vector{bias});
  // The bias was laid out for one tile, which no longer matches a kernel running on four, so it
  // gets a new value and a copy of its own.
  EXPECT_EQ(operations[1].results, std::vector{copied});
  EXPECT_EQ(operations[1].site, LocalSite::from("gelu/parameter.copy").at(1));
  EXPECT_EQ(f[copied].tensor_type.format.layout.tiling.tile_count, 4);
  EXPECT_EQ(kernel_spec(operations[2]), TileKernelSpec{TileKernelSpec::BiasGelu{}});
  // Both operands now refer to the four-tile values; the original x and bias are read by the
  // copies alone.
  EXPECT_EQ(operations[2].inputs, (std::vector{moved, copied}));
  EXPECT_EQ(operations[2].results, std::vector{q});
}

TEST(OutputFusion, BaseWithSixElementPartitionsIsRefused) {
  // A layer norm over one row whose last axis is cut 4 ways pays as an FP8
  // writer with 8-element partitions but must not with 6-element ones.
  for (std::uint32_t width : {32u, 24u}) {
    SCOPED_TRACE(width);
    ProgramFixture f{4};
    auto split_last = [&](MidValueId id) {
      // Replaces the tiling after the value is made, since ValueSpec can split along axis 0 only.
      // The id is returned so that the call can wrap the creation.
      f[id].tensor_type.format.layout.tiling = tensor::TensorTiling{
          4, 1, {tensor::AxisTiling{.axis = tensor::TensorAxis::from_end(1), .partitions = 4}}};
      return id;
    };
    const MidValueId x = split_last(f.input({1, width}));
    const MidValueId g = f.input({width});
    const MidValueId beta = f.input({width});
    const MidValueId y = split_last(f.value({1, width}));
    // q has the same tiling as y, so no copy is needed and the norm can write q directly.
    const MidValueId q = split_last(f.value({1, width}, {.precision = Precision::f8f143(0)}));
    std::vector<MidOperation> operations{
        kernel(TileKernelSpec::LayerNorm{}, {x, g, beta}, {y}, {kElementwise, kElementwise, kElementwise}),
        cast(y, q, Precision::f16(), Precision::f8f143(0))};
    const auto before = operations;
    const bool fused = output_fusion::fuse(operations, f.program.values, std::vector{q});
    if (width == 24) {
      EXPECT_FALSE(fused);
      EXPECT_EQ(operations, before);
    } else {
      ASSERT_TRUE(fused);
      ASSERT_EQ(operations.size(), 1u);
      EXPECT_EQ(kernel_spec(operations[0]), TileKernelSpec{TileKernelSpec::LayerNorm{}});
      EXPECT_EQ(operations[0].results, std::vector{q});
    }
  }
}

TEST(ElementwiseFusions, DriverReturnsAFasterCopyOrNothing) {
  // The residual sum with one row per tile fuses and pays.
  ResidualRegion r(4);
  const MidValueId moved = r.f.value({4, 256}, {.tiles = 4});
  const MidValueId stats = r.f.value({4, 1, 2}, {.precision = Precision::f32(), .tiles = 4});
  // The driver works on a whole program, so the operations and yields go into the fixture's
  // program here and not into the region's own lists.
  r.f.program.operations = {r.operations[0], copy_op(r.h, moved),
                            kernel(TileKernelSpec::LayerNormMoments{}, {moved}, {stats}, {OperandIndexing::Local{}})};
  r.f.program.yields = {stats};
  // The starting program needs its cycle estimate filled in before the fused copy can be compared
  // with it.
  ASSERT_TRUE(r.f.program.refresh_estimates());
  const MidProgram before = r.f.program;
  auto fused = r.f.program.with_elementwise_fusions(0, 586'960);
  // The result is a separate program; the one it was called on must not change, whether or not
  // something fused.
  EXPECT_EQ(r.f.program, before);
  ASSERT_TRUE(fused);
  {
    EXPECT_LT(fused->estimated_cycles, before.estimated_cycles);
    EXPECT_EQ(fused->operations.size(), 1u);
    // The same copy over a budget it does not fit; a budget above the
    // ceiling counts as the ceiling.
    const std::uint64_t total = fused->peak_memory.total;
    // The first argument is added to the program's peak memory and the sum has to fit the budget:
    // 0 + total just fits a budget of total, and 1 + total does not. With the budget capped at
    // 586'960, the most that can be added is 586'960 - total, and one more is refused.
    EXPECT_TRUE(r.f.program.with_elementwise_fusions(0, total));
    EXPECT_FALSE(r.f.program.with_elementwise_fusions(1, total));
    EXPECT_TRUE(r.f.program.with_elementwise_fusions(586'960 - total, 1'000'000));
    EXPECT_FALSE(r.f.program.with_elementwise_fusions(586'960 - total + 1, 1'000'000));
  }

  // Nothing to fuse.
  CastRegion plain;
  // A lone Gelu has no partner to merge with, so the driver returns nothing even though memory is
  // no obstacle.
  plain.f.program.operations = {plain.operations[0]};
  plain.f.program.yields = {plain.y};
  EXPECT_FALSE(plain.f.program.with_elementwise_fusions(0, 586'960));
}

}  // namespace
