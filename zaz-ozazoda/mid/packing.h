#pragma once
// Panel packing: a plain copy from row-major FP16 into a block-major matrix
// takes a route through workspace tiles instead: rows copied there in
// panels, each panel rearranged into block-major order, then distributed.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "zaz-ozazoda/mid/panel_packing.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::mid::packing {

// The block-major layout of `destination` cut into panels of `rows` rows,
// one workspace owner per panel and per partition of its other tiled axes;
// none when such panels cannot serve the destination on `tile_count` tiles.
std::optional<tensor::Layout> packing_layout(const tensor::TensorType& destination, std::uint16_t tile_count,
                                             std::uint16_t rows);

// Replaces every copy whose work site has a panel layout in `layouts` by the
// copy onto the workspace, the pack and the distribution; in this region and
// every repeat body.
void distribute_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                       const std::map<WorkSite, PanelPacking>& packing,
                       const std::map<WorkSite, tensor::Layout>& layouts);

}  // namespace zaz_ozazoda::mid::packing
