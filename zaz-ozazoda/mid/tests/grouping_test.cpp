/*
 * Checks how chosen sums are brought next to each other in a program, which requests for this are
 * refused, and how such a request is written to and read from JSON. The grouping tests build a
 * small program, usually change one thing in it, call group_reductions, and then compare either
 * the order of source ids or the whole program with a copy taken earlier. Failures are compared as
 * complete text, so the wording of an error and the order in which it lists members are part of
 * what is checked. The conflict test and the walk over nested regions are called directly as well.
 */
#include "zaz-ozazoda/mid/grouping.h"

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
namespace json = support::json;

// The default role equals the one sum() puts on its operations, so work(1) is the key of the
// operation built by sum(x, r1, 1). The copy has a role of its own and needs work(2, "copy").
WorkSite work(std::uint32_t source, std::string role = "sum") {
  return WorkSite{OperationId(source), LocalSite::from(role)};
}

// Sums built here all share the role "sum", which leaves the source id as the part of the key that
// tells them apart. That is why the tests can read a resulting order from source ids alone.
MidOperation sum(MidValueId from, MidValueId to, std::uint32_t source) {
  return operation(Compute(Compute::Sum{0, ReductionStaging::complete()}), {from}, {to}, source,
                   LocalSite::from("sum"));
}

// The optional is kept, so an operation without a source, such as a repeat, still takes up a
// position in the list as an empty entry.
std::vector<std::optional<OperationId>> sources(const std::vector<MidOperation>& operations) {
  std::vector<std::optional<OperationId>> out;
  for (const auto& op : operations) out.push_back(op.source);
  return out;
}

// Folds both outcomes into one string, so a test that expects success prints the refusal's detail
// when it fails. The error must hold ProgramError::Invalid, because the pointer from get is
// dereferenced directly.
std::string failure(const std::expected<void, ProgramError>& result) {
  return result ? "success" : result.error().get<ProgramError::Invalid>()->detail;
}

// sum 1, copy 2 (unrelated), sum 3, sum 4.
struct GroupFixture : ProgramFixture {
  // x and u are inputs. The three sums read x and write separate results, while the copy touches
  // just u and v, so no operation depends on another until a test changes that.
  MidValueId x, r1, u, v, r3, r4;
  GroupFixture() {
    x = input({8, 8});
    r1 = value({8});
    u = input({8});
    v = value({8});
    r3 = value({8});
    r4 = value({8});
    MidOperation copy = copy_op(u, v);
    copy.source = OperationId(2);
    copy.site = LocalSite::from("copy");
    program.operations = {sum(x, r1, 1), std::move(copy), sum(x, r3, 3), sum(x, r4, 4)};
    program.yields = {r1, v, r3, r4};
  }
};

// Returns an optional so that std::vector{id(2), id(1)} deduces the same element type as the list
// from sources(), which the comparison needs.
std::optional<OperationId> id(std::uint32_t n) { return OperationId(n); }

TEST(GroupReductions, MovesMembersToTheLastMemberOnce) {
  GroupFixture f;
  // The copy stands between sums 1 and 3. Sum 1 moves down until it is directly before sum 3, the
  // last member, which turns 1, 2, 3, 4 into 2, 1, 3, 4.
  const std::vector<ReductionGroup> groups{{{work(1), work(3)}}};
  ASSERT_EQ(failure(f.program.group_reductions(groups)), "success");
  EXPECT_EQ(sources(f.program.operations), (std::vector{id(2), id(1), id(3), id(4)}));
  const MidProgram once = f.program;
  // The members are adjacent by now, so asking for the same group again has to succeed and change
  // nothing.
  ASSERT_EQ(failure(f.program.group_reductions(groups)), "success");
  EXPECT_EQ(f.program, once);

  GroupFixture untouched;
  const MidProgram before = untouched.program;
  ASSERT_EQ(failure(untouched.program.group_reductions({})), "success");
  EXPECT_EQ(untouched.program, before);
}

TEST(GroupReductions, RefusesGroupsThatCrossDependencies) {
  const std::string one_three =
      "[WorkSite { source: OperationId(1), local: LocalSite { role: \"sum\", coordinates: [] } }, "
      "WorkSite { source: OperationId(3), local: LocalSite { role: \"sum\", coordinates: [] } }]";
  const std::string three_one =
      "[WorkSite { source: OperationId(3), local: LocalSite { role: \"sum\", coordinates: [] } }, "
      "WorkSite { source: OperationId(1), local: LocalSite { role: \"sum\", coordinates: [] } }]";
  // A row edits the fixture through change, requests groups and expects message as the full error
  // detail.
  struct Case {
    std::string name;
    std::vector<ReductionGroup> groups;
    std::function<void(GroupFixture&)> change;
    std::string message;
  };
  // A bracketed member list keeps the order of the request: work(3), work(1) is reported as 3 then
  // 1, although the program has sum 1 first. Too few members, or one member in two groups, gives a
  // different message from a broken dependency. In the last row both groups fail, the first
  // because the copy now reads r1 and the second because it contains a copy, and the error names
  // the second.
  const std::vector<Case> cases{
      {"reverse order", {{{work(3), work(1)}}}, [](GroupFixture&) {},
       "reduction group crosses a dependency: " + three_one},
      {"one member", {{{work(1)}}}, [](GroupFixture&) {},
       "reduction groups need distinct members and at least two reductions"},
      {"shared member", {{{work(1), work(3)}}, {{work(3), work(4)}}}, [](GroupFixture&) {},
       "reduction groups need distinct members and at least two reductions"},
      {"not a sum", {{{work(1), work(2, "copy")}}}, [](GroupFixture&) {},
       "reduction group crosses a dependency: [WorkSite { source: OperationId(1), local: LocalSite { role: \"sum\", "
       "coordinates: [] } }, WorkSite { source: OperationId(2), local: LocalSite { role: \"copy\", coordinates: [] "
       "} }]"},
      {"copy reads the first result", {{{work(1), work(3)}}},
       [](GroupFixture& f) { f.program.operations[1].inputs = {f.r1}; },
       "reduction group crosses a dependency: " + one_three},
      {"repeat between", {{{work(1), work(3)}}},
       [](GroupFixture& f) { f.program.operations[1] = repeat(1, 0, 0, {}, MidRegion{}, {}, {}); },
       "reduction group crosses a dependency: " + one_three},
      // A second operation with the key's site, after the key, would vanish.
      {"site repeated after the key", {{{work(1), work(3)}}},
       [](GroupFixture& f) { f.program.operations[3].source = OperationId(3); },
       "reduction group crosses a dependency: " + one_three},
      {"unknown site", {{{work(1), work(9)}}}, [](GroupFixture&) {},
       "reduction group has unavailable members or crosses a region: {WorkSite { source: OperationId(1), local: "
       "LocalSite { role: \"sum\", coordinates: [] } }, WorkSite { source: OperationId(9), local: LocalSite { role: "
       "\"sum\", coordinates: [] } }}"},
      {"across a region", {{{work(1), work(3)}}},
       [](GroupFixture& f) {
         // Sum 3 moves into the body of a repeat that takes over its slot. Its site still exists
         // in the program, but in a different region from sum 1, so no single region holds both
         // members.
         MidRegion body;
         body.operations = {std::move(f.program.operations[2])};
         f.program.operations[2] = repeat(1, 0, 0, {}, std::move(body), {}, {});
       },
       "reduction group has unavailable members or crosses a region: {WorkSite { source: OperationId(1), local: "
       "LocalSite { role: \"sum\", coordinates: [] } }, WorkSite { source: OperationId(3), local: LocalSite { role: "
       "\"sum\", coordinates: [] } }}"},
      {"the later failing group is named", {{{work(1), work(3)}}, {{work(4), work(2, "copy")}}},
       [](GroupFixture& f) { f.program.operations[1].inputs = {f.r1}; },
       "reduction group crosses a dependency: [WorkSite { source: OperationId(4), local: LocalSite { role: \"sum\", "
       "coordinates: [] } }, WorkSite { source: OperationId(2), local: LocalSite { role: \"copy\", coordinates: [] "
       "} }]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupFixture f;
    c.change(f);
    // Taken after change has run, so the comparison below shows that a refused request leaves the
    // edited program exactly as it was.
    const MidProgram before = f.program;
    EXPECT_EQ(failure(f.program.group_reductions(c.groups)), c.message);
    EXPECT_EQ(f.program, before);
  }
}

TEST(GroupReductions, ReordersARepeatBodyOnly) {
  GroupFixture f;
  // The fixture's four operations become the repeat's body, and new sums 7 and 8 stand around the
  // repeat. The group's members then exist inside the body alone.
  MidRegion body;
  body.operations = std::move(f.program.operations);
  f.program.operations = {sum(f.x, f.value({8}), 7), repeat(1, 0, 0, {}, std::move(body), {}, {}),
                          sum(f.x, f.value({8}), 8)};
  // Sum 1 passes both the copy and sum 3 to reach sum 4, so the body goes from 1, 2, 3, 4 to 2, 3,
  // 1, 4. At the top level the order stays as it was, with the repeat as the empty entry in the
  // middle.
  ASSERT_EQ(failure(f.program.group_reductions(std::vector<ReductionGroup>{{{work(1), work(4)}}})), "success");
  EXPECT_EQ(sources(f.program.operations), (std::vector{id(7), std::optional<OperationId>(), id(8)}));
  EXPECT_EQ(sources(f.program.operations[1].repeat()->body.operations), (std::vector{id(2), id(3), id(1), id(4)}));
}

TEST(Grouping, ConflictsThroughStorageGroupsAndVisitsBodiesFirst) {
  GroupFixture f;
  const auto& ops = f.program.operations;
  EXPECT_FALSE(grouping::conflicts(f.program.values, ops[0], ops[1]));
  EXPECT_FALSE(grouping::conflicts(f.program.values, ops[0], ops[2]));  // both only read x
  f[f.v].storage_group = f.r1;                                          // the copy writes over r1
  // This is the pair that did not conflict three lines earlier. The operations are unchanged and
  // just v's storage group differs, so the check has to compare storage and not value ids.
  EXPECT_TRUE(grouping::conflicts(f.program.values, ops[0], ops[1]));
  MidOperation reader = copy_op(f.r3, f.value({8}));
  EXPECT_TRUE(grouping::conflicts(f.program.values, ops[2], reader));
  EXPECT_TRUE(grouping::conflicts(f.program.values, reader, ops[2]));  // r3 read, then written
  // The body is empty and r4 appears solely in the repeat's sequence list. The conflict with
  // ops[3], which writes r4, can therefore come from nowhere else.
  MidOperation iterated = repeat(1, 0, 0, {{f.r4}}, MidRegion{}, {}, {});
  EXPECT_TRUE(grouping::conflicts(f.program.values, ops[3], iterated));

  // Two nested repeats: the inner body holds one sum, the outer body holds one repeat, and the top
  // level holds two operations. The sizes 1, 1, 2 put the top level last, after the bodies nested
  // in it.
  MidRegion inner;
  inner.operations = {sum(f.x, f.r1, 11)};
  MidRegion outer;
  outer.operations = {repeat(1, 0, 0, {}, std::move(inner), {}, {})};
  const std::vector<MidOperation> top{repeat(1, 0, 0, {}, std::move(outer), {}, {}), sum(f.x, f.r1, 12)};
  std::vector<std::size_t> sizes;
  grouping::visit_regions(top, {}, [&](std::span<const MidOperation> region, std::span<const MidValueId>) {
    sizes.push_back(region.size());
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 2}));
}

TEST(ReductionGroupJson, WritesMembersAndReadsBothForms) {
  const ReductionGroup group{{work(1), work(3)}};
  const std::string text = json::to_string(group);
  EXPECT_EQ(text, R"({"members":[{"source":1,"local":{"role":"sum","coordinates":[]}},)"
                  R"({"source":3,"local":{"role":"sum","coordinates":[]}}]})");
  EXPECT_EQ(json::from_string<ReductionGroup>(text), group);
  // Structs are also accepted as arrays of their fields in order: the group is [members] and the
  // second local site is ["sum",[]]. The first member stays an object, so the two forms may be
  // mixed in one text.
  EXPECT_EQ(json::from_string<ReductionGroup>(R"([[{"source":1,"local":{"role":"sum","coordinates":[]}},)"
                                              R"({"source":3,"local":["sum",[]]}]])"),
            group);
  // A repeated field and an unknown field are both tolerated on reading.
  EXPECT_EQ(json::from_string<ReductionGroup>(R"({"members":[],"members":[],"x":1})"), ReductionGroup{});

  struct Case {
    std::string text;
    std::string error;
  };
  // The array form needs exactly one element, so both an empty array and one with two elements are
  // refused, with different messages. An object without members is an error too and does not read
  // as an empty group.
  const std::vector<Case> cases{
      {"{}", "missing field `members`"},
      {"[]", "invalid length 0, expected struct ReductionGroup with 1 element"},
      {"[[],[]]", "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ReductionGroup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_string<ReductionGroup>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

}  // namespace
