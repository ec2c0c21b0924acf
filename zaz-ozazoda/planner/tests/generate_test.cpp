/*
 * Runs the candidate search on regions of one operation and checks the plans, or the error, that
 * come back. Tests go through Search, whose config, reader counts and fragment cache live across
 * its runs, while the search object and the cost model are made anew in each run. Changes to the
 * counts must therefore come before the run that should see them. The size of the cache afterwards
 * shows whether a run had to build anything.
 */
#include <gtest/gtest.h>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/estimate/cost_model.h"
#include "zaz-ozazoda/planner/candidates/search.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace zaz_ozazoda::planner::candidates::search {
namespace {

using compile::config::PipelineConfig;
using graph::OperationId;
using graph::ValueId;
using testing::type;
using tensor::Precision;
using tensor::TensorType;

using testing::op;

struct Search {
  PipelineConfig config = PipelineConfig::make(4);
  demand::OutputDemands demands;
  std::map<ValueId, std::uint32_t> counts{{ValueId(0), 1}, {ValueId(1), 1}, {ValueId(2), 1}};
  cache::FragmentCache cache;

  std::expected<std::vector<plan::OperatorPlan>, error::LoweringError> run(
      const std::vector<graph::Operation>& region, std::vector<TensorType> operands, tensor::TensorShape result,
      std::vector<bool> parameter_flags) {
    // The search gets pointers to the region and to members of this struct, so they must stay
    // alive and in place until generate returns.
    const auto search = CandidateSearch::make(&region, 0, false, &counts, &config, &demands);
    // Plain arrays, because a span of bool cannot view the packed bits of a vector<bool>. They
    // bound a run to four operands, and operands without a flag stay false.
    bool parameters[4] = {};
    bool exempt[4] = {};
    for (std::size_t i = 0; i < parameter_flags.size(); ++i) parameters[i] = parameter_flags[i];
    const estimate::cycles::Ipu21CostModel model;
    return search.generate(operands, std::span<const bool>(parameters, operands.size()),
                           std::span<const bool>(exempt, operands.size()), result, model, cache);
  }
};

TEST(CandidateSearchGenerate, GemmBatching) {
  Search s;
  const std::vector region{op(3, {0, 1}, 2, graph::GemmOptions{})};
  // Both operands have a batch axis of 2, so this is a real batch and not just extra axes.
  const auto batched = s.run(region, {type({2, 64, 64}, Precision::f16(), {}), type({2, 64, 64}, Precision::f16(), {})},
                             {{2, 64, 64}}, {false, true});
  ASSERT_FALSE(batched.has_value());
  EXPECT_TRUE(batched.error().is<error::LoweringError::UnsupportedGemmBatching>());
  EXPECT_EQ(batched.error().get<error::LoweringError::UnsupportedGemmBatching>()->operation, OperationId(3));
  EXPECT_EQ(s.cache.size(), 0u);

  // Leading axes of length 1 hold a single matrix, so ranks 3 and 4 may mix here. The run reuses
  // the Search that has just reported an error.
  const auto broadcast = s.run(region, {type({1, 256, 256}, Precision::f16(), {}),
                                        type({1, 1, 256, 256}, Precision::f16(), {})},
                               {{1, 256, 256}}, {false, true});
  EXPECT_TRUE(broadcast.has_value());
}

TEST(CandidateSearchGenerate, GemmPlansComeInMaterializationPairs) {
  Search s;
  const std::vector region{op(3, {0, 1}, 2, graph::GemmOptions{})};
  const auto plans = s.run(region, {type({256, 256}, Precision::f16(), {}), type({256, 256}, Precision::f16(), {})},
                           {{256, 256}}, {false, true});
  ASSERT_TRUE(plans.has_value());
  ASSERT_FALSE(plans->empty());
  // WhenRequired: each sliced plan follows its all-Complete twin.
  for (std::size_t i = 0; i < plans->size(); ++i) {
    const auto& p = (*plans)[i];
    const bool sliced = std::any_of(p.requirements.inputs.begin(), p.requirements.inputs.end(), [](const auto& r) {
      return r.materialization == plan::OperandMaterialization::DispatchSlices;
    });
    if (!sliced) continue;
    // Guards the i - 1 below: the index is unsigned and would wrap at 0.
    ASSERT_GT(i, 0u);
    // Setting each input of a copy back to Complete must give exactly the plan before it, so the
    // two differ in materialization alone.
    auto complete = p;
    for (auto& r : complete.requirements.inputs) r.materialization = plan::OperandMaterialization::Complete;
    EXPECT_EQ((*plans)[i - 1], complete);
  }
}

TEST(CandidateSearchGenerate, PointwiseIsNotScreenedAndAliasesOnlyLoneReaders) {
  Search s;
  const TensorType x = type({64, 64}, Precision::f16(), testing::row_major(4));
  const std::vector region{op(3, {0}, 2, graph::Gelu{})};
  const auto plans = s.run(region, {x}, {{64, 64}}, {false});
  ASSERT_TRUE(plans.has_value());
  ASSERT_FALSE(plans->empty());
  EXPECT_EQ(s.cache.size(), 0u);  // nothing was built to screen them
  // One plan that offers an operand for reuse is enough; the others may decline.
  bool aliased = false;
  for (const auto& p : *plans) {
    for (const auto& r : p.requirements.inputs) EXPECT_EQ(r.materialization, plan::OperandMaterialization::Complete);
    if (const auto* a = p.requirements.output_aliasing.get_if<plan::aliasing::MayAliasInputs>()) {
      aliased |= !a->operands.empty();
    }
  }
  EXPECT_TRUE(aliased);

  // A parameter, or an operand read twice, is never taken over.
  for (bool parameter : {true, false}) {
    Search t;
    // The second pass drops the parameter flag and gives the operand two readers, so each pass has
    // just one reason to refuse.
    if (!parameter) t.counts[ValueId(0)] = 2;
    const auto kept = t.run(region, {x}, {{64, 64}}, {parameter});
    ASSERT_TRUE(kept.has_value());
    for (const auto& p : *kept) {
      // A plan may also declare no input aliasing at all; only a list that is present has to be
      // empty.
      if (const auto* a = p.requirements.output_aliasing.get_if<plan::aliasing::MayAliasInputs>()) {
        EXPECT_TRUE(a->operands.empty());
      }
    }
  }
}

}  // namespace
}  // namespace zaz_ozazoda::planner::candidates::search
