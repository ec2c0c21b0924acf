#pragma once
// The prepared but not yet emitted work of one run of independent copies.
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zaz-ozazoda/kernel/kernel_run.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/low/copy.h"
#include "zaz-ozazoda/low/shard_view.h"
#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/storage/movement.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::low::expand {

struct MaterializationBatch {
  using CopyOrder = zaz_ozazoda::storage::movement::CopyOrder;

  // Local byte copies that run before the exchange phase.
  std::vector<std::pair<std::uint16_t, CopyOperation>> copies_before;
  // Local byte copies that run after it.
  std::vector<std::pair<std::uint16_t, CopyOperation>> copies_after;
  // Rearrangement kernels, run last.
  std::vector<std::pair<std::uint16_t, kernel::KernelRun>> kernels;
  // Same-tile copies kept back so that they can join a transfer.
  std::vector<std::tuple<ShardView, ShardView, CopyOrder>> local_pairs;
  // Per order, per transfer source, its destinations: one logical exchange each.
  using Exchanges = std::map<CopyOrder, std::map<ShardView, std::vector<ShardView>>>;
  Exchanges exchanges;
};

// Whether tiles rearrange a row-major staging buffer into `format` themselves
// (F16 matrix block-major, AMP left or AMP transposed right).
bool rearranged_on_tile(const tensor::TensorFormat& format);

// The logical exchanges of one order: one per source, its destinations
// sorted without duplicates. The destinations are taken from `sends`.
std::vector<LogicalExchange> logical_exchanges(zaz_ozazoda::storage::movement::CopyOrder order,
                                               std::map<ShardView, std::vector<ShardView>>&& sends);

// How a destination is staged: a row-major buffer without padding, and the
// kernel that rearranges it into the destination's layout where one exists.
struct CopyStaging {
  tensor::TensorType tensor_type;
  std::vector<tensor::ShardExtent> extents;
  std::optional<kernel::TileKernelSpec> rearrange;
};

}  // namespace zaz_ozazoda::low::expand
