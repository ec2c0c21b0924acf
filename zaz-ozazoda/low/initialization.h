#pragma once
// Removal of padding clears that are not needed: the clears of FP8 kernel
// inputs whose padding nothing reads, and the clears of GEMM left operands
// whose padding tile memory already holds as zeros when the package is loaded.
#include <set>

#include "zaz-ozazoda/low/tile_graph.h"

namespace zaz_ozazoda::low::initialization {

// The storage roots read by anything but a kernel run: program outputs,
// exchange and local-copy sources, and every shard a repeat binds.
std::set<BlockValueId> non_kernel_read_storage(const TileGraph& graph);

// Drops the padding clears of F16 row-major inputs of FP8-producing GeLU and
// cast runs whose shape keeps those kernels inside the logical elements, when
// nothing else reads that storage and no other kernel writes it.
void omit_unread_fp8_input_padding(TileGraph& graph);

// In an all-F16 graph, drops the row-padding clears of GEMM left operands
// whose right operand holds parameter data only, when nothing else reads or
// writes the left operand's storage; sets `load_time_padding` when it drops
// any.
void reuse_finite_padding(TileGraph& graph);

}  // namespace zaz_ozazoda::low::initialization
