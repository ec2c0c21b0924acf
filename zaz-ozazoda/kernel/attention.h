#pragma once
// The calls of the attention kernels: the fused flash-attention variant, and
// the split form's block softmax and merge with their per-row workspaces.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/kernel_run.h"
#include "zaz-ozazoda/tensor/format.h"
#include "zaz-ozazoda/tensor/precision.h"
#include "zaz-ozazoda/tensor/shard_extent.h"

namespace zaz_ozazoda::kernel::attention {

// One per-row workspace of an attention kernel: one row per score row,
// optionally with a fixed first axis and a fixed last axis.
struct RowWorkspace {
  std::optional<std::uint32_t> leading;
  std::optional<std::uint32_t> trailing;
  tensor::Precision precision;

  // Whether an operand with this access and view extents can serve as the
  // workspace of `rows` score rows.
  bool accepts(const KernelAccess& access, std::span<const tensor::ShardExtent> view, std::uint32_t rows) const;
  // The workspace tensor of the score tensor `source`, laid out on the tiles
  // of the source rows it serves; nothing for a source of rank below 2 or
  // when the tiling cannot be projected.
  std::optional<tensor::TensorType> tensor(const tensor::TensorType& source) const;

  bool operator==(const RowWorkspace&) const = default;
};

void debug_write(std::string& out, const RowWorkspace& workspace);

// The softmax workspaces in output order: two F32 row statistics, then the
// F16 rows an FP8 softmax of padded rows needs.
inline const std::array<RowWorkspace, 3> kSoftmaxWorkspaces{
    RowWorkspace{2, std::nullopt, tensor::Precision::f32()},
    RowWorkspace{2, 3, tensor::Precision::f32()},
    RowWorkspace{std::nullopt, 16, tensor::Precision::f16()},
};

// The workspace tensors of `source`; nothing as soon as one has none.
std::optional<std::vector<tensor::TensorType>> softmax_workspaces(const tensor::TensorType& source,
                                                                 std::span<const RowWorkspace> workspaces);

// The kernel variant of a non-causal flash attention with F32 accumulation
// over query, key and value inputs.
std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const KernelRun& run);

// `FlashAttention`, `AttentionSoftmax` and `AttentionMerge`.
std::expected<KernelCall, KernelAbiError> call(const KernelRun& run);

}  // namespace zaz_ozazoda::kernel::attention
