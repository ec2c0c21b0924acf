/*
 * Tests letting an F16-to-F8 cast write its result over its input's storage, and the policy that
 * chooses where this happens. Most tests build a DonationFixture, change one thing about it, run
 * reuse_cast_inputs and ask donated() for the outcome. The sites returned by that call and the
 * change to the program are checked separately, since a cast can be reported without being
 * rewritten. The last two tests cover the policy alone: how it picks an entry, and how it is
 * written to and read from JSON.
 */
#include "zaz-ozazoda/mid/cast.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/log.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::mid::testing;
using zaz_ozazoda::graph::OperationId;
using zaz_ozazoda::kernel::TileKernelSpec;
namespace json = support::json;

const Precision kF8 = Precision::f8f143(0);

// Source and role are optional because a work site needs both; leaving either out gives a cast
// without one.
MidOperation cast_at(MidValueId from, MidValueId to, std::optional<std::uint32_t> source,
                     std::optional<std::string> role) {
  MidOperation op = zaz_ozazoda::mid::testing::cast(from, to, Precision::f16(), kF8);
  if (source) op.source = OperationId(*source);
  if (role) op.site = LocalSite::from(*role);
  return op;
}

// Reuse is the default, with no entry for an operator or a site, so the conditions on the program
// alone decide.
CastStoragePolicy reuse() { return CastStoragePolicy{CastStorage::ReuseIfSmaller, {}, {}}; }

// x -(gelu)-> a -(cast at OperationId(3) "cast")-> b, b yielded.
struct DonationFixture : ProgramFixture {
  MidValueId x, a, b;
  WorkSite site{OperationId(3), LocalSite::from("cast")};

  // The default shape has 257 x 128 = 32,896 elements, just over the 32,768 that a shard must
  // exceed, so an unchanged fixture donates.
  explicit DonationFixture(Dims dims = {257, 128}, std::uint16_t tiles = 1) {
    x = input(dims, {.tiles = tiles});
    a = value(dims, {.tiles = tiles});
    b = value(dims, {.precision = kF8, .tiles = tiles});
    program.operations = {kernel(TileKernelSpec::Gelu{}, {x}, {a}, {OperandIndexing::Elementwise{0}}),
                          cast_at(a, b, 3, "cast")};
    program.yields = {b};
  }

  // Finds the cast by its result, not its position, because tests add, remove and replace
  // operations. One operation whose sole result is b must remain, and it must be a kernel.
  bool donated() const {
    const MidOperation* cast = nullptr;
    for (const auto& op : program.walk_operations()) {
      if (op.results == std::vector{b}) cast = &op;
    }
    const auto& call = std::get<Compute::Kernel>(std::get<Compute>(cast->kind.value).value);
    const bool aliased = call.output_aliases == std::vector{OutputAlias{0, 0}};
    // Donation is recorded twice: as an alias of output 0 onto input 0 in the kernel, and as a
    // storage group shared by a and b. The two must agree, so a half-done change fails here
    // whichever answer the caller expects.
    EXPECT_EQ(aliased, program.values[b.value].storage_group == program.values[a.value].storage_group);
    return aliased;
  }
};

TEST(CastDonation, WritesTheResultOverItsInputOnce) {
  DonationFixture f;
  support::log::Capture capture;
  EXPECT_EQ(f.program.reuse_cast_inputs(reuse()), std::set<WorkSite>{f.site});
  EXPECT_TRUE(f.donated());
  // Comparing the whole kind shows that the alias is the one thing added; precisions and indexing
  // stay.
  const auto& kind = std::get<Compute>(f.program.operations[1].kind.value);
  EXPECT_EQ(kind, Compute(Compute::Kernel{TileKernelSpec::Cast{Precision::f16(), kF8},
                                          {OperandIndexing::Elementwise{0}},
                                          {OutputAlias{0, 0}}}));
  // The result joins the input's group, not the other way round.
  EXPECT_EQ(f[f.b].storage_group, f.a);
  ASSERT_EQ(capture.find("donated cast input storage").size(), 1u);
  EXPECT_EQ(capture.find("considering cast storage donation")[0].target, "zaz_ozazoda::mid::cast");

  // A second run must find nothing left to change.
  const MidProgram once = f.program;
  f.program.reuse_cast_inputs(reuse());
  EXPECT_EQ(f.program, once);

  // A copy producer stops reusing its own source's storage.
  DonationFixture copied;
  copied.program.operations[0] = copy_op(copied.x, copied.a);
  std::get<MidOperationKind::Copy>(copied.program.operations[0].kind.value).reuse_local = true;
  copied.program.reuse_cast_inputs(reuse());
  EXPECT_TRUE(copied.donated());
  // If a could still live in x's storage, the cast's write over a would also overwrite x.
  EXPECT_FALSE(copy_of(copied.program.operations[0]).reuse_local);
}

TEST(CastDonation, NeedsLargeShardsTheCastCanChunk) {
  struct Case {
    Dims dims;
    std::uint16_t tiles;
    bool donated;
  };
  // The limit counts elements per shard and is strict. On two tiles, [512, 128] leaves 32,768 on
  // each and fails, while [514, 128] leaves 32,896 and passes. 32,769 is over the limit but is 8 x
  // 4,096 + 1, so one element is left outside the chunks.
  const std::vector<Case> cases{
      {{256, 128}, 1, false},  // exactly 32,768 elements
      {{257, 128}, 1, true},
      {{512, 128}, 2, false},
      {{514, 128}, 2, true},
      {{32769}, 1, false},  // large enough, but no whole 8-element chunks
      {{}, 1, false},       // a rank-0 shard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(support::debug(c.dims));
    DonationFixture f(c.dims, c.tiles);
    f.program.reuse_cast_inputs(reuse());
    EXPECT_EQ(f.donated(), c.donated);
  }
}

TEST(CastDonation, RefusesWhenAnyConditionFails) {
  struct Case {
    std::string name;
    std::function<void(DonationFixture&)> change;
  };
  // Each change breaks one condition of a fixture that would otherwise donate. A second reader or
  // a yield of a would see the cast's output in place of the F16 data, so either one rules out the
  // overwrite.
  const std::vector<Case> cases{
      {"input read twice",
       [](DonationFixture& f) { f.program.operations.push_back(copy_op(f.a, f.value({257, 128}))); }},
      {"input yielded", [](DonationFixture& f) { f.program.yields.push_back(f.a); }},
      {"input without producer", [](DonationFixture& f) { f.program.operations.erase(f.program.operations.begin()); }},
      {"sum producer",
       [](DonationFixture& f) { f.program.operations[0].kind = Compute(Compute::Sum{0, ReductionStaging::complete()}); }},
      {"aliasing producer",
       [](DonationFixture& f) {
         // Here a already overwrites x, so a cast writing over a would reach x's storage as well.
         f.program.operations[0] = kernel(TileKernelSpec::Gelu{}, {f.x}, {f.a}, {}, {OutputAlias{0, 0}});
       }},
      {"other owners", [](DonationFixture& f) { f[f.b].owners = zaz_ozazoda::tensor::OwnerMap(1, nullptr); }},
      {"input storage shared", [](DonationFixture& f) { f[f.x].storage_group = f.a; }},
      // The result's storage is shared with an in-place copy of it: that copy
      // would be left behind in a group the result has left.
      {"result storage shared",
       [](DonationFixture& f) {
         const MidValueId c = f.value({257, 128}, {.precision = kF8});
         f[c].storage_group = f.b;
         f.program.operations.push_back(copy_op(f.b, c));
         std::get<MidOperationKind::Copy>(f.program.operations.back().kind.value).reuse_local = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DonationFixture f;
    c.change(f);
    f.program.reuse_cast_inputs(reuse());
    // donated() also checks that a and b remain in different storage groups.
    EXPECT_FALSE(f.donated());
  }
}

TEST(CastDonation, ProtectsWhatRepeatBodiesYield) {
  // The second round yields c, an in-place copy of b, so the protection must follow storage and
  // not just the yielded id.
  for (const bool through_copy : {false, true}) {
    SCOPED_TRACE(through_copy ? "aliased yield" : "yield");
    DonationFixture f;
    MidRegion body;
    body.arguments = {f.x};
    // The chain moves into the body, with x as its argument; the emptied top-level list is filled
    // again with the repeat below.
    body.operations = std::move(f.program.operations);
    body.yields = {f.b};
    if (through_copy) {
      const MidValueId c = f.value({257, 128}, {.precision = kF8});
      body.operations.push_back(copy_op(f.b, c));
      std::get<MidOperationKind::Copy>(body.operations.back().kind.value).reuse_local = true;
      body.yields = {c};
    }
    const MidValueId outer = f.input({257, 128});
    f.program.operations = {repeat(2, 1, 0, {}, std::move(body), {outer}, {f.value({257, 128})})};
    f.program.yields = {};
    const MidProgram before = f.program;
    // The site is still reported: the protection stops the rewrite, not the listing of the cast.
    EXPECT_EQ(f.program.reuse_cast_inputs(reuse()), std::set<WorkSite>{f.site});
    EXPECT_EQ(f.program, before);
  }
}

TEST(CastDonation, ChoosesBySiteThenOperatorThenDefault) {
  const WorkSite site{OperationId(3), LocalSite::from("cast")};
  // The entries contradict each other on purpose, so each answer shows which level was used.
  // Operator 3 reuses but its "cast" site does not; operator 4 is the reverse.
  const CastStoragePolicy policy{CastStorage::Separate,
                                 {{OperationId(3), CastStorage::ReuseIfSmaller}, {OperationId(4), CastStorage::Separate}},
                                 {{site, CastStorage::Separate}, {{OperationId(4), LocalSite::from("x")}, CastStorage::ReuseIfSmaller}}};
  EXPECT_EQ(policy.choice(OperationId(3), LocalSite::from("cast")), CastStorage::Separate);
  // No site entry matches this role, so operator 3's entry decides.
  EXPECT_EQ(policy.choice(OperationId(3), LocalSite::from("other")), CastStorage::ReuseIfSmaller);
  EXPECT_EQ(policy.choice(OperationId(3), std::nullopt), CastStorage::ReuseIfSmaller);
  EXPECT_EQ(policy.choice(OperationId(4), LocalSite::from("x")), CastStorage::ReuseIfSmaller);
  // Operator 5 has no entry of either kind, which leaves the default.
  EXPECT_EQ(policy.choice(OperationId(5), LocalSite::from("x")), CastStorage::Separate);
  EXPECT_EQ(policy.choice(std::nullopt, LocalSite::from("cast")), CastStorage::Separate);

  DonationFixture f;
  EXPECT_EQ(f.program.reuse_cast_inputs(policy), std::set<WorkSite>{f.site});  // reported though kept separate
  EXPECT_FALSE(f.donated());

  // Without a site a cast is never reported and only its operator's entry counts.
  DonationFixture unsited;
  unsited.program.operations[1].site.reset();
  EXPECT_TRUE(unsited.program.reuse_cast_inputs(policy).empty());
  // The Separate entry for the "cast" site no longer applies, so operator 3's ReuseIfSmaller takes
  // effect.
  EXPECT_TRUE(unsited.donated());
}

TEST(CastStoragePolicyJson, WritesInDeclarationOrderAndReadsBothForms) {
  const WorkSite site{OperationId(2), LocalSite::from("cast")};
  const CastStoragePolicy policy{CastStorage::ReuseIfSmaller,
                                 {{OperationId(10), CastStorage::Separate}, {OperationId(3), CastStorage::ReuseIfSmaller}},
                                 {{site, CastStorage::Separate}}};
  // Operator 10 is listed before 3 above but written after it: keys are ordered as numbers, where
  // text order would put "10" first. Sites are written as pairs in an array, since a JSON object
  // key must be a string.
  const std::string text = json::to_string(policy);
  EXPECT_EQ(text, R"({"default":"ReuseIfSmaller","operators":{"3":"ReuseIfSmaller","10":"Separate"},)"
                  R"("sites":[[{"source":2,"local":{"role":"cast","coordinates":[]}},"Separate"]]})");
  EXPECT_EQ(json::from_string<CastStoragePolicy>(text), policy);

  const CastStoragePolicy plain{CastStorage::Separate, {}, {}};
  // Operators and sites may be left out and read as empty; the default may not.
  EXPECT_EQ(json::from_string<CastStoragePolicy>(R"({"default":"Separate"})"), plain);
  // The array form takes the fields by position, and trailing ones may be missing.
  EXPECT_EQ(json::from_string<CastStoragePolicy>(R"(["Separate"])"), plain);
  // A repeated key takes its last value, and an unknown key is ignored.
  EXPECT_EQ(json::from_string<CastStoragePolicy>(R"({"default":"ReuseIfSmaller","default":"Separate","x":1})"),
            plain);
  EXPECT_EQ(json::from_string<CastStoragePolicy>(R"(["ReuseIfSmaller",{"3":"Separate"}])"),
            (CastStoragePolicy{CastStorage::ReuseIfSmaller, {{OperationId(3), CastStorage::Separate}}, {}}));

  struct Case {
    std::string text;
    std::string error;
  };
  // The two forms differ in strictness: an extra array element is an error, while an extra object
  // key was accepted above. The messages are compared word for word, so their wording is part of
  // the contract.
  const std::vector<Case> cases{
      {R"({"operators":{}})", "missing field `default`"},
      {"[]", "invalid length 0, expected struct CastStoragePolicy with 3 elements"},
      {R"(["Separate",{},[],1])", "invalid length 4, expected fewer elements in array"},
      {R"(["Separate",[]])", "invalid type: sequence, expected a map"},
      {R"("Separate")", "invalid type: string \"Separate\", expected struct CastStoragePolicy"},
      {R"({"default":"Shared"})", "unknown variant `Shared`, expected `Separate` or `ReuseIfSmaller`"},
      {R"({"default":"Separate","operators":{"x":"Separate"}})", "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_string<CastStoragePolicy>(c.text);
    // Stops before error() is called on a successful read.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

}  // namespace
