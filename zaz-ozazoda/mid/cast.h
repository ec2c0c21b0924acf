#pragma once
// Cast-storage donation: an FP16-to-FP8 cast writes its result over its
// single-use input's storage, saving the result's bytes on every tile.
#include <set>
#include <span>
#include <vector>

#include "zaz-ozazoda/mid/cast_storage.h"
#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::mid::cast {

// One region and every repeat body in it. Adds the work site of every FP8
// cast met that has a source and a site to `sites`, whether donated or not.
// `repeat_body` protects the region's yields and what shares their storage.
void donate(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
            std::span<const MidValueId> yields, bool repeat_body, const CastStoragePolicy& policy,
            std::set<WorkSite>& sites);

}  // namespace zaz_ozazoda::mid::cast
