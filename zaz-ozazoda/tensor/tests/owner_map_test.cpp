/*
 * Exercises the mapping from logical owners to device tiles, which is held as a rotation and an
 * optional shared list of tiles. A lookup adds the rotation to the owner, wraps at the length of
 * the list, or at the device's tile count when there is no list, and then reads the list entry.
 * The tests check single lookups first and hold the bulk query to the same answers. The later ones
 * cover validation, rewriting of the lists when tiles are renumbered, sharing of lists between
 * maps, and the JSON form. Several compare the embedding pointers themselves, since whether a list
 * is shared or replaced is part of what is tested.
 */
#include "zaz-ozazoda/tensor/owner_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/debug.h"
#include "support/json.h"
#include "zaz-ozazoda/tensor/tests/json_cases.h"

namespace {

using zaz_ozazoda::tensor::LayoutError;
using zaz_ozazoda::tensor::OwnerMap;
using Tiles = std::vector<std::uint16_t>;

// Each call makes a list of its own, so two maps built from equal tiles compare equal yet hold
// different pointers. Tests of sharing depend on that.
OwnerMap embedded(Tiles tiles, std::uint16_t rotation = 0) { return OwnerMap::with_embedding(std::move(tiles), rotation); }

LayoutError invalid_owner_map(std::uint16_t owners, std::uint16_t tiles) {
  return LayoutError(LayoutError::InvalidOwnerMap{owners, tiles});
}

TEST(OwnerMapQueries, TileRotatesInsideTheDomain) {
  // Without a list the domain is the whole device: owner 7 gives (7 + 2) mod 8 = 1.
  const OwnerMap identity(2, nullptr);
  EXPECT_EQ(identity.tile(0, 8), 2);
  EXPECT_EQ(identity.tile(7, 8), 1);
  EXPECT_EQ(identity.tile(8, 8), std::nullopt);           // owner outside the domain
  EXPECT_EQ(OwnerMap(8, nullptr).tile(0, 8), std::nullopt);  // rotation outside the domain

  // The domain is now the three list entries, not the 16 tiles. Owner 2 reads entry (2 + 1) mod 3
  // = 0, which is tile 5, and there is no owner 3.
  const OwnerMap map = embedded({5, 9, 3}, 1);
  EXPECT_EQ(map.tile(0, 16), 9);
  EXPECT_EQ(map.tile(2, 16), 5);
  EXPECT_EQ(map.tile(3, 16), std::nullopt);
  // Owner and rotation are in range, but tile 9 is not on an 8-tile device.
  EXPECT_EQ(map.tile(0, 8), std::nullopt);
  EXPECT_EQ(map.tile(1, 8), 3);
}

TEST(OwnerMapQueries, DeviceTilesAgreeWithTileUpToTheFirstAbsentOwner) {
  struct Case {
    OwnerMap map;
    std::uint16_t tiles;
    std::size_t owners;
  };
  // The rows stop for different reasons. {5, 9, 3} rotated by 2 yields 3, 5, 9 on 16 tiles and
  // then runs out of owners, but on 8 tiles it stops after 3, 5 because tile 9 is absent. A
  // rotation of 3 is outside the list and yields nothing.
  const Case cases[] = {
      {OwnerMap(0, nullptr), 8, 8},   {OwnerMap(5, nullptr), 8, 8},  {OwnerMap(5, nullptr), 8, 10},
      {OwnerMap(8, nullptr), 8, 3},   {embedded({5, 9, 3}, 1), 16, 3}, {embedded({5, 9, 3}, 2), 16, 5},
      {embedded({5, 9, 3}, 2), 8, 3}, {embedded({5, 9, 3}, 3), 16, 2}, {embedded(Tiles(65536, 0)), 65535, 2},
  };
  for (const Case& c : cases) {
    // The expected tiles come from single lookups up to the first owner that has none, so the bulk
    // query is held to the same rule.
    Tiles expected;
    while (expected.size() < c.owners) {
      const auto tile = c.map.tile(static_cast<std::uint16_t>(expected.size()), c.tiles);
      if (!tile) break;
      expected.push_back(*tile);
    }
    SCOPED_TRACE(support::debug(c.map) + " owners " + std::to_string(c.owners) + " tiles " + std::to_string(c.tiles));
    // The length of the buffer is the number of owners asked for. The filler 0xffff makes an entry
    // that was counted but not written show up as a mismatch.
    Tiles out(c.owners, 0xffff);
    out.resize(c.map.device_tiles(out, c.tiles));
    EXPECT_EQ(out, expected);
  }
}

TEST(OwnerMapQueries, OversizedEmbeddingAnswersNothing) {
  // 65536 entries are one more than a 16-bit count can express. Each query must refuse the list
  // even though its tile 0 exists on the device.
  const OwnerMap map = embedded(Tiles(65536, 0));
  EXPECT_EQ(map.tile(0, 65535), std::nullopt);
  EXPECT_EQ(map.shifted(1, 65535), std::nullopt);
  EXPECT_FALSE(map.validate(1, 65535).has_value());
}

TEST(OwnerMapQueries, ShiftedWrapsBothWaysAndSharesTheEmbedding) {
  EXPECT_EQ(OwnerMap(0, nullptr).shifted(-1, 8), OwnerMap(7, nullptr));
  // 3 - 20 = -17, which wraps to 7 modulo 8, so shifts longer than the domain work in both
  // directions.
  EXPECT_EQ(OwnerMap(3, nullptr).shifted(-20, 8), OwnerMap(7, nullptr));
  EXPECT_EQ(OwnerMap(3, nullptr).shifted(13, 8), OwnerMap(0, nullptr));
  // A domain of no tiles, or an empty list, has nothing to wrap around, so there is no shifted
  // map.
  EXPECT_EQ(OwnerMap(0, nullptr).shifted(1, 0), std::nullopt);
  EXPECT_EQ(embedded({}).shifted(1, 8), std::nullopt);

  const OwnerMap map = embedded({4, 2, 6});
  // The shift wraps at the 3 list entries rather than at the 8 tiles: 0 - 1 becomes 2.
  auto shifted = map.shifted(-1, 8);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->rotation, 2);
  EXPECT_EQ(shifted->embedding, map.embedding);
}

TEST(OwnerMapValidation, RefusesEveryDefectWithItsArguments) {
  struct Case {
    // No value means a map without a list, which is different from an empty list.
    std::optional<Tiles> embedding;
    std::uint16_t rotation;
    std::uint16_t owners;
    std::uint16_t tiles;
    bool valid;
  };
  // The whole list is checked, not just the entries in use: with {3, 4} the single owner maps to
  // tile 3, yet the unused entry 4 makes the map invalid.
  const Case cases[] = {
      {std::nullopt, 0, 4, 4, true},
      {std::nullopt, 3, 1, 4, true},
      {std::nullopt, 0, 0, 4, false},  // no owners
      {std::nullopt, 0, 1, 0, false},  // no device tiles
      {std::nullopt, 0, 5, 4, false},  // more owners than tiles
      {std::nullopt, 4, 1, 4, false},  // rotation outside the domain
      {Tiles{3, 1}, 1, 2, 4, true},
      {Tiles{3, 1}, 0, 3, 4, false},        // fewer entries than owners
      {Tiles{3, 1}, 2, 1, 4, false},        // rotation outside the embedding
      {Tiles{3, 1, 3, 0}, 0, 2, 4, false},  // repeated tile beyond the first two owners
      {Tiles{3, 4}, 0, 1, 4, false},        // entry equal to the tile count
  };
  for (const Case& c : cases) {
    const OwnerMap map = c.embedding ? embedded(*c.embedding, c.rotation) : OwnerMap(c.rotation, nullptr);
    auto result = map.validate(c.owners, c.tiles);
    SCOPED_TRACE(support::debug(map) + " owners " + std::to_string(c.owners) + " tiles " + std::to_string(c.tiles));
    if (c.valid) {
      EXPECT_TRUE(result.has_value());
    } else {
      // The error may be read only once the result is known to be a failure, hence the assertion.
      ASSERT_FALSE(result.has_value());
      // The error carries the arguments of the call and does not say which defect was found.
      EXPECT_EQ(result.error(), invalid_owner_map(c.owners, c.tiles));
    }
  }
  EXPECT_EQ(embedded({0}).validate(2, 1).error().message(),
            "invalid owner embedding for 2 logical owners on 1 device tiles");
}

TEST(OwnerMapRenumbering, RemappedAndInDomain) {
  const Tiles renumbering{7, 6, 5, 4};
  // Entry i of the renumbering is the new number of tile i, so 0 becomes 7 and 3 becomes 4. The
  // rotation is kept. In the next line tile 4 has no entry, so there is no result.
  EXPECT_EQ(embedded({0, 3}, 1).remapped(renumbering), embedded({7, 4}, 1));
  EXPECT_EQ(embedded({0, 4}).remapped(renumbering), std::nullopt);
  EXPECT_EQ(OwnerMap(2, nullptr).remapped(renumbering), OwnerMap(2, nullptr));

  // Positions 0 and 2 of a domain that is tiles [10, 11, 12] rotated by 1.
  const OwnerMap domain = embedded({10, 11, 12}, 1);
  // Position 0 of the domain is entry 1, tile 11, and position 2 wraps to entry 0, tile 10. The
  // result keeps the rotation of the inner map, not that of the domain.
  EXPECT_EQ(embedded({0, 2}, 1).in_domain(domain, 16), embedded({11, 10}, 1));
  EXPECT_EQ(embedded({0, 3}).in_domain(domain, 16), std::nullopt);  // no position 3 in the domain
  EXPECT_EQ(embedded({0}).in_domain(domain, 11), std::nullopt);     // tile 11 is not on the device
}

TEST(OwnerMapRenumbering, RemapOwnersChecksThePermutationFirst) {
  // A rotation of 9 is invalid on 4 tiles. It stays in the list so that the calls below show what
  // is checked before the maps are.
  std::vector<OwnerMap> maps{embedded({0, 1}), OwnerMap(9, nullptr)};
  const std::vector<OwnerMap> before = maps;

  // The identity touches nothing, not even an invalid map.
  ASSERT_TRUE(remap_owners(maps, Tiles{0, 1, 2, 3}, 4).has_value());
  EXPECT_EQ(maps, before);
  EXPECT_EQ(maps[0].embedding, before[0].embedding);

  // Too short, too long, a repeated tile, and a tile outside 0 to 3. The error names the mapping
  // rather than the invalid map, and no map has changed.
  for (const Tiles& bad : {Tiles{1, 0, 2}, Tiles{1, 0, 2, 3, 4}, Tiles{1, 1, 2, 3}, Tiles{1, 0, 2, 4}}) {
    auto result = remap_owners(maps, bad, 4);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "tile mapping must be a bijection over 4 active tiles");
    EXPECT_EQ(maps, before);
  }
}

TEST(OwnerMapRenumbering, RemapOwnersSharesRenumberedLists) {
  const Tiles permutation{3, 2, 1, 0};
  const OwnerMap shared = embedded({0, 1, 2}, 2);
  // The first and third maps have equal tiles in separate lists, and the other two have no list.
  std::vector<OwnerMap> maps{shared, OwnerMap(1, nullptr), embedded({0, 1, 2}), OwnerMap(3, nullptr)};
  ASSERT_TRUE(remap_owners(maps, permutation, 4).has_value());

  EXPECT_EQ(maps[0], embedded({3, 2, 1}, 2));
  EXPECT_EQ(maps[2], embedded({3, 2, 1}, 0));
  EXPECT_EQ(maps[0].embedding, maps[2].embedding);  // equal embeddings end up sharing one list
  // Owner o used to be on tile (o + 1) mod 4 and now belongs on permutation[(o + 1) mod 4]. That
  // is the permutation used as the list, with the rotation unchanged.
  EXPECT_EQ(maps[1], embedded(permutation, 1));
  EXPECT_EQ(maps[1].embedding, maps[3].embedding);  // every identity map gets the permutation itself
  EXPECT_EQ(*shared.embedding, (Tiles{0, 1, 2}));   // the old list is not changed in place
}

TEST(OwnerMapRenumbering, RemapOwnersStopsAtTheFirstInvalidMap) {
  std::vector<OwnerMap> maps{embedded({0}), embedded({0, 0}), embedded({0})};
  // This overload takes pointers, so the maps to renumber need not lie next to each other.
  OwnerMap* pointers[] = {&maps[0], &maps[1], &maps[2]};
  auto result = remap_owners(std::span<OwnerMap* const>(pointers), Tiles{1, 0}, 2);
  ASSERT_FALSE(result.has_value());
  // The error reports 1 owner although the list has 2 entries: the repeated tile alone makes the
  // map invalid. Nothing is rolled back, so after a failure a caller holds a mix of old and new
  // numbering.
  EXPECT_EQ(result.error(), invalid_owner_map(1, 2));
  EXPECT_EQ(maps[0], embedded({1}));  // renumbered before the failure
  EXPECT_EQ(maps[2], embedded({0}));  // never reached
}

TEST(OwnerMapValue, EqualityAndHashFollowContents) {
  const OwnerMap a = embedded({1, 2});
  const OwnerMap b = embedded({1, 2});
  EXPECT_NE(a.embedding, b.embedding);
  EXPECT_EQ(a, b);
  // Equal maps must hash alike even when their lists are separate objects, so the hash cannot
  // depend on the pointer.
  EXPECT_EQ(std::hash<OwnerMap>{}(a), std::hash<OwnerMap>{}(b));
  EXPECT_NE(a, embedded({1, 2}, 1));
  EXPECT_NE(OwnerMap(), embedded({}));  // absent is not the same as empty

  const OwnerMap copy = a;
  EXPECT_EQ(copy.embedding, a.embedding);  // copies share the list
}

TEST(OwnerMapJson, ReadsAndWritesTheObjectForm) {
  namespace json = support::json;
  EXPECT_EQ(json::to_string(embedded({3, 1}, 2)), R"({"rotation":2,"embedding":[3,1]})");
  EXPECT_EQ(json::to_string(OwnerMap(1, nullptr)), R"({"rotation":1,"embedding":null})");

  struct Case {
    const char* text;
    std::optional<OwnerMap> expected;
    const char* error;
  };
  // Fields may come in any order, unknown ones are skipped, and an array is read by position as
  // rotation, then embedding. Only the embedding may be left out. 70000 is refused because a tile
  // must fit 16 bits.
  const Case cases[] = {
      {R"({"rotation":1})", OwnerMap(1, nullptr), ""},
      {R"({"embedding":[4,5],"rotation":1,"other":true})", embedded({4, 5}, 1), ""},
      {R"({"embedding":null,"rotation":0})", OwnerMap(), ""},
      {R"([2,[0,1,2]])", embedded({0, 1, 2}, 2), ""},
      {R"({"embedding":[1]})", std::nullopt, "missing field `rotation`"},
      {R"({"rotation":1,"rotation":2})", std::nullopt, "duplicate field `rotation`"},
      {R"({"rotation":0,"embedding":[70000]})", std::nullopt, "invalid value: integer `70000`, expected u16"},
      {R"("identity")", std::nullopt, "invalid type: string \"identity\", expected struct OwnerMap"},
  };
  for (const Case& c : cases) zaz_ozazoda::testing::expect_read<OwnerMap>(c.text, c.expected, c.error);
  // Written back, a map read without "embedding" names it as null.
  EXPECT_EQ(json::to_string(*json::from_string<OwnerMap>(R"({"rotation":1})")), R"({"rotation":1,"embedding":null})");
}

}  // namespace
