/*
 * Checks how owner maps, which say on which device tiles a value lives, are chosen for a program
 * and then made consistent. apply_ownership takes choices for inputs, operators and single
 * results, writes maps onto the values and leaves copies in front of operations whose operand
 * lives elsewhere than needed. bind_owners is also tested alone, on maps set by hand, including
 * the copies that return loop yields to their carried home. The remaining tests renumber device
 * tiles within a set of choices and pass the choices through JSON. Most tests start from the same
 * chain of three operations.
 */
#include "zaz-ozazoda/mid/ownership.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::mid::testing;
using zaz_ozazoda::graph::OperationId;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::kernel::TileKernelSpec;
using zaz_ozazoda::tensor::OwnerMap;
namespace json = support::json;

// Size of the device in these tests. A rotation has to stay below it: the "invalid operator map"
// row uses 8 as the first value that does not fit.
constexpr std::uint16_t kTiles = 8;

// With no embedding list the map consists of its rotation alone, which JSON shows as
// "embedding":null.
OwnerMap rotated(std::uint16_t rotation) { return OwnerMap(rotation, nullptr); }

// Sets both halves of the key, source and site, by which a result choice finds its operation.
MidOperation sited(MidOperation op, std::uint32_t source, std::string role) {
  op.source = OperationId(source);
  op.site = LocalSite::from(role);
  return op;
}

// The elementwise operand has to live where the result lives, so a difference between the two
// leads to an inserted copy. A sum's operand has no such tie, which BindOwners relies on below.
MidOperation unary(MidValueId from, MidValueId to, std::uint32_t source, std::string role) {
  return sited(kernel(TileKernelSpec::Gelu{}, {from}, {to}, {OperandIndexing::Elementwise{0}}), source, std::move(role));
}

// The last field picks one of the operation's results; 0 fits the single-result operations used
// here.
ResultSite result_site(std::uint32_t source, std::string role, std::uint32_t result = 0) {
  return ResultSite{WorkSite{OperationId(source), LocalSite::from(role)}, result};
}

// x -(1 "a")-> y -(1 "b")-> z -(2 "c")-> w, every value on two tiles.
struct OwnerFixture : ProgramFixture {
  MidValueId x, y, z, w;
  OwnerFixture() : ProgramFixture(kTiles) {
    x = input({8, 4}, {.tiles = 2});
    y = value({8, 4}, {.tiles = 2});
    z = value({8, 4}, {.tiles = 2});
    w = value({8, 4}, {.tiles = 2});
    // The first two operations share source id 1 and differ in role. An operator choice for
    // OperationId(1) therefore reaches both y and z, whereas a result choice can pick one of them.
    program.operations = {unary(x, y, 1, "a"), unary(y, z, 1, "b"), unary(z, w, 2, "c")};
    program.yields = {w};
  }
  // Input choices are keyed by the graph's value id and not by the program's own id, so the key is
  // read from x's origin.
  ValueId graph_input() { return (*this)[x].origin; }
};

// Invalid yields its bare detail. For any other error the text comes from LayoutError, which must
// then be the kind held.
std::string failure(const std::expected<void, ProgramError>& result) {
  if (result) return "success";
  if (const auto* invalid = result.error().get<ProgramError::Invalid>()) return invalid->detail;
  return result.error().get<zaz_ozazoda::tensor::LayoutError>()->message();
}

TEST(ApplyOwnership, InputAndResultChoicesWinOverOperatorChoices) {
  OwnerFixture f;
  OwnerChoices choices;
  // The operator choice covers y and z, but the result choice for "b" overrides it, so y gets 4
  // and z gets 6. Nothing names w, which stays at 0.
  choices.inputs[f.graph_input()] = rotated(2);
  choices.operators[OperationId(1)] = rotated(4);
  choices.results[result_site(1, "b")] = rotated(6);
  ASSERT_EQ(failure(f.program.apply_ownership(choices)), "success");
  EXPECT_EQ(f[f.x].owners, rotated(2));
  EXPECT_EQ(f[f.y].owners, rotated(4));
  EXPECT_EQ(f[f.z].owners, rotated(6));
  EXPECT_EQ(f[f.w].owners, rotated(0));

  // Every operation reads an operand homed elsewhere than its result.
  ASSERT_EQ(f.program.operations.size(), 6u);
  // Three operations became six, with the copy at index 2k directly before its user at 2k + 1. The
  // copy's home is that of the user's result: "a" reads x from 2 and writes y at 4, so its copy
  // goes to 4.
  const std::vector<std::pair<std::string, OwnerMap>> copies{{"a", rotated(4)}, {"b", rotated(6)}, {"c", rotated(0)}};
  for (std::size_t k = 0; k < copies.size(); ++k) {
    const MidOperation& copy = f.program.operations[2 * k];
    const MidOperation& user = f.program.operations[2 * k + 1];
    EXPECT_EQ(copy.site, LocalSite::from(copies[k].first).child("owner.copy").at(0));
    EXPECT_EQ(copy.source, user.source);
    EXPECT_EQ(copy_of(copy), (MidOperationKind::Copy{{}, true, CopyPolicy::Automatic, PackingPolicy::Automatic}));
    ASSERT_EQ(copy.results.size(), 1u);
    const MidValue& copied = f[copy.results[0]];
    EXPECT_EQ(copied.owners, copies[k].second);
    // The copied value starts a storage group of its own and so is not tied to the storage of the
    // operand it was made from.
    EXPECT_EQ(copied.storage_group, copied.id);
    EXPECT_EQ(user.inputs, copy.results);
  }
}

TEST(ApplyOwnership, AResultChoiceMovesItsWholeStorageGroup) {
  OwnerFixture f;
  f[f.w].storage_group = f.z;  // written in place over z
  f[f.w].owners = rotated(1);
  OwnerChoices choices;
  // The choice names z alone, but w shares its storage and has to keep its offset from it. z moves
  // from 0 to 5 and w from 1 to 6, one tile further on as before.
  choices.results[result_site(1, "b")] = rotated(5);
  ASSERT_EQ(failure(f.program.apply_ownership(choices)), "success");
  EXPECT_EQ(f[f.z].owners, rotated(5));
  EXPECT_EQ(f[f.w].owners, rotated(6));
}

TEST(ApplyOwnership, StoresCanonicalMaps) {
  std::vector<std::uint16_t> all(kTiles);
  for (std::uint16_t t = 0; t < kTiles; ++t) all[t] = t;
  OwnerFixture f;
  OwnerChoices choices;
  // Listing all eight tiles in order says no more than having no list, so it is stored as a null
  // embedding with rotation 3. The list 0 to 3 covers half of the device and has to be kept,
  // although it is in order too.
  choices.inputs[f.graph_input()] = OwnerMap::with_embedding(all, 3);
  choices.results[result_site(1, "a")] = OwnerMap::with_embedding({0, 1, 2, 3}, 1);
  ASSERT_EQ(failure(f.program.apply_ownership(choices)), "success");
  EXPECT_EQ(f[f.x].owners.embedding, nullptr);
  EXPECT_EQ(f[f.x].owners, rotated(3));
  EXPECT_EQ(f[f.y].owners, OwnerMap::with_embedding({0, 1, 2, 3}, 1));

  // Empty choices leave every valid map alone.
  OwnerFixture plain;
  const MidProgram before = plain.program;
  ASSERT_EQ(failure(plain.program.apply_ownership({})), "success");
  EXPECT_EQ(plain.program, before);
}

TEST(ApplyOwnership, OperatorChoicesPlaceEmbeddedFamiliesInsideTheirDomain) {
  OwnerFixture f;
  f[f.y].owners = OwnerMap::with_embedding({1, 0}, 1);
  OwnerChoices choices;
  // The chosen map acts as a working domain of two tiles. An embedding already on a value is read
  // as positions within that domain, while z, which has none, takes the domain's map as it is.
  choices.operators[OperationId(1)] = OwnerMap::with_embedding({6, 7}, 0);
  ASSERT_EQ(failure(f.program.apply_ownership(choices)), "success");
  EXPECT_EQ(f[f.y].owners, OwnerMap::with_embedding({7, 6}, 1));  // positions 1, 0 of the domain, own rotation kept
  EXPECT_EQ(f[f.z].owners, OwnerMap::with_embedding({6, 7}, 0));

  // The domain {6, 7} has positions 0 and 1, so an owner at position 5 has no tile to go to and
  // the choice is refused.
  OwnerFixture wide;
  wide[wide.y].owners = OwnerMap::with_embedding({0, 5}, 0);
  EXPECT_EQ(failure(wide.program.apply_ownership(choices)), "family owners exceed the chosen working domain");
}

TEST(ApplyOwnership, ReportsEveryFailure) {
  // setup may edit both the program and the choices, since some rows fail on the program's own
  // maps with no choice made at all.
  struct Case {
    std::string name;
    std::function<void(OwnerFixture&, OwnerChoices&)> setup;
    std::string message;
  };
  const std::vector<Case> cases{
      {"unknown input", [](OwnerFixture&, OwnerChoices& c) { c.inputs[ValueId(7)] = {}; },
       "owner choice names unknown input ValueId(7)"},
      {"unknown result", [](OwnerFixture&, OwnerChoices& c) { c.results[result_site(9, "x")] = {}; },
       "owner choice is unavailable at ResultSite { work: WorkSite { source: OperationId(9), local: LocalSite { "
       "role: \"x\", coordinates: [] } }, result: 0 }"},
      {"result on input storage",
       [](OwnerFixture& f, OwnerChoices& c) {
         // y now occupies the storage of an input, so moving y would move x as well. Such storage
         // is placed through the input's choice.
         f[f.y].storage_group = f.x;
         c.results[result_site(1, "a")] = rotated(3);
       },
       "result ResultSite { work: WorkSite { source: OperationId(1), local: LocalSite { role: \"a\", coordinates: "
       "[] } }, result: 0 } shares input storage; choose the input's home consistently"},
      {"inconsistent group",
       [](OwnerFixture& f, OwnerChoices& c) {
         // y and z share one storage group but ask for rotations 3 and 4. The error names the
         // group by its id, which is that of y.
         f[f.z].storage_group = f.y;
         c.results[result_site(1, "a")] = rotated(3);
         c.results[result_site(1, "b")] = rotated(4);
       },
       "inconsistent owner choices for shared storage group MidValueId(1)"},
      {"invalid result map",
       [](OwnerFixture&, OwnerChoices& c) { c.results[result_site(1, "a")] = OwnerMap::with_embedding({1, 1}); },
       "invalid owner embedding for 2 logical owners on 8 device tiles"},
      {"invalid operator map",
       [](OwnerFixture&, OwnerChoices& c) { c.operators[OperationId(2)] = rotated(8); },
       "invalid owner embedding for 1 logical owners on 8 device tiles"},
      {"incompatible tied results",
       [](OwnerFixture& f, OwnerChoices&) {
         // Input 0 is tied twice: to w as its elementwise result, and to extra through the alias
         // of result 1. w lives at rotation 0 and extra at 1, so no single home for the input
         // satisfies both.
         const MidValueId extra = f.value({8, 4}, {.tiles = 2, .owners = rotated(1)});
         f.program.operations[2] = sited(kernel(TileKernelSpec::Gelu{}, {f.z}, {f.w, extra},
                                                {OperandIndexing::Elementwise{0}}, {OutputAlias{1, 0}}),
                                         4, "c");
       },
       "operation Some(OperationId(4)) requires incompatible homes for input 0"},
      {"repeat sequence",
       [](OwnerFixture& f, OwnerChoices&) {
         // y is at rotation 0 and the other member at 1, while members of one sequence need the
         // same map.
         const MidValueId other = f.value({8, 4}, {.tiles = 2, .owners = rotated(1)});
         f.program.operations.push_back(repeat(2, 0, 0, {{f.y, other}}, MidRegion{}, {}, {}));
       },
       "Repeat sequence members require one owner assignment"},
      {"repeat results",
       [](OwnerFixture& f, OwnerChoices&) {
         // The loop carries y in at rotation 0 and gives its result out at 1. Unlike an operand,
         // this mismatch is reported and not solved with a copy.
         const MidValueId out = f.value({8, 4}, {.tiles = 2, .owners = rotated(1)});
         f.program.operations.push_back(repeat(2, 1, 0, {}, MidRegion{}, {f.y}, {out}));
       },
       "Repeat results and carried inputs require the same owners"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerFixture f;
    OwnerChoices choices;
    c.setup(f, choices);
    EXPECT_EQ(failure(f.program.apply_ownership(choices)), c.message);
  }
}

TEST(BindOwners, CopiesOnlyWhereAHomeDiffers) {
  OwnerFixture f;
  // A sum's operand is tied to nothing; a matching home needs no copy.
  f.program.operations[2] = operation(Compute(Compute::Sum{0, ReductionStaging::complete()}), {f.z}, {f.w}, 2,
                                      LocalSite::from("c"));
  // z is at 0 and w at 3, yet the sum between them gets no copy. The other two operations have
  // matching homes, so the program stays the same.
  f[f.w].owners = rotated(3);
  const MidProgram before = f.program;
  ASSERT_EQ(failure(ownership::bind_owners(f.program.operations, f.program.values)), "success");
  EXPECT_EQ(f.program, before);

  // An operation without a site gives its copy none.
  f[f.y].owners = rotated(2);
  f.program.operations[0].site.reset();
  ASSERT_EQ(failure(ownership::bind_owners(f.program.operations, f.program.values)), "success");
  ASSERT_EQ(f.program.operations.size(), 5u);
  EXPECT_EQ(f.program.operations[0].site, std::nullopt);
  // The source is inherited even when there is no site to derive a name from.
  EXPECT_EQ(f.program.operations[0].source, OperationId(1));
  EXPECT_EQ(f[f.program.operations[0].results[0]].owners, rotated(2));
}

TEST(BindOwners, CopiesYieldsBackToTheirCarriedHome) {
  for (const bool with_site : {true, false}) {
    SCOPED_TRACE(with_site ? "site" : "no site");
    OwnerFixture f;
    // x is carried into the loop from rotation 2 while both body values start at 0. The argument
    // has to follow x, and b, which stays at 0, needs a copy to 2 before it can be yielded.
    f[f.x].owners = rotated(2);
    const MidValueId a = f.value({8, 4}, {.tiles = 2}), b = f.value({8, 4}, {.tiles = 2});
    MidRegion body;
    body.arguments = {a};
    // A plain copy may read from one home and write to another, so the changed home of a needs
    // nothing inserted here. The one operation added to the body is the yield copy at its end.
    body.operations = {operation(MidOperationKind::Copy{}, {a}, {b})};
    body.yields = {b};
    MidOperation loop = repeat(2, 1, 0, {}, std::move(body), {f.x}, {});
    loop.source = OperationId(6);
    if (with_site) loop.site = LocalSite::from("loop");
    f.program.operations = {std::move(loop)};
    ASSERT_EQ(failure(ownership::bind_owners(f.program.operations, f.program.values)), "success");
    EXPECT_EQ(f[a].owners, rotated(2));  // the argument takes its outer value's home
    EXPECT_EQ(f[a].storage_group, f[f.x].storage_group);
    const MidRegion& bound = f.program.operations[0].repeat()->body;
    ASSERT_EQ(bound.operations.size(), 2u);
    const MidOperation& copy = bound.operations[1];
    // The name comes from the loop's site, with "repeat" standing in when the loop has none.
    EXPECT_EQ(copy.site, LocalSite::from(with_site ? "loop/owner.yield" : "repeat/owner.yield").at(0));
    EXPECT_EQ(copy.source, OperationId(6));
    EXPECT_EQ(copy.inputs, std::vector{b});
    EXPECT_EQ(bound.yields, copy.results);
    EXPECT_EQ(f[copy.results[0]].owners, rotated(2));
  }
}

TEST(RemapTiles, MovesEveryChoiceOrLeavesThemUnderTheIdentity) {
  OwnerChoices choices;
  choices.results[result_site(1, "r")] = rotated(1);
  // These ids have no choice yet. Under a real renumbering they still need one, because a value
  // left on its default map has to move along with the rest.
  const std::vector<ValueId> inputs{ValueId(1)};
  const std::vector<OperationId> operations{OperationId(2)};

  OwnerChoices same = choices;
  // The identity moves nothing, so not even the listed input and operator gain an entry.
  ASSERT_TRUE(same.remap_tiles(inputs, operations, std::vector<std::uint16_t>{0, 1, 2, 3}, 4));
  EXPECT_EQ(same, choices);

  OwnerChoices moved = choices;
  // Tiles 0 and 1 trade places. The listed ids receive the mapping itself as their embedding, and
  // the existing result choice gains the same list while keeping its rotation of 1.
  ASSERT_TRUE(moved.remap_tiles(inputs, operations, std::vector<std::uint16_t>{1, 0, 2, 3}, 4));
  const OwnerMap swapped = OwnerMap::with_embedding({1, 0, 2, 3});
  EXPECT_EQ(moved.inputs, (std::map<ValueId, OwnerMap>{{ValueId(1), swapped}}));
  EXPECT_EQ(moved.operators, (std::map<OperationId, OwnerMap>{{OperationId(2), swapped}}));
  EXPECT_EQ(moved.results.at(result_site(1, "r")), OwnerMap::with_embedding({1, 0, 2, 3}, 1));

  OwnerChoices broken = choices;
  // Tile 0 appears twice and tile 3 is absent. Entries for the listed ids are present even after
  // the error, so a caller that needs the old choices should keep a copy.
  auto failed = broken.remap_tiles(inputs, operations, std::vector<std::uint16_t>{0, 0, 1, 2}, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tile mapping must be a bijection over 4 active tiles");
  EXPECT_EQ(broken.inputs.size(), 1u);
  EXPECT_EQ(broken.operators.size(), 1u);
}

TEST(OwnerChoicesJson, WritesInDeclarationOrderAndReadsBothForms) {
  OwnerChoices choices;
  // Added as 12, then 3, but written as 3, then 12: keys are ordered as numbers, not as text. A
  // result's key is a struct and cannot be a JSON object key, so results are written as a list of
  // pairs.
  choices.inputs[ValueId(12)] = rotated(1);
  choices.inputs[ValueId(3)] = rotated(0);
  choices.operators[OperationId(4)] = OwnerMap::with_embedding({1, 0});
  choices.results[result_site(2, "r")] = rotated(2);
  const std::string text = json::to_string(choices);
  EXPECT_EQ(text, R"({"inputs":{"3":{"rotation":0,"embedding":null},"12":{"rotation":1,"embedding":null}},)"
                  R"("operators":{"4":{"rotation":0,"embedding":[1,0]}},)"
                  R"("results":[[{"work":{"source":2,"local":{"role":"r","coordinates":[]}},"result":0},)"
                  R"({"rotation":2,"embedding":null}]]})");
  EXPECT_EQ(json::from_string<OwnerChoices>(text), choices);

  OwnerChoices only_inputs;
  // Absent fields read as empty, in the object form as well as in the array form, where trailing
  // elements may be left out. Even [] is a valid value.
  only_inputs.inputs[ValueId(3)] = rotated(0);
  EXPECT_EQ(json::from_string<OwnerChoices>(R"({"inputs":{"3":{"rotation":0,"embedding":null}}})"), only_inputs);
  EXPECT_EQ(json::from_string<OwnerChoices>(R"([{"3":[0,null]}])"), only_inputs);
  EXPECT_EQ(json::from_string<OwnerChoices>("[]"), OwnerChoices{});

  struct Case {
    std::string text;
    std::string error;
  };
  // The array form has room for three fields, so a fourth element is refused. Keyed choices and
  // the list of result pairs do not accept each other's JSON shape, even when empty.
  const std::vector<Case> cases{
      {"[{},{},[],{}]", "invalid length 4, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct OwnerChoices"},
      {R"({"operators":[]})", "invalid type: sequence, expected a map"},
      {R"({"results":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_string<OwnerChoices>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

}  // namespace
