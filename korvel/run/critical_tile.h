#pragma once
// Where the slowest tile of a profiled benchmark run spends its cycles, set
// against the cycles the graph's operations need at the least when each is
// spread evenly over every tile, so that a record shows how far the chosen
// plan is from the kernels' own bound and whether compute, exchange or
// waiting makes up the rest.
//
// The bound of an operation is the fewest cycles of one kernel call per tile
// at the best even split its kernels' shapes allow, by the compiler's kernel
// cycle formulas, in F16, with no exchange, copies, conversions or tile-memory
// limit; a product split along its inner dimension pays for summing its
// partial results.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-package/profile.h"
#include "zaz-ozazoda/graph/compute_graph.h"

namespace korvel::run {

// The profiled steps of the tile whose samples span the most cycles, summed
// by kind. Durations are end - start modulo 2^32.
struct CriticalTileSplit {
  std::uint32_t tile = 0;  // physical tile
  std::uint64_t span = 0;  // first sample's start to last sample's end
  std::uint64_t compute = 0;
  std::uint64_t exchange = 0;
  std::uint64_t sync = 0;
  std::uint64_t idle = 0;
  bool operator==(const CriticalTileSplit&) const = default;
};

// None when no tile has a sample; ties go to the tile listed first.
std::optional<CriticalTileSplit> critical_tile_split(const ipu_package::profile::ProfileReport& report);

// The fewest cycles of one F16 product kernel run per tile when the rows x
// columns result is split into row_parts x column_parts equal blocks and the
// inner dimension into inner_parts, over at most `tiles` tiles, each tile
// running its inner block once into a row-major block; the best split over
// both weight memory classes. With inner parts the partial blocks are summed
// afterwards, each of the inner_parts tiles of a block summing its share.
struct EvenSplitBound {
  std::uint64_t cycles = 0;  // the product's and the sum's
  std::uint32_t row_parts = 0;
  std::uint32_t column_parts = 0;
  std::uint32_t tile_rows = 0;
  std::uint32_t tile_columns = 0;
  bool interleaved = false;
  std::uint32_t inner_parts = 1;
  std::uint64_t sum_cycles = 0;  // of the partial results, within `cycles`
  bool operator==(const EvenSplitBound&) const = default;
};

// None when a dimension or the tile count is 0.
std::optional<EvenSplitBound> even_split_gemm_bound(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns,
                                                    std::uint16_t tiles);

// One operation's share of the kernel bound, as the record lists it.
struct OperationBound {
  std::string kind;       // "gemm", "add", "gelu", "layernorm", "qk", "softmax", "pv", "merge", "flash"
  std::uint64_t cycles = 0;  // of one run
  std::uint32_t runs = 1;    // how often it runs (a repeat's count)
  std::string split;         // parts per axis, "RxC", "RxCxS" (S inner parts), ...
  std::string tile;          // one tile's block
  std::string weights = "-";  // a product's weight memory, "standard" or "interleaved"
  bool operator==(const OperationBound&) const = default;
};

// A product's entry: "gemm", split RxC or RxCxS, tile MxN.
OperationBound product_bound(const EvenSplitBound& bound);

// The bound of each operation kind on its operands' shapes over `tiles`
// tiles; none for a shape the kernels cannot take (an empty dimension).
// Element-wise: `rows` x `width`, the other operand's block as `operand`
// gives it (every row, or one row repeated, or one element).
enum class AddOperand : std::uint8_t { Whole, Row, Element };
std::optional<OperationBound> add_bound(std::uint64_t rows, std::uint32_t width, AddOperand operand,
                                        std::uint16_t tiles);
std::optional<OperationBound> gelu_bound(std::uint64_t elements, std::uint16_t tiles);
// Whole rows, or row statistics over width parts combined by each part.
std::optional<OperationBound> layer_norm_bound(std::uint64_t rows, std::uint32_t width, std::uint16_t tiles);

// Attention of `groups` independent heads of `queries` rows over `keys` rows:
// the query-key product, the softmax of whole rows, the probability-value
// product (with its sum of partials) and the merge into the output, or the
// fused flash kernel when that is less.
struct AttentionShape {
  std::uint32_t groups = 0;
  std::uint32_t queries = 0;
  std::uint32_t keys = 0;
  std::uint32_t head = 0;   // query and key width
  std::uint32_t value = 0;  // value width
};
std::vector<OperationBound> attention_bounds(const AttentionShape& shape, std::uint16_t tiles);

// Every operation of `graph` in order, a repeat's body counted `count` times;
// views and slices run no kernel and are left out. None when one operation
// has no bound.
std::optional<std::vector<OperationBound>> graph_kernel_bounds(const zaz_ozazoda::graph::ComputeGraph& graph,
                                                               std::uint16_t tiles);

// The floating-point operations of the graph's products and attentions
// (two per multiply-add), a repeat's body counted `count` times.
double graph_flops(const zaz_ozazoda::graph::ComputeGraph& graph);

// "criticalTile=… criticalTileSpan=… computeCycles=… exchangeCycles=…
// syncCycles=… idleCycles=… kernelBoundCycles=… kernelBoundSplit=…
// kernelBoundTile=… kernelBoundWeights=… kernelBoundRatio=…" with the ratio
// of `cycles` (the run's) to the bound. The bound cycles are the sum over
// `bounds` (each times its runs); the split, tile and weights fields list
// each entry's, joined by "+", the split as "kind:split" and prefixed "N*"
// when the entry runs N > 1 times.
std::string critical_tile_record(const CriticalTileSplit& split, std::span<const OperationBound> bounds,
                                 std::uint32_t cycles);

}  // namespace korvel::run
