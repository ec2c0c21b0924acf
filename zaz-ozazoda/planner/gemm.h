#pragma once
// The matrix-product fragments: the blocked GEMM of a `BlockedGemm` plan
// (output-stationary, or a parallel reduction over a tile grid) and a product
// spread over a grid of its own, which materialized attention uses.
#include <cstdint>
#include <optional>

#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/planner/fragments/builder.h"
#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::planner::gemm {

// Appends the fragment of a blocked-GEMM plan whose operands are the
// builder's values 0 and 1, returning the result; nothing when the plan
// cannot be carried out for these types (a saved plan reaches here unchecked).
std::optional<mid::MidValueId> blocked_gemm(fragments::FragmentBuilder& builder, const plan::OperatorPlan& plan,
                                            const tensor::TensorType& result);

// The type in which `distributed_product` reads its right operand over
// `grid`; nothing when the product cannot be spread so.
std::optional<tensor::TensorType> distributed_right_operand(const tensor::TensorType& left,
                                                            const tensor::TensorType& right,
                                                            const tensor::TensorType& output,
                                                            const mid::ProductAxes& axes, const plan::ProductGrid& grid,
                                                            bool scaled);

// Appends one rank-3 product (group axis, rows, columns) spread over its own
// grid of group x rows x inner x columns tiles, optionally in F143 with the
// given scale, at child sites of `site`; nothing when it cannot be spread.
std::optional<mid::MidValueId> distributed_product(fragments::FragmentBuilder& builder, const mid::LocalSite& site,
                                                   mid::MidValueId left, mid::MidValueId right,
                                                   const tensor::TensorType& output, const mid::ProductAxes& axes,
                                                   const plan::ProductGrid& grid, bool scaled, std::int8_t scale);

}  // namespace zaz_ozazoda::planner::gemm
