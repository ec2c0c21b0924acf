// The expansion cache, copy regions and the offset copy mappings with their
// extent helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/low/expand/cache.h"
#include "zaz-ozazoda/low/expand/mapping.h"
#include "zaz-ozazoda/low/expand/ownership.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace zaz_ozazoda::low::expand {
namespace {

using cache::MemoStats;
using mid::MidValueId;
using mid::testing::ProgramFixture;
using tensor::Precision;
using tensor::ShardExtent;
using zaz_ozazoda::storage::movement::CopyOrder;
using Extents = std::vector<ShardExtent>;

// Shards of shape [rows, 8] F16 on their tiles.
struct Shards {
  // Ids are positions in this vector, so shards are appended and not removed; the cache calls
  // below take the whole vector next to the views.
  std::vector<BlockValue> values;

  // Appends a shard and returns its id, which is the vector's size before the push. The extents
  // are taken as given and are not checked against the tensor's dims of 64 by 8.
  BlockValueId add(std::uint16_t tile, Extents extents, ShardDefinition definition = ShardDefinition::staging(),
                   tensor::ElementOrder order = tensor::ElementOrder::row_major()) {
    BlockValue v;
    v.id = BlockValueId(static_cast<std::uint32_t>(values.size()));
    v.tile = tile;
    v.tensor_type.shape.dims = {64, 8};
    v.tensor_type.format.layout.order = order;
    v.extents = std::move(extents);
    v.definition = definition;
    values.push_back(v);
    return v.id;
  }
  // Full-width rows starting at zero, without padding. One row is 8 elements of 2 bytes, so 16
  // bytes, the figure that the byte counts further down rest on.
  BlockValueId rows(std::uint16_t tile, std::uint32_t count) {
    return add(tile, {{0, 0, count, count}, {1, 0, 8, 8}});
  }
  ShardView whole(BlockValueId id) const { return {id, values[id.value].extents}; }
  // Narrows axis 0 to rows [first, end) with the physical end equal to the logical one, so the
  // view holds no padding. The caller keeps the range inside the shard.
  ShardView part(BlockValueId id, std::uint32_t first, std::uint32_t end) const {
    ShardView view = whole(id);
    view.extents[0] = {0, first, end, end};
    return view;
  }
};

TEST(ExpansionCache, CopyShapesAreSharedByShape) {
  Shards s;
  // Four shards of one shape, a and b on tile 0, c and d on tile 1: ids and tiles can vary while
  // the shape of a copy stays the same.
  const BlockValueId a = s.rows(0, 4), b = s.rows(0, 4), c = s.rows(1, 4), d = s.rows(1, 4);
  auto cache = ExpansionCache::make(true);
  auto off = ExpansionCache::make(false);

  // Whole-shard copies in storage order, or semantic between row-major shards, bypass the table.
  ASSERT_TRUE(cache->copy(s.values, s.whole(a), s.whole(b), CopyOrder::Physical));
  ASSERT_TRUE(cache->copy(s.values, s.whole(a), s.whole(b), CopyOrder::Semantic));
  // The stats read as entries, hits, misses. Zero misses shows that the table was not even asked,
  // which an entry count alone would not tell.
  EXPECT_EQ(cache->stats(), (MemoStats{0, 0, 0}));

  // A partial copy between two storages, then the same shape on other shards and tiles.
  const auto first = cache->copy(s.values, s.part(a, 0, 2), s.part(b, 2, 4), CopyOrder::Semantic);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache->stats(), (MemoStats{1, 0, 1}));
  const auto second = cache->copy(s.values, s.part(c, 0, 2), s.part(d, 2, 4), CopyOrder::Semantic);
  ASSERT_TRUE(second);
  // The hit means that neither the shard ids nor the tile are part of the key; what counts is rows
  // 0..2 going to rows 2..4 of a like shard.
  EXPECT_EQ(cache->stats(), (MemoStats{1, 1, 1}));
  // Pointers are compared, not contents: both callers share one stored object.
  EXPECT_EQ(first->get(), second->get());
  // Within one storage the copies keep their order: another entry.
  ASSERT_TRUE(cache->copy(s.values, s.part(a, 0, 2), s.part(a, 2, 4), CopyOrder::Semantic));
  // The rows are the same as before, but source and destination are now one shard, which gives a
  // second miss and a second entry.
  EXPECT_EQ(cache->stats(), (MemoStats{2, 1, 2}));

  // The disabled cache computes the same and counts nothing.
  const auto direct = off->copy(s.values, s.part(a, 0, 2), s.part(b, 2, 4), CopyOrder::Semantic);
  ASSERT_TRUE(direct);
  // The disabled cache builds its own object, so here the contents are compared and not the
  // pointers.
  EXPECT_EQ(**direct, **first);
  // Without this check two empty lists would also pass as equal.
  ASSERT_FALSE((*first)->empty());
  EXPECT_EQ(off->stats(), (MemoStats{0, 0, 0}));
  EXPECT_EQ(off->geometry_stats(), (MemoStats{0, 0, 0}));
}

TEST(ExpansionCache, PanelCopiesAreNeverBypassed) {
  Shards s;
  const auto order = tensor::ElementOrder::block_major({tensor::BlockMajorOrder::Kind::Matrix, 16, 16});
  // One 16 by 16 box, a single panel of the order above, used whole on both sides. With row-major
  // shards and the other two orders such a whole copy would skip the table.
  const Extents box{{0, 0, 16, 16}, {1, 0, 16, 16}};
  const BlockValueId a = s.add(0, box, ShardDefinition::staging(), order);
  const BlockValueId b = s.add(0, box, ShardDefinition::staging(), order);
  auto cache = ExpansionCache::make(true);
  auto shapes = cache->copy(s.values, s.whole(a), s.whole(b), CopyOrder::Panels);
  ASSERT_TRUE(shapes) << shapes.error().message();
  ASSERT_TRUE(cache->copy(s.values, s.whole(a), s.whole(b), CopyOrder::Panels));
  // One miss that stored an entry, then one hit: both whole-shard calls went through the table.
  EXPECT_EQ(cache->stats(), (MemoStats{1, 1, 1}));
}

TEST(ExpansionCache, GeometriesByOrderAndTheirErrors) {
  Shards s;
  // The two sources hold 4 rows each and the destination d holds 8, so together the pairs below
  // cover d exactly: a fills rows 0..4 and b rows 4..8.
  const BlockValueId a = s.rows(0, 4), b = s.rows(1, 4), d = s.rows(2, 8);
  auto cache = ExpansionCache::make(true);
  const std::vector<std::pair<ShardView, ShardView>> pairs{{s.whole(a), s.part(d, 0, 4)},
                                                           {s.whole(b), s.part(d, 4, 8)}};
  auto physical = cache->geometry(s.values, pairs, d, CopyOrder::Physical);
  ASSERT_TRUE(physical) << physical.error().message();
  ASSERT_TRUE(cache->geometry(s.values, pairs, d, CopyOrder::Panels));
  auto again = cache->geometry(s.values, pairs, d, CopyOrder::Physical);
  // The order is part of the key. Physical and Panels miss once each and leave two entries, and
  // the repeated Physical call is the one hit.
  EXPECT_EQ(cache->geometry_stats(), (MemoStats{2, 1, 2}));
  EXPECT_EQ(physical->get(), again->get());
  // 8 rows of 8 elements at 2 bytes, 128 bytes in total, for the whole destination and not for a
  // single pair.
  EXPECT_EQ((*physical)->destination_bytes, 8u * 8 * 2);

  // One whole-destination pair in storage order is computed directly.
  ASSERT_TRUE(cache->geometry(s.values, std::vector{std::pair{s.whole(d), s.whole(d)}}, d, CopyOrder::Physical));
  // The numbers match those from before the call, so the direct path neither looks in the table
  // nor adds to it.
  EXPECT_EQ(cache->geometry_stats(), (MemoStats{2, 1, 2}));

  // A pair writing another shard, even with valid views.
  const auto wrong = cache->geometry(s.values, std::vector{std::pair{s.whole(a), s.whole(b)}}, d, CopyOrder::Semantic);
  // Both views are valid in themselves, but the pair writes b while the geometry was asked for d.
  // The message is compared so that a failure for another reason does not pass.
  EXPECT_EQ(wrong.error().message(), "copy policy is incompatible with its mapping or bindings");
  // A view whose alias chain loops.
  const BlockValueId x = s.add(3, {{0, 0, 4, 4}, {1, 0, 8, 8}});
  const BlockValueId y = s.add(3, {{0, 0, 4, 4}, {1, 0, 8, 8}}, ShardDefinition::alias(x));
  // The loop has to be closed in a second step: y can name x only after x exists, so x is turned
  // into an alias of y afterwards. Resolving the storage must then end with an error rather than
  // run on.
  s.values[x.value].definition = ShardDefinition::alias(y);
  EXPECT_EQ(cache->copy(s.values, s.part(x, 0, 2), s.part(a, 0, 2), CopyOrder::Semantic).error().message(),
            "invalid tensor storage view: view extents are not a valid subset of the shard");
  // Five shards exist here, with ids 0 to 4, so 99 lies past the end of the vector. It must be
  // refused before it is used as an index.
  EXPECT_EQ(cache->copy(s.values, ShardView{BlockValueId(99), {}}, s.whole(a), CopyOrder::Semantic).error().message(),
            "invalid tensor storage view: view does not refer to the supplied shard");
  const auto [copy_bytes, geometry_bytes] = cache->retained_bytes();
  // The first figure belongs to the copy table, the second to the geometry table. Two geometries
  // were stored above, while both direct copy calls in this test failed.
  EXPECT_GT(geometry_bytes, copy_bytes);
}

TEST(ExpansionCache, SenderAlignmentIsSharedByShapeAndMatchesTheTraversal) {
  Shards s;
  const BlockValueId a = s.rows(0, 4), b = s.rows(1, 4);
  // Narrows axis 1 to the first columns and keeps the four rows, so each row becomes a separate
  // span of 2 * end bytes once end is below 8.
  const auto columns = [&](BlockValueId id, std::uint32_t end) {
    ShardView view = s.whole(id);
    view.extents[1] = {1, 0, end, end};
    return view;
  };
  auto cache = ExpansionCache::make(true);
  auto off = ExpansionCache::make(false);
  struct Case {
    std::uint32_t columns;
    CopyOrder order;
    // Empty for the spans of 8 and 16 bytes. Otherwise it is the total over the view and not the
    // size of one span: 4 rows of 6 bytes give 24.
    std::optional<std::uint64_t> bytes;
  };
  // Whole rows are 16 bytes; three columns leave 6-byte spans, four 8-byte ones.
  for (const Case& c : {Case{8, CopyOrder::Semantic, std::nullopt}, Case{4, CopyOrder::Physical, std::nullopt},
                        Case{3, CopyOrder::Semantic, 24}, Case{3, CopyOrder::Physical, 24}}) {
    SCOPED_TRACE(c.columns);
    // The same cases run with the table and without it, so a cached answer that differs from the
    // computed one shows up here.
    for (auto* memo : {cache.get(), off.get()}) {
      // The first shard fills the table, the second (another tile, same shape) reads it.
      for (BlockValueId shard : {a, b}) {
        const auto bytes = memo->unaligned_sender_bytes(s.values, columns(shard, c.columns), c.order);
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(*bytes, c.bytes);
      }
    }
  }
  // A view outside its shard fails as the view check does, before the table is read.
  ShardView outside = s.whole(a);
  // Rows 2 to 6 of a shard that has 4. The start is inside, so the end is what makes the view
  // invalid.
  outside.extents[0] = {0, 2, 6, 6};
  for (auto* memo : {cache.get(), off.get()}) {
    // The expected text comes from checked_view itself, which ties the two errors together instead
    // of repeating a string. It holds for both caches, so the table cannot hide a bad view.
    EXPECT_EQ(memo->unaligned_sender_bytes(s.values, outside, CopyOrder::Semantic).error().message(),
              checked_view(s.values, outside).error().message());
  }
}

TEST(ExpansionCache, FullTablesStillCountAndAnswer) {
  cache::Memo<int, int> memo;
  // Ten keys more than the table can hold. A find comes before each insert, so each key is counted
  // as one miss.
  for (int k = 0; k < static_cast<int>(cache::kCapacity) + 10; ++k) {
    // The first argument selects the candidates and the predicate then confirms the stored key, so
    // two keys that share the first argument could still be told apart.
    EXPECT_FALSE(memo.find(k, [&](int stored) { return stored == k; }));
    memo.insert(k, k, std::make_shared<const int>(k));
  }
  // Entries stop at the capacity while the misses go on to capacity + 10: a full table refuses new
  // entries but keeps counting lookups.
  EXPECT_EQ(memo.stats(), (MemoStats{cache::kCapacity, 0, cache::kCapacity + 10}));
  EXPECT_EQ(*memo.find(5, [](int stored) { return stored == 5; }), 5);
  // This key was offered when the table was already full. The predicate accepts anything, so an
  // empty answer shows that nothing at all is stored under it.
  EXPECT_FALSE(memo.find(cache::kCapacity + 3, [](int) { return true; }));
  // An equal key offered again keeps the first value.
  memo.insert(7, 7, std::make_shared<const int>(70));
  EXPECT_EQ(*memo.find(7, [](int stored) { return stored == 7; }), 7);
}

TEST(ExpansionCache, ConcurrentMissesLeaveOneEntry) {
  Shards s;
  const BlockValueId a = s.rows(0, 64), b = s.rows(1, 64);
  auto cache = ExpansionCache::make(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // A partial copy, 32 rows moved from row 1 to row 3, because a whole-shard copy would
        // bypass the table. A failed ASSERT in this lambda ends just its own thread's work.
        ASSERT_TRUE(cache->copy(s.values, s.part(a, 1, 33), s.part(b, 3, 35), CopyOrder::Semantic));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Read after the joins, when no thread can change the counters any more.
  const MemoStats stats = cache->stats();
  // Several threads may miss before the first insert lands, but the later inserts of the equal key
  // must not add entries.
  EXPECT_EQ(stats.entries, 1u);
  // 4 threads with 20 lookups each. How the 80 split into hits and misses depends on timing, so
  // the sum is what can be checked.
  EXPECT_EQ(stats.hits + stats.misses, 80u);
}

TEST(CopyRegions, OwnersPreferTheReceivingTile) {
  Shards s;
  std::vector<ShardView> views;
  for (std::uint16_t i = 0; i < 8; ++i) {
    const bool shared = i == 2 || i == 7;
    // View i sits on tile i, apart from view 2 on tile 5 and view 7 on tile 9. The queries can
    // then tell a view's index from its tile.
    const BlockValueId id = s.rows(i == 2 ? 5 : (i == 7 ? 9 : i), 4);
    ShardView view = s.whole(id);
    // Views 2 and 7 cover rows 16..20 with physical ends 22 and 27, the others rows 4i to 4i + 4.
    // View 4 covers rows 16..20 as well, so three views own that box.
    view.extents[0] = shared ? ShardExtent{0, 16, 20, 20u + i} : ShardExtent{0, 4u * i, 4u * i + 4, 4u * i + 4};
    if (i == 4) view.extents[0] = {0, 16, 20, 24};  // differs from 2 and 7 only in padding
    views.push_back(view);
  }
  auto regions = ownership::CopyRegions::make(s.values, views);
  // The boxes have equal columns and differ in their rows, so axis 0 is the one that separates
  // them.
  EXPECT_EQ(regions.axis(), std::optional<std::size_t>(0));
  const Extents query{{0, 16, 20, 20}, {1, 0, 8, 8}};
  // Each result is a box with the index of its owner in the list of views. The receiving tile 9
  // holds view 7, so that owner wins over the earlier views 2 and 4.
  EXPECT_EQ(regions.intersections(query, 9), (std::vector<std::pair<Extents, std::size_t>>{{query, 7}}));
  // Tile 3 holds none of the three owners, so the first of them in list order, view 2, is taken.
  EXPECT_EQ(regions.intersections(query, 3), (std::vector<std::pair<Extents, std::size_t>>{{query, 2}}));
  EXPECT_EQ(regions.intersections(query, 4), (std::vector<std::pair<Extents, std::size_t>>{{query, 4}}));
  // Three queries for one box from three tiles leave one entry: the tile is not part of the key,
  // and the owner is picked after the lookup.
  EXPECT_EQ(regions.memo_size(), 1u);
  // Regions ending where the query starts do not meet it.
  const auto pieces = regions.intersections(Extents{{0, 12, 17, 17}, {1, 2, 6, 6}}, 0);
  // Rows 12..17 are cut at 16. View 3 gives 12..16, and the last row has the owners 2, 4 and 7, of
  // which tile 0 holds none, so view 2 is named. The owners' padding does not reach the pieces.
  EXPECT_EQ(pieces, (std::vector<std::pair<Extents, std::size_t>>{{{{0, 12, 16, 16}, {1, 2, 6, 6}}, 3},
                                                                    {{{0, 16, 17, 17}, {1, 2, 6, 6}}, 2}}));
  EXPECT_TRUE(regions.intersections(Extents{{0, 40, 44, 44}, {1, 0, 8, 8}}, 0).empty());
  // A query of another rank than the regions gives an empty result and not an error.
  EXPECT_TRUE(regions.intersections(Extents{{0, 0, 4, 4}}, 0).empty());
}

TEST(CopyRegions, PiecesInTheSameBoxMergeTheirOwners) {
  Shards s;
  // a and b overlap in rows 0..8 on tiles 1 and 2, while c has one axis and cannot meet a query
  // with two.
  const BlockValueId a = s.rows(1, 8), b = s.rows(2, 10), c = s.add(3, {{0, 0, 4, 4}});
  auto regions = ownership::CopyRegions::make(s.values, std::vector{s.whole(a), s.whole(b), s.whole(c)});
  EXPECT_FALSE(regions.axis());  // ranks differ
  const Extents query{{0, 0, 4, 4}, {1, 0, 8, 8}};
  // Cut to the query, a and b give the same box. It is reported once, with b as the owner because
  // tile 2 holds it; for tile 7, which holds neither, the first owner a is named.
  EXPECT_EQ(regions.intersections(query, 2), (std::vector<std::pair<Extents, std::size_t>>{{query, 1}}));
  EXPECT_EQ(regions.intersections(query, 1), (std::vector<std::pair<Extents, std::size_t>>{{query, 0}}));
  EXPECT_EQ(regions.intersections(query, 7), (std::vector<std::pair<Extents, std::size_t>>{{query, 0}}));
  EXPECT_EQ(regions.memo_size(), 1u);
}

TEST(CopyRegions, QueriesFromSeveralThreadsAnswerAsOneAtATime) {
  Shards s;
  std::vector<ShardView> views;
  for (std::uint16_t i = 0; i < 16; ++i) views.push_back(s.whole(s.rows(i, 4)));
  for (std::uint16_t i = 0; i < 16; ++i) views[i].extents[0] = ShardExtent{0, 4u * i, 4u * i + 4, 4u * i + 4};
  std::vector<Extents> queries;
  // Starts 0, 3, up to 57 give 20 different queries, and each of them overlaps the next by three
  // rows.
  for (std::uint32_t start = 0; start < 60; start += 3) queries.push_back(Extents{{0, start, start + 6, start + 6}});
  auto alone = ownership::CopyRegions::make(s.values, views);
  std::vector<std::vector<std::pair<Extents, std::size_t>>> expected;
  for (const Extents& q : queries) expected.push_back(alone.intersections(q, 3));

  // A new object with an empty memo, so the threads fill it while they read it. Reusing the one
  // above would test lookups alone.
  auto shared = ownership::CopyRegions::make(s.values, views);
  std::vector<std::thread> threads;
  // The threads count mismatches here and the test checks the number once after the joins.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (std::size_t k = 0; k < queries.size(); ++k) {
          // Thread t starts 5t queries further on, at 0, 5, 10 and 15, so different queries are
          // first met by different threads.
          const std::size_t q = (k + static_cast<std::size_t>(t) * 5) % queries.size();
          if (shared.intersections(queries[q], 3) != expected[q]) ++mismatches;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 4000 calls leave 20 entries, one for each distinct query, even when two threads compute the
  // same one at once.
  EXPECT_EQ(shared.memo_size(), queries.size());
}

TEST(Mapping, IntersectionsAndSharedPadding) {
  using mapping::intersect_extents;
  using mapping::intersect_extents_with_shared_padding;
  // The ends are exclusive, so ranges that touch at 8 share nothing, and the answer is no value
  // rather than an empty extent.
  EXPECT_FALSE(intersect_extents(Extents{{0, 0, 8, 8}}, Extents{{0, 8, 16, 16}}));
  // The plain intersection drops padding: the physical end becomes the logical end 10, although
  // the first side is stored up to 12.
  EXPECT_EQ(intersect_extents(Extents{{0, 0, 10, 12}}, Extents{{0, 4, 16, 16}}), (Extents{{0, 4, 10, 10}}));
  // Both sides end logically at 10, so the space behind it is padding on both, and the part they
  // share reaches to the smaller physical end, 12.
  EXPECT_EQ(intersect_extents_with_shared_padding(Extents{{0, 0, 10, 16}}, Extents{{0, 0, 10, 12}}),
            (Extents{{0, 0, 10, 12}}));
  // Elements 10 and 11 are padding on the first side but data on the second, so no padding may be
  // kept.
  EXPECT_EQ(intersect_extents_with_shared_padding(Extents{{0, 0, 10, 16}}, Extents{{0, 0, 12, 12}}),
            (Extents{{0, 0, 10, 10}}));
  EXPECT_FALSE(intersect_extents_with_shared_padding(Extents{{0, 0, 10, 16}}, Extents{{0, 0, 10, 10}, {1, 0, 1, 1}}));
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges{{2, 5}, {0, 7}};
  EXPECT_EQ(mapping::view_source_extents(ranges), (Extents{{0, 2, 5, 5}, {1, 0, 7, 7}}));
}

TEST(Mapping, PanelSplitterNeverCrossesABoundary) {
  const auto lengths = [](const ShardExtent& source, const ShardExtent& destination) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    // The numbers after each extent are the origins from which the panel boundaries are counted,
    // and the last two are the panel widths of source and destination. The result is used
    // unchecked, so this helper is just for splits that succeed.
    const auto pieces = mapping::split_axis_at_panel_boundaries(source, 0, destination, 0, 16, 16);
    for (const auto& [s, d] : *pieces) out.emplace_back(s.start, d.start);
    return out;
  };
  using Starts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The sides are 8 apart, so a boundary of one falls in the middle of a panel of the other.
  // Source start 8 meets the destination boundary 16, source start 16 is a boundary of its own,
  // and so on in steps of 8.
  EXPECT_EQ(lengths({0, 0, 40, 40}, {0, 8, 48, 48}), (Starts{{0, 8}, {8, 16}, {16, 24}, {24, 32}, {32, 40}}));
  EXPECT_EQ(lengths({0, 0, 40, 40}, {0, 0, 40, 40}), (Starts{{0, 0}, {16, 16}, {32, 32}}));
  // The destination counts from its origin 4 in widths of 8, with boundaries at 12 and 20. These
  // are source positions 8 and 16, hence three pieces.
  const auto padded = mapping::split_axis_at_panel_boundaries({0, 0, 20, 24}, 0, {1, 4, 24, 28}, 4, 16, 8);
  ASSERT_TRUE(padded);
  ASSERT_EQ(padded->size(), 3u);
  // The last piece has 4 logical elements and carries the padding of both sides: 16..20 stored to
  // 24, and 20..24 stored to 28.
  EXPECT_EQ(padded->back(), (std::pair<ShardExtent, ShardExtent>{{0, 16, 20, 24}, {1, 20, 24, 28}}));
  // Logical lengths 8 and 7 do not match. The equal physical ends do not make up for that.
  EXPECT_EQ(mapping::split_axis_at_panel_boundaries({0, 0, 8, 8}, 0, {0, 0, 7, 8}, 0, 16, 16).error().message(),
            "operator plan is incompatible with its values or block dimensions");
  // The source starts at 0, before its origin 1, so its panels cannot be counted from there.
  EXPECT_FALSE(mapping::split_axis_at_panel_boundaries({0, 0, 8, 8}, 1, {0, 0, 8, 8}, 0, 16, 16));
}

TEST(Mapping, PanelRowPaddingOnlyAtTheTensorsEnd) {
  const auto shard = [](tensor::ElementOrder order) {
    BlockValue v;
    v.tensor_type.shape.dims = {30, 64};
    // The rows end logically at 30, the end of the tensor, and are stored to 48, more than the
    // next panel boundary needs.
    v.extents = {{0, 0, 30, 48}, {1, 0, 64, 64}};
    v.tensor_type.format.layout.order = order;
    return v;
  };
  const BlockValue source = shard(tensor::ElementOrder::block_major({tensor::BlockMajorOrder::Kind::Matrix, 16, 16}));
  const BlockValue destination = shard(tensor::ElementOrder::amp(tensor::AmpOrder::Left));
  Extents v{{0, 0, 30, 30}, {1, 0, 64, 64}};
  Extents w = v;
  mapping::extend_panel_row_padding(source, v, destination, w);
  // 30 is rounded up to the panel boundary 32 and not to the stored end 48. Both views are changed
  // together, so they stay equal in size.
  EXPECT_EQ(v[0], (ShardExtent{0, 0, 30, 32}));
  EXPECT_EQ(w[0], (ShardExtent{0, 0, 30, 32}));
  Extents short_v{{0, 0, 20, 20}, {1, 0, 64, 64}};
  Extents short_w = short_v;
  mapping::extend_panel_row_padding(source, short_v, destination, short_w);
  // Row 20 is not the tensor's end. Rows 20 and up hold data, so they must not be moved as
  // padding.
  EXPECT_EQ(short_v[0].physical_end, 20u);
  const BlockValue row_major = shard(tensor::ElementOrder::row_major());
  mapping::extend_panel_row_padding(row_major, w, destination, v);
  EXPECT_EQ(v[0].physical_end, 32u);
}

TEST(OffsetCopyMappings, ShiftedPiecesFromTheirOwners) {
  ProgramFixture f(2);
  const MidValueId x = f.input({8, 4}, {.tiles = 2});
  const MidValueId y = f.value({6, 4});
  f.program.yields = {y};
  auto b = TileGraphBuilder::make(f.program);
  ASSERT_TRUE(b);
  const BlockValueId target = b->views[y.value][0].shard;
  // One offset for a tensor with two axes: axis 0 is shifted by 1, and the results below show axis
  // 1 unshifted.
  const std::vector<std::uint32_t> offsets{1};
  const auto mappings = b->offset_copy_mappings(y, b->views[x.value], std::vector{target}, offsets, true);
  ASSERT_TRUE(mappings) << mappings.error().message();
  ASSERT_EQ(mappings->size(), 2u);
  // Row r of y is row r + 1 of x. The first source shard holds rows 0..4, so it can give rows
  // 1..4, which land in 0..3.
  EXPECT_EQ((*mappings)[0].first, (ShardView{b->views[x.value][0].shard, {{0, 1, 4, 4}, {1, 0, 4, 4}}}));
  EXPECT_EQ((*mappings)[0].second, (ShardView{target, {{0, 0, 3, 3}, {1, 0, 4, 4}}}));
  // The other three rows are rows 4..7 of x, held by the second source shard, and go to rows 3..6
  // of the same target.
  EXPECT_EQ((*mappings)[1].first, (ShardView{b->views[x.value][1].shard, {{0, 4, 7, 7}, {1, 0, 4, 4}}}));
  EXPECT_EQ((*mappings)[1].second, (ShardView{target, {{0, 3, 6, 6}, {1, 0, 4, 4}}}));

  // An offset that carries a stored end past 2^32 - 1.
  b->shards[target.value].extents[0].physical_end = 0xFFFFFFFF;
  // The stored end is the largest 32-bit value, so adding the offset 1 would wrap to zero. The
  // call has to report this instead of returning a wrapped extent.
  EXPECT_EQ(b->offset_copy_mappings(y, b->views[x.value], std::vector{target}, offsets, false).error().message(),
            "too many logical shards or exchange phases");
}

TEST(OffsetCopyMappings, EqualShardsTakeOverTheSourceStorage) {
  for (const bool yielded : {false, true}) {
    ProgramFixture f(2);
    const MidValueId x = f.input({8, 4}, {.tiles = 2});
    const MidValueId y = f.value({8, 4}, {.tiles = 2});
    if (yielded) f.program.yields = {y};
    else f.program.operations.push_back(mid::testing::copy_op(x, y));
    auto b = TileGraphBuilder::make(f.program);
    ASSERT_TRUE(b);
    // Copied out of the builder, so the comparisons below use the views as they were before the
    // call.
    const std::vector<ShardView> sources = b->views[x.value];
    const auto targets = *b->allocation_shards(y);
    const auto mappings = b->offset_copy_mappings(y, sources, targets, {}, true);
    ASSERT_TRUE(mappings);
    // No copies are left when the storage is taken over. With empty offsets the pieces of x and y
    // are equal shard by shard.
    EXPECT_TRUE(mappings->empty());
    for (std::size_t i = 0; i < 2; ++i) {
      if (yielded) {
        // A yielded value keeps its own shards, which become aliases of the source storage, and
        // its views still name them.
        EXPECT_EQ(b->shards[targets[i].value].definition, ShardDefinition::alias(sources[i].shard));
        EXPECT_EQ(b->views[y.value][i].shard, targets[i]);
      } else {
        // Without a yield, the views of y point straight at the source shards, and the shards
        // allocated for y are left without storage.
        EXPECT_EQ(b->shards[targets[i].value].definition, ShardDefinition::unmaterialized());
        EXPECT_EQ(b->views[y.value][i], sources[i]);
      }
    }
    // Without reuse every shard is copied.
    auto copied = TileGraphBuilder::make(f.program);
    // The target ids come from the other builder. They fit here because both builders are made
    // from the same program.
    EXPECT_EQ(copied->offset_copy_mappings(y, copied->views[x.value], targets, {}, false)->size(), 2u);
  }
}

TEST(SpanCopies, BoundToTheirShards) {
  Shards s;
  const BlockValueId a = s.rows(0, 4), b = s.rows(0, 4);
  auto cache = ExpansionCache::make(true);
  std::vector<std::pair<std::uint16_t, CopyOperation>> copies;
  ASSERT_TRUE(copies::append_span_copies(*cache, s.values, s.part(a, 0, 2), s.part(b, 2, 4), 0, copies,
                                         CopyOrder::Semantic));
  // Two full-width rows lie next to each other in both shards, so they join into one span of 2 *
  // 16 bytes.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].second.source, (CopySide<BlockValueId>{a, 0}));
  // The target begins at row 2, so at byte 2 * 16 = 32. The shard ids are filled in here, as the
  // cached shapes are shared between shards.
  EXPECT_EQ(copies[0].second.destination, (CopySide<BlockValueId>{b, 32}));
  EXPECT_EQ(copies[0].second.bytes, 32u);
}

}  // namespace
}  // namespace zaz_ozazoda::low::expand
