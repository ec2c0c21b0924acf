/*
 * Covers the recipe as a value: its JSON form, the test for legacy choices, the summary of changes
 * between two recipes, and its move to other tiles. Most tests start from a recipe with its
 * current fields filled, or from a minimal text, change one thing and compare the outcome. Writing
 * emits current fields alone, while reading also accepts the legacy ones, so a round trip keeps
 * everything but the legacy choices. The change summary holds pointers into both recipes, which
 * must therefore outlive it. The remapping tests need a graph as well, since owner choices are
 * filled in for its inputs and operators.
 */
#include "zaz-ozazoda/planner/recipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/json.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::testing {
namespace {

namespace json = support::json;
using graph::OperationId;
using graph::ValueId;
using mid::CastStorage;
using mid::CastStoragePolicy;
using mid::LocalSite;
using mid::PanelPacking;
using mid::ReductionGroup;
using mid::ResultSite;
using mid::WorkSite;
using recipe::Recipe;
using tensor::OwnerMap;

// Text of a default recipe, with its keys in the order they are written. Results and packing are
// lists, not objects, because their keys are structured sites and JSON object keys must be
// strings.
constexpr const char* kEmptyText =
    R"({"plans":{},"owners":{"inputs":{},"operators":{},"results":[]},"open_boundaries":[],)"
    R"("cast_before_copies":[],"packing":[],"reduction_groups":[],"cast_storage":null})";

// Goes through a parsed document first and converts it afterwards, so a syntax error and a
// conversion error come back through the same result type.
json::Result<Recipe> read_plain(std::string_view text) {
  auto doc = json::parse_plain(text);
  if (!doc) return std::unexpected(doc.error());
  return json::from_value<Recipe>(*doc);
}

// A successful read yields the marker "(read)", so a case that wrongly succeeds fails its
// comparison with readable output instead of touching an error that is not there.
std::string error_of(const json::Result<Recipe>& read) { return read ? "(read)" : read.error().message(); }

WorkSite site(std::uint32_t source, std::string role, std::vector<std::uint32_t> coordinates = {}) {
  return WorkSite{OperationId(source), LocalSite{std::move(role), std::move(coordinates)}};
}

// Input and output share one format, F16 in row-major order, so plans made with different tile
// counts are unequal and those with the same count are equal.
OperatorPlan gelu_plan(std::uint16_t tiles) {
  const TensorFormat f{Precision::f16(), row_major(tiles)};
  return pointwise_plan(plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{}, {f}, f);
}

// A recipe with every current field chosen.
Recipe full_recipe() {
  Recipe r;
  // Keys are inserted out of order here, 12 before 3, and the sets below are also listed
  // backwards, so the ordering tests would notice output that merely followed insertion.
  r.plans[OperationId(12)] = normal_gemm(4);
  r.plans[OperationId(3)] = gelu_plan(4);
  r.owners.inputs[ValueId(0)] = OwnerMap(1, nullptr);
  r.owners.operators[OperationId(3)] = OwnerMap::with_embedding({3, 2, 1, 0});
  r.owners.results[ResultSite{site(12, "output"), 0}] = OwnerMap(2, nullptr);
  r.open_boundaries = {ValueId(9), ValueId(2)};
  r.cast_before_copies = {site(3, "cast", {1}), site(3, "cast", {0})};
  r.packing[site(12, "left/copy")] = PanelPacking{32, OwnerMap::with_embedding({0, 1})};
  r.packing[site(3, "copy")] = PanelPacking{64, OwnerMap()};
  r.reduction_groups = {ReductionGroup{{site(12, "sum", {1}), site(12, "sum", {0})}}};
  // The policy has a default and an override for one operator, so both levels must survive writing
  // and reading.
  r.cast_storage = CastStoragePolicy{CastStorage::ReuseIfSmaller, {{OperationId(3), CastStorage::Separate}}, {}};
  return r;
}

// ---- JSON -------------------------------------------------------------------

TEST(RecipeJson, WritesTheCurrentFieldsAndDropsLegacyOnes) {
  // The legacy row count is kept when read and counts as a legacy choice, yet the text written
  // back is that of an empty recipe.
  auto legacy = read_plain(R"({"plans":{},"open_boundaries":[],"legacy_packing_rows":64})");
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_EQ(legacy->legacy_packing_rows, std::optional<std::uint16_t>(64));
  EXPECT_TRUE(legacy->has_legacy_choices());
  EXPECT_EQ(json::to_string(*legacy), kEmptyText);
  EXPECT_EQ(json::to_string(Recipe{}), kEmptyText);

  // Every legacy field set: none is written.
  Recipe every = full_recipe();
  // The text is taken before any legacy field is set, so the comparison at the end shows that
  // these fields leave no trace in the output.
  const std::string current = json::to_string(every);
  every.legacy_result_bases[ResultSite{site(3, "r"), 0}] = OwnerMap(1, nullptr);
  every.early_casts = {OperationId(3)};
  every.legacy_cast_sites = {{std::nullopt, 0}};
  every.legacy_packing_rows = 16;
  every.legacy_parallel_reductions = 4;
  every.legacy_disjoint_copy_sources = true;
  EXPECT_EQ(json::to_string(every), current);
}

TEST(RecipeJson, RoundTripsInSortedOrder) {
  const Recipe r = full_recipe();
  const std::string text = json::to_string(r);
  // Keys in declaration order, maps and sets ascending.
  EXPECT_LT(text.find(R"("plans":{"3":)"), text.find(R"("12":)"));
  // The set was given as {9, 2} and must come out ascending.
  EXPECT_NE(text.find(R"("open_boundaries":[2,9])"), std::string::npos);
  EXPECT_LT(text.find(R"("coordinates":[0])"), text.find(R"("coordinates":[1])"));
  // These two roles belong to operations 3 and 12. Sites order by source first, so "copy" of 3
  // precedes "left/copy" of 12.
  EXPECT_LT(text.find(R"("role":"copy")"), text.find(R"("role":"left/copy")"));
  EXPECT_LT(text.find(R"("packing")"), text.find(R"("reduction_groups")"));
  EXPECT_NE(text.find(R"("cast_storage":{"default":"ReuseIfSmaller")"), std::string::npos);
  auto back = read_plain(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  // Equal values are not enough: writing the recipe again must give the same text character for
  // character, which makes the output usable for comparison.
  EXPECT_EQ(json::to_string(*back), text);
}

// Legacy sets accept repeated and unsorted items, a null row count means none, and an unknown key
// such as "comment" is skipped.
TEST(RecipeJson, ReadsEveryLegacyKey) {
  auto r = read_plain(R"({"plans":{},"open_boundaries":[],
      "legacy_result_bases":[[{"work":{"source":1,"local":{"role":"r","coordinates":[]}},"result":0},
                              {"rotation":2,"embedding":null}]],
      "early_casts":[4,1,4],
      "legacy_cast_sites":[[2,0],[null,1],[null,0],[2,0]],
      "legacy_packing_rows":null,
      "legacy_parallel_reductions":18446744073709551615,
      "legacy_disjoint_copy_sources":true,
      "comment":"ignored"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->legacy_result_bases.at(ResultSite{site(1, "r"), 0}), OwnerMap(2, nullptr));
  EXPECT_EQ(r->early_casts, (std::set<OperationId>{OperationId(1), OperationId(4)}));
  const std::vector<recipe::LegacyCastSite> casts(r->legacy_cast_sites.begin(), r->legacy_cast_sites.end());
  // An empty optional orders before one with a value, so the casts without a source come first, by
  // ordinal, and then {2, 0}, whose repeat has collapsed.
  EXPECT_EQ(casts, (std::vector<recipe::LegacyCastSite>{{std::nullopt, 0}, {std::nullopt, 1}, {OperationId(2), 0}}));
  EXPECT_FALSE(r->legacy_packing_rows);
  // The largest u64 must arrive exactly; a reader that passed numbers through a double would round
  // it.
  EXPECT_EQ(r->legacy_parallel_reductions, UINT64_MAX);
  EXPECT_TRUE(r->legacy_disjoint_copy_sources);
}

// A repeated member of a set is harmless and collapses. This differs from the keyed lists of
// packing and result bases, where a repeated key is an error.
TEST(RecipeJson, SetsTakeRepeatsInAnyOrder) {
  auto r = read_plain(R"({"plans":{},"open_boundaries":[5,3,5],"cast_before_copies":[
      {"source":2,"local":{"role":"c","coordinates":[]}},
      {"source":1,"local":{"role":"c","coordinates":[]}},
      {"source":2,"local":{"role":"c","coordinates":[]}}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->open_boundaries, (std::set<ValueId>{ValueId(3), ValueId(5)}));
  EXPECT_EQ(r->cast_before_copies, (std::set<WorkSite>{site(1, "c"), site(2, "c")}));
  const std::string text = json::to_string(*r);
  EXPECT_NE(text.find(R"("open_boundaries":[3,5])"), std::string::npos);
  EXPECT_LT(text.find(R"("source":1)"), text.find(R"("source":2)"));
}

TEST(RecipeJson, ReadsTheSmallestRecipeWithDefaults) {
  // Just plans and open_boundaries are required. An explicit null for cast_storage means the same
  // as leaving it out, but several other fields refuse null.
  for (const char* text : {R"({"plans":{},"open_boundaries":[]})",
                           R"({"plans":{},"open_boundaries":[],"cast_storage":null,"comment":[1]})"}) {
    auto r = read_plain(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, Recipe{}) << text;
    EXPECT_FALSE(r->has_legacy_choices());
  }
}

TEST(RecipeJson, RefusesBadMembers) {
  // An unfinished pair, the opening bracket with its site key, to which a case appends the packing
  // value and the closing bracket.
  const std::string site_pair = R"([{"source":1,"local":{"role":"c","coordinates":[]}},)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Several cases contain more than one mistake on purpose. The message then shows which is met
  // first, so these cases fix the order of reading as well as the wording.
  const std::vector<Case> cases{
      {"{}", "missing field `plans`"},
      {R"({"open_boundaries":[]})", "missing field `plans`"},
      {R"({"plans":{}})", "missing field `open_boundaries`"},
      // Values are read before the required members are checked.
      {R"({"open_boundaries":[],"owners":null})", "invalid type: null, expected struct OwnerChoices"},
      // Members are visited in name order: "cast_storage" < "early_casts" < "plans".
      {R"({"plans":{"x":{}},"early_casts":"a","cast_storage":"b","open_boundaries":[]})",
       "invalid type: string \"b\", expected struct CastStoragePolicy"},
      {R"({"plans":{"x":{}},"early_casts":"a","open_boundaries":[]})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"plans":{"x":{}},"open_boundaries":[]})", "invalid type: string \"x\", expected u32"},
      {R"({"plans":null,"open_boundaries":[]})", "invalid type: null, expected a map"},
      {R"({"plans":{},"open_boundaries":null})", "invalid type: null, expected a sequence"},
      {R"({"plans":{},"open_boundaries":[-1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"plans":{},"open_boundaries":[],"legacy_disjoint_copy_sources":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"plans":{},"open_boundaries":[],"legacy_disjoint_copy_sources":null})",
       "invalid type: null, expected a boolean"},
      {R"({"plans":{},"open_boundaries":[],"legacy_parallel_reductions":null})",
       "invalid type: null, expected u64"},
      {R"({"plans":{},"open_boundaries":[],"reduction_groups":null})", "invalid type: null, expected a sequence"},
      {R"({"plans":{},"open_boundaries":[],"legacy_packing_rows":0})",
       "invalid value: integer `0`, expected a nonzero u16"},
      {R"({"plans":{},"open_boundaries":[],"legacy_packing_rows":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"plans":{},"open_boundaries":[],"packing":[)" + site_pair + R"([8,[0,null]]],)" + site_pair +
           R"([16,[0,null]]]]})",
       "duplicate work-site choice"},
      {R"({"plans":{},"open_boundaries":[],"legacy_result_bases":[[{"work":{"source":1,"local":["c",[]]},"result":0},[0,null]],)"
       R"([{"work":{"source":1,"local":["c",[]]},"result":0},[1,null]]]})",
       "duplicate work-site choice"},
      {"42", "invalid type: integer `42`, expected struct Recipe"},
      {"null", "invalid type: null, expected struct Recipe"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(read_plain(c.text)), c.error) << c.text;
}

TEST(RecipeJson, RepeatedNamesKeepTheLastWhateverTheDocument) {
  // The first value, 7, has the wrong type for this field. Reading still succeeds because the
  // later [4] replaces it before any conversion takes place.
  const std::string text = R"({"open_boundaries":7,"plans":{},"open_boundaries":[4]})";
  auto plain = read_plain(text);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->open_boundaries, (std::set<ValueId>{ValueId(4)}));
  // A document that kept text order and repeats is read as its plain form.
  auto raw = json::from_string<Recipe>(text);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, *plain);
}

// An array gives the fields by position, including the legacy ones. It may stop early once
// open_boundaries, the fourth element, is present, and the rest take their defaults.
TEST(RecipeJson, ReadsThePositionalForm) {
  auto short_form = read_plain(R"([{},{},[],[1]])");
  ASSERT_TRUE(short_form) << short_form.error().message();
  Recipe boundary;
  boundary.open_boundaries = {ValueId(1)};
  EXPECT_EQ(*short_form, boundary);

  // Nine elements end at the row count, 16. The owners element is itself positional and short: it
  // gives just the inputs, and [0,null] stands for a map with rotation 0 and no embedding.
  auto stops_at_rows = read_plain(R"([{"3":)" + json::to_string(gelu_plan(2)) +
                                  R"(},[{"1":[0,null]}],[],[2],[7],[],[[null,2]],[],16])");
  ASSERT_TRUE(stops_at_rows) << stops_at_rows.error().message();
  EXPECT_EQ(stops_at_rows->plans.at(OperationId(3)), gelu_plan(2));
  EXPECT_EQ(stops_at_rows->owners.inputs.at(ValueId(1)), OwnerMap());
  EXPECT_EQ(stops_at_rows->early_casts, (std::set<OperationId>{OperationId(7)}));
  EXPECT_EQ(stops_at_rows->legacy_packing_rows, std::optional<std::uint16_t>(16));

  // The thirteenth and last position is cast_storage. A wrong type there shows that the reader
  // reached it, and the same array with null in that place is accepted.
  const std::string thirteen = R"([{},{},[],[1],[],[],[],[],null,[],1,false,"cast"])";
  EXPECT_EQ(error_of(read_plain(thirteen)), "invalid type: string \"cast\", expected struct CastStoragePolicy");
  const std::string full = R"([{},{},[],[1],[],[],[],[],null,[],1,false,null])";
  auto all = read_plain(full);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->legacy_parallel_reductions, 1u);

  struct Case {
    std::string text;
    std::string error;
  };
  // The length reported for a short array is the index of the first required element that is
  // absent: 0 for plans, 3 for open_boundaries. So "[{}]" reports 3 although it holds one element,
  // since the two positions between them have defaults.
  const std::vector<Case> cases{
      {"[]", "invalid length 0, expected struct Recipe with 13 elements"},
      {"[{}]", "invalid length 3, expected struct Recipe with 13 elements"},
      {"[{},{}]", "invalid length 3, expected struct Recipe with 13 elements"},
      {"[{},{},[]]", "invalid length 3, expected struct Recipe with 13 elements"},
      {R"([{},{},[],[1],[],[],[],[],null,[],1,false,null,0])", "invalid length 14, expected fewer elements in array"},
      {R"([null,{},[],[1]])", "invalid type: null, expected a map"},
      {R"([{},null,[],[1]])", "invalid type: null, expected struct OwnerChoices"},
      {R"([{},{},[],[1],[],[],[],[],0])", "invalid value: integer `0`, expected a nonzero u16"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(read_plain(c.text)), c.error) << c.text;
}

// ---- legacy choices, changes -----------------------------------------------------

TEST(Recipe, LegacyChoicesAreAnyLegacyFieldOffItsDefault) {
  // Filling the current fields, however many, must not make a recipe count as legacy.
  EXPECT_FALSE(full_recipe().has_legacy_choices());
  // Each entry sets one legacy field on a fresh recipe, so a field left out of the check is
  // reported by its index. A new legacy field needs an entry here.
  std::vector<void (*)(Recipe&)> legacy{
      [](Recipe& r) { r.legacy_result_bases[ResultSite{site(1, "r"), 0}] = OwnerMap(); },
      [](Recipe& r) { r.early_casts.insert(OperationId(1)); },
      [](Recipe& r) { r.legacy_cast_sites.insert({std::nullopt, 0}); },
      [](Recipe& r) { r.legacy_packing_rows = 1; },
      [](Recipe& r) { r.legacy_parallel_reductions = 1; },
      [](Recipe& r) { r.legacy_disjoint_copy_sources = true; },
  };
  for (std::size_t i = 0; i < legacy.size(); ++i) {
    Recipe r;
    legacy[i](r);
    EXPECT_TRUE(r.has_legacy_choices()) << i;
    // Equality has to see legacy fields too, although the written JSON leaves them out.
    EXPECT_NE(r, Recipe{}) << i;
  }
}

// The summary points into both recipes, so neither may be a temporary.
template <class A, class B>
concept Comparable = requires(A&& a, B&& b) { std::forward<A>(a).changes(std::forward<B>(b)); };
// Only the lvalue form compiles. The two negative checks cover a temporary on either side: the
// recipe the method is called on, and the one passed to it.
static_assert(Comparable<const Recipe&, const Recipe&>);
static_assert(!Comparable<Recipe, const Recipe&>);
static_assert(!Comparable<const Recipe&, Recipe>);

// The keyed lists hold differences, so they are empty here, while the paired fields are handed
// over whether or not they differ. Comparing addresses proves that the pairs refer to the recipe's
// own members and not to copies.
TEST(RecipeChanges, OfARecipeWithItselfListsNothingAndKeepsThePairs) {
  const Recipe r = full_recipe();
  const auto c = r.changes(r);
  EXPECT_TRUE(c.plans.empty());
  EXPECT_TRUE(c.boundaries.empty());
  EXPECT_TRUE(c.casts.empty());
  EXPECT_TRUE(c.early_casts.empty());
  EXPECT_TRUE(c.packing.empty());
  EXPECT_EQ(c.reductions.first, &r.reduction_groups);
  EXPECT_EQ(c.reductions.second, &r.reduction_groups);
  EXPECT_EQ(c.cast_storage.first, &r.cast_storage);
  EXPECT_EQ(c.owners.second, &r.owners);
}

TEST(RecipeChanges, ListsKeyedChoicesThatDiffer) {
  const Recipe a = full_recipe();
  Recipe b = a;
  // The edits cover the ways a keyed choice can differ: present on one side only, or present on
  // both with another value. For a plan, a change of one operand's staging is enough.
  b.plans.erase(OperationId(3));                  // planned only in a
  b.plans[OperationId(40)] = gelu_plan(2);        // planned only in b
  b.plans[OperationId(12)].requirements.output.local_staging = plan::LocalOperandStaging::MatchRemote;
  b.packing[site(3, "copy")].rows = 32;           // 64 -> 32 rows
  b.packing[site(12, "left/copy")].workspace = OwnerMap::with_embedding({1, 0});  // other tiles
  b.packing[site(5, "copy")] = PanelPacking{};    // packed only in b
  b.open_boundaries = {ValueId(2), ValueId(4)};
  b.cast_before_copies.erase(site(3, "cast", {1}));
  b.early_casts = {OperationId(8)};
  b.reduction_groups.clear();

  // The recipe the method is called on is the newer one, and its argument is the one it is
  // measured against.
  const auto c = b.changes(a);
  EXPECT_EQ(c.plans, (std::set<OperationId>{OperationId(3), OperationId(12), OperationId(40)}));
  EXPECT_EQ(c.packing, (std::set<WorkSite>{site(3, "copy"), site(5, "copy"), site(12, "left/copy")}));
  // This is what one set has and the other lacks, from both sides: {2, 9} against {2, 4} leaves 4
  // and 9, sorted, with no sign of which side each came from.
  EXPECT_EQ(c.boundaries, (std::vector<ValueId>{ValueId(4), ValueId(9)}));
  EXPECT_EQ(c.casts, (std::vector<WorkSite>{site(3, "cast", {1})}));
  EXPECT_EQ(c.early_casts, (std::vector<OperationId>{OperationId(8)}));
  // (other, this)
  EXPECT_EQ(c.reductions.first, &a.reduction_groups);
  EXPECT_EQ(c.reductions.second, &b.reduction_groups);
  EXPECT_EQ(c.owners.first, &a.owners);
  // The keyed lists do not depend on direction; just the pairs swap their sides.
  EXPECT_EQ(b.changes(a).plans, a.changes(b).plans);

  // A workspace sharing the same tile list, or an equal copy of it, is unchanged.
  Recipe shared = a;
  // This map reuses the embedding pointer of the original, while the entry below is built anew.
  // Both must compare equal, so owner maps are compared by content.
  shared.packing[site(12, "left/copy")].workspace =
      OwnerMap(0, a.packing.at(site(12, "left/copy")).workspace.embedding);
  shared.packing[site(3, "copy")].workspace = OwnerMap();
  EXPECT_TRUE(shared.changes(a).packing.empty());
}

TEST(RecipeChanges, IgnoresLegacyFieldsButEarlyCasts) {
  const Recipe a;
  Recipe b;
  b.legacy_result_bases[ResultSite{site(1, "r"), 0}] = OwnerMap(1, nullptr);
  b.legacy_cast_sites.insert({OperationId(1), 0});
  b.legacy_packing_rows = 64;
  b.legacy_parallel_reductions = 3;
  b.legacy_disjoint_copy_sources = true;
  // Five legacy fields are set at this point and none shows up in the keyed lists, so an empty
  // summary does not prove that two recipes are equal.
  const auto c = b.changes(a);
  EXPECT_TRUE(c.plans.empty() && c.boundaries.empty() && c.casts.empty() && c.early_casts.empty() &&
              c.packing.empty());
  // Early casts are the one legacy choice with a list of its own in the summary.
  b.early_casts.insert(OperationId(2));
  EXPECT_EQ(b.changes(a).early_casts, (std::vector<OperationId>{OperationId(2)}));
}

TEST(RecipeChanges, DebugFormListsTheEightFieldsInOrder) {
  Recipe a;
  a.plans[OperationId(1)] = gelu_plan(2);
  a.open_boundaries = {ValueId(3)};
  Recipe b;
  b.open_boundaries = {ValueId(5)};
  b.packing[site(2, "copy")] = PanelPacking{};
  b.cast_storage = CastStoragePolicy{};
  // The pairs print as (other, this): a has no cast storage policy and gives None, while b has a
  // default one and gives Some. Boundary 3 comes from a and 5 from b, in one sorted list.
  EXPECT_EQ(support::debug(b.changes(a)),
            "Changes { plans: {OperationId(1)}, boundaries: [ValueId(3), ValueId(5)], casts: [], early_casts: [], "
            "packing: {WorkSite { source: OperationId(2), local: LocalSite { role: \"copy\", coordinates: [] } }}, "
            "reductions: ([], []), "
            "cast_storage: (None, Some(CastStoragePolicy { default: Separate, operators: {}, sites: {} })), "
            "owners: (OwnerChoices { inputs: {}, operators: {}, results: {} }, "
            "OwnerChoices { inputs: {}, operators: {}, results: {} }) }");
}

// ---- remapping ------------------------------------------------------------------

class RecipeRemap : public ::testing::Test {
 protected:
  // The graph has one input and one GELU, whose plan and sites are filed under operation 1. The
  // choices mix maps with an embedding and maps without one, because remapping treats the two
  // differently.
  void SetUp() override {
    x = *graph.host_input("x", {4, 64});
    auto y = graph.gelu(x);
    ASSERT_TRUE(y);
    ASSERT_TRUE(graph.set_outputs({*y}));
    recipe.plans[OperationId(1)] = gelu_plan(4);
    recipe.packing[site(1, "copy")] = PanelPacking{32, OwnerMap::with_embedding({0, 1})};
    recipe.packing[site(1, "spread")] = PanelPacking{8, OwnerMap()};
    recipe.legacy_result_bases[ResultSite{site(1, "r"), 0}] = OwnerMap::with_embedding({0, 1});
    recipe.owners.results[ResultSite{site(1, "out"), 0}] = OwnerMap::with_embedding({2, 0}, 1);
  }

  graph::ComputeGraph graph;
  ValueId x;
  Recipe recipe;
};

TEST_F(RecipeRemap, IdentityKeepsTheRecipe) {
  // No owner entries for the input or the operator appear under the identity, so the result equals
  // the recipe exactly, unlike with a real permutation.
  auto same = recipe.remapped(graph, std::vector<std::uint16_t>{0, 1, 2, 3}, 4);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, recipe);
}

// Entry i of the mapping is the new tile of old tile i. An embedding is translated tile by tile:
// {2, 0} becomes {3, 1} because 2 maps to 3 and 0 to 1, while the rotation of 1 stays.
TEST_F(RecipeRemap, MovesOwnerChoicesAndWorkspacesButNotLegacyBases) {
  const Recipe before = recipe;
  auto moved = recipe.remapped(graph, std::vector<std::uint16_t>{1, 0, 3, 2}, 4);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(recipe, before);
  // A map without an embedding covers the tiles in their plain order, so after the move it has to
  // spell out the whole mapping. The same happens to the input and the operator, which had no
  // entry before.
  const OwnerMap everywhere = OwnerMap::with_embedding({1, 0, 3, 2});
  EXPECT_EQ(moved->owners.inputs, (std::map<ValueId, OwnerMap>{{x, everywhere}}));
  EXPECT_EQ(moved->owners.operators.size(), 1u);
  EXPECT_EQ(moved->owners.operators.begin()->second, everywhere);
  EXPECT_EQ(moved->owners.results.at(ResultSite{site(1, "out"), 0}), OwnerMap::with_embedding({3, 1}, 1));
  EXPECT_EQ(moved->packing.at(site(1, "copy")), (PanelPacking{32, OwnerMap::with_embedding({1, 0})}));
  EXPECT_EQ(moved->packing.at(site(1, "spread")), (PanelPacking{8, everywhere}));
  // Legacy bases pass through untranslated, so their tile numbers still refer to the old
  // arrangement after the move.
  EXPECT_EQ(moved->legacy_result_bases, recipe.legacy_result_bases);
  EXPECT_EQ(moved->plans, recipe.plans);
}

TEST_F(RecipeRemap, RefusesAMappingThatIsNoBijection) {
  const Recipe before = recipe;
  // The mappings are too short, too long, repeating tile 1, both too long and repeating tile 3,
  // and empty. The error is the same for each and names the expected tile count.
  for (const std::vector<std::uint16_t>& mapping : std::vector<std::vector<std::uint16_t>>{
           {0, 1, 2}, {1, 0, 2, 3, 4}, {1, 1, 2, 3}, {0, 1, 2, 3, 3}, {}}) {
    auto failed = recipe.remapped(graph, mapping, 4);
    ASSERT_FALSE(failed) << support::debug(mapping);
    ASSERT_NE(failed.error().get<zaz_ozazoda::tensor::LayoutError>(), nullptr);
    EXPECT_EQ(failed.error().message(), "tile mapping must be a bijection over 4 active tiles");
    // A failed call must not leave the recipe partly moved.
    EXPECT_EQ(recipe, before);
  }
  // A workspace outside the device fails as an owner-map error.
  recipe.packing[site(1, "copy")].workspace = OwnerMap::with_embedding({0, 7});
  auto failed = recipe.remapped(graph, std::vector<std::uint16_t>{1, 0, 3, 2}, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid owner embedding for 1 logical owners on 4 device tiles");
}

}  // namespace
}  // namespace zaz_ozazoda::planner::testing
