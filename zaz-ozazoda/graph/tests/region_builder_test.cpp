/*
 * Checks how a repeat operation is built from a body callback, and how the body's builder is
 * finished into a region. The graph hands the body its carried, invariant and iterated arguments,
 * the body appends operations through the builder, and the ids it yields become the next carried
 * values. The tests pin the order of the input checks, the checks on yields, and the way body and
 * graph draw on the same supply of ids.
 */
#include "zaz-ozazoda/graph/region_builder.h"

#include <gtest/gtest.h>

#include <vector>

#include "zaz-ozazoda/graph/compute_graph.h"

namespace {

using namespace zaz_ozazoda::graph;
using zaz_ozazoda::tensor::TensorShape;

using Yields = std::expected<std::vector<ValueId>, GraphError>;

// A body that must never run.
Yields never_called(RegionBuilder&, const RepeatArguments&) {
  // ADD_FAILURE does not leave the function, so a value still has to be returned.
  ADD_FAILURE() << "the body ran";
  return std::vector<ValueId>{};
}

// Yields its first carried argument unchanged.
Yields identity_body(RegionBuilder&, const RepeatArguments& arguments) { return arguments.carried; }

// Gives each test a graph with five declared values, two value sequences of three entries and no
// operations. The tests rely on these counts: sequence ids 0 and 1 exist while 2 does not, and
// asking for four iterations is one too many.
class RepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x = *graph.host_input("x", {1, 196, 768});
    w1 = *graph.parameter("w1", {768, 3072});
    w2 = *graph.parameter("w2", {3072, 768});
    w1b = *graph.parameter("w1b", {768, 3072});
    w1c = *graph.parameter("w1c", {768, 3072});
    // Sequences are built from ids that already exist, so the parameters come first. The entries
    // here are three different weights of one shape, while `second` names the same weight three
    // times.
    first = *graph.value_sequence("first", {w1, w1b, w1c});
    second = *graph.value_sequence("second", {w2, w2, w2});
  }

  ComputeGraph graph;
  ValueId x, w1, w2, w1b, w1c;
  ValueSequenceId first, second;
};

TEST_F(RepeatTest, BuildsAnMlpBodyOverSequences) {
  // Filled from inside the body, so its ids can be compared with the finished region after the
  // call returns.
  std::vector<ValueId> body_values;
  auto results = graph.repeat(3, {x}, {}, {first, second},
                              [&](RegionBuilder& body, const RepeatArguments& arguments) -> Yields {
                                EXPECT_TRUE(arguments.invariant.empty());
                                // The shapes run from {1, 196, 768} through {768, 3072} to {1,
                                // 196, 3072}, and the second gemm with {3072, 768} brings them
                                // back. The yield must end with the shape of the carried value it
                                // replaces.
                                auto h = body.gemm(arguments.carried[0], arguments.iterated[0]);
                                if (!h) return std::unexpected(h.error());
                                auto g = body.gelu(*h);
                                if (!g) return std::unexpected(g.error());
                                auto y = body.gemm(*g, arguments.iterated[1]);
                                if (!y) return std::unexpected(y.error());
                                body_values = {*h, *g, *y};
                                return std::vector<ValueId>{*y};
                              });
  ASSERT_TRUE(results.has_value()) << results.error().message();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(*graph.value_shape(results->front()), (TensorShape{{1, 196, 768}}));

  const Operation& op = graph.operations().back();
  const auto* repeat = std::get_if<Repeat>(&op.kind);
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->count, 3u);
  EXPECT_EQ(repeat->carried_inputs, 1u);
  EXPECT_EQ(repeat->invariant_inputs, 0u);
  EXPECT_EQ(repeat->iterated_inputs, (std::vector<ValueSequenceId>{first, second}));
  // The sequences are recorded in `iterated_inputs` only; the operation's own inputs hold the
  // carried and invariant values, here just x.
  EXPECT_EQ(op.inputs, std::vector<ValueId>{x});

  // Arguments: carried, then one per sequence with its first entry's shape.
  const Region& body = repeat->body;
  ASSERT_EQ(body.arguments.size(), 3u);
  EXPECT_EQ(body.value_shapes.at(body.arguments[0]), (TensorShape{{1, 196, 768}}));
  EXPECT_EQ(body.value_shapes.at(body.arguments[1]), (TensorShape{{768, 3072}}));
  EXPECT_EQ(body.value_shapes.at(body.arguments[2]), (TensorShape{{3072, 768}}));
  EXPECT_EQ(body.operations.size(), 3u);
  EXPECT_EQ(body.yields, std::vector<ValueId>{body_values[2]});

  // Body values live only in the body's map; the repeat's id comes after its body's.
  EXPECT_EQ(graph.value_shape(body_values[0]), nullptr);
  for (const Operation& inner : body.operations) EXPECT_LT(inner.id, op.id);
  // The result takes its id after the body has run, so it is larger than the last id the body
  // took.
  EXPECT_GT(results->front(), body_values[2]);
}

TEST_F(RepeatTest, InputChecksRunInOrderBeforeTheBody) {
  // The fixture declares only five values, so this id is unknown to the graph.
  const ValueId missing(999);
  struct Case {
    std::uint32_t count;
    std::vector<ValueId> carried;
    std::vector<ValueId> invariant;
    std::vector<ValueSequenceId> sequences;
    const char* message;
  };
  // Several rows are wrong in more than one way, and the expected message shows which check comes
  // first. The first row has a zero count, an unknown value and an unknown sequence, and the count
  // wins; the second shows values checked before sequences. In the last row the unknown sequence 5
  // is reported ahead of the short one after it.
  const std::vector<Case> cases{
      {0, {missing}, {}, {ValueSequenceId(7)}, "repeat count must be nonzero"},
      {4, {missing}, {}, {ValueSequenceId(7)}, "value ValueId(999) is not available in this operation list"},
      {4, {x}, {missing}, {}, "value ValueId(999) is not available in this operation list"},
      {4, {x}, {}, {ValueSequenceId(2)}, "value sequence ValueSequenceId(2) does not exist"},
      {4, {x}, {}, {first}, "value sequence ValueSequenceId(0) has 3 entries for 4 iterations"},
      {4, {x}, {}, {ValueSequenceId(5), first}, "value sequence ValueSequenceId(5) does not exist"},
  };
  // Taken before the failing calls, to show afterwards that none of them moved the counter.
  const std::uint32_t next_value = graph.next_value();
  for (const Case& c : cases) {
    auto result = graph.repeat(c.count, c.carried, c.invariant, c.sequences, never_called);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Repeats the short sequence case to compare the error as a value: the sequence, its 3 entries
  // and the 4 iterations asked for.
  auto short_sequence = graph.repeat(4, {x}, {}, {first}, never_called);
  EXPECT_EQ(short_sequence.error(), (GraphError{GraphError::ShortSequence{first, 3, 4}}));
  // Failed input checks take no ids.
  EXPECT_EQ(graph.next_value(), next_value);
  EXPECT_TRUE(graph.operations().empty());

  // Fewer iterations than entries are fine.
  EXPECT_TRUE(graph.repeat(3, {x}, {}, {first}, identity_body).has_value());
  EXPECT_TRUE(graph.repeat(2, {x}, {}, {first}, identity_body).has_value());
}

TEST_F(RepeatTest, YieldChecks) {
  // One body that must be refused, with the error expected from it. A null `message` means that
  // only the error value is compared.
  struct Case {
    const char* name;
    RepeatBody body;
    GraphError error;
    const char* message;
  };
  // A local copy lets the lambdas below capture the id by value; naming the member there would
  // capture `this` instead.
  const ValueId top_level = w1;
  const std::vector<Case> cases{
      {"two yields for one carried value",
       [](RegionBuilder&, const RepeatArguments& a) -> Yields {
         return std::vector<ValueId>{a.carried[0], a.carried[0]};
       },
       GraphError{GraphError::YieldArity{1, 2}}, "repeat body yielded 2 values for 1 carried values"},
      {"wrong shape",
       [](RegionBuilder& body, const RepeatArguments& a) -> Yields {
         // The gemm itself is valid and gives {1, 196, 3072}, so the failure comes from comparing
         // the yield with the carried {1, 196, 768}.
         auto wide = body.gemm(a.carried[0], a.iterated[0]);
         if (!wide) return std::unexpected(wide.error());
         return std::vector<ValueId>{*wide};
       },
       GraphError{GraphError::YieldShape{0}}, "repeat yield 0 does not have the shape of carried value 0"},
      // The yield's shape is looked up in the body, which has none for these.
      {"top-level value", [=](RegionBuilder&, const RepeatArguments&) -> Yields { return std::vector{top_level}; },
       GraphError{GraphError::YieldShape{0}}, nullptr},
      {"unknown value",
       [](RegionBuilder&, const RepeatArguments&) -> Yields { return std::vector{ValueId(12345)}; },
       GraphError{GraphError::YieldShape{0}}, nullptr},
      {"body error passed through",
       [=](RegionBuilder& body, const RepeatArguments& a) -> Yields {
         // A top-level weight not passed in is out of the body's scope.
         auto y = body.gemm(a.carried[0], top_level);
         if (!y) return std::unexpected(y.error());
         return std::vector<ValueId>{*y};
       },
       GraphError{GraphError::UnknownValue{top_level}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = graph.repeat(2, {x}, {}, {first}, c.body);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    if (c.message) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  // These bodies ran, and some appended operations to their own builder, yet a refused repeat
  // leaves nothing in the graph.
  EXPECT_TRUE(graph.operations().empty());
  EXPECT_EQ(graph.shapes().size(), 5u);  // the declared inputs only
}

// Unlike a failed input check, a failing body has already drawn ids from the counter. They are not
// handed back, so the next value declared in the graph gets a larger id than any the body used.
TEST_F(RepeatTest, IdsTakenByAFailedBodyAreSkipped) {
  ValueId last_body_value;
  auto failed = graph.repeat(2, {x}, {}, {first}, [&](RegionBuilder& body, const RepeatArguments& a) -> Yields {
    auto y = body.gelu(a.carried[0]);
    last_body_value = *y;
    return std::unexpected(GraphError::invalid_shape("stop"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "operation has invalid shapes: stop");
  const ValueId next = *graph.host_input("later", {4});
  EXPECT_GT(next, last_body_value);
}

TEST_F(RepeatTest, InvariantArgumentsAndNestingByCopy) {
  const ValueId bias = *graph.parameter("bias", {768});
  RepeatArguments seen;
  auto results = graph.repeat(2, {x}, {bias}, {}, [&](RegionBuilder& body, const RepeatArguments& a) -> Yields {
    // The arguments are copied out because the region's argument list is compared with them after
    // the body has returned.
    seen = a;
    auto y = body.add(a.carried[0], a.invariant[0]);
    if (!y) return std::unexpected(y.error());
    // A repeat reaches a body only through `append_with_shapes`.
    auto nested = body.inferred_result(Repeat{}, {*y});
    // Shape inference refuses a repeat, whose result shapes follow from its carried values, so the
    // caller has to supply them as the next call does.
    EXPECT_EQ(nested.error().message(), "operation has invalid shapes: repeat result shapes are defined by carried values");
    auto copied = body.append_with_shapes(Repeat{}, {*y}, {TensorShape{{1, 196, 768}}});
    if (!copied) return std::unexpected(copied.error());
    // The appended operation returns its result ids as a list, one for the single shape given,
    // which serves directly as the body's yields.
    return *copied;
  });
  ASSERT_TRUE(results.has_value()) << results.error().message();
  const Operation& op = graph.operations().back();
  // Carried values come first and invariant ones after them; the region's arguments below follow
  // the same order.
  EXPECT_EQ(op.inputs, (std::vector<ValueId>{x, bias}));
  const auto& repeat = std::get<Repeat>(op.kind);
  EXPECT_EQ(repeat.invariant_inputs, 1u);
  EXPECT_EQ(repeat.body.arguments, (std::vector<ValueId>{seen.carried[0], seen.invariant[0]}));
  EXPECT_TRUE(seen.iterated.empty());
  EXPECT_EQ(repeat.body.value_shapes.at(seen.invariant[0]), (TensorShape{{768}}));
  EXPECT_TRUE(std::holds_alternative<Repeat>(repeat.body.operations.back().kind));
}

TEST(RegionBuilder, FinishRefusesYieldsTheBodyCannotRead) {
  // The builder advances these counters in place. Starting them at 10 and 20 makes ids it takes
  // easy to tell from the argument ids 1 and 2, which the caller chose.
  std::uint32_t next_operation = 10;
  std::uint32_t next_value = 20;
  RegionBuilder builder({ValueId(1), ValueId(2)}, {TensorShape{{4}}, TensorShape{{4}}}, next_operation, next_value);
  auto sum = builder.add(ValueId(1), ValueId(2));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, ValueId(20));
  EXPECT_EQ(builder.operations().front().id, OperationId(10));
  EXPECT_EQ(next_value, 21u);

  // `finish` is called on an rvalue and uses up the builder, so the refused attempt works on a
  // copy and the original can still be finished.
  RegionBuilder copy = builder;
  // Value 1 is an argument and may be yielded; 7 is neither an argument nor a result of the body,
  // and is the one named in the error.
  auto refused = std::move(copy).finish({ValueId(1), ValueId(7)});
  EXPECT_EQ(refused.error(), (GraphError{GraphError::UnknownValue{ValueId(7)}}));

  auto region = std::move(builder).finish({*sum});
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->arguments, (std::vector<ValueId>{ValueId(1), ValueId(2)}));
  EXPECT_EQ(region->yields, std::vector<ValueId>{ValueId(20)});
  // Two arguments and the sum.
  EXPECT_EQ(region->value_shapes.size(), 3u);
}

}  // namespace
