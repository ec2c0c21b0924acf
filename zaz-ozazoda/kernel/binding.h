#pragma once
// Where a kernel operand starts inside its shard's storage.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_run.h"
#include "zaz-ozazoda/low/block_value.h"

namespace zaz_ozazoda::kernel::binding {

// Every operand of the run in pointer order: the inputs, then the outputs.
std::vector<MemoryOperand> operand_order(const KernelRun& run);

// The byte offset of the operand's view inside its own shard's storage. The
// kernels take one pointer per operand, so the view must be one contiguous
// span, except a packed F16 GEMM output, which may span whole row groups of
// its blocks. A fill output's offset includes the fill's own offset.
std::expected<std::uint32_t, KernelError> view_offset(const KernelRun& run, MemoryOperand operand,
                                                      std::span<const low::BlockValue> values);

}  // namespace zaz_ozazoda::kernel::binding
