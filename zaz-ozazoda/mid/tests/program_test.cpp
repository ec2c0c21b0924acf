/*
 * Pins the mid program's observable behaviour: the order in which a walk visits nested repeats,
 * which results earn a name, how ReductionStaging reads and writes JSON, which copies count as
 * plain, and the text of errors and debug output. The two builders make bare operations whose
 * value ids belong to no value table, since the walk and naming tests look only at ids, sources
 * and sites. Texts are compared in full, so a change in wording or punctuation fails a test.
 */
#include "zaz-ozazoda/mid/program.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/debug.h"
#include "support/json.h"
#include "zaz-ozazoda/tensor/tests/json_cases.h"

namespace {

namespace json = support::json;
using namespace zaz_ozazoda::mid;
using zaz_ozazoda::graph::OperationId;
using zaz_ozazoda::kernel::TileKernelSpec;
using zaz_ozazoda::tensor::LayoutError;

// Leaving source empty is allowed for the naming test, but such an operation must not reach
// walked_sources, which reads the source unconditionally.
MidOperation copy_operation(std::optional<std::uint32_t> source, std::vector<MidValueId> inputs = {},
                            std::vector<MidValueId> results = {}) {
  MidOperation op;
  if (source) op.source = OperationId(*source);
  op.inputs = std::move(inputs);
  op.results = std::move(results);
  op.kind.value = MidOperationKind::Copy{};
  return op;
}

MidOperation repeat_operation(std::uint32_t source, std::vector<MidOperation> body) {
  MidOperation op;
  op.source = OperationId(source);
  MidRepeat repeat;
  // The count is two, yet the walk test expects each body operation once: the walk follows the
  // program's structure, not its execution.
  repeat.count = 2;
  repeat.body.operations = std::move(body);
  op.kind.value = std::move(repeat);
  return op;
}

std::vector<std::uint32_t> walked_sources(const MidProgram& program) {
  std::vector<std::uint32_t> sources;
  // Dereferences an optional, so each operation in the program, nested ones included, must carry a
  // source.
  for (const MidOperation& op : program.walk_operations()) sources.push_back(op.source->value);
  return sources;
}

TEST(MidProgramWalk, RepeatBodiesFollowTheirRepeat) {
  // [A, R (body [B, S (body [C])]), D] with sources A=1, R=2, B=3, S=4, C=5, D=6.
  MidProgram program;
  program.operations = {copy_operation(1),
                        repeat_operation(2, {copy_operation(3), repeat_operation(4, {copy_operation(5)})}),
                        copy_operation(6)};
  // A body is finished before its parent list goes on: 4 and 5 come out ahead of 6, which follows
  // repeat 2 in the outer list.
  EXPECT_EQ(walked_sources(program), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));

  // Empty bodies and a repeat at the very end.
  program.operations = {repeat_operation(1, {}), repeat_operation(2, {repeat_operation(3, {})})};
  EXPECT_EQ(walked_sources(program), (std::vector<std::uint32_t>{1, 2, 3}));

  EXPECT_TRUE(walked_sources(MidProgram{}).empty());
  static_assert(std::input_iterator<OperationWalk::iterator>);
}

TEST(MidProgramSites, NamedResultsNeedSourceAndSite) {
  const MidValueId v0(0), v1(1), v2(2), v3(3), v4(4);
  MidOperation unnamed = copy_operation(1, {v0}, {v1});  // source but no site
  MidOperation siteless_source = copy_operation(std::nullopt, {v0}, {v2});
  siteless_source.site = LocalSite{"output", {}};  // site but no source
  MidOperation inner = copy_operation(3, {v0}, {v3, v4});
  inner.site = LocalSite{"pv/product", {2, 5}};
  // The body receives a copy of inner, so the original can still be queried at the end of the
  // test.
  MidOperation outer = repeat_operation(2, {inner});
  outer.site = LocalSite{"loop", {}};
  outer.results = {v2};

  MidProgram program;
  program.operations = {unnamed, siteless_source, outer};
  const auto named = program.named_results();
  // One name comes from outer and two from inner. v1 has no site and so no name; v2 is also a
  // result of the sourceless copy, but appears only under the loop's name.
  ASSERT_EQ(named.size(), 3u);
  const WorkSite inner_work{OperationId(3), LocalSite{"pv/product", {2, 5}}};
  // The number in a ResultSite is the position in the operation's result list, and the repeat's
  // own results precede those of its body.
  EXPECT_EQ(named[0], std::pair(ResultSite{WorkSite{OperationId(2), LocalSite{"loop", {}}}, 0}, v2));
  EXPECT_EQ(named[1], std::pair(ResultSite{inner_work, 0}, v3));
  EXPECT_EQ(named[2], std::pair(ResultSite{inner_work, 1}, v4));

  EXPECT_EQ(inner.work_site(), inner_work);
  EXPECT_EQ(unnamed.work_site(), std::nullopt);
  EXPECT_EQ(inner.result_site(7), (ResultSite{inner_work, 7}));  // not checked against the results
  // A site's index has 32 bits. With a 64-bit size_t this asks for 4294967296, which must give
  // nothing instead of being cut down to index 0.
  EXPECT_EQ(inner.result_site(std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1), std::nullopt);
  EXPECT_EQ(support::debug(inner_work),
            R"(WorkSite { source: OperationId(3), local: LocalSite { role: "pv/product", coordinates: [2, 5] } })");
}

TEST(ReductionStagingJson, ReadsEachFormAndRefusesTheRest) {
  // batched() returns an optional because it refuses a size of zero; dereferencing is fine here as
  // 4 is accepted.
  EXPECT_EQ(json::to_string(*ReductionStaging::batched(4)), R"({"Batched":4})");
  EXPECT_EQ(json::to_string(ReductionStaging::streamed()), R"("Streamed")");
  EXPECT_EQ(ReductionStaging::batched(0), std::nullopt);

  struct Case {
    const char* text;
    std::optional<ReductionStaging> expected;
    const char* error;
  };
  // Rows with an expected value have an empty error, the others the exact message. The sizes 0 and
  // 65536 lie just outside the accepted range on either side: 0 fits a u16 but is refused as zero,
  // while 65536 is one more than a u16 holds.
  const Case cases[] = {
      {R"("Complete")", ReductionStaging::complete(), ""},
      {R"({"Streamed":null})", ReductionStaging::streamed(), ""},
      {R"({"Batched":4})", ReductionStaging::batched(4), ""},
      {R"("Batched")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {R"({"Batched":0})", std::nullopt, "invalid value: integer `0`, expected a nonzero u16"},
      {R"({"Batched":65536})", std::nullopt, "invalid value: integer `65536`, expected u16"},
      {R"({"Complete":null,"Streamed":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"("Serial")", std::nullopt, "unknown variant `Serial`, expected one of `Complete`, `Streamed`, `Batched`"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
  };
  for (const Case& c : cases) zaz_ozazoda::testing::expect_read<ReductionStaging>(c.text, c.expected, c.error);
}

TEST(MidOperationKind, PlainCopies) {
  using Copy = MidOperationKind::Copy;
  EXPECT_TRUE(Copy{}.is_plain());
  // Zero offsets, a set flag and the DirectRetile policy all leave a copy plain.
  EXPECT_TRUE((Copy{CoordinateMapping{{0, 0}, std::nullopt}, true, CopyPolicy::DirectRetile}.is_plain()));
  // One offset other than zero is enough to make the copy not plain.
  EXPECT_FALSE((Copy{CoordinateMapping{{0, 2}, std::nullopt}}.is_plain()));
  // A view disqualifies the copy by itself, without offsets.
  EXPECT_FALSE((Copy{CoordinateMapping{{}, zaz_ozazoda::tensor::AxisFactorView{0, 1, 1, false}}}.is_plain()));
  EXPECT_FALSE((Copy{CoordinateMapping{}, false, CopyPolicy::LocalKernel}.is_plain()));
}

TEST(ProgramError, Messages) {
  EXPECT_EQ(ProgramError::invalid("region yields unavailable value MidValueId(3)").message(),
            "invalid mid program: region yields unavailable value MidValueId(3)");
  // A wrapped layout error keeps its own message, without the prefix that invalid() adds.
  const ProgramError layout = ProgramError::layout(LayoutError(LayoutError::TileCapacity{65, 64}));
  EXPECT_EQ(layout.message(), "layout requires 65 tiles but the graph has 64");
  ASSERT_NE(layout.get<LayoutError>(), nullptr);
  // Asking for the kind that is not held gives null, so callers can probe for each kind in turn.
  EXPECT_EQ(layout.get<ProgramError::Invalid>(), nullptr);
}

TEST(MidOperationDebug, ComputeKindsReadStably) {
  MidOperation op;
  op.source = OperationId(4);
  op.inputs = {MidValueId(0), MidValueId(1)};
  op.results = {MidValueId(2)};
  op.kind.value = Compute{Compute::Kernel{TileKernelSpec::Add{},
                                          {OperandIndexing{OperandIndexing::Elementwise{0}},
                                           OperandIndexing{OperandIndexing::Local{{WindowBound{1, 0, 8}}}}},
                                          {OutputAlias{0, 0}}}};
  // Window bounds and output aliases print as bare tuples, while the indexing kinds keep their
  // names.
  EXPECT_EQ(support::debug(op.kind),
            "Compute(Kernel { kernel: Add, operands: [Elementwise { result: 0 }, Local([(1, 0, 8)])], "
            "output_aliases: [(0, 0)] })");
  op.kind.value = Compute{Compute::Sum{1, *ReductionStaging::batched(3)}};
  EXPECT_EQ(support::debug(op.kind), "Compute(Sum { axis: 1, staging: Batched(3) })");
}

}  // namespace
