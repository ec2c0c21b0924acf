// The price of one mid-level operation on its most loaded tile.
#include "zaz-ozazoda/estimate/operation_cost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/estimate/geometry.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::tensor;
using zaz_ozazoda::estimate::mid::local_tensor;
using zaz_ozazoda::estimate::mid::operation_cost;
using zaz_ozazoda::estimate::mid::operation_cycles;
using zaz_ozazoda::estimate::mid::OperationCost;
using zaz_ozazoda::kernel::TileKernelSpec;

namespace {

using Dims = std::vector<std::uint32_t>;
using Copy = MidOperationKind::Copy;

// Cuts an axis, counted from 0 at the front, into the given number of partitions. Block size and
// padding keep their defaults, so a test that needs them sets them on the returned value.
AxisTiling split(std::uint16_t axis, std::uint16_t partitions) {
  return AxisTiling{.axis = TensorAxis::from_start(axis), .partitions = partitions};
}

// Memory class is the same for every layout built here, so two layouts from this helper can differ
// in tiling and element order alone.
Layout layout(TensorTiling tiling, ElementOrder order = {}) {
  return Layout{order, std::move(tiling), MemoryClass::Ipu21Standard};
}

// In these tilings the first number is the tile count. Each halves tiling pairs two tiles with one
// axis in two partitions, so a 4 by 8 value leaves 16 elements on each tile.
const Layout kOneTile = layout({1, 1, {}});
const Layout kRowHalves = layout({2, 1, {split(0, 2)}});
const Layout kColumnHalves = layout({2, 1, {split(1, 2)}});
// A linear tiling deals out the flattened elements in blocks, here of 16, instead of cutting a
// named axis. With one tile everything still lands together, but copies to or from it cut their
// fragments differently.
const Layout kLinear = layout({1, 1, {AxisTiling{.axis = TensorAxis::linear(), .block_size = 16}}});

// A program's value table, built value by value.
struct Values {
  // A value's id is its index in this vector, so entries must not be removed or reordered once an
  // id has been handed out.
  std::vector<MidValue> all;

  // The id is taken from the size before the push, which makes it the index of the new entry.
  // Types default to F16, 2 bytes an element, which the byte counts in the tests below rely on.
  MidValueId add(Dims dims, Layout l, Precision p = Precision::f16(), OwnerMap owners = {}) {
    const MidValueId id(static_cast<std::uint32_t>(all.size()));
    all.push_back(MidValue{
        TensorType{TensorShape{std::move(dims)}, TensorFormat{p, std::move(l)}}, std::move(owners), id, {}, id});
    return id;
  }
};

// Ids are not checked against any table, which lets a test build an operation that names a missing
// value.
MidOperation operation(std::vector<MidValueId> inputs, std::vector<MidValueId> results, MidOperationKind kind) {
  MidOperation op;
  op.inputs = std::move(inputs);
  op.results = std::move(results);
  op.kind = std::move(kind);
  return op;
}

// Prices a copy with one source and one destination. The result is empty when the copy cannot be
// priced, so comparing it with a plain cost also checks that a price exists.
std::optional<OperationCost> copy(Values& v, MidValueId from, MidValueId to, Copy kind = {}) {
  return operation_cost(operation({from}, {to}, kind), v.all);
}

TEST(OperationCost, WhatCannotBePriced) {
  Values v;
  const MidValueId ok = v.add({4, 8}, kOneTile);
  // Axis 4 does not exist in a shape of two axes, so this tiling cannot be resolved to shards.
  const MidValueId unresolvable = v.add({4, 8}, layout({1, 1, {split(4, 2)}}));
  MidRepeat repeat;
  // A repeat has a price, and it is zero. That differs from having no price, which is what the
  // copies below with a missing source, a missing destination or an id outside the table give.
  EXPECT_EQ(operation_cost(operation({}, {}, repeat), v.all), OperationCost{});
  EXPECT_EQ(operation_cost(operation({ok}, {}, Copy{}), v.all), std::nullopt);
  EXPECT_EQ(operation_cost(operation({ok}, {MidValueId(9)}, Copy{}), v.all), std::nullopt);
  EXPECT_EQ(operation_cost(operation({MidValueId(9)}, {ok}, Copy{}), v.all), std::nullopt);
  EXPECT_EQ(operation_cost(operation({}, {ok}, Copy{}), v.all), std::nullopt);
  EXPECT_EQ(operation_cost(operation({ok}, {unresolvable}, Copy{}), v.all), std::nullopt);
  // A source that does not resolve is priced as the largest shard, not refused.
  const auto from_unresolvable = copy(v, unresolvable, ok);
  ASSERT_TRUE(from_unresolvable.has_value());
  EXPECT_EQ(from_unresolvable->exchange_cycles, 600u + 16);  // the destination's 64 bytes at 4 a cycle
}

TEST(OperationCost, LocalTensorIsTheLargestStoredShard) {
  Values v;
  AxisTiling padded = split(1, 2);
  // 12 columns are first padded to a multiple of 8, giving 16, and then split in two. Without the
  // padding each half would hold 6 columns instead of 8.
  padded.block_size = padded.padding_multiple = 8;
  padded.padding = Padding::Zero;
  // Five rows in two partitions leave 3 on the fuller tile, so the shard shape is rounded up and
  // not averaged.
  const auto rows = local_tensor(v.all[v.add({5, 12}, layout({4, 1, {split(0, 2), padded}})).value]);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->shape, (TensorShape{{3, 8}}));  // 16 padded columns in two blocks of 8
  // The shard's format keeps the tile count of the whole tensor, although its shape describes one
  // tile.
  EXPECT_EQ(rows->format.layout.tiling.tile_count, 4u);
  const AxisTiling blocks_of_4{.axis = TensorAxis::linear(), .block_size = 4};
  // 28 elements make 7 blocks of 4, and over 3 tiles the fullest one gets 3 blocks. The shard is
  // one-dimensional because a linear tiling cuts the flattened tensor.
  const auto flat = local_tensor(v.all[v.add({4, 7}, layout({3, 1, {blocks_of_4}})).value]);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->shape, (TensorShape{{12}}));  // three of the seven blocks of 4
}

TEST(OperationCost, CopiesThatStayOnTheirTiles) {
  Values v;
  const MidValueId rows = v.add({4, 8}, kRowHalves);
  const MidValueId rows_again = v.add({4, 8}, kRowHalves);
  const MidValueId columns = v.add({4, 8}, kColumnHalves);
  // Same shape and tiling as the first value, but a different owner map. That alone is enough to
  // turn the copy into an exchange.
  const MidValueId rotated = v.add({4, 8}, kRowHalves, Precision::f16(), OwnerMap(1, nullptr));
  // 32 bytes on the largest tile: ceil(32 / 8) + 288.
  const OperationCost local{4 + 288, 0, {}, 0};
  EXPECT_EQ(copy(v, rows, rows_again), local);
  // The tilings differ here, yet the LocalKernel policy makes the copy price as local, with no
  // exchange cycles or row bytes.
  EXPECT_EQ(copy(v, rows, columns, Copy{.policy = CopyPolicy::LocalKernel}), local);
  // Moving: one 32-byte fragment a side, max(3, 8) + 600, 4 x (9 + 1) row bytes.
  const OperationCost moved{4 + 608 + 288, 608, {}, 40};
  EXPECT_EQ(copy(v, rows, rotated), moved);
  // A view in the mapping forces an exchange even when tiling and owners match, and the next check
  // shows that it also overrides the LocalKernel policy.
  EXPECT_EQ(copy(v, rows, rows_again, Copy{.mapping = {{}, AxisFactorView{0, 1, 1, false}}}), moved);
  EXPECT_EQ(
      copy(v, rows, columns, Copy{.mapping = {{}, AxisFactorView{0, 1, 1, false}}, .policy = CopyPolicy::LocalKernel}),
      moved);

  // Nothing to move still costs the copy's fixed price.
  const MidValueId empty = v.add({0}, kOneTile);
  const MidValueId empty_elsewhere = v.add({0}, kOneTile, Precision::f16(), OwnerMap(1, nullptr));
  // With zero bytes the exchange is dropped altogether, including its fixed 600 cycles, even
  // though the owner maps differ. Only the 288 remain.
  EXPECT_EQ(copy(v, empty, empty_elsewhere), (OperationCost{288, 0, {}, 0}));
}

TEST(OperationCost, MovingCopyFragmentsByTransferWidth) {
  Values v;
  // A shifted window is not a grid conversion: 1,000 bytes in 256-byte
  // fragments, max(3 x 4, 250) + 600 cycles and 4 x (9 x 4 + 1) row bytes.
  const MidValueId source = v.add({501}, kOneTile);
  const MidValueId window = v.add({500}, kOneTile);
  EXPECT_EQ(copy(v, source, window, Copy{.mapping = {{1}, std::nullopt}}),
            (OperationCost{125 + 850 + 288, 850, {}, 148}));

  // Into or out of a linear tiling, panel orders cut the fragments.
  struct Case {
    const char* name;
    Dims shape;
    Precision precision;
    Layout source;
    Layout destination;
    std::uint64_t fragments;
  };
  const ElementOrder output = ElementOrder::amp(AmpOrder::Output);
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
  const ElementOrder blocks = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  const Case cases[] = {
      {"F16 output panels into left panels: 32 bytes",
       {4, 64},
       Precision::f16(),
       layout(kLinear.tiling, output),
       layout(kOneTile.tiling, left),
       512 / 32},
      {"F32 output panels into rows: 64 bytes",
       {4, 32},
       Precision::f32(),
       layout(kLinear.tiling, output),
       kOneTile,
       512 / 64},
      {"rows into blocks: 256 bytes", {4, 64}, Precision::f16(), kLinear, layout(kOneTile.tiling, blocks), 2},
      {"left panels out of a linear tiling",
       {4, 64},
       Precision::f16(),
       layout(kOneTile.tiling, left),
       layout(kLinear.tiling, left),
       512 / 32},
      {"neither tiling linear: 256 bytes",
       {4, 64},
       Precision::f16(),
       layout({2, 1, {split(0, 2)}}, output),
       layout(kOneTile.tiling, left),
       2},
  };
  for (const Case& c : cases) {
    Values w;
    const MidValueId from = w.add(c.shape, c.source, c.precision);
    const MidValueId to = w.add(c.shape, c.destination, c.precision);
    const auto cost = copy(w, from, to);
    ASSERT_TRUE(cost.has_value()) << c.name;
    // Row bytes are where the fragment size shows: 16 fragments give 4 x 145 = 580, 8 give 292 and
    // 2 give 76.
    EXPECT_EQ(cost->exchange_rows, 4 * (9 * c.fragments + 1)) << c.name;
    // The exchange takes the larger of 3 cycles a fragment and 128 cycles of transfer. Even 16
    // fragments need only 48, so the time is the same in every case.
    EXPECT_EQ(cost->exchange_cycles, 600u + 512 / 4) << c.name;
  }
}

TEST(OperationCost, CopiesBetweenOrdersRepack) {
  const ElementOrder blocks = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  const ElementOrder transposed_left = ElementOrder::amp(AmpOrder::TransposedLeft);
  // A repack adds its own cycles and a buffer of 2,048 bytes, the size of the F16 shard, on top of
  // the plain copy. The two directions have different prices. The cast case shows neither
  // addition, and its 512 cycles come from the 4,096 bytes of the F32 destination.
  struct Case {
    const char* name;
    ElementOrder from;
    ElementOrder to;
    Precision to_precision;
    OperationCost cost;
  };
  // [16, 64] on one tile: 2,048 F16 bytes, 256 cycles of copying plus 288.
  const Case cases[] = {
      // One coefficient panel of 16 rows by 64 columns: 2 x 6 x 572 + 300.
      {"rows into blocks", ElementOrder::row_major(), blocks, Precision::f16(), {256 + 288 + 7164, 0, {2048, 0}, 0}},
      {"blocks into rows", blocks, ElementOrder::row_major(), Precision::f16(), {256 + 288 + 10240, 0, {2048, 0}, 0}},
      {"micro panels bridge the orders", blocks, transposed_left, Precision::f16(), {256 + 288, 0, {}, 0}},
      {"a cast writes the new order", ElementOrder::row_major(), blocks, Precision::f32(), {512 + 288, 0, {}, 0}},
      {"equal orders", blocks, blocks, Precision::f16(), {256 + 288, 0, {}, 0}},
  };
  for (const Case& c : cases) {
    Values v;
    const MidValueId from = v.add({16, 64}, layout(kOneTile.tiling, c.from));
    const MidValueId to = v.add({16, 64}, layout(kOneTile.tiling, c.to), c.to_precision);
    EXPECT_EQ(copy(v, from, to), c.cost) << c.name << ": " << support::debug(copy(v, from, to));
  }
}

TEST(OperationCost, SumsStagePartialsInBatches) {
  // The first partial seeds the result, so n partials need n - 1 additions. Each stage is charged
  // 600 cycles plus a quarter of its bytes: batches of 3, 3 and 2 cost 672 + 672 + 648 = 1992. The
  // buffer holds the largest batch plus two more results, hence 96 x 5 for batches of 3.
  struct Case {
    const char* name;
    std::uint32_t partials;
    ReductionStaging staging;
    OperationCost cost;
  };
  // The result is 48 F16 elements (96 bytes, 6 blocks of work); a batch of k
  // partials adds 6 x (2k + 11) + 282 cycles.
  const Case cases[] = {
      // 8 additions in batches of 3, 3 and 2; 768 bytes in 3 fragments.
      {"batched by 3", 9, *ReductionStaging::batched(3), {2 * 384 + 372 + 1992, 1992, {96 * 5, 0}, 4 * (27 + 3)}},
      {"complete", 9, ReductionStaging::complete(), {444 + 792, 792, {96 * 10, 0}, 4 * (27 + 1)}},
      {"streamed", 9, ReductionStaging::streamed(), {8 * 360 + 4992, 4992, {96 * 3, 0}, 4 * (72 + 8)}},
      {"batch larger than the partials", 3, *ReductionStaging::batched(7), {372 + 648, 648, {96 * 4, 0}, 4 * (9 + 1)}},
      {"one partial", 1, ReductionStaging::complete(), {0, 0, {96 * 3, 0}, 0}},
      {"no partials", 0, *ReductionStaging::batched(4), {0, 0, {96 * 3, 0}, 0}},
  };
  for (const Case& c : cases) {
    Values v;
    const MidValueId partials = v.add({c.partials, 48}, kOneTile);
    const MidValueId result = v.add({48}, kOneTile);
    const auto cost = operation_cost(operation({partials}, {result}, Compute{Compute::Sum{0, c.staging}}), v.all);
    EXPECT_EQ(cost, c.cost) << c.name << ": " << support::debug(cost);
  }
  Values v;
  const MidValueId partials = v.add({2, 48}, kOneTile);
  const MidValueId result = v.add({48}, kOneTile);
  // The partials have axes 0 and 1 only, so a sum over axis 2 has no price.
  EXPECT_EQ(operation_cost(operation({partials}, {result}, Compute{Compute::Sum{2, {}}}), v.all), std::nullopt);
}

// Axes are set for matrices: the left operand's last axis meets the right operand's second to
// last, and output columns are the result's last axis. Counting from the end starts at 1, which is
// why 0 serves as an invalid axis below.
Product product(std::uint32_t inner_block, std::uint32_t output_columns) {
  Product p;
  p.inner_block = inner_block;
  p.output_columns = output_columns;
  p.axes.left_inner = TensorAxis::from_end(1);
  p.axes.right_inner = TensorAxis::from_end(2);
  p.axes.output_column = TensorAxis::from_end(1);
  return p;
}

TEST(OperationCost, ProductsRunOneKernelPerInnerBlockAndColumnGroup) {
  Values v;
  const MidValueId left = v.add({32, 64}, kOneTile);
  const MidValueId right = v.add({64, 48}, kOneTile);
  const MidValueId result = v.add({32, 48}, kOneTile);
  // Operands and result stay fixed, so any change in price comes from the product's own fields.
  const auto price = [&](const Product& p) {
    return operation_cost(operation({left, right}, {result}, Compute{p}), v.all);
  };
  // Runs of 32 inner by 16 columns, 2 x 3 of them, each
  // ceil(32 / 16) x (ceil(1063 / 4) + ceil(16 x 32 / 4)) + 294 = 1082 cycles.
  EXPECT_EQ(price(product(32, 16)), (OperationCost{1082 * 2 * 3, 0, {}, 0}));
  // A window on the left operand's inner axis leaves one inner block.
  Product windowed = product(32, 16);
  // The window keeps inner elements 16 up to 48 of the left operand, which is 32 elements and so a
  // single block. Three column groups remain.
  windowed.operands[0] = {WindowBound{1, 16, 48}};
  EXPECT_EQ(price(windowed), (OperationCost{1082 * 3, 0, {}, 0}));

  // What cannot be priced.
  Product inverted = product(32, 16);
  // This window starts at 8 and ends at 4. An inverted range leaves the product without a price
  // instead of counting as empty.
  inverted.operands[1] = {WindowBound{0, 8, 4}};
  Product linear_inner = product(32, 16);
  linear_inner.axes.left_inner = TensorAxis::linear();
  Product no_axis = product(32, 16);
  no_axis.axes.right_inner = TensorAxis::from_end(0);
  Product beyond = product(32, 16);
  beyond.axes.output_column = TensorAxis::from_start(2);
  // Zero for either group size is refused as well, since the run counts are extents divided by
  // these sizes.
  for (const Product& p : {product(32, 0), product(0, 16), inverted, linear_inner, no_axis, beyond}) {
    EXPECT_EQ(price(p), std::nullopt) << support::debug(p);
  }
}

TEST(OperationCost, PackedProductOutputsRunWholeRowGroups) {
  // A block-major output with 32-row blocks of 16 columns is written 32
  // columns at a time, however many the product asks for.
  Values v;
  const Layout packed = layout(kOneTile.tiling, ElementOrder::block_major(BlockMajorOrder::matrix(32, 16)));
  const MidValueId left = v.add({32, 64}, kOneTile);
  const MidValueId right = v.add({64, 48}, kOneTile);
  const MidValueId result = v.add({32, 48}, packed);
  const auto cost = operation_cost(operation({left, right}, {result}, Compute{product(64, 256)}), v.all);
  // The result of a single run: all 32 rows by one 32-column group. Its layout must be the packed
  // one for the kernel price to match.
  const TensorType run_result{TensorShape{{32, 32}}, TensorFormat{Precision::f16(), packed}};
  const std::vector<TensorType> run_operands{v.all[left.value].tensor_type, v.all[right.value].tensor_type};
  const TileKernelSpec run = TileKernelSpec::Gemm{.inner_block = 64, .output_columns = 32};
  // The expected price is taken from the kernel model, so this test fixes the shape and number of
  // runs and does not break when the kernel's own price changes.
  const std::uint64_t per_run = zaz_ozazoda::estimate::primitive::kernel_cycles(
      run, zaz_ozazoda::estimate::primitive::Geometry::tensor(run_result), run_operands);
  // 48 columns in groups of 32 take 2 runs, and the second is charged in full although only 16
  // columns are left. The inner extent of 64 fits one block.
  EXPECT_EQ(cost, (OperationCost{per_run * 2, 0, {}, 0}));
}

TEST(OperationCost, KernelsRunOnTheLargestShard) {
  Values v;
  const MidValueId wide = v.add({192}, kRowHalves);
  const MidValueId wide_result = v.add({192}, kRowHalves);
  const Compute::Kernel gelu{TileKernelSpec::Gelu{}, {OperandIndexing::Elementwise{0}}, {}};
  // 96 elements a tile: one 96-column pass of the F16 GeLU kernel.
  EXPECT_EQ(operation_cost(operation({wide}, {wide_result}, Compute{gelu}), v.all), (OperationCost{792, 0, {}, 0}));

  // Moments of the rows a window selects: 2 rows of 96, 168 + 1,080 each.
  const MidValueId rows = v.add({8, 96}, kOneTile);
  const MidValueId moments = v.add({8, 2}, kOneTile, Precision::f32());
  // The window picks rows 2 and 3, and the result type stays at 8 rows throughout. The row count
  // in the price therefore follows the operand's window and not the result.
  Compute::Kernel statistics{TileKernelSpec::LayerNormMoments{}, {OperandIndexing::Local{{WindowBound{0, 2, 4}}}}, {}};
  EXPECT_EQ(operation_cost(operation({rows}, {moments}, Compute{statistics}), v.all),
            (OperationCost{2 * 1248 + 126, 0, {}, 0}));
  // Elementwise indexing reads the whole shard, so the same kernel is now charged for all 8 rows.
  statistics.operands = {OperandIndexing::Elementwise{0}};
  EXPECT_EQ(operation_cost(operation({rows}, {moments}, Compute{statistics}), v.all),
            (OperationCost{8 * 1248 + 126, 0, {}, 0}));
  statistics.operands = {OperandIndexing::Local{{WindowBound{0, 4, 2}}}};
  EXPECT_EQ(operation_cost(operation({rows}, {moments}, Compute{statistics}), v.all), std::nullopt);
}

TEST(OperationCost, InPlaceCastsArePricedRunByRun) {
  const Precision f8 = Precision::f8f143(-1);
  const TileKernelSpec cast = TileKernelSpec::Cast{Precision::f16(), f8};
  // Every call builds its own value table, with source and result equal in shape and tiling, so
  // only the precision and the aliases separate them.
  const auto price = [&](Dims dims, std::vector<OutputAlias> aliases) {
    Values v;
    const MidValueId source = v.add(dims, kOneTile);
    const MidValueId result = v.add(dims, kOneTile, f8);
    const Compute::Kernel kernel{cast, {OperandIndexing::Elementwise{0}}, std::move(aliases)};
    return operation_cost(operation({source}, {result}, Compute{kernel}), v.all);
  };
  // Pairs the kernel's only operand with its only result. The alias {0, 1} tried below does not
  // count as in place and is priced like having no alias.
  const std::vector<OutputAlias> in_place{{0, 0}};
  // Two runs of 32 rows of 1,024 elements, 24 x 683 + 330 each; as a whole
  // the shard would cost 24 x 1,366 + 330.
  EXPECT_EQ(price({64, 1024}, in_place), (OperationCost{2 * 16722, 0, {}, 0}));
  EXPECT_EQ(price({64, 1024}, {}), (OperationCost{33114, 0, {}, 0}));
  EXPECT_EQ(price({64, 1024}, {{0, 1}}), (OperationCost{33114, 0, {}, 0}));
  // A shard the cast kernel cannot cover in runs cannot be cast in place.
  EXPECT_EQ(price({12}, in_place), std::nullopt);
  EXPECT_EQ(price({12}, {}), (OperationCost{24 + 330, 0, {}, 0}));
}

TEST(OperationCost, SequencesAddUpUnlessOneCannotBePriced) {
  Values v;
  const MidValueId rows = v.add({4, 8}, kRowHalves);
  const MidValueId rows_again = v.add({4, 8}, kRowHalves);
  const MidValueId unresolvable = v.add({4, 8}, layout({1, 1, {split(4, 2)}}));
  const MidOperation local_copy = operation({rows}, {rows_again}, Copy{});
  const MidOperation repeat = operation({}, {}, MidRepeat{});
  const MidOperation broken = operation({rows}, {unresolvable}, Copy{});
  // An empty sequence has a price of zero, which keeps it distinct from one that cannot be priced.
  EXPECT_EQ(operation_cycles(std::vector<MidOperation>{}, v.all), 0u);
  // Each local copy costs 4 + 288 = 292 cycles, and the repeat between them adds nothing.
  EXPECT_EQ(operation_cycles(std::vector{local_copy, repeat, local_copy}, v.all), 2u * 292);
  // One operation without a price removes the price of the whole sequence; the 292 cycles already
  // counted are not returned as a partial sum.
  EXPECT_EQ(operation_cycles(std::vector{local_copy, broken}, v.all), std::nullopt);
}

}  // namespace
