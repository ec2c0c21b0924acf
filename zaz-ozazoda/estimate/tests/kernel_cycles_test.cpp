// Geometries, shard bytes, casts, re-packing and the per-kernel cycle formulas.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "zaz-ozazoda/estimate/geometry.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"
#include "zaz-ozazoda/estimate/tensor_bytes.h"

using namespace zaz_ozazoda::tensor;
using namespace zaz_ozazoda::estimate;
using primitive::Geometry;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using Dims = std::vector<std::uint32_t>;

// One tile holding the whole tensor.
TensorType whole(Dims dims, Precision precision = Precision::f16(), ElementOrder order = {},
                 MemoryClass memory = MemoryClass::Ipu21Standard) {
  return TensorType{TensorShape{std::move(dims)}, TensorFormat{precision, Layout{order, TensorTiling{}, memory}}};
}

ElementOrder matrix(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder::block_major(BlockMajorOrder::matrix(row_block, column_block));
}

TEST(Geometry, TensorAndShardDimensions) {
  const TensorType type = whole({2, 3, 4});
  const Geometry g = Geometry::tensor(type);
  EXPECT_EQ(g.rank(), 3u);
  EXPECT_EQ(g.dimension(1), 3u);
  EXPECT_EQ(g.trailing_dimension(0), 4u);
  EXPECT_EQ(g.trailing_dimension(2), 2u);
  EXPECT_EQ(g.trailing_dimension(3), std::nullopt);
  EXPECT_EQ(g.elements(), 24u);
  EXPECT_EQ(g.leading_product(2), 6u);
  EXPECT_EQ((std::vector<std::uint32_t>(g.widths().begin(), g.widths().end())), (Dims{2, 3, 4}));

  // A shard counts its stored positions, padding included.
  const std::vector<ShardExtent> extents{{0, 4, 6, 8}, {1, 0, 10, 16}};
  const Geometry shard = Geometry::shard(type.format, extents);
  EXPECT_EQ(shard.rank(), 2u);
  EXPECT_EQ(shard.dimension(0), 4u);
  EXPECT_EQ(shard.elements(), 64u);

  const TensorType scalar = whole({});
  EXPECT_EQ(Geometry::tensor(scalar).elements(), 1u);
  const TensorType huge = whole({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
  EXPECT_EQ(Geometry::tensor(huge).elements(), kMax);
}

TEST(MaximumShardBytes, FullestTileOrUnresolvable) {
  // Rows 10 over 4 tiles: 3, 3, 2, 2 rows of 6.
  TensorType type{TensorShape{{10, 6}},
                  TensorFormat{Precision::f16(),
                               Layout{{}, TensorTiling{4, 1, {AxisTiling{.axis = TensorAxis::from_start(0), .partitions = 4}}},
                                      MemoryClass::Ipu21Standard}}};
  EXPECT_EQ(tensor::maximum_shard_bytes(type), 3u * 6 * 2);
  type.format.precision = Precision::f8f143(-2);
  EXPECT_EQ(tensor::maximum_shard_bytes(type), 3u * 6);
  type.format.layout.tiling.tile_count = 5;  // does not match the partitions
  EXPECT_EQ(tensor::maximum_shard_bytes(type), kMax);
  EXPECT_EQ(tensor::maximum_shard_bytes(whole({0xFFFFFFFF, 0xFFFFFFFF, 4}, Precision::f32())), kMax);
}

TEST(CastCycles, ByPrecisionPairAndGroup) {
  const Precision f8 = Precision::f8f143(3);
  struct Case {
    const char* name;
    Precision from;
    Precision to;
    std::uint64_t elements;
    std::uint64_t group;
    std::uint64_t cycles;
  };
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
    std::uint64_t elements;
    std::uint64_t cycles;
  };
  const Case cases[] = {
      {"row-major", whole({64, 64}), 4096, 0},
      {"transposed matrix", whole({4, 4}, Precision::f16(), ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))), 5, 61},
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
    EXPECT_EQ(cycles::pack_geometry_cycles(Geometry::tensor(c.type), c.elements), c.cycles) << c.name;
  }
}

}  // namespace
