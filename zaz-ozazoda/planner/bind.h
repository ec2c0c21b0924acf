#pragma once
// Plan binding services shared by candidate building and the candidate
// search; so far the operator memory fit of a plan.
#include <span>

#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::planner::bind {

// Whether the plan's operand and result shards fit one tile: the largest
// interleaved shard within 424,880 bytes, and it plus the largest standard
// shard plus the standard reservation within the tile budget (capped at
// 586,960). Sums saturate, so an overflow never reads as a fit.
bool plan_fits_operator_memory(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                               const tensor::TensorType& result, const compile::config::PipelineConfig& config);

}  // namespace zaz_ozazoda::planner::bind
