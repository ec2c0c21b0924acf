/*
 * Pins down how sites are composed, ordered, printed and turned into JSON, and how maps keyed by
 * them and the values stored under them are written and read. A source number and a local site
 * make a work site, and a result index on top makes a result site. The ordering tests matter to
 * the map tests, since the written text follows key order. Writing is compared with exact text,
 * and reading with either an expected value or an exact error message, so a change of wording or
 * member order shows up here.
 */
#include "zaz-ozazoda/mid/site.h"

#include <gtest/gtest.h>

#include <map>

#include "support/debug.h"
#include "support/json.h"
#include "zaz-ozazoda/mid/cast_storage.h"
#include "zaz-ozazoda/mid/panel_packing.h"
#include "zaz-ozazoda/tensor/tests/json_cases.h"

namespace json = support::json;
using zaz_ozazoda::graph::OperationId;
using zaz_ozazoda::mid::CastStorage;
using zaz_ozazoda::mid::LocalSite;
using zaz_ozazoda::mid::PanelPacking;
using zaz_ozazoda::mid::ResultSite;
using zaz_ozazoda::mid::WorkSite;
using zaz_ozazoda::tensor::OwnerMap;
using zaz_ozazoda::testing::expect_read;
namespace site_map = zaz_ozazoda::mid::site::map;

namespace {

// Role and coordinates are taken by value and moved into the site. Leaving out the coordinates
// gives an empty list, which is a site of its own and differs from one with coordinate 0.
WorkSite work(std::uint32_t source, std::string role, std::vector<std::uint32_t> coordinates = {}) {
  return WorkSite{OperationId(source), LocalSite{std::move(role), std::move(coordinates)}};
}

TEST(LocalSite, ChildAndCoordinatesCompose) {
  const LocalSite pv = LocalSite::from("pv");
  // Each at() appends one index, so the calls read from the outer index to the inner one:
  // at(2).at(5) gives {2, 5}. child() joins its name to the role with a slash.
  const LocalSite product = pv.child("product").at(2).at(5);
  EXPECT_EQ(product.role, "pv/product");
  EXPECT_EQ(product.coordinates, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(pv, LocalSite::from("pv"));  // the parent is unchanged

  // Here the index comes before the child. Role and coordinates grow independently, so child()
  // keeps the {1} gathered so far, and the dot in the name is ordinary text.
  const LocalSite owner = LocalSite::from("output").at(1).child("owner.copy");
  EXPECT_EQ(owner.role, "output/owner.copy");
  EXPECT_EQ(owner.coordinates, (std::vector<std::uint32_t>{1}));

  const LocalSite base = LocalSite::from("x").at(7);
  const LocalSite extended = base.at(8);  // an lvalue stays as it was
  EXPECT_EQ(base.coordinates, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(extended.coordinates, (std::vector<std::uint32_t>{7, 8}));
}

TEST(WorkSite, OrdersBySourceThenRoleThenCoordinates) {
  // Each pair is in ascending order and tests one step of the comparison. In the first, 2 comes
  // before 10 although the text "10" sorts before "2", and the roles alone would give the opposite
  // order. 0x80000000 would be negative as a signed 32-bit number and sort before 9. Byte order
  // puts "Z" (0x5A) before "a" (0x61).
  const std::vector<std::pair<WorkSite, WorkSite>> ascending{
      {work(2, "right.copy"), work(10, "left.copy")},  // source as a number, not as text
      {work(1, "pv"), work(1, "pv/product")},          // a proper prefix first
      {work(1, "pv/product"), work(1, "qk")},
      {work(1, "o", {1}), work(1, "o", {1, 0})},
      {work(1, "o", {1, 0}), work(1, "o", {2})},
      {work(1, "o", {9}), work(1, "o", {0x80000000u})},  // coordinates unsigned
      {work(1, "Z"), work(1, "a")},                      // bytes, not letters
  };
  for (const auto& [low, high] : ascending) {
    SCOPED_TRACE(support::debug(low) + " < " + support::debug(high));
    EXPECT_LT(low, high);
    // Asking in both directions catches a comparison that holds both ways, which std::map could
    // not use as a key order.
    EXPECT_FALSE(high < low);
    EXPECT_NE(low, high);
  }
  const ResultSite r0{work(1, "o"), 0};
  const ResultSite r1{work(1, "o"), 1};
  EXPECT_LT(r0, r1);
  // The work site decides before the result index: source 1 with result 9 still comes before
  // source 2 with result 0.
  EXPECT_LT((ResultSite{work(1, "o"), 9}), (ResultSite{work(2, "a"), 0}));
}

TEST(WorkSite, DebugForm) {
  EXPECT_EQ(support::debug(work(3, "output", {0, 1})),
            "WorkSite { source: OperationId(3), local: LocalSite { role: \"output\", coordinates: [0, 1] } }");
  EXPECT_EQ(support::debug(ResultSite{work(3, "o"), 2}),
            "ResultSite { work: WorkSite { source: OperationId(3), local: LocalSite { role: \"o\", coordinates: [] } "
            "}, result: 2 }");
}

TEST(SiteJson, WritesFieldsInDeclarationOrder) {
  EXPECT_EQ(json::to_string(work(3, "output", {0, 1})),
            R"({"source":3,"local":{"role":"output","coordinates":[0,1]}})");
  EXPECT_EQ(json::to_string(ResultSite{work(3, "o"), 1}),
            R"({"work":{"source":3,"local":{"role":"o","coordinates":[]}},"result":1})");
  // The plain (sorted) form of the same value reads back as well.
  const auto plain = json::parse_plain(json::to_string(work(3, "output", {0, 1})));
  ASSERT_TRUE(plain);
  // The plain form sorts members by name at both levels, so local moves ahead of source. Reading
  // it back therefore has to match members by name and not by position.
  EXPECT_EQ(json::dump(*plain), R"({"local":{"coordinates":[0,1],"role":"output"},"source":3})");
  EXPECT_EQ(json::from_value<WorkSite>(*plain), work(3, "output", {0, 1}));
}

TEST(SiteJson, ReadingRules) {
  // A case has either a site and an empty error, or no site and the message that reading must
  // give.
  struct Case {
    std::string text;
    std::optional<WorkSite> site;
    std::string error;
  };
  // An object may list its members in any order and carry unknown ones, while an array is read by
  // position and needs exactly two elements. A repeated member is refused. The numbers probe both
  // ends of u32: -1 lies below it, and 4294967296 is 2^32, one more than the largest value.
  const std::vector<Case> cases{
      {R"({"local": {"coordinates": [], "role": "output"}, "source": 4, "extra": 1})", work(4, "output"), ""},
      {R"([4, ["output", [2]]])", work(4, "output", {2}), ""},
      {R"({"source": 4})", std::nullopt, "missing field `local`"},
      {R"({"source": 4, "source": 5, "local": ["a", []]})", std::nullopt, "duplicate field `source`"},
      {R"({"source": -1, "local": ["a", []]})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"source": 1, "local": {"role": "a", "coordinates": [4294967296]}})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"([4])", std::nullopt, "invalid length 1, expected struct WorkSite with 2 elements"},
      {R"([4, ["a", []], 1])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"("site")", std::nullopt, "invalid type: string \"site\", expected struct WorkSite"},
  };
  for (const auto& c : cases) expect_read<WorkSite>(c.text, c.site, c.error);
}

TEST(SiteMap, WritesPairsInKeyOrderAndReadsThemBack) {
  // The entries are listed out of order on purpose, so the sorted text below comes from the map's
  // key order: source 2 without coordinates, source 2 with {1}, then source 10.
  std::map<WorkSite, CastStorage> choices{
      {work(10, "cast"), CastStorage::Separate},
      {work(2, "cast", {1}), CastStorage::ReuseIfSmaller},
      {work(2, "cast"), CastStorage::Separate},
  };
  // The map becomes an array of [site, value] pairs, because a JSON member name must be a string
  // and a site is a structure.
  const std::string text = json::dump(site_map::serialize(choices));
  EXPECT_EQ(text, R"([[{"source":2,"local":{"role":"cast","coordinates":[]}},"Separate"],)"
                  R"([{"source":2,"local":{"role":"cast","coordinates":[1]}},"ReuseIfSmaller"],)"
                  R"([{"source":10,"local":{"role":"cast","coordinates":[]}},"Separate"]])");
  // The generic codec of site-keyed maps takes the same form.
  EXPECT_EQ(json::to_string(choices), text);
  auto back = json::from_string<std::map<WorkSite, CastStorage>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, choices);

  const std::map<ResultSite, std::uint32_t> empty;
  EXPECT_EQ(json::dump(site_map::serialize(empty)), "[]");
  auto none = json::from_string<std::map<ResultSite, std::uint32_t>>("[]");
  // Stops the test on a failed read, so that the emptiness checked next belongs to a map that was
  // really read.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SiteMap, ReadingRefusesMalformedAndRepeatedEntries) {
  const std::string site = R"({"source":1,"local":{"role":"cast","coordinates":[]}})";
  // The same site as above with its members in sorted order. The text differs but the key is
  // equal, so a repeat must be found on the decoded site.
  const std::string plain_site = R"({"local":{"coordinates":[],"role":"cast"},"source":1})";
  struct Case {
    std::string text;
    std::string error;
  };
  // A repeated key is refused whether the two values agree or differ, so neither entry silently
  // wins. An entry must also be a pair of exactly two elements, and an object is not accepted in
  // place of the list.
  const std::vector<Case> cases{
      {"[[" + site + R"(,"Separate"],[)" + site + R"(,"Separate"]])", "duplicate work-site choice"},
      {"[[" + site + R"(,"Separate"],[)" + plain_site + R"(,"ReuseIfSmaller"]])", "duplicate work-site choice"},
      {R"({"a": 1})", "invalid type: map, expected a sequence"},
      {"[[" + site + "]]", "invalid length 1, expected a tuple of size 2"},
      {"[[" + site + R"(,"Separate",1]])", "invalid length 3, expected fewer elements in array"},
      {"[[" + site + R"(,"Shared"]])", "unknown variant `Shared`, expected `Separate` or `ReuseIfSmaller`"},
  };
  for (const auto& c : cases) expect_read<std::map<WorkSite, CastStorage>>(c.text, std::nullopt, c.error);
  const std::string result_site = R"({"work":)" + site + R"(,"result":0})";
  // Maps keyed by result sites refuse repeats as well, with the same message, which speaks of a
  // work site even here.
  auto repeated =
      json::from_string<std::map<ResultSite, std::uint32_t>>("[[" + result_site + ",1],[" + result_site + ",2]]");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "duplicate work-site choice");
}

TEST(CastStorage, JsonForm) {
  EXPECT_EQ(json::to_string(CastStorage::ReuseIfSmaller), R"("ReuseIfSmaller")");
  EXPECT_EQ(json::from_string<CastStorage>(R"("Separate")"), CastStorage::Separate);
  // A variant without data may also be written as an object with one member whose value is null.
  EXPECT_EQ(json::from_string<CastStorage>(R"({"ReuseIfSmaller":null})"), CastStorage::ReuseIfSmaller);
  auto unknown = json::from_string<CastStorage>(R"("Reuse")");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown variant `Reuse`, expected `Separate` or `ReuseIfSmaller`");
}

TEST(PanelPacking, JsonForm) {
  // The embedding is the first argument and the rotation the second, but the JSON puts the
  // rotation first.
  const PanelPacking packing{32, OwnerMap::with_embedding({4, 5}, 1)};
  EXPECT_EQ(json::to_string(packing), R"({"rows":32,"workspace":{"rotation":1,"embedding":[4,5]}})");
  expect_read<PanelPacking>(json::to_string(packing), packing, "");

  const PanelPacking identity{32, OwnerMap()};
  // The embedding may be left out or null with the same result, a map equal to the default one. In
  // the last entry the first rows value, 0, would be refused on its own, yet it does no harm
  // because 32 replaces it before the range check. Work sites, by contrast, refuse a repeated
  // member.
  const std::vector<std::pair<std::string, std::optional<PanelPacking>>> accepted{
      {R"({"workspace": {"rotation": 0}, "rows": 32, "other": [1]})", identity},
      {R"([32, {"rotation": 0, "embedding": null}])", identity},
      // Choices come from plainly parsed documents: the last of a repeated member counts.
      {R"({"rows": 0, "rows": 32, "workspace": [0, null]})", identity},
  };
  for (const auto& [text, expected] : accepted) expect_read<PanelPacking>(text, expected, "");

  // Rows must lie in 1 to 65535. Zero has a message of its own, while -1 and 65536 fail as not
  // being a u16. Rotation is required, unlike the embedding.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"rows": 0, "workspace": [0, null]})", "invalid value: integer `0`, expected a nonzero u16"},
      {R"({"rows": -1, "workspace": [0, null]})", "invalid value: integer `-1`, expected u16"},
      {R"({"rows": 65536, "workspace": [0, null]})", "invalid value: integer `65536`, expected u16"},
      {R"({"workspace": [0, null]})", "missing field `rows`"},
      {R"({"rows": 32})", "missing field `workspace`"},
      {R"([32])", "invalid length 1, expected struct PanelPacking with 2 elements"},
      {R"([32, [0, null], 1])", "invalid length 3, expected fewer elements in array"},
      {R"("rows")", "invalid type: string \"rows\", expected struct PanelPacking"},
      {R"({"rows": 32, "workspace": {"embedding": []}})", "missing field `rotation`"},
  };
  for (const auto& [text, error] : refused) expect_read<PanelPacking>(text, std::nullopt, error);
}

TEST(PanelPacking, SiteMapOfPackings) {
  // The null pointer means no embedding, so the packing is written with rotation 2 and a null
  // embedding inside the pair for its site.
  const std::map<WorkSite, PanelPacking> packings{{work(3, "copy", {1}), {64, OwnerMap(2, nullptr)}}};
  const std::string text = json::to_string(packings);
  EXPECT_EQ(
      text,
      R"([[{"source":3,"local":{"role":"copy","coordinates":[1]}},{"rows":64,"workspace":{"rotation":2,"embedding":null}}]])");
  expect_read<std::map<WorkSite, PanelPacking>>(text, packings, "");
}

}  // namespace
