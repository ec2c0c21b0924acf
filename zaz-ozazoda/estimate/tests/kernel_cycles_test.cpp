// Geometries, shard bytes, casts, re-packing and the per-kernel cycle formulas.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "zaz-ozazoda/estimate/geometry.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"
#include "zaz-ozazoda/estimate/tensor_bytes.h"

using namespace zaz_ozazoda::tensor;
using namespace zaz_ozazoda::estimate;
using primitive::Geometry;

namespace {

// Serves two purposes in the expectations: the value at which saturating sums and products stop,
// and the answer for a layout or kernel that cannot be priced at all. A caller that looks for the
// cheapest choice can compare it like any other number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using Dims = std::vector<std::uint32_t>;

// One tile holding the whole tensor.
TensorType whole(Dims dims, Precision precision = Precision::f16(), ElementOrder order = {},
                 MemoryClass memory = MemoryClass::Ipu21Standard) {
  return TensorType{TensorShape{std::move(dims)}, TensorFormat{precision, Layout{order, TensorTiling{}, memory}}};
}

// The row block comes first, so matrix(64, 16) means panels of 64 rows with columns grouped by 16.
// Swapping the two still compiles, because both are 16-bit integers.
ElementOrder matrix(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder::block_major(BlockMajorOrder::matrix(row_block, column_block));
}

// A geometry borrows what it describes, so it cannot be made from a temporary.
template <class Type>
concept TensorGeometry = requires(Type&& type) { Geometry::tensor(std::forward<Type>(type)); };
// Forwarding keeps the value category of both arguments, so the assertions below can make one of
// them a temporary while the other stays a named object.
template <class Format, class Extents>
concept ShardGeometry = requires(Format&& format, Extents&& extents) {
  Geometry::shard(std::forward<Format>(format), std::forward<Extents>(extents));
};
static_assert(TensorGeometry<const TensorType&>);
static_assert(!TensorGeometry<TensorType>);
// A const temporary has to be refused separately: it does not bind to a plain rvalue parameter,
// but it would bind to a const reference and leave the geometry dangling.
static_assert(!TensorGeometry<const TensorType&&>);
static_assert(ShardGeometry<const TensorFormat&, const std::vector<ShardExtent>&>);
// One temporary among the two arguments is enough to refuse the call, since the geometry borrows
// both the format and the extents.
static_assert(!ShardGeometry<TensorFormat, const std::vector<ShardExtent>&>);
static_assert(!ShardGeometry<const TensorFormat&, std::vector<ShardExtent>>);
template <class G>
concept HasWidths = requires(G&& g) { std::forward<G>(g).widths(); };
static_assert(HasWidths<const Geometry&>);
// A temporary geometry does not give out its widths. The test below therefore names the geometry
// before it takes begin() and end() in two separate calls.
static_assert(!HasWidths<Geometry>);

TEST(Geometry, TensorAndShardDimensions) {
  const TensorType type = whole({2, 3, 4});
  const Geometry g = Geometry::tensor(type);
  EXPECT_EQ(g.rank(), 3u);
  EXPECT_EQ(g.dimension(1), 3u);
  // Trailing dimensions count from the last axis: for {2, 3, 4}, index 0 is 4 and index 2 is 2.
  // Index 3 equals the rank, so it gives nullopt instead of reading out of range.
  EXPECT_EQ(g.trailing_dimension(0), 4u);
  EXPECT_EQ(g.trailing_dimension(2), 2u);
  EXPECT_EQ(g.trailing_dimension(3), std::nullopt);
  EXPECT_EQ(g.elements(), 24u);
  // Multiplies the first two dimensions, 2 * 3, and leaves out the last one.
  EXPECT_EQ(g.leading_product(2), 6u);
  EXPECT_EQ((std::vector<std::uint32_t>(g.widths().begin(), g.widths().end())), (Dims{2, 3, 4}));

  // A shard counts its stored positions, padding included.
  const std::vector<ShardExtent> extents{{0, 4, 6, 8}, {1, 0, 10, 16}};
  // The stored size is the last number of an extent less its second: 8 - 4 = 4 and 16 - 0 = 16,
  // hence 64 elements. Taking the third number, where the unpadded data ends, would give 2 * 10 =
  // 20.
  const Geometry shard = Geometry::shard(type.format, extents);
  EXPECT_EQ(shard.rank(), 2u);
  EXPECT_EQ(shard.dimension(0), 4u);
  EXPECT_EQ(shard.elements(), 64u);

  const TensorType scalar = whole({});
  // A scalar has no dimensions, and the empty product is 1, not 0.
  EXPECT_EQ(Geometry::tensor(scalar).elements(), 1u);
  const TensorType huge = whole({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
  // The true product is close to 2^96. It has to stop at the maximum, because a wrapped product
  // could look like a small, cheap tensor.
  EXPECT_EQ(Geometry::tensor(huge).elements(), kMax);
}

TEST(MaximumShardBytes, FullestTileOrUnresolvable) {
  // Rows 10 over 4 tiles: 3, 3, 2, 2 rows of 6.
  const AxisTiling rows{.axis = TensorAxis::from_start(0), .partitions = 4};
  TensorType type{TensorShape{{10, 6}},
                  TensorFormat{Precision::f16(), Layout{{}, TensorTiling{4, 1, {rows}}, MemoryClass::Ipu21Standard}}};
  // The fullest tile decides: 3 rows of 6 elements at 2 bytes are 36 bytes, although two of the
  // four tiles hold only 24.
  EXPECT_EQ(tensor::maximum_shard_bytes(type), 3u * 6 * 2);
  // The same type is changed step by step, so the order matters: the precision goes first, while
  // the tiling still resolves, and the tile count that breaks it goes last.
  type.format.precision = Precision::f8f143(-2);
  EXPECT_EQ(tensor::maximum_shard_bytes(type), 3u * 6);
  type.format.layout.tiling.tile_count = 5;  // does not match the partitions
  EXPECT_EQ(tensor::maximum_shard_bytes(type), kMax);
  // This layout resolves, but its byte count exceeds 64 bits. Overflow and an unresolvable layout
  // thus give the same answer, and a caller cannot tell them apart by the number.
  EXPECT_EQ(tensor::maximum_shard_bytes(whole({0xFFFFFFFF, 0xFFFFFFFF, 4}, Precision::f32())), kMax);
}

TEST(CastCycles, ByPrecisionPairAndGroup) {
  const Precision f8 = Precision::f8f143(3);
  struct Case {
    const char* name;
    Precision from;
    Precision to;
    std::uint64_t elements;
    // Zero means ungrouped. The F16 to F32 case passes 5 and still gets the plain price, so the
    // group matters for the casts to F8 and not for that pair.
    std::uint64_t group;
    std::uint64_t cycles;
  };
  // The grouped F8 numbers follow from passes of 32 groups. 3072 / 16 = 192 groups make six
  // passes, which the six workers take one each: 72 * 16 + 120. 2560 / 16 = 160 groups make five,
  // and the workers split each group instead: 16 / 6 rounds up to 3. The plain casts count input
  // and output bytes in units of 8: 8 elements from F8 to F16 are 8 * (1 + 2) / 8 = 3, plus 11.
  const Case cases[] = {
      {"F16 to F8 ungrouped", Precision::f16(), f8, 96, 0, 24 * 2 + 330},
      {"F16 to F8, six passes of small groups", Precision::f16(), f8, 3072, 16, 1 * (72 * 16 + 120) + 330},
      {"F16 to F8, five passes", Precision::f16(), f8, 2560, 16, 5 * (72 * 3 + 120) + 330},
      {"F16 to F8, wide groups", Precision::f16(), f8, 20480, 64, 10 * (72 * 11 + 120) + 330},
      {"F32 to F16", Precision::f32(), Precision::f16(), 24, 0, 48 * 2 + 330},
      {"F8 to F16", f8, Precision::f16(), 8, 0, 3 + 11},
      {"F16 to F16", Precision::f16(), Precision::f16(), 10, 0, 5 + 11},
      {"F16 to F32", Precision::f16(), Precision::f32(), 4, 5, 3 + 11},
      // The product saturates before it is divided.
      {"huge F8 to F16", f8, Precision::f16(), kMax, 0, (std::uint64_t{1} << 61) + 11},
      {"huge grouped", Precision::f16(), f8, kMax, kMax, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(cycles::cast_cycles(c.from, c.to, c.elements, c.group), c.cycles) << c.name;
}

TEST(PackGeometryCycles, ByElementOrder) {
  struct Case {
    const char* name;
    TensorType type;
    // Passed apart from the type, so it need not match the shape: many cases price 5 elements of a
    // larger tensor. The type only selects the formula and, for panels, supplies the sizes.
    std::uint64_t elements;
    std::uint64_t cycles;
  };
  // Outside the panel form the price is a rate per element plus 11: for 5 elements, 16 is rate 1,
  // 26 is rate 3 and 61 is rate 10. A 64 by 32 panel holds 2048 elements, so 2049 elements already
  // pay for a second one. Each shape that misses a panel condition falls back to rate 10.
  const Case cases[] = {
      {"row-major", whole({64, 64}), 4096, 0},
      {"transposed matrix",
       whole({4, 4}, Precision::f16(), ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))), 5, 61},
      {"left operand", whole({4, 4}, Precision::f16(), ElementOrder::amp(AmpOrder::Left)), 5, 16},
      {"right operand", whole({4, 4}, Precision::f16(), ElementOrder::amp(AmpOrder::TransposedRight)), 5, 26},
      {"output", whole({4, 4}, Precision::f16(), ElementOrder::amp(AmpOrder::Output)), 5, 61},
      // One 64-row panel of 32 columns.
      {"coefficient panels", whole({64, 32}, Precision::f16(), matrix(64, 16)), 2048, 6 * 6 * 292 + 300},
      {"two panels", whole({64, 32}, Precision::f16(), matrix(64, 16)), 2049, 2 * 6 * 6 * 292 + 300},
      {"rows beyond the block", whole({65, 32}, Precision::f16(), matrix(64, 16)), 5, 61},
      {"width not a multiple of 4", whole({64, 30}, Precision::f16(), matrix(64, 16)), 5, 61},
      {"row block not a multiple of 16", whole({8, 32}, Precision::f16(), matrix(8, 16)), 5, 61},
      {"columns of 8", whole({64, 32}, Precision::f16(), matrix(64, 8)), 5, 61},
      {"rank 1", whole({32}, Precision::f16(), matrix(64, 16)), 5, 61},
      // Neither a zero row block nor an empty last axis has panels to count.
      {"zero row block", whole({0, 16}, Precision::f16(), matrix(0, 16)), 5, 61},
      {"zero width", whole({16, 0}, Precision::f16(), matrix(16, 16)), 0, 11},
  };
  for (const Case& c : cases) {
    // The geometry borrows c.type, which lives in the array for the whole loop.
    EXPECT_EQ(cycles::pack_geometry_cycles(Geometry::tensor(c.type), c.elements), c.cycles) << c.name;
  }
}

}  // namespace

namespace kernel_cases {

using zaz_ozazoda::kernel::TileKernelSpec;
using S = TileKernelSpec;

struct Case {
  const char* name;
  TileKernelSpec spec;
  TensorType output;
  // Left empty where the formula needs only the output. Formulas that depend on an operand answer
  // kMax or assume a default when it is absent, and the cases below pin which.
  std::vector<TensorType> inputs;
  std::uint64_t cycles;
};

// Takes the case by reference because the output geometry borrows from it. The inputs go in as
// tensor types here; the last test of the file passes shard geometries to the same function.
std::uint64_t price(const Case& c) {
  return primitive::kernel_cycles(c.spec, Geometry::tensor(c.output), std::span<const TensorType>(c.inputs));
}

const Precision f16 = Precision::f16();
const Precision f32 = Precision::f32();
const Precision f8 = Precision::f8f143(-4);
const ElementOrder left = ElementOrder::amp(AmpOrder::Left);

TEST(KernelCycles, FillReductionAndPointwise) {
  // A fill costs its bytes in units of 48, rounded up, plus 11: 48 bytes give 12 and 49 give 13.
  // Empty work is not uniformly free: a reduction or GeLU of nothing costs 0, while an empty fill
  // keeps its 11 and an empty add its 504. An add with a missing operand is priced as if both
  // operands were equal, 540 for 48 elements.
  const Case cases[] = {
      {"fill 0 bytes", S::FillZero{0, 0, false}, whole({4}), {}, 11},
      {"fill 48 bytes", S::FillZero{0, 48, false}, whole({4}), {}, 12},
      {"fill 49 bytes", S::FillZero{0, 49, true}, whole({4}), {}, 13},
      {"sum of one partial", S::ReductionSum{1}, whole({48}), {}, 0},
      {"sum over nothing", S::ReductionSum{2}, whole({0}), {}, 0},
      {"sum of two partials", S::ReductionSum{2}, whole({48}), {}, 6 * 13 + 282},
      {"GeLU of nothing", S::Gelu{}, whole({0}), {}, 0},
      {"GeLU of 96", S::Gelu{}, whole({96}), {}, 462 + 330},
      {"GeLU of 100", S::Gelu{}, whole({100}), {}, 480 + 2 * 120 + 342},
      {"F32 GeLU", S::Gelu{}, whole({100}, f32), {}, 1011},
      {"bias GeLU without columns", S::BiasGelu{}, whole({4, 0}), {}, 0},
      {"bias GeLU in 24-column blocks", S::BiasGelu{}, whole({2, 96}), {}, 2 * (810 - 222) + 222},
      {"bias GeLU by pairs", S::BiasGelu{}, whole({1, 18}), {}, 960 + 36},
      {"F16 add of equal operands", S::Add{}, whole({48}), {whole({48}), whole({48})}, 18 * 2 + 504},
      {"add of a 3-element operand", S::Add{}, whole({48}), {whole({48}), whole({3})}, 54 * 4 + 450},
      {"add of a row repeated 4 times", S::Add{}, whole({4, 48}), {whole({4, 48}), whole({48})},
       4 * 18 * 2 + 504 + 234 * 3},
      {"add with a missing operand", S::Add{}, whole({48}), {whole({48})}, 18 * 2 + 504},
      {"add of empty tensors", S::Add{}, whole({0}), {whole({0}), whole({0})}, 504},
      {"F32 add", S::Add{}, whole({48}, f32), {whole({48}, f32), whole({48}, f32)}, 3 * 48 + 11},
  };
  for (const Case& c : cases) EXPECT_EQ(price(c), c.cycles) << c.name;
}

TEST(KernelCycles, LayerNormsAndFp8Elementwise) {
  // Layer norm prices one row, multiplies by the rows and adds 132 once, so {2, 96} doubles only
  // the bracket. The moments and the F8 GeLU depend on their input and give kMax without one. A
  // moments input with rows of zero width is different: it is present, has nothing to read and
  // leaves the fixed 126.
  const Case cases[] = {
      // d = 96 takes the fast constants, d = 100 (not a multiple of 8) the slow ones.
      {"layer norm, d 96", S::LayerNorm{}, whole({2, 96}), {}, 2 * (354 + 168 + 1329) + 132},
      {"layer norm, d 100", S::LayerNorm{}, whole({1, 100}), {}, 426 + 432 + 1200 + 132},
      {"layer norm, d 6", S::LayerNorm{}, whole({1, 6}), {}, 60 + 48 + 1200 + 132},
      {"add layer norm, d 96", S::AddLayerNorm{}, whole({1, 96}), {}, 402 + 252 + 1386 + 132},
      {"F8 add layer norm keeps its form", S::AddLayerNorm{}, whole({1, 96}, f8), {}, 402 + 252 + 1386 + 132},
      {"moments", S::LayerNormMoments{}, whole({3}), {whole({3, 96})}, 3 * (168 + 1080) + 126},
      {"add moments", S::AddLayerNormMoments{}, whole({3}), {whole({3, 96})},
       3 * (168 + 1080) + 126 + 3 * (24 * 2 + 108)},
      {"moments of rows without width", S::LayerNormMoments{}, whole({3}), {whole({3, 0})}, 126},
      {"moments without input", S::LayerNormMoments{}, whole({3}), {}, kMax},
      {"apply, d 96", S::LayerNormApply{2}, whole({2, 96}), {}, 2 * (108 + 402 + 288) + 774},
      {"apply, d 6", S::LayerNormApply{2}, whole({1, 6}), {}, 108 + 324 + 60 + 558},
      {"F8 GeLU", S::Gelu{}, whole({2, 384}, f8), {whole({2, 384})}, 2 * (1002 * 2 + 372) + 138},
      {"F8 bias GeLU, row-major", S::BiasGelu{}, whole({2, 384}, f8), {whole({2, 384})}, 2 * (2208 + 198) + 330},
      {"F8 bias GeLU, left operand", S::BiasGelu{}, whole({2, 384}, f8, left), {whole({2, 384})},
       2 * (2208 + 210) + 330},
      {"F8 layer norm, left operand", S::LayerNorm{}, whole({2, 96}, f8, left), {whole({2, 96})},
       2 * 1977 + 132 + 2 * (162 * 4 + 270)},
      {"F8 GeLU without input", S::Gelu{}, whole({2, 384}, f8), {}, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(price(c), c.cycles) << c.name;
}

TEST(KernelCycles, GemmByMultiplyPrecisionAndOrder) {
  // Fixes accumulation, mode and weight loading, so the cases differ only in multiply precision,
  // inner size, column count and the operands around them.
  const auto gemm = [](Precision multiply, std::uint32_t inner, std::uint32_t columns) {
    return S::Gemm{multiply, zaz_ozazoda::kernel::AccumulationPrecision::F32,
                   zaz_ozazoda::kernel::GemmKernelMode::Initialize, zaz_ozazoda::kernel::GemmWeightLoad::Standard,
                   inner, columns};
  };
  const TensorType weights = whole({32, 32});
  // Same shape and precision as the weights above; only the memory class differs, so a change in
  // price between the two F16 cases comes from that class.
  const TensorType interleaved = whole({32, 32}, f16, {}, MemoryClass::Ipu21Interleaved);
  // The weights are the second input, and their memory class picks the formula. With interleaved
  // weights F16 pays 2 * 2 blocks and F8 pays 1 * 2, as one F8 block covers twice the inner size.
  // In the [3, 64, 32] case the 64 are columns, so the rows are 3 * 32 = 96, and 96 / 6 workers
  // gives the 16.
  const Case cases[] = {
      {"F16", gemm(f16, 32, 32), whole({4, 32}), {whole({4, 32}), weights}, 2 * (532 + 32) + 294},
      {"F16, interleaved weights", gemm(f16, 32, 32), whole({4, 32}), {whole({4, 32}), interleaved},
       2 * 2 * (16 + 160) + 294},
      // Without a weight operand the memory class is unknown: standard.
      {"F16, no weights", gemm(f16, 32, 32), whole({4, 32}), {whole({4, 32})}, 2 * (532 + 32) + 294},
      {"F8 halves the inner block", gemm(f8, 32, 32), whole({4, 32}), {whole({4, 32}), interleaved},
       1 * 2 * (16 + 160) + 294},
      {"F32 ignores the memory class", gemm(f32, 32, 32), whole({4, 32}, f32), {whole({4, 32}), interleaved},
       2 * (1063 + 128) + 294},
      // Row groups of 64 written whole: the packed form over 64 rows.
      {"F16 packed", gemm(f16, 32, 32),
       whole({64, 32}, f16, ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))), {},
       4 * (632 + 202) + 342},
      // Columns second from last: the 40 of [8, 40] are the rows M of the product;
      // [3, 64, 32] in 64-row matrix blocks has 96 rows, 16 per worker.
      {"transposed output", gemm(f16, 16, 16), whole({8, 40}, f16, ElementOrder::amp(AmpOrder::TransposedOutput)), {},
       266 + 160 + 294},
      {"matrix output [3, 64, 32]", gemm(f16, 16, 16), whole({3, 64, 32}, f16, matrix(64, 16)), {},
       24 * 16 + 184 + 202 + 342},
  };
  for (const Case& c : cases) EXPECT_EQ(price(c), c.cycles) << c.name;
}

TEST(KernelCycles, Attention) {
  const TensorType q = whole({2, 64, 32});
  const TensorType kv = whole({2, 128, 32});
  // Flash attention takes exactly three inputs of matching rank. Its work here is 8 * 2 * 64 * 128
  // * 32 = 4194304, which over six workers rounds up to 699051. In the huge case the product
  // saturates first and is then divided; kMax is not a multiple of 6, hence the + 1 for rounding
  // up. Differing leading sizes do not refuse it.
  const Case cases[] = {
      {"flash attention", S::FlashAttention{}, q, {q, kv, kv}, 699051 + 11},
      {"flash attention with two inputs", S::FlashAttention{}, q, {q, kv}, kMax},
      {"flash attention with four inputs", S::FlashAttention{}, q, {q, kv, kv, kv}, kMax},
      {"flash attention across ranks", S::FlashAttention{}, q, {q, whole({128, 32}), kv}, kMax},
      {"flash attention of vectors", S::FlashAttention{}, whole({4}), {whole({4}), whole({4}), whole({4})}, kMax},
      {"huge flash attention", S::FlashAttention{}, q,
       {whole({0xFFFFFFFF, 0xFFFFFFFF, 4}), whole({1, 0xFFFFFFFF, 4}), whole({1, 1, 4})},
       kMax / 6 + 1 + 11},
      {"softmax", S::AttentionSoftmax{32, 64, 64}, whole({6, 64}), {}, 6 * 201 + 222},
      {"F8 softmax", S::AttentionSoftmax{32, 64, 64}, whole({6, 64}, f8), {}, 6 * 201 + 222 + 6 * 36},
      {"merge of no rows", S::AttentionMerge{64, 64, true, true}, whole({0, 64}), {}, 0},
      {"first and last F16 block", S::AttentionMerge{64, 64, true, true}, whole({6, 64}), {}, 6 * 203 + 222},
      {"middle F32 block", S::AttentionMerge{64, 64, false, false}, whole({12, 64}, f32), {}, 12 * 236 + 222},
  };
  for (const Case& c : cases) EXPECT_EQ(price(c), c.cycles) << c.name;
}

TEST(KernelCycles, CastAndRearrange) {
  const S::Cast to_f8{f16, f8};
  // With F16 this pair of orders has its own formula. With F32 it falls back to 10 cycles for each
  // of the 2 * 24 * 10 elements plus 11, the general rate of the packing test above.
  const S::Rearrange from_transposed_left{Layout{ElementOrder::amp(AmpOrder::TransposedLeft), {}, {}}, Layout{}};
  // The output order picks the group of a cast to F8. Left-operand {4, 64} groups by its 4 rows:
  // 256 / 4 = 64 groups, two passes of 32, each 72 + 120. Transposed left {2, 64} groups by the
  // width 64: one pass, 72 * 11 + 120 = 912. A single left-operand row is ungrouped only if an
  // input of the same shape is given.
  const Case cases[] = {
      {"F16 to F8, row-major", to_f8, whole({96}, f8), {whole({96})}, 24 * 2 + 330},
      {"F8 to F16", S::Cast{f8, f16}, whole({8}), {whole({8}, f8)}, 14},
      {"scalar", S::Cast{f8, f16}, whole({}), {}, 1 + 11},
      // Rows of no width cannot be grouped: the cast is refused, not divided by zero.
      {"zero width", to_f8, whole({4, 0}, f8), {whole({4, 0})}, kMax},
      {"one left-operand row, same input", to_f8, whole({1, 64}, f8, left), {whole({1, 64})}, 24 * 2 + 330},
      {"one left-operand row, no input", to_f8, whole({1, 64}, f8, left), {}, 2 * (72 + 120) + 330},
      {"one left-operand row of a larger input", to_f8, whole({1, 64}, f8, left), {whole({2, 64})},
       2 * (72 + 120) + 330},
      {"left-operand rows group by rows", to_f8, whole({4, 64}, f8, left), {}, 2 * (72 + 120) + 330},
      {"transposed left groups by the row width", to_f8,
       whole({2, 64}, f8, ElementOrder::amp(AmpOrder::TransposedLeft)), {}, 912 + 330},
      {"block-major groups by the column block", to_f8, whole({6, 16}, f8, matrix(16, 16)), {}, 336 + 330},
      {"transposed left to row-major", from_transposed_left, whole({2, 24, 10}), {}, 2 * 2 * 550 + 300},
      {"F32 to row-major", from_transposed_left, whole({2, 24, 10}, f32), {}, 10 * 480 + 11},
      {"into the left-operand order", S::Rearrange{Layout{}, Layout{left, {}, {}}}, whole({4, 4}, f16, left), {},
       16 + 11},
  };
  for (const Case& c : cases) EXPECT_EQ(price(c), c.cycles) << c.name;
}

// A low-level run sees shards: their stored extents, padding included.
TEST(KernelCycles, ShardGeometriesCountPadding) {
  const TensorFormat format{f16, Layout{}};
  // Three rows of 90 are stored as four rows of 96, so a formula that used the unpadded ends would
  // get both the row count and the width wrong.
  const std::vector<ShardExtent> out_extents{{0, 0, 3, 4}, {1, 0, 90, 96}};
  const std::vector<ShardExtent> in_extents{{0, 0, 3, 4}, {1, 0, 90, 96}};
  // The format and the extents are named locals because these geometries borrow them until the
  // calls below are done.
  const Geometry inputs[] = {Geometry::shard(format, in_extents)};
  EXPECT_EQ(primitive::kernel_cycles(S::LayerNormMoments{}, Geometry::shard(format, out_extents), inputs),
            4 * (168 + 1080) + 126);
  // 4 * 96 stored elements are four times the 96 that cost 462 in the tensor test; the fixed 330
  // is paid once. The empty span needs its element type spelled out to select the geometry form of
  // the call.
  EXPECT_EQ(primitive::kernel_cycles(S::Gelu{}, Geometry::shard(format, out_extents), std::span<const Geometry>{}),
            4 * 462 + 330);
}

}  // namespace kernel_cases
