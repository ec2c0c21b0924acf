/*
 * Builds one operation at a time and checks which operator plans plans() returns for it. PlansCase
 * holds the config, fragment cache and log capture, and its run method turns a kind, operand types
 * and a result shape into a call. The tests change the config between runs of the same case, so
 * the order of those changes matters and captured log events add up over the case. Later
 * assertions compare plan lists with earlier ones from the same case, or with lists made by fresh
 * cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/planner/candidates/plans.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::candidates {
namespace {

using compile::config::PipelineConfig;
using testing::type;
using tensor::Precision;
using tensor::TensorType;

struct PlansCase {
  PipelineConfig config = PipelineConfig::make(4);
  cache::FragmentCache cache;
  support::log::Capture capture;

  std::vector<plan::OperatorPlan> run(graph::OperationKind kind, std::vector<TensorType> operands,
                                      tensor::TensorShape result, std::vector<bool> parameters = {}) {
    // The id is fixed at 7, so config entries that name an operation, such as a precision override
    // or a plan constraint, must use 7 to reach it.
    graph::Operation op;
    op.id = graph::OperationId(7);
    op.kind = std::move(kind);
    // Flags left out by the caller become false, so {} means that no operand is a parameter.
    parameters.resize(operands.size());
    std::vector<bool> copy = parameters;
    // std::vector<bool> packs its bits and cannot back a span of bool, so the flags are copied to
    // a plain array. It has room for eight, which limits a case to eight operands.
    bool raw[8] = {};
    for (std::size_t i = 0; i < copy.size(); ++i) raw[i] = copy[i];
    const estimate::cycles::Ipu21CostModel model;
    return plans(op, operands, std::span<const bool>(raw, copy.size()), result, config, model, cache, false,
                 std::nullopt, {}, {});
  }
};

void expect_distinct(const std::vector<plan::OperatorPlan>& plans) {
  for (std::size_t a = 0; a < plans.size(); ++a) {
    for (std::size_t b = a + 1; b < plans.size(); ++b) EXPECT_NE(plans[a], plans[b]) << a << " " << b;
  }
}

std::vector<TensorType> attention_operands(std::uint32_t key_rows) {
  return {type({4, 64, 64}, Precision::f16(), {}), type({4, key_rows, 64}, Precision::f16(), {}),
          type({4, key_rows, 64}, Precision::f16(), {})};
}

// Plans with any other dispatch count under neither flag. The counts for false and true therefore
// add up to the number of attention dispatches, and subtracting both from the size leaves the
// catalogue plans.
std::size_t attention_dispatches(const std::vector<plan::OperatorPlan>& plans, bool materialized) {
  return static_cast<std::size_t>(std::count_if(plans.begin(), plans.end(), [&](const plan::OperatorPlan& p) {
    const auto* a = p.dispatch.get_if<plan::dispatch::Attention>();
    return a && a->materialized == materialized;
  }));
}

TEST(CandidatePlans, Attention) {
  PlansCase c;
  const graph::AttentionOptions options{};
  const auto all = c.run(options, attention_operands(128), {{4, 64, 64}});
  EXPECT_GT(attention_dispatches(all, false), 0u);
  EXPECT_GT(attention_dispatches(all, true), 0u);
  expect_distinct(all);

  // A causal attention gets only catalogue plans.
  const auto causal = c.run(graph::AttentionOptions{true, {}}, attention_operands(128), {{4, 64, 64}});
  EXPECT_EQ(attention_dispatches(causal, false) + attention_dispatches(causal, true), 0u);

  // Flash drops the materialized plans only; the catalogue's flash kernel plans stay.
  c.config.attention_strategy = compile::config::AttentionStrategy::Flash;
  const auto flash = c.run(options, attention_operands(128), {{4, 64, 64}});
  EXPECT_EQ(attention_dispatches(flash, true), 0u);
  EXPECT_GT(attention_dispatches(flash, false), 0u);
  // Compares what remains once the attention dispatches are taken out: the strategy must not
  // change the number of other plans.
  EXPECT_EQ(flash.size() - attention_dispatches(flash, false), all.size() - attention_dispatches(all, false) -
                                                                   attention_dispatches(all, true));

  // A key without rows ends the call with nothing, and logs nothing.
  c.config.attention_strategy = compile::config::AttentionStrategy::Automatic;
  // The constraint names the operation that run builds. A constraint that is reached logs even
  // with no match, as the GEMM test shows, so silence here means the call returned before that
  // step.
  c.config = std::move(c.config).with_gemm_plan_constraint({.source_operation = 7});
  EXPECT_TRUE(c.run(options, attention_operands(0), {{4, 64, 64}}).empty());
  EXPECT_TRUE(c.capture.find("applied GEMM plan constraint").empty());
}

TEST(CandidatePlans, GemmPrecisionAndConstraint) {
  PlansCase c;
  // 256x1024 times 1024x256 gives the 256x256 result, with 1024 as the inner dimension.
  const std::vector operands{type({256, 1024}, Precision::f16(), {}), type({1024, 256}, Precision::f16(), {})};
  const auto mixed = c.run(graph::GemmOptions{}, operands, {{256, 256}}, {false, true});
  ASSERT_FALSE(mixed.empty());
  expect_distinct(mixed);

  // The override is keyed by operation id and stays in the config, so the constrained run further
  // down uses F32 as well.
  c.config.gemm_precisions[graph::OperationId(7)] = Precision::f32();
  const auto f32 = c.run(graph::GemmOptions{}, operands, {{256, 256}});
  ASSERT_FALSE(f32.empty());
  for (const auto& p : f32) {
    // The pointer is dereferenced unchecked, so each plan returned for a gemm has to be of the
    // Gemm family.
    const auto& g = *p.family.get_if<plan::family::Gemm>();
    EXPECT_EQ(g.multiply, Precision::f32());
    EXPECT_EQ(g.accumulate, kernel::AccumulationPrecision::F32);
  }
  // The parallel-reduction grids ran (their F32 plans keep the F16 result order, which the checks refuse).
  EXPECT_FALSE(c.capture.find("retained parallel GEMM candidates").empty());

  // A constraint that matches nothing still logs, with 0 matching plans.
  c.config = std::move(c.config).with_gemm_plan_constraint({.source_operation = 7, .inner_partitions = 999});
  EXPECT_TRUE(c.run(graph::GemmOptions{}, operands, {{256, 256}}).empty());
  const auto events = c.capture.find("applied GEMM plan constraint");
  // Exactly one event is expected although the case has run three times, because only the last run
  // had a constraint.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(support::log::field_text(events[0].fields[1].value), "0");
  EXPECT_EQ(events[0].fields[1].name, "matching_plans");
}

TEST(CandidatePlans, PointwiseAndSlices) {
  PlansCase c;
  const TensorType x = type({64, 64}, Precision::f16(), testing::row_major(4));
  const auto gelu = c.run(graph::Gelu{}, {x}, {{64, 64}});
  ASSERT_FALSE(gelu.empty());
  expect_distinct(gelu);
  // The output type is passed with an empty format, so this asks about the shape and not about a
  // chosen output layout.
  for (const auto& p : gelu) EXPECT_TRUE(p.supports(std::vector{x}, TensorType{{{64, 64}}, {}}));

  const auto slices = c.run(graph::AxisSlice{0, 0, 16}, {x}, {{16, 64}});
  ASSERT_GE(slices.size(), 2u);
  // The first slice plan keeps the format of its input, so this position in the list is part of
  // what is tested.
  EXPECT_EQ(slices[0].requirements.output.format, x.format);
  const auto rank_one = c.run(graph::AxisSlice{0, 0, 8}, {type({64}, Precision::f16(), {})}, {{8}});
  ASSERT_GE(rank_one.size(), 2u);
  // A rank-one tensor has no second axis from the end, so the tiling must fall on its only axis.
  EXPECT_EQ(rank_one[1].requirements.output.format.layout.tiling.axes[0].axis, tensor::TensorAxis::from_end(1));
}

TEST(CandidatePlans, CatalogueEntriesJoinInCatalogueOrder) {
  // The entries make their plans side by side; the list still holds each
  // entry's plans after those of the entries before it, each plan once.
  const std::vector operands{type({256, 1024}, Precision::f16(), {}), type({1024, 256}, Precision::f16(), {})};
  const auto entries = PipelineConfig::make(4).operator_candidates;
  std::vector<std::vector<plan::OperatorPlan>> alone;
  for (const auto& entry : entries) {
    // A fresh case for each entry keeps the cache of one run from affecting the next.
    PlansCase c;
    c.config.operator_candidates = {entry};
    alone.push_back(c.run(graph::GemmOptions{}, operands, {{256, 256}}, {false, true}));
  }
  // Joins the separate lists and keeps the first occurrence of a repeated plan. With lists [p, q]
  // and [q, r], the forward order gives p, q, r and the reversed order gives q, r, p.
  const auto joined = [&](bool reversed) {
    std::vector<plan::OperatorPlan> out;
    for (std::size_t k = 0; k < alone.size(); ++k) {
      for (const auto& p : alone[reversed ? alone.size() - 1 - k : k]) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
      }
    }
    return out;
  };
  std::size_t gemm_entries = 0;
  for (const auto& plans : alone) gemm_entries += !plans.empty();
  // With fewer than two contributing entries, both orders would give the same list and the test
  // would show nothing about order.
  ASSERT_GE(gemm_entries, 2u);
  for (const bool reversed : {false, true}) {
    PlansCase c;
    c.config.operator_candidates.assign(entries.begin(), entries.end());
    if (reversed) std::reverse(c.config.operator_candidates.begin(), c.config.operator_candidates.end());
    const auto all = c.run(graph::GemmOptions{}, operands, {{256, 256}}, {false, true});
    EXPECT_EQ(all, joined(reversed)) << (reversed ? "reversed" : "in order");
  }
}

}  // namespace
}  // namespace zaz_ozazoda::planner::candidates
