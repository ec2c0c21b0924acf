#pragma once
// The fragment of an attention plan: a flash-attention pipeline over blocks
// of key rows (score product, softmax carrying its row workspace, product
// with the value block, merge into a running accumulator), with the
// materialized form's product grids and F143 scales.
#include <cstdint>
#include <optional>
#include <string_view>

#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/planner/fragments/builder.h"
#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::planner::attention {

// Appends the attention of the builder's values 0, 1 and 2 (query, key,
// value) producing `result`; nothing when the plan cannot be built for them.
std::optional<mid::MidValueId> attention(fragments::FragmentBuilder& builder, const tensor::TensorType& result,
                                         const plan::dispatch::Attention& dispatch);

// Re-tiles `target` (rank 3: groups, rows, width) over a grid of groups x
// row parts x width parts and materializes `operand` into it at `role`.
std::optional<mid::MidValueId> prepare_attention_operand(fragments::FragmentBuilder& builder, std::string_view role,
                                                         mid::MidValueId operand, const tensor::TensorType& target,
                                                         std::uint32_t block_rows);

}  // namespace zaz_ozazoda::planner::attention
