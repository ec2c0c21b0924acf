#pragma once
// Removal of padding clears that are not needed: the clears of FP8 kernel
// inputs whose padding nothing reads. The clears of GEMM left operands stay.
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

// Keeps the row-padding clears of GEMM left operands: the GEMM reads that
// padding, and no storage of the graph is known to hold zeros there without
// them (nothing loads it, and placement reuses its range), so
// `load_time_padding` stays unset. Logs its count (0) in an all-F16 graph.
void reuse_finite_padding(TileGraph& graph);

}  // namespace zaz_ozazoda::low::initialization
