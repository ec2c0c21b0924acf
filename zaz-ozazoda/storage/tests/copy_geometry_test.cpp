/*
 * Checks how a set of copies into one stored shard is summarised: how many fragments it takes,
 * whether it is aligned, whether element orders agree, and which destination bytes stay unwritten.
 * The tests build small shards with the fixture, analyze them with source and destination views,
 * and compare the result with byte counts worked out by hand. Uncovered bytes are computed on
 * request and then kept in the geometry. The closing tests call the gap computation directly,
 * without a geometry.
 */
#include "zaz-ozazoda/storage/copy_geometry.h"

#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/storage/tests/storage_fixture.h"

namespace zaz_ozazoda::storage {
namespace {

using namespace testing;
using movement::CopyGeometry;
using movement::CopyMapping;
using movement::uncovered_ranges;
using Spans = std::vector<ByteSpan>;

constexpr std::uint32_t kGranularity = 16'592;
const ElementOrder kRowMajor = ElementOrder::row_major();

// Unwraps results that must succeed. A failure is recorded with its message and gives a null
// pointer, so a test can stop on it before reading fields. The streamed error() is evaluated only
// when the expectation fails.
std::shared_ptr<const CopyGeometry> analyze(const StoredShard& destination, const std::vector<CopyMapping>& mappings,
                                            bool physical, std::uint32_t granularity = kGranularity) {
  auto g = CopyGeometry::analyze(destination, mappings, physical, granularity);
  EXPECT_TRUE(g.has_value()) << g.error().message();
  return g.value_or(nullptr);
}

// An error also comes back as an empty list, the same as full coverage; the recorded expectation
// failure is what tells the two apart.
Spans uncovered_of(const CopyGeometry& g) {
  const auto& u = g.uncovered();
  EXPECT_TRUE(u.has_value()) << u.error().message();
  return u.value_or(Spans{});
}

// A copy of a whole dense row-major F16 source of `dims` into `view`.
CopyMapping from_dense(const std::vector<std::uint32_t>& dims, const std::vector<Ext>& view,
                       ElementOrder order = kRowMajor) {
  const StoredShard source = dense_shard(order, Precision::f16(), dims);
  return {source, source.extents, extents(view)};
}

TEST(CopyGeometry, WholeShardCopyIsOneAlignedFragment) {
  const StoredShard shard = dense_shard(kRowMajor, Precision::f16(), {4, 8});
  const auto g = analyze(shard, {{shard, shard.extents, shard.extents}}, false);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->fragments, 1u);
  EXPECT_TRUE(g->aligned);
  EXPECT_TRUE(g->same_order);
  EXPECT_FALSE(g->padded);
  EXPECT_TRUE(g->semantic);
  EXPECT_EQ(g->destination_bytes, 64u);
  EXPECT_EQ(uncovered_of(*g), Spans{});
}

TEST(CopyGeometry, FragmentsAddUpOverMappingsAtTheGranularity) {
  const StoredShard shard = dense_shard(kRowMajor, Precision::f16(), {4, 8});
  // Rows 0 and 1 fill bytes 0 to 31, rows 2 and 3 bytes 32 to 63. They touch in the destination
  // but stay two fragments, as each mapping is counted by itself.
  const std::vector<CopyMapping> halves{from_dense({2, 8}, {{0, 2, 2}, {0, 8, 8}}),
                                        from_dense({2, 8}, {{2, 4, 4}, {0, 8, 8}})};
  EXPECT_EQ(analyze(shard, halves, false)->fragments, 2u);
  EXPECT_EQ(analyze(shard, halves, false, 16)->fragments, 4u);  // 32 bytes each in 16-byte pieces
  EXPECT_EQ(uncovered_of(*analyze(shard, halves, false)), Spans{});
}

TEST(CopyGeometry, MisalignmentStopsTheCount) {
  const StoredShard shard = dense_shard(kRowMajor, Precision::f16(), {4, 8});
  // Row 0 copied whole, then a destination view starting at column 1 (byte 18).
  const auto g = analyze(shard,
                         {from_dense({1, 8}, {{0, 1, 1}, {0, 8, 8}}), from_dense({1, 2}, {{1, 2, 2}, {1, 3, 3}}),
                          from_dense({1, 8}, {{2, 3, 3}, {0, 8, 8}})},
                         false);
  // Byte 18 is a multiple of two, so alignment to the F16 element is not enough to count as
  // aligned.
  EXPECT_FALSE(g->aligned);
  EXPECT_EQ(g->fragments, std::nullopt);

  // A misaligned source alone loses the count but keeps the destination aligned.
  const StoredShard source = dense_shard(kRowMajor, Precision::f16(), {1, 8});
  // Source columns 1 and 2 are bytes 2 to 5, while the destination gets bytes 0 to 3.
  const auto s = analyze(shard, {{source, extents({{0, 1, 1}, {1, 3, 3}}), extents({{0, 1, 1}, {0, 2, 2}})}}, false);
  EXPECT_TRUE(s->aligned);
  EXPECT_EQ(s->fragments, std::nullopt);
}

TEST(CopyGeometry, SemanticCopyLeavesDestinationPaddingUncovered) {
  // 3 x 6 logical elements stored as 4 x 8: rows of 16 bytes, 12 of them written.
  const StoredShard padded = make_shard(kRowMajor, Precision::f16(), {{0, 3, 4}, {0, 6, 8}});
  // The dense source holds 3 x 6 x 2 = 36 bytes, which land as 12 bytes at the start of
  // destination rows 0, 1 and 2.
  const CopyMapping whole = from_dense({3, 6}, {{0, 3, 4}, {0, 6, 8}});
  const auto semantic = analyze(padded, {{whole.source, extents({{0, 3, 3}, {0, 6, 6}}), whole.destination_view}},
                                false);
  EXPECT_TRUE(semantic->padded);
  EXPECT_EQ(semantic->destination_bytes, 64u);
  // The last row is all padding and joins the gap before it.
  EXPECT_EQ(uncovered_of(*semantic), (Spans{{12, 4}, {28, 4}, {44, 20}}));

  // A physical copy of the same view moves the padding too.
  const StoredShard source = make_shard(kRowMajor, Precision::f16(), {{0, 3, 4}, {0, 6, 8}});
  const auto physical = analyze(padded, {{source, source.extents, padded.extents}}, true);
  // A missing count does not imply misalignment: this copy is aligned and still reports none.
  EXPECT_EQ(physical->fragments, std::nullopt);
  EXPECT_TRUE(physical->aligned);
  EXPECT_FALSE(physical->semantic);
  EXPECT_EQ(uncovered_of(*physical), Spans{});
}

TEST(CopyGeometry, WithoutMappingsEverythingIsUncovered) {
  const StoredShard shard = dense_shard(ElementOrder::amp(AmpOrder::Left), Precision::f32(), {4, 8});
  // An empty list gives a count of zero rather than no count, and the orders agree because no
  // mapping differs. The single gap is the whole 4 x 8 x 4 = 128 bytes.
  const auto g = analyze(shard, {}, false);
  EXPECT_EQ(g->fragments, 0u);
  EXPECT_TRUE(g->same_order);
  EXPECT_EQ(uncovered_of(*g), (Spans{{0, 128}}));
}

TEST(CopyGeometry, SameOrderComparesElementOrdersButNotPrecisions) {
  const StoredShard shard = dense_shard(ElementOrder::block_major(BlockMajorOrder::matrix(16, 16)), Precision::f16(),
                                        {16, 32});
  const auto mapping = [&](ElementOrder order, Precision precision) {
    const StoredShard source = dense_shard(order, precision, {16, 32});
    return CopyMapping{source, source.extents, shard.extents};
  };
  EXPECT_TRUE(analyze(shard, {mapping(shard.format.layout.order, Precision::f32())}, true)->same_order);
  EXPECT_FALSE(analyze(shard, {mapping(kRowMajor, Precision::f16())}, true)->same_order);
  // The first mapping matches and the second does not, so a single differing source clears the
  // flag. Both are block-major; only the block shape differs.
  EXPECT_FALSE(analyze(shard,
                       {mapping(shard.format.layout.order, Precision::f16()),
                        mapping(ElementOrder::block_major(BlockMajorOrder::matrix(16, 32)), Precision::f16())},
                       true)
                   ->same_order);
}

TEST(CopyGeometry, Refusals) {
  const StoredShard shard = dense_shard(kRowMajor, Precision::f16(), {4, 8});
  // 2^16 x 2^14 elements of 4 bytes make 2^32 bytes, one more than 32 bits can hold.
  const StoredShard huge = dense_shard(kRowMajor, Precision::f32(), {1u << 16, 1u << 14});
  const CopyMapping outside = from_dense({1, 8}, {{4, 5, 5}, {0, 8, 8}});
  struct Case {
    const char* name;
    StoredShard destination;
    std::vector<CopyMapping> mappings;
    bool physical;
    std::uint32_t granularity;
    StorageError expected;
  };
  const std::vector<Case> cases{
      // Granularity 0 is refused before the (oversized, ill-viewed) shard is looked at.
      {"granularity 0", huge, {outside}, false, 0, StorageError::InvalidView{}},
      {"destination of 2^32 bytes", huge, {}, true, kGranularity, StorageError::Overflow{}},
      {"semantic view outside", shard, {outside}, false, kGranularity, StorageError::InvalidView{}},
      {"physical view outside", shard, {outside}, true, kGranularity, StorageError::InvalidView{}},
  };
  for (const Case& c : cases) {
    const auto g = CopyGeometry::analyze(c.destination, c.mappings, c.physical, c.granularity);
    ASSERT_FALSE(g.has_value()) << c.name;
    // Only the kind of error is compared, so the table can hold default-constructed errors.
    EXPECT_EQ(g.error().index(), c.expected.index()) << c.name;
  }
}

TEST(CopyGeometry, UncoveredIsComputedOnceAndKeepsErrors) {
  const StoredShard shard = make_shard(kRowMajor, Precision::f16(), {{0, 3, 4}, {0, 6, 8}});
  const auto g = analyze(shard, {}, false);
  std::vector<const CopyGeometry::Uncovered*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &g->uncovered(); });
  for (auto& t : threads) t.join();
  // Equal addresses show that all eight calls got the same stored result; equal contents alone
  // would also pass if each call had recomputed it.
  for (const auto* s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(*seen.front(), (Spans{{0, 64}}));

  // A coverage past the destination fails, and the failure is what later calls see.
  auto broken = std::make_shared<CopyGeometry>();
  broken->destination_bytes = 8;
  broken->coverage.roots.push_back(Node::run(16));
  const auto* first = &broken->uncovered();
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(first->error().is<StorageError::InvalidView>());
  // With 64 bytes the same run would fit and leave a gap of 48, so an error after this point can
  // only come from the stored result.
  broken->destination_bytes = 64;
  EXPECT_EQ(&broken->uncovered(), first);
  EXPECT_FALSE(broken->uncovered().has_value());
}

TEST(UncoveredRanges, GapsBetweenOverlappingAndTouchingSpans) {
  ByteTraversal covered;
  for (auto [offset, length] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {4, 8}, {6, 2}, {12, 4}, {20, 4}, {22, 6}}) {
    // Node::run takes the length first, the reverse of the pairs above.
    covered.roots.push_back(Node::run(length, offset));
  }
  // The spans join into 4 to 16 and 20 to 28: 6 to 8 is nested, 12 touches the first end, and 22
  // overlaps. That leaves gaps at 0, 16 and 28.
  EXPECT_EQ(uncovered_ranges(32, covered), (Spans{{0, 4}, {16, 4}, {28, 4}}));
  // The last span ends exactly at 28, so there is no empty gap at the tail.
  EXPECT_EQ(uncovered_ranges(28, covered), (Spans{{0, 4}, {16, 4}}));
  EXPECT_EQ(uncovered_ranges(0, ByteTraversal{}), Spans{});

  const auto beyond = uncovered_ranges(27, covered);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(beyond.error().is<StorageError::InvalidView>());

  const ByteTraversal wrapping{{Node::run(0x20, 0xffff'fff0u)}};
  // 0xfffffff0 + 0x20 is 0x100000010, past 32 bits. The overflow must be noticed, because a sum
  // wrapped to 0x10 would look like a valid end.
  const auto overflow = uncovered_ranges(std::numeric_limits<std::uint32_t>::max(), wrapping);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_TRUE(overflow.error().is<StorageError::Overflow>());
}

TEST(UncoveredBytes, OverlappingViewsAreCoveredOnce) {
  const StoredShard shard = dense_shard(kRowMajor, Precision::f16(), {4, 8});
  const std::vector<std::vector<tensor::ShardExtent>> views{extents({{0, 2, 2}, {0, 8, 8}}),
                                                           extents({{1, 2, 2}, {2, 6, 6}})};
  EXPECT_EQ(uncovered_bytes(shard, views, false), (Spans{{32, 32}}));
  const std::vector<std::vector<tensor::ShardExtent>> apart{extents({{0, 1, 1}, {2, 4, 4}}),
                                                            extents({{0, 1, 1}, {3, 6, 6}}),
                                                            extents({{3, 4, 4}, {0, 8, 8}})};
  // Bytes 4 to 7 and 6 to 11 overlap into one span up to 12, and row 3 starts at 48, so the middle
  // gap is 36 bytes.
  EXPECT_EQ(uncovered_bytes(shard, apart, false), (Spans{{0, 4}, {12, 36}}));
  // A semantic view's padding is not written; the physical copy of it is.
  const StoredShard padded = make_shard(kRowMajor, Precision::f16(), {{0, 2, 2}, {0, 6, 8}});
  const std::vector<std::vector<tensor::ShardExtent>> whole{padded.extents};
  EXPECT_EQ(uncovered_bytes(padded, whole, false), (Spans{{12, 4}, {28, 4}}));
  EXPECT_EQ(uncovered_bytes(padded, whole, true), Spans{});
}

}  // namespace
}  // namespace zaz_ozazoda::storage
