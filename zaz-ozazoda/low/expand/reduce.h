#pragma once
// The prepared work of a batch of independent partial sums: stage by stage,
// the exchanges that bring partials to the tiles owning the result, the
// additions, and the copies around them. Stage s of every sum shares one
// exchange phase.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "zaz-ozazoda/kernel/kernel_run.h"
#include "zaz-ozazoda/low/copy.h"
#include "zaz-ozazoda/low/shard_view.h"

namespace zaz_ozazoda::low::expand {

struct SumStage {
  // The `ReductionSum` runs of the stage, by tile.
  std::vector<std::pair<std::uint16_t, kernel::KernelRun>> kernels;
  // Per source view, where the stage's exchange phase sends it.
  std::map<ShardView, std::vector<ShardView>> exchanges;
};

struct SumBatch {
  std::vector<SumStage> stages;
  // Home partials copied into their accumulators, after the first phase.
  std::vector<std::pair<std::uint16_t, CopyOperation>> accumulator_copies;
  // Finished sums and lone partials copied into the result, after the last stage.
  std::vector<std::pair<std::uint16_t, CopyOperation>> result_copies;
};

}  // namespace zaz_ozazoda::low::expand
