// Endpoint loads, conversion traffic between two layouts and transfer fragments.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/estimate/endpoint_traffic.h"
#include "zaz-ozazoda/estimate/movement.h"
#include "zaz-ozazoda/estimate/traffic.h"

using namespace zaz_ozazoda::tensor;
using namespace zaz_ozazoda::estimate;
using movement::AxisRange;
using movement::Grid;
using traffic::ExchangeEndpointLoad;
using traffic::ExchangeEndpointTraffic;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using Dims = std::vector<std::uint32_t>;

AxisTiling split(TensorAxis axis, std::uint16_t partitions, std::optional<std::uint16_t> stride = {}) {
  return AxisTiling{.axis = axis, .partitions = partitions, .tile_stride = stride};
}
AxisTiling split(std::uint16_t axis, std::uint16_t partitions, std::optional<std::uint16_t> stride = {}) {
  return split(TensorAxis::from_start(axis), partitions, stride);
}

Layout layout(TensorTiling tiling, ElementOrder order = {}) {
  return Layout{order, std::move(tiling), MemoryClass::Ipu21Standard};
}

// Two parts of whole 4-row blocks.
AxisTiling four_row_blocks() { return AxisTiling{.axis = TensorAxis::from_start(0), .partitions = 2, .block_size = 4}; }

Layout linear(std::uint16_t tiles, std::uint32_t block) {
  return layout(TensorTiling{tiles, 1, {AxisTiling{.axis = TensorAxis::linear(), .block_size = block}}});
}

TensorType type(Dims dims, Layout l, Precision precision = Precision::f16()) {
  return TensorType{TensorShape{std::move(dims)}, TensorFormat{precision, std::move(l)}};
}

TEST(ExchangeEndpointTraffic, LoadsGrowOnlyForNonzeroUpdates) {
  ExchangeEndpointTraffic t;
  t.add_outgoing(5, 0, 0);
  t.add_receive(5, 0, 0, 0);
  EXPECT_TRUE(t.outgoing.empty());
  EXPECT_TRUE(t.incoming.empty());

  t.add_outgoing(3, 400, 1);
  t.add_outgoing(3, 100, 2);
  t.add_receive(1, 10, 2, 5);
  t.add_receive(2, 0, 0, 7);  // controls alone still count
  ASSERT_EQ(t.outgoing.size(), 4u);
  EXPECT_EQ(t.outgoing[0], ExchangeEndpointLoad{});
  EXPECT_EQ(t.outgoing[3], (ExchangeEndpointLoad{500, 3, 6}));
  ASSERT_EQ(t.incoming.size(), 3u);
  EXPECT_EQ(t.incoming[1], (ExchangeEndpointLoad{10, 2, 9}));
  EXPECT_EQ(t.incoming[2], (ExchangeEndpointLoad{0, 0, 7}));

  t.add_outgoing(3, kMax, kMax);
  EXPECT_EQ(t.outgoing[3], (ExchangeEndpointLoad{kMax, kMax, kMax}));
}

TEST(ExchangeEndpointCycles, PayloadOrControlsPlusSynchronisation) {
  ExchangeEndpointTraffic t;
  EXPECT_EQ(cycles::exchange_endpoint_cycles(t, 1), 0u);
  t.add_outgoing(0, 400, 1);
  EXPECT_EQ(cycles::exchange_endpoint_cycles(t, 1), 100u + 600);
  EXPECT_EQ(cycles::exchange_endpoint_cycles(t, 0), 0u);
  EXPECT_EQ(cycles::exchange_endpoint_cycles(t, 2), 100u + 1200);

  // Controls of one tile add up over both sides: 40 sent + 33 received.
  ExchangeEndpointTraffic busy;
  busy.add_outgoing(2, 8, 20);
  busy.add_receive(2, 8, 11, 11);
  busy.add_receive(7, 100, 1, 1);
  EXPECT_EQ(cycles::exchange_endpoint_cycles(busy, 1), 73u + 600);

  ExchangeEndpointTraffic empty_payload;
  empty_payload.add_receive(4, 0, 3, 9);
  EXPECT_EQ(cycles::exchange_endpoint_cycles(empty_payload, 1), 0u);

  ExchangeEndpointTraffic huge;
  huge.add_receive(1, kMax, 1, 0);
  EXPECT_EQ(cycles::exchange_endpoint_cycles(huge, kMax), kMax);
}

TEST(ConversionTraffic, SelfConversionStaysLocal) {
  const Layout rows = layout(TensorTiling{4, 1, {split(0, 4)}});
  const auto t = traffic::conversion_traffic(TensorShape{{64, 64}}, Precision::f16(), rows, rows);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->endpoints.outgoing.empty());
  EXPECT_TRUE(t->endpoints.incoming.empty());
  EXPECT_EQ(t->largest_region_bytes, 16u * 64 * 2);
  EXPECT_EQ(t->largest_local_bytes, t->largest_region_bytes);
  EXPECT_EQ(t->largest_region_pieces, 1u);
  EXPECT_EQ(t->largest_local_pieces, 1u);
}

// Four one-element shards, each on two tiles: the source pairs tiles t and
// t + 4, the target pairs 2k and 2k + 1. Each target tile that lacks its
// element receives it from the lowest tile holding it, and each sender sends
// a piece once however many tiles receive it.
TEST(ConversionTraffic, ReplicasSendOncePerPiece) {
  const Layout source = layout(TensorTiling{8, 2, {split(0, 4, 1)}});
  const Layout target = layout(TensorTiling{8, 2, {split(0, 4)}});
  const auto t = traffic::conversion_traffic(TensorShape{{4}}, Precision::f16(), source, target);
  ASSERT_TRUE(t);
  const ExchangeEndpointLoad sent{2, 1, 2};
  const ExchangeEndpointLoad received{2, 1, 3};
  // Tile 1 sends element 1 to both tiles 2 and 3; tile 3 sends element 3 to tile 6.
  EXPECT_EQ(t->endpoints.outgoing, (std::vector<ExchangeEndpointLoad>{sent, sent, sent, sent}));
  EXPECT_EQ(t->endpoints.incoming,
            (std::vector<ExchangeEndpointLoad>{{}, received, received, received, received, received, received}));
  // Neighbouring shards only touch, so every region has one piece.
  EXPECT_EQ(t->largest_region_pieces, 1u);
  EXPECT_EQ(t->largest_region_bytes, 2u);
  EXPECT_EQ(t->largest_local_bytes, 2u);  // tiles 0 and 7 already hold theirs
  EXPECT_EQ(t->largest_local_pieces, 1u);
}

TEST(ConversionTraffic, RowsToColumnsSplitEveryRegion) {
  const Layout rows = layout(TensorTiling{2, 1, {split(0, 2)}});
  const Layout columns = layout(TensorTiling{2, 1, {split(1, 2)}});
  const auto t = traffic::conversion_traffic(TensorShape{{4, 4}}, Precision::f32(), rows, columns);
  ASSERT_TRUE(t);
  const ExchangeEndpointLoad sent{16, 1, 2};
  const ExchangeEndpointLoad received{16, 1, 3};
  EXPECT_EQ(t->endpoints.outgoing, (std::vector<ExchangeEndpointLoad>{sent, sent}));
  EXPECT_EQ(t->endpoints.incoming, (std::vector<ExchangeEndpointLoad>{received, received}));
  EXPECT_EQ(t->largest_region_bytes, 32u);
  EXPECT_EQ(t->largest_region_pieces, 2u);
  EXPECT_EQ(t->largest_local_bytes, 16u);
  EXPECT_EQ(t->largest_local_pieces, 1u);
}

// A linear layout lists a tile once per row it touches: [4, 7] in blocks of 4
// over 3 tiles gives tile 2 the end of row 2 and all of row 3, both held by
// source tile 1, so tile 2's receive load adds up over two regions.
TEST(ConversionTraffic, LinearTilesAccumulateOverTheirRows) {
  const Layout halves = layout(TensorTiling{2, 1, {split(0, 2)}});
  const auto t = traffic::conversion_traffic(TensorShape{{4, 7}}, Precision::f16(), halves, linear(3, 4));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->endpoints.outgoing, (std::vector<ExchangeEndpointLoad>{{4, 1, 2}, {16, 2, 4}}));
  EXPECT_EQ(t->endpoints.incoming, (std::vector<ExchangeEndpointLoad>{{}, {4, 1, 3}, {16, 2, 6}}));
  EXPECT_EQ(t->largest_region_bytes, 14u);
  EXPECT_EQ(t->largest_local_bytes, 14u);
  EXPECT_EQ(t->largest_region_pieces, 1u);
}

TEST(ConversionTraffic, UnresolvableLayoutsHaveNoTraffic) {
  const Layout rows = layout(TensorTiling{4, 1, {split(0, 4)}});
  const Layout wrong = layout(TensorTiling{3, 1, {split(0, 4)}});
  EXPECT_FALSE(traffic::conversion_traffic(TensorShape{{8, 8}}, Precision::f16(), wrong, rows));
  EXPECT_FALSE(traffic::conversion_traffic(TensorShape{{8, 8}}, Precision::f16(), rows, wrong));
  // Rows in blocks of 4 cannot cut 6 rows.
  const Layout blocks = layout(TensorTiling{2, 1, {four_row_blocks()}});
  EXPECT_FALSE(traffic::conversion_traffic(TensorShape{{6, 8}}, Precision::f16(), blocks, blocks));
}

TEST(EndpointFragments, InnermostDifferingAxisDecides) {
  // Equal grids: the whole shard in 16,592-byte fragments.
  const Grid one{{{0, 100}}, {{0, 100}}};
  EXPECT_EQ(movement::endpoint_fragments(one, one, 4), 3u);

  // Rows [0, 32) and [32, 64) of 64 F16 columns against one partition.
  const Grid halves{{{0, 32}, {32, 64}}, {{0, 64}}};
  const Grid single{{{0, 64}}, {{0, 64}}};
  EXPECT_EQ(movement::endpoint_fragments(halves, single, 2), 1u);
  EXPECT_EQ(movement::endpoint_fragments(single, halves, 2), 2u);
  // Blocks of 256 rows x 64 columns x 2 bytes need two 16,592-byte fragments.
  const Grid big_halves{{{0, 256}, {256, 512}}, {{0, 64}}};
  const Grid big_single{{{0, 512}}, {{0, 64}}};
  EXPECT_EQ(movement::endpoint_fragments(big_single, big_halves, 2), 2u * 2);
  // An inner differing axis repeats once per outer block.
  const Grid outer{{{0, 3}}, {{0, 8}, {8, 16}}};
  const Grid outer_single{{{0, 3}}, {{0, 16}}};
  EXPECT_EQ(movement::endpoint_fragments(outer_single, outer, 2), 2u * 3);
  // Ranges of `a` beyond every range of `b` contribute nothing.
  const Grid short_b{{{0, 4}}};
  const Grid long_a{{{0, 4}, {4, 8}, {8, 12}}};
  EXPECT_EQ(movement::endpoint_fragments(long_a, short_b, 2), 1u);
  // An axis without ranges inside the differing one makes the block empty.
  const Grid no_inner_a{{{0, 4}, {4, 8}}, {}};
  const Grid no_inner_b{{{0, 8}}, {}};
  EXPECT_EQ(movement::endpoint_fragments(no_inner_a, no_inner_b, 2), 0u);
}

TEST(GridFragments, ComparableGridsOnly) {
  const Layout one = layout(TensorTiling{});
  EXPECT_EQ(movement::grid_fragments(type({100, 100}, one, Precision::f32()), type({100, 100}, one, Precision::f32())),
            3u);

  // Row-major: the larger of the two directions.
  const Layout halves = layout(TensorTiling{2, 1, {split(0, 2)}});
  EXPECT_EQ(movement::grid_fragments(type({64, 64}, halves), type({64, 64}, one)), 2u);

  struct Refused {
    const char* name;
    TensorType source;
    TensorType target;
  };
  const ElementOrder blocks = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
  const ElementOrder transposed_output = ElementOrder::amp(AmpOrder::TransposedOutput);
  const Precision f8 = Precision::f8f143(0);
  const Refused refused[] = {
      {"shapes differ", type({64, 64}, halves), type({64, 32}, one)},
      {"precisions differ", type({64, 64}, halves), type({64, 64}, one, Precision::f32())},
      {"scales differ", type({64, 64}, halves, Precision::f8f143(1)), type({64, 64}, one, Precision::f8f143(2))},
      {"orders differ", type({64, 64}, halves), type({64, 64}, layout(TensorTiling{}, left))},
      {"block-major grids differ", type({64, 64}, layout(TensorTiling{2, 1, {split(0, 2)}}, blocks)),
       type({64, 64}, layout(TensorTiling{}, blocks))},
      // 40 columns in two parts of 20: a left-operand panel of 16 is cut.
      {"panels cut", type({16, 40}, layout(TensorTiling{2, 1, {split(1, 2)}}, left)),
       type({16, 40}, layout(TensorTiling{}, left))},
      {"transposed output", type({64, 64}, layout(TensorTiling{2, 1, {split(0, 2)}}, transposed_output)),
       type({64, 64}, layout(TensorTiling{}, transposed_output))},
      {"linear", type({64, 64}, linear(4, 16)), type({64, 64}, one)},
      {"F8 left panels of 32 cut", type({16, 48}, layout(TensorTiling{2, 1, {split(1, 2)}}, left), f8),
       type({16, 48}, layout(TensorTiling{}, left), f8)},
      {"unresolvable", type({6, 64}, layout(TensorTiling{2, 1, {four_row_blocks()}})), type({6, 64}, one)},
  };
  for (const Refused& r : refused) EXPECT_EQ(movement::grid_fragments(r.source, r.target), std::nullopt) << r.name;
}

// The output order keeps 16 columns together: two column halves of a
// [512, 64] F16 output move as panels of 512 x 16, four fragments from the
// whole side, where column strips row by row would count 1,024.
TEST(GridFragments, PanelOrdersMoveWholePanels) {
  const ElementOrder output = ElementOrder::amp(AmpOrder::Output);
  const TensorType halves = type({512, 64}, layout(TensorTiling{2, 1, {split(1, 2)}}, output));
  const TensorType whole = type({512, 64}, layout(TensorTiling{}, output));
  EXPECT_EQ(movement::grid_fragments(halves, whole), 4u);

  // F32 left operands have panels of 8 columns: parts of 24 columns line up
  // (column strips would count 32).
  const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
  const TensorType left_parts = type({16, 48}, layout(TensorTiling{2, 1, {split(1, 2)}}, left), Precision::f32());
  const TensorType left_whole = type({16, 48}, layout(TensorTiling{}, left), Precision::f32());
  EXPECT_EQ(movement::grid_fragments(left_parts, left_whole), 2u);
}

}  // namespace
