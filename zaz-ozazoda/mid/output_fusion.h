#pragma once
// Direct FP8 outputs: an elementwise kernel whose F16 result only feeds an
// FP8 cast (possibly through plain copies) writes the FP8 tensor itself.
#include <span>
#include <vector>

#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::mid::output_fusion {

// Tries the rewrite once with the kernel moved to each cast and once with
// the kernel writing FP8 where it stands, and keeps the cheaper region. True
// when the region was rewritten; values are only appended.
bool fuse(std::vector<MidOperation>& operations, std::vector<MidValue>& values, std::span<const MidValueId> yields);

}  // namespace zaz_ozazoda::mid::output_fusion
