#pragma once
// The batch split of a blocked matrix product: one kernel run per output
// matrix, each operand narrowed to the matrix it contributes.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zaz-ozazoda/low/expand/builder.h"

namespace zaz_ozazoda::low::expand::gemm {

// ((left, right), output) of one run.
using GemmWork = std::pair<std::pair<ShardView, ShardView>, ShardView>;

// Cuts (left, right) -> output into one triple per output matrix, the batch
// coordinates counting up with the last batch axis fastest. An operand batch
// axis of size 1 reads index 0 for every output matrix.
Expanded<void> split_gemm_matrices(const std::pair<ShardView, ShardView>& operands, const ShardView& output,
                                   std::span<const BlockValue> shards, std::vector<GemmWork>& work);

// `extents` (of an operand with `operand_dims`) narrowed on its batch axes to
// the matrix at `coordinates`, the batch coordinates of an output with
// `output_dims`.
Expanded<std::vector<tensor::ShardExtent>> narrow_gemm_matrix_view(std::span<const tensor::ShardExtent> extents,
                                                                   std::span<const std::uint32_t> operand_dims,
                                                                   std::span<const std::uint32_t> output_dims,
                                                                   std::span<const std::uint32_t> coordinates);

}  // namespace zaz_ozazoda::low::expand::gemm
