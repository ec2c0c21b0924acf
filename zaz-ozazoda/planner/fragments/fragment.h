#pragma once
// The fragment of one plan for given operand and result types: a standalone
// mid-level program with one input per operand, the plan's copies and
// computations and one yielded result, with its estimates refreshed.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::planner::fragments {

using Fragment = std::shared_ptr<const mid::MidProgram>;

// Null when the plan cannot be carried out for these types. Pure: equal
// arguments give equal fragments.
Fragment build_fragment(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                        const tensor::TensorType& result);

// The axis tilings of a tensor whose last axis of `rank` must not be split:
// every `FromStart(rank - 1)` entry removed, the others kept in order.
std::vector<tensor::AxisTiling> layernorm_axis_filter(std::vector<tensor::AxisTiling> axes, std::size_t rank);

}  // namespace zaz_ozazoda::planner::fragments
