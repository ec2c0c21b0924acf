// Low-level program estimates: view and copy geometry, phase traffic and
// rows, program cycles with repeats, scheduled cycles and the footprint.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/estimate/geometry_analysis.h"
#include "zaz-ozazoda/estimate/program.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"

namespace zaz_ozazoda::estimate {
namespace {

using namespace low::fixture;
using geometry::CopyGeometry;
using low::expand::ExpansionError;
using geometry::GeometryAnalysis;
using low::BlockOperation;
using low::BlockValueId;
using low::ShardDefinition;
using low::ShardView;
using low::TileGraph;
using zaz_ozazoda::storage::ByteTraversal;
using zaz_ozazoda::storage::Node;
using zaz_ozazoda::storage::RegularSpan;
using zaz_ozazoda::storage::StorageError;
using Order = zaz_ozazoda::storage::movement::CopyOrder;

// F16 row-major shards of `rows` x `columns` on a few tiles.
struct Graph {
  TileGraph graph;

  explicit Graph(std::uint16_t tiles) { graph.tile_count = tiles; }

  BlockValueId shard(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
                     ShardDefinition definition = ShardDefinition::staging()) {
    return add_value(graph, {{axis(0, rows, rows), axis(1, columns, columns)}, tensor::Precision::f16(),
                             tensor::ElementOrder::row_major(), definition, tile});
  }
  ShardView all(BlockValueId shard) const { return whole(graph, shard); }
  // Columns [first, end) of every row.
  ShardView columns(BlockValueId shard, std::uint32_t first, std::uint32_t end) const {
    // Starts from the whole view and narrows axis 1. The logical and physical ends move together,
    // so the view has no padding columns. The range is not checked against the shard.
    ShardView view = whole(graph, shard);
    view.extents[1].start = first;
    view.extents[1].logical_end = end;
    view.extents[1].physical_end = end;
    return view;
  }
  // Adds a new phase with a single exchange to the graph and returns the operation that runs it.
  // The phase exists even if the caller drops the operation, which is enough for tests that price
  // a phase directly; to count in program cycles the operation must also be put in the schedule.
  BlockOperation send(ShardView from, std::vector<ShardView> to) {
    return BlockOperation::exchange(add_phase(graph, {low::fixture::exchange(std::move(from), std::move(to))}));
  }
  // A local copy on `tile` that the walk prices by its routine.
  BlockOperation work(std::uint16_t tile, std::uint32_t words) {
    low::CopyRun run;
    run.operation.bytes = 4 * words;
    run.routine = low::CopyRoutine::StaticCopyU32;
    graph.local_copies.push_back(run);
    // The id is the index of the run just pushed, so the push has to come first.
    return BlockOperation::local_copy(tile, low::LocalCopyId(static_cast<std::uint32_t>(graph.local_copies.size() - 1)));
  }
  // Expected price of `work`: 23 cycles a word plus 104 fixed, so 10 words cost 334. The fixed
  // part is paid per copy, so two copies of 5 words cost more than one of 10.
  static std::uint64_t work_cycles(std::uint32_t words) { return 23 * std::uint64_t{words} + 104; }
};

std::string error_text(const low::expand::ExpansionError& e) { return e.message(); }

// The shards `a` and `b` sit on different tiles but have equal shapes, so their semantic views
// share one index. Three traversals remain from four lookups: whole semantic, whole physical and
// narrow semantic.
TEST(GeometryAnalysis, ViewsAreMemoisedByOrderAndGeometry) {
  Graph g(2);
  const BlockValueId a = g.shard(0, 4, 8);
  const BlockValueId b = g.shard(1, 4, 8);
  GeometryAnalysis analysis;
  const auto first = analysis.view(g.graph.values, g.all(a), Order::Semantic);
  const auto same = analysis.view(g.graph.values, g.all(b), Order::Semantic);
  const auto physical = analysis.view(g.graph.values, g.all(b), Order::Physical);
  const auto narrow = analysis.view(g.graph.values, g.columns(a, 0, 4), Order::Semantic);
  ASSERT_TRUE(first && same && physical && narrow);
  EXPECT_EQ(*first, *same);
  EXPECT_NE(*first, *physical);
  EXPECT_NE(*first, *narrow);
  EXPECT_EQ(analysis.traversal_count(), 3u);
  // Four rows of eight 2-byte elements make 64 bytes; four columns of each row make 32.
  EXPECT_EQ(analysis.byte_len(*first), 64u);
  EXPECT_EQ(analysis.byte_len(*narrow), 32u);
  EXPECT_GT(analysis.retained_bytes(), 0u);
}

TEST(GeometryAnalysis, ViewsThatDoNotResolveToTheirOwnStorageFail) {
  Graph g(2);
  const BlockValueId home = g.shard(0, 4, 8);
  // An alias whose target lives on another tile has no storage of its own on tile 1, so the view
  // is refused. `local` below is the counterpart on the same tile, which resolves.
  const BlockValueId away = g.shard(1, 4, 8, ShardDefinition::alias(home));
  const BlockValueId local = g.shard(0, 4, 8, ShardDefinition::writable_alias(home));
  const BlockValueId nothing = g.shard(0, 4, 8, ShardDefinition::unmaterialized());
  const BlockValueId dangling = g.shard(0, 4, 8, ShardDefinition::alias(BlockValueId(99)));
  ShardView outside = g.all(home);
  // The shard has 4 rows, so a physical end of 5 reaches one row past its storage.
  outside.extents[0].physical_end = 5;
  struct Case {
    ShardView view;
    StorageError error;
  };
  // A missing shard, named directly (42) or as an alias target (99), gives wrong_shard. A shard
  // that exists but cannot back the view gives invalid_view.
  for (const Case& c : {Case{ShardView{BlockValueId(42), {}}, StorageError::wrong_shard()},
                        Case{g.all(dangling), StorageError::wrong_shard()},
                        Case{g.all(away), StorageError::invalid_view()},
                        Case{g.all(nothing), StorageError::invalid_view()}, Case{outside, StorageError::invalid_view()}}) {
    GeometryAnalysis analysis;
    const auto index = analysis.view(g.graph.values, c.view, Order::Semantic);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error(), ExpansionError::storage(c.error)) << error_text(index.error());
    // A failed lookup must leave no entry behind; the fresh analysis for each case makes the count
    // exact.
    EXPECT_EQ(analysis.traversal_count(), 0u);
  }
  GeometryAnalysis analysis;
  EXPECT_TRUE(analysis.view(g.graph.values, g.all(local), Order::Semantic).has_value());
}

ByteTraversal contiguous(std::uint32_t bytes, std::uint32_t offset = 0) { return {{Node::run(bytes, offset)}}; }
// Describes `count` runs of `length` bytes whose starts lie `stride` bytes apart, the first at
// `offset`. A stride equal to the length would leave no gaps.
ByteTraversal strided(std::uint32_t length, std::uint32_t count, std::uint32_t stride, std::uint32_t offset = 0) {
  return {{Node::repeated(Node::run(length), count, stride, offset)}};
}

TEST(ExchangeCopyGeometry, RegularRunsBecomeOneSpan) {
  struct Case {
    ByteTraversal source;
    ByteTraversal destination;
    std::vector<RegularSpan> spans;
  };
  // Stays within 32-bit offsets: at a stride of 12 the blocks reach about 3.2 billion bytes, below
  // 2^32.
  const std::uint32_t many = 1u << 28;  // far too many blocks to walk
  // Spans describe the destination as offset, length, count and stride. Where one side is
  // contiguous it is cut at the other side's blocks, so a strided source going to offset 100 gives
  // four 16-byte blocks with stride 16. Zero bytes give no span at all.
  for (const Case& c : {
           Case{contiguous(64), strided(16, 4, 32, 8), {{8, 16, 4, 32}}},
           Case{strided(16, 4, 32), contiguous(64, 100), {{100, 16, 4, 16}}},
           Case{strided(4, many, 8), strided(4, many, 12), {{0, 4, many, 12}}},
           Case{contiguous(4 * many), strided(4, many, 8), {{0, 4, many, 8}}},
           Case{contiguous(0), contiguous(0, 4), {}},
       }) {
    const auto geometry = CopyGeometry::between(c.source, c.destination);
    ASSERT_TRUE(geometry.has_value());
    EXPECT_EQ(geometry->spans, c.spans);
    EXPECT_EQ(geometry->bytes, c.source.byte_len());
  }
}

// Neither side is contiguous and the block lengths differ, so no single regular span comes out.
// Each source row is split in two, and each half fills one destination row.
TEST(ExchangeCopyGeometry, UnpairedBlocksAreWalkedChunkByChunk) {
  // Four 16-byte source rows land in eight 8-byte destination rows.
  const auto geometry = CopyGeometry::between(strided(16, 4, 32), strided(8, 8, 16, 4));
  ASSERT_TRUE(geometry.has_value());
  std::vector<RegularSpan> want;
  // A lone block is written with a stride equal to its length, hence the final 8. The starts are
  // 4, 20, 36 and so on up to 116.
  for (std::uint32_t k = 0; k < 8; ++k) want.push_back({4 + 16 * k, 8, 1, 8});
  EXPECT_EQ(geometry->spans, want);
  EXPECT_EQ(geometry->fragments, 8u);
  EXPECT_EQ(geometry->long_fragments, 0u);
}

// The totals decide, not the block shapes: the second pair agrees in block length and stride but
// holds 64 bytes against 48.
TEST(ExchangeCopyGeometry, DifferentByteLengthsAreRefused) {
  for (const auto& [source, destination] :
       {std::pair{contiguous(64), contiguous(60)}, std::pair{strided(16, 4, 32), strided(16, 3, 32)}}) {
    const auto geometry = CopyGeometry::between(source, destination);
    ASSERT_FALSE(geometry.has_value());
    EXPECT_EQ(geometry.error(), StorageError::invalid_view());
  }
}

TEST(ExchangeCopyGeometry, PiecesAreCutAtTheTransferLimit) {
  struct Case {
    std::uint32_t length;
    std::uint32_t count;
    std::uint64_t fragments;
    std::uint64_t long_fragments;
  };
  // A piece holds at most 16592 bytes and counts as long above 256. So 16593 bytes become pieces
  // of 16592 and 1, of which one is long, while 16592 + 257 gives two long pieces per block, four
  // for two blocks.
  for (const Case& c : {Case{256, 3, 3, 0}, Case{257, 3, 3, 3}, Case{16592, 1, 1, 1}, Case{16593, 1, 2, 1},
                        Case{16592 + 257, 2, 4, 4}, Case{2 * 16592 + 10, 1, 3, 2}}) {
    // The gaps of 4 and 8 bytes keep neighbouring blocks apart on both sides, so pieces are cut
    // within each block and not across the joined bytes.
    const auto geometry =
        CopyGeometry::between(strided(c.length, c.count, c.length + 4), strided(c.length, c.count, c.length + 8));
    ASSERT_TRUE(geometry.has_value());
    EXPECT_EQ(geometry->fragments, c.fragments) << c.length;
    EXPECT_EQ(geometry->long_fragments, c.long_fragments) << c.length;
  }
}

// Without traffic the phase costs 0 cycles, so the fixed 600 cycles seen in the next test are not
// charged. Each of the three tiles still stores its 8-byte row header.
TEST(ExchangePhaseEstimate, AnEmptyPhaseCostsNothingButRowHeaders) {
  Graph g(3);
  const low::ExchangePhase empty{{}, {}, low::ExchangePhaseId(0)};
  GeometryAnalysis analysis;
  const auto estimate = program::exchange_phase_estimate(g.graph, empty, analysis);
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(*estimate, (program::PhaseEstimate{0, {8, 8, 8}}));
}

TEST(ExchangePhaseEstimate, PricesPayloadControlsAndRows) {
  // Tile 0 sends a 4 x 8 shard (64 bytes) into columns 0..8 of two 4 x 16
  // shards: four 16-byte blocks each, 32 bytes apart.
  Graph g(3);
  const BlockValueId source = g.shard(0, 4, 8);
  const BlockValueId left = g.shard(1, 4, 16);
  const BlockValueId right = g.shard(2, 4, 16);
  g.send(g.all(source), {g.columns(left, 0, 8), g.columns(right, 0, 8)});
  GeometryAnalysis analysis;
  // The null argument leaves out row storage, so this call measures endpoint traffic alone.
  const auto traffic = program::geometry_traffic(g.graph, g.graph.exchange_phases[0], nullptr, analysis);
  ASSERT_TRUE(traffic.has_value());
  // Each receiver: 4 pieces (8 controls) and 4 address words.
  EXPECT_EQ(traffic->outgoing.at(0), (traffic::ExchangeEndpointLoad{64, 4, 8}));
  // The fields are bytes, pieces and controls: 8 controls for the four pieces plus 4 for the
  // address words give 12. The sender above counts its 64 bytes once although two tiles receive
  // them.
  EXPECT_EQ(traffic->incoming.at(1), (traffic::ExchangeEndpointLoad{64, 4, 12}));
  EXPECT_EQ(traffic->incoming.at(2), (traffic::ExchangeEndpointLoad{64, 4, 12}));
  EXPECT_EQ(analysis.copy_count(), 1u);  // both destinations share one geometry

  const auto estimate = program::exchange_phase_estimate(g.graph, g.graph.exchange_phases[0], analysis);
  ASSERT_TRUE(estimate.has_value());
  // 64 bytes at four a cycle beat the busiest tile's 12 control cycles.
  EXPECT_EQ(estimate->cycles, 16u + 600u);
  // Receivers: header, four pieces, four address words; sender: header and four pieces.
  EXPECT_EQ(estimate->row_bytes, (std::vector<std::uint64_t>{8 + 32, 8 + 32 + 16, 8 + 32 + 16}));
}

// The phases are built by hand and never added to the graph, because the estimate reads the phase
// it is given. In the first one a valid exchange precedes the bad one, which shows that a good
// start does not hide a later failure.
TEST(ExchangePhaseEstimate, FailuresOfAnyExchangeAreReturned) {
  Graph g(2);
  const BlockValueId source = g.shard(0, 4, 8);
  const BlockValueId small = g.shard(1, 2, 8);
  const BlockValueId fine = g.shard(1, 4, 8);
  const BlockValueId away = g.shard(1, 4, 8, ShardDefinition::alias(source));
  const low::ExchangePhase phase{{low::fixture::exchange(g.all(source), {g.all(fine)}), low::fixture::exchange(g.all(source), {g.all(small)})},
                                 {},
                                 low::ExchangePhaseId(0)};
  GeometryAnalysis analysis;
  // The source holds 64 bytes and `small` 32. The difference in length is reported as an invalid
  // view, the same error that the copy geometry returns.
  const auto unequal = program::exchange_phase_estimate(g.graph, phase, analysis);
  ASSERT_FALSE(unequal.has_value());
  EXPECT_EQ(unequal.error().message(), "invalid tensor storage view: view extents are not a valid subset of the shard");

  const low::ExchangePhase aliased{{low::fixture::exchange(g.all(source), {g.all(away)})}, {}, low::ExchangePhaseId(0)};
  const auto alias = program::exchange_phase_estimate(g.graph, aliased, analysis);
  ASSERT_FALSE(alias.has_value());
  // The destination aliases a shard of tile 0 from tile 1, so it fails while its storage is
  // resolved. The analysis is the one that has just failed, so it must stay usable after an error.
  EXPECT_EQ(alias.error(), ExpansionError::storage(StorageError::invalid_view()));
}

// Rows [first, end) of a shard.
ShardView rows(const Graph& g, BlockValueId shard, std::uint32_t first, std::uint32_t end) {
  ShardView view = g.all(shard);
  view.extents[0].start = first;
  view.extents[0].logical_end = end;
  view.extents[0].physical_end = end;
  return view;
}

TEST(ExchangePhaseEstimate, APhaseMeasuredInPiecesAddsUpAsInOneGo) {
  // Rows of two shards filled out of order, some twice, from sources of two
  // shapes on two tiles: a tile's address words depend on the row it
  // received just before, which may lie in another piece.
  Graph g(3);
  const BlockValueId target = g.shard(1, 40, 8);
  const BlockValueId other = g.shard(2, 40, 16);
  const BlockValueId narrow = g.shard(0, 1, 8);
  const BlockValueId wide = g.shard(2, 2, 8);
  low::ExchangePhase phase{{}, {}, low::ExchangePhaseId(0)};
  for (std::uint32_t k = 0; k < 37; ++k) {
    // 7 and 39 share no factor, so the 37 start rows all differ, and the largest, 38, leaves room
    // for the two rows of `wide`. Rows are filled twice where a wide write spills over: k = 4
    // fills rows 28 and 29, and k = 32 fills row 29 again.
    const std::uint32_t row = (k * 7) % 39;
    if (k % 5 == 4) {
      phase.exchanges.push_back(low::fixture::exchange(g.all(wide), {rows(g, target, row, row + 2)}));
    } else {
      ShardView beside = rows(g, other, row, row + 1);
      // The other shard is 16 columns wide, so the view is cut to 8 columns to match the 16 bytes
      // of `narrow`.
      beside.extents[1].logical_end = beside.extents[1].physical_end = 8;
      phase.exchanges.push_back(low::fixture::exchange(g.all(narrow), {rows(g, target, row, row + 1), beside}));
    }
  }
  // Measures the phase with `piece` exchanges at a time and returns everything that could depend
  // on the cut. Storage and analysis are new for each call, since leftovers from an earlier run
  // would add to the figures.
  const auto measure = [&](std::size_t piece) {
    row_storage::ExchangeStoragePhase storage(g.graph.tile_count);
    GeometryAnalysis analysis;
    auto traffic = program::geometry_traffic(g.graph, phase, &storage, analysis, piece);
    // EXPECT is used because ASSERT returns void and cannot stand in a lambda that returns a
    // value. On failure the empty traffic below keeps the tuple well formed.
    EXPECT_TRUE(traffic.has_value()) << piece;
    return std::tuple(traffic.value_or(traffic::ExchangeEndpointTraffic{}), storage.bytes, storage.address_events,
                      storage.signatures);
  };
  const auto whole = measure(phase.exchanges.size());
  // Guards against a comparison of empty results, which would agree for any piece size.
  EXPECT_GT(std::get<0>(whole).incoming.at(1).controls, 0u);
  // Size 1 cuts between all neighbouring exchanges, and 36 leaves a last piece with a single
  // exchange.
  for (const std::size_t piece : {1u, 2u, 3u, 5u, 36u}) EXPECT_EQ(measure(piece), whole) << piece;
}

TEST(ExchangePhaseEstimate, APhaseMeasuredInPiecesFailsOnItsFirstBadExchange) {
  Graph g(2);
  const BlockValueId source = g.shard(0, 4, 8);
  const BlockValueId fine = g.shard(1, 4, 8);
  const BlockValueId away = g.shard(1, 4, 8, ShardDefinition::alias(source));
  const BlockValueId dangling = g.shard(1, 4, 8, ShardDefinition::alias(BlockValueId(99)));
  std::vector<low::LogicalExchange> exchanges(12, low::fixture::exchange(g.all(source), {g.all(fine)}));
  // Index 9 fails with wrong_shard in both rounds, so the error kind tells which of the two bad
  // exchanges was reported.
  exchanges[9] = low::fixture::exchange(g.all(source), {g.all(dangling)});
  for (const std::size_t bad : {2u, 10u}) {
    low::ExchangePhase phase{exchanges, {}, low::ExchangePhaseId(0)};
    phase.exchanges[bad] = low::fixture::exchange(g.all(source), {g.all(away)});
    // With the other fault at 2, that one comes first and gives invalid_view. With it at 10, the
    // dangling alias at 9 comes first.
    const StorageError first = bad < 9 ? StorageError::invalid_view() : StorageError::wrong_shard();
    // At size 4 the exchanges 9 and 10 share the piece 8 to 11, so order has to hold inside a
    // piece as well as between pieces.
    for (const std::size_t piece : {1u, 4u, 12u}) {
      GeometryAnalysis analysis;
      const auto traffic = program::geometry_traffic(g.graph, phase, nullptr, analysis, piece);
      ASSERT_FALSE(traffic.has_value());
      EXPECT_EQ(traffic.error(), ExpansionError::storage(first)) << bad << " " << piece;
    }
  }
}

// Tile 0 adds up 334 and 449 to 783 cycles, and tile 1 needs 794 for its one copy, so tile 1
// decides by a small margin. Tile 2 needs 127.
TEST(ProgramCycles, WithoutExchangesTheBusiestTileDecides) {
  Graph g(3);
  g.graph.schedule.operations = {g.work(0, 10), g.work(1, 30), g.work(0, 15), g.work(2, 1)};
  GeometryAnalysis analysis;
  const auto cycles = program::program_cycles_analyzed(g.graph, std::nullopt, analysis);
  ASSERT_TRUE(cycles.has_value());
  EXPECT_EQ(*cycles, (program::ProgramCycles{Graph::work_cycles(30), 0}));
}

// a on tile 0, phase P0, b on tile 1, repeat n { c on tile 0, phase P1, d on tile 1 }, e on tile 0.
TEST(ProgramCycles, RepeatsWithPhasesAddTheirBodyAndPeriods) {
  // In cycles a is 127, b 564, c 794, d 219 and e 150.
  const std::uint64_t a = Graph::work_cycles(1), b = Graph::work_cycles(20), c = Graph::work_cycles(30),
                      d = Graph::work_cycles(5), e = Graph::work_cycles(2);
  const std::vector<std::uint64_t> phases{1000, 500};
  struct Case {
    std::uint32_t n;
    std::uint64_t cycles;
    std::uint64_t exchange;
  };
  // From one P1 to the next, d of one iteration and c of the following one run on different tiles
  // and overlap, so the gap costs the larger: 500 + 794 = 1294.
  const std::uint64_t period = 500 + std::max(c, d);
  // A phase ends a stretch of work, and each stretch costs its busiest tile. With n = 0 the body
  // vanishes and b overlaps e: 127 + 1000 + 564 = 1691. With n = 1, b overlaps c and d overlaps e,
  // giving 2640. With n = 4, three more periods of 1294 bring it to 6522.
  for (const Case& k : {Case{0, a + 1000 + std::max(e, b), 1000},
                        Case{1, a + 1000 + std::max(c, b) + 500 + std::max(e, d), 1500},
                        Case{4, a + 1000 + std::max(c, b) + 500 + 3 * period + std::max(e, d), 3000}}) {
    Graph g(2);
    // The phases stay empty, as their prices come from `phases` by phase id. Measured instead,
    // they would cost 0.
    g.graph.exchange_phases.resize(2);
    g.graph.schedule.operations.push_back(g.work(0, 1));
    g.graph.schedule.operations.push_back(BlockOperation::exchange(low::ExchangePhaseId(0)));
    g.graph.schedule.operations.push_back(g.work(1, 20));
    std::vector<BlockOperation> body{g.work(0, 30), BlockOperation::exchange(low::ExchangePhaseId(1)), g.work(1, 5)};
    g.graph.schedule.operations.push_back(repeat(k.n, std::move(body)));
    g.graph.schedule.operations.push_back(g.work(0, 2));
    GeometryAnalysis analysis;
    const auto cycles = program::program_cycles_analyzed(g.graph, std::span<const std::uint64_t>(phases), analysis);
    ASSERT_TRUE(cycles.has_value());
    EXPECT_EQ(*cycles, (program::ProgramCycles{k.cycles, k.exchange})) << k.n;
  }
}

// A body without phases is not a barrier, so each tile's work is multiplied before the busiest
// tile is taken. The first repeat costs 3 * 334 = 1002, the phase 700 and the second repeat 5 *
// 196 = 980, together 2682. The checkpoint has no term in the total.
TEST(ProgramCycles, RepeatsWithoutPhasesMultiplyEachTilesWork) {
  Graph g(2);
  g.graph.exchange_phases.resize(1);
  g.graph.schedule.operations.push_back(repeat(3, {g.work(0, 10), g.work(1, 2)}));
  g.graph.schedule.operations.push_back(BlockOperation::exchange(low::ExchangePhaseId(0)));
  g.graph.schedule.operations.push_back(repeat(5, {g.work(1, 4), BlockOperation::checkpoint(0, graph::OperationId(0))}));
  const std::vector<std::uint64_t> phases{700};
  GeometryAnalysis analysis;
  const auto cycles = program::program_cycles_analyzed(g.graph, std::span<const std::uint64_t>(phases), analysis);
  ASSERT_TRUE(cycles.has_value());
  EXPECT_EQ(*cycles, (program::ProgramCycles{3 * Graph::work_cycles(10) + 700 + 5 * Graph::work_cycles(4), 700}));
}

TEST(ProgramCycles, MeasuredPhasesAreLoggedAndPriced) {
  Graph g(2);
  const BlockValueId source = g.shard(0, 4, 8);
  const BlockValueId target = g.shard(1, 4, 8);
  g.graph.schedule.operations = {g.work(1, 3), g.send(g.all(source), {g.all(target)}), g.work(0, 1)};
  // The capture has to exist before the estimate runs, or the event logged there would be missed.
  support::log::Capture capture;
  GeometryAnalysis analysis;
  // Passing no prices makes the estimate measure each phase itself, and that is where the log
  // event comes from.
  const auto cycles = program::program_cycles_analyzed(g.graph, std::nullopt, analysis);
  ASSERT_TRUE(cycles.has_value());
  // 64 bytes in one piece: 16 payload cycles beat the receiver's 3 controls.
  EXPECT_EQ(*cycles, (program::ProgramCycles{Graph::work_cycles(3) + 616 + Graph::work_cycles(1), 616}));
  const auto events = capture.find("estimated logical exchange");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "zaz_ozazoda::estimate::program");
  EXPECT_EQ(events[0].field("bytes"), "64");
  EXPECT_EQ(events[0].field("fragments"), "1");
  EXPECT_EQ(events[0].field("controls"), "3");
  EXPECT_EQ(events[0].field("cycles"), "616");
}

TEST(ProgramCycles, KernelRunsOfOneMetadataArePricedOncePerShape) {
  Graph g(2);
  const BlockValueId x = g.shard(0, 4, 64);
  const BlockValueId y = g.shard(0, 4, 64);
  const BlockValueId wide = g.shard(0, 8, 64);
  const BlockValueId wide_out = g.shard(0, 8, 64);
  const auto first = add_kernel(g.graph, kernel::TileKernelSpec::Gelu{}, {g.all(x)}, {g.all(y)});
  const auto other = add_kernel(g.graph, kernel::TileKernelSpec::Gelu{}, {g.all(wide)}, {g.all(wide_out)});
  // Sharing the metadata leaves the shapes as the one difference between the runs, 4 x 64 against
  // 8 x 64. A price remembered by metadata alone would charge the first run's cost twice.
  g.graph.kernel_runs[1].metadata = g.graph.kernel_runs[0].metadata;
  const std::uint64_t small = program::kernel_cycles(g.graph.kernel_runs[0], g.graph.values);
  const std::uint64_t large = program::kernel_cycles(g.graph.kernel_runs[1], g.graph.values);
  ASSERT_NE(small, large);

  g.graph.schedule.operations = {first, other};
  GeometryAnalysis analysis;
  // All shards are on tile 0, so the two prices add up instead of overlapping.
  EXPECT_EQ(program::program_cycles_analyzed(g.graph, std::nullopt, analysis)->cycles, small + large);

  // Equal shapes take the first run's price even where the shards differ.
  Graph h(2);
  const BlockValueId p = h.shard(0, 4, 64);
  const BlockValueId q = h.shard(0, 4, 64);
  // These shards match p and q in extents but hold f32 instead of f16.
  const BlockValueId r = add_value(h.graph, {{axis(0, 4, 4), axis(1, 64, 64)}, tensor::Precision::f32(),
                                             tensor::ElementOrder::row_major(), ShardDefinition::staging(), 0});
  const BlockValueId s = add_value(h.graph, {{axis(0, 4, 4), axis(1, 64, 64)}, tensor::Precision::f32(),
                                             tensor::ElementOrder::row_major(), ShardDefinition::staging(), 0});
  const auto on_zero = add_kernel(h.graph, kernel::TileKernelSpec::Gelu{}, {h.all(p)}, {h.all(q)});
  const auto on_one = add_kernel(h.graph, kernel::TileKernelSpec::Gelu{}, {h.all(r)}, {h.all(s)});
  // Must be read before the metadata is replaced on the next line, since it is the price the f32
  // run has with its own metadata.
  const std::uint64_t own = program::kernel_cycles(h.graph.kernel_runs[1], h.graph.values);
  h.graph.kernel_runs[1].metadata = h.graph.kernel_runs[0].metadata;
  const std::uint64_t shared = program::kernel_cycles(h.graph.kernel_runs[0], h.graph.values);
  ASSERT_NE(own, shared);
  h.graph.schedule.operations = {on_zero, on_one};
  GeometryAnalysis fresh;
  // Once metadata and extents agree, the second run reuses the first price and its f32 shards are
  // not looked at. The check above that the two prices differ is what makes this total meaningful.
  EXPECT_EQ(program::program_cycles_analyzed(h.graph, std::nullopt, fresh)->cycles, 2 * shared);
}

TEST(LocalCopyCycles, FollowTheRoutine) {
  struct Case {
    low::CopyRoutine routine;
    low::CopyPattern pattern;
    std::uint32_t bytes;
    std::uint64_t cycles;
  };
  using low::CopyPattern;
  using low::CopyRoutine;
  // Units are whole: 10 bytes are five 2-byte units but two 4-byte ones. The 64-bit copy shares
  // its units among six workers and rounds up, so 96 bytes are 12 units or 2 each, and 104 bytes
  // are 13 units or 3 each. The strided cases share blocks the same way: 7 blocks of 20 bytes give
  // the busiest worker 2 blocks of 5 words, so 6 * 2 * 16 + 294 = 486.
  for (const Case& c : {Case{CopyRoutine::StaticCopyU16, CopyPattern::contiguous(), 10, 129 * 5 + 112},
                        Case{CopyRoutine::StaticCopyU32, CopyPattern::contiguous(), 10, 23 * 2 + 104},
                        Case{CopyRoutine::CopyU64, CopyPattern::contiguous(), 96, 12 * 2 + 246},
                        Case{CopyRoutine::CopyU64, CopyPattern::contiguous(), 104, 12 * 3 + 246},
                        Case{CopyRoutine::CopyStridedU32, CopyPattern::strided(7, 20, 32, 64), 140,
                             6 * 2 * (2 * 5 + 6) + 294},
                        Case{CopyRoutine::CopyStridedU64, CopyPattern::strided(6, 20, 24, 24), 120,
                             6 * 1 * (2 * 2 + 6) + 294}}) {
    low::CopyRun run;
    run.routine = c.routine;
    run.operation.pattern = c.pattern;
    run.operation.bytes = c.bytes;
    EXPECT_EQ(program::local_copy_cycles(run), c.cycles) << low::routine_symbol(c.routine);
  }
}

TEST(ScheduledProgramCycles, EachScheduledPhaseCostsItsHorizonPlusSynchronisation) {
  Graph g(2);
  g.graph.exchange_phases.resize(3);
  g.graph.schedule.operations = {g.work(0, 4), BlockOperation::exchange(low::ExchangePhaseId(0)),
                                 BlockOperation::exchange(low::ExchangePhaseId(2)),
                                 BlockOperation::exchange(low::ExchangePhaseId(1)), g.work(1, 1)};
  // The list is in another order than the program and skips phase 1, so horizons have to be found
  // by phase id and not by position.
  const std::vector<exchange::PhysicalExchangePhase> scheduled{{low::ExchangePhaseId(2), 40},
                                                               {low::ExchangePhaseId(0), 1000}};
  const auto cycles = program::scheduled_program_cycles(g.graph, scheduled);
  ASSERT_TRUE(cycles.has_value());
  // Phase 1 has no schedule and costs nothing.
  constexpr std::uint64_t sync = program::kPhaseSynchronizationCycles;
  EXPECT_EQ(*cycles, (program::ProgramCycles{Graph::work_cycles(4) + 1000 + 40 + 2 * sync + Graph::work_cycles(1),
                                             1040 + 2 * sync}));
}

// Tile 0 sends 32-byte column blocks of a 4 x 32 source into tile 1 in
// `phases` identical phases.
struct RepeatedSends : Graph {
  BlockValueId source;
  BlockValueId target;

  explicit RepeatedSends(int phases) : Graph(3) {
    source = shard(0, 4, 16);
    target = shard(1, 4, 32);
    // Each round adds a phase with an id of its own, though the content is the same. Later phases
    // can therefore share rows with the first while still being counted separately.
    for (int i = 0; i < phases; ++i) graph.schedule.operations.push_back(send(all(source), {columns(target, 0, 16)}));
  }
};

// The receiver holds the most row bytes, 56 + 48 + 16 = 120, against 104 for the sender. The
// fragment count is not reduced by sharing: four pieces in each of three phases make 12.
TEST(ProgramFootprint, IdenticalPhasesPayFullRowsOnceThenAddressWords) {
  RepeatedSends g(3);
  GeometryAnalysis analysis;
  const auto footprint = program::program_footprint_analyzed(g.graph, analysis);
  ASSERT_TRUE(footprint.has_value());
  // Receiver: 8 + 4 pieces + 4 address words = 56, then 48, then 16;
  // sender: 8 + 4 pieces = 40 (4 address events), then 48, then 16.
  EXPECT_EQ(footprint->estimated_row_bytes, 56u + 48u + 16u);
  EXPECT_EQ(footprint->exchange_phases, 3u);
  EXPECT_EQ(footprint->fragments_per_tile, 12u);

  // The analysis now holds the geometry from the first run. An equal result shows that only
  // geometry carries over and that row sharing starts afresh.
  const auto again = program::program_footprint_analyzed(g.graph, analysis);
  EXPECT_EQ(again, footprint);
}

TEST(ProgramFootprint, SendersOfIteratedInputsPayFullRowsEveryPhase) {
  RepeatedSends g(0);
  const BlockValueId member = g.shard(0, 4, 16);
  const BlockValueId argument = g.shard(0, 4, 16, ShardDefinition::alias(member));
  const BlockValueId whole_target = g.shard(1, 4, 16);
  low::BlockRepeatBinding binding = empty_binding(0);
  // Makes `argument` stand for an iterated input on tile 0, which is what keeps the sender's rows
  // from being shared between phases.
  binding.iterated.push_back({{member}, argument});
  std::vector<BlockOperation> body;
  for (int i = 0; i < 4; ++i) body.push_back(g.send(g.all(argument), {g.all(whole_target)}));
  g.graph.schedule.operations.push_back(repeat(2, std::move(body), {binding, empty_binding(1)}));
  GeometryAnalysis analysis;
  const auto footprint = program::program_footprint_analyzed(g.graph, analysis);
  ASSERT_TRUE(footprint.has_value());
  // The sender stores its 16-byte row for every phase; the receiver's
  // 24-byte row recurs (24 + 16 + 8 + 8).
  EXPECT_EQ(footprint->estimated_row_bytes, 64u);
  // One piece in each of the four body phases; the repeat count of 2 does not multiply them.
  EXPECT_EQ(footprint->fragments_per_tile, 4u);
}

// With no tiles there is no busiest tile to pick, so both estimates must return zeros and not
// fail.
TEST(ProgramFootprint, AGraphWithoutTilesOrPhasesNeedsNothing) {
  Graph g(0);
  GeometryAnalysis analysis;
  EXPECT_EQ(program::program_footprint_analyzed(g.graph, analysis), (program::ProgramFootprint{0, 0, 0}));
  EXPECT_EQ(program::program_cycles_analyzed(g.graph, std::nullopt, analysis), (program::ProgramCycles{0, 0}));
}

}  // namespace
}  // namespace zaz_ozazoda::estimate
