#pragma once
// Homes for graph parameters (weights uploaded once and kept resident): the
// compact layout of a parameter whose format the planner chooses, and the
// device tile on which each storage group of parameters starts.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/planner/error.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::planner::parameter_homes {

// Places the storage groups of `parameters` largest first, each at the start
// offset that keeps the highest per-tile parameter total lowest, then gives
// every value of a placed group that offset. `weights` multiplies a
// parameter's bytes (absent: once). The groups of `in_place` parameters,
// held where their reader works, keep offset 0 and are counted first. On
// failure `values` is unchanged.
std::expected<void, error::LoweringError> assign_parameter_tiles(std::vector<mid::MidValue>& values,
                                                                 std::span<const mid::MidValueId> parameters,
                                                                 const std::map<mid::MidValueId, std::uint32_t>& weights,
                                                                 std::uint16_t tile_count,
                                                                 const std::set<mid::MidValueId>& in_place = {});

// A layout that spreads a parameter of `type` (stored `copies` times on the
// same tiles) over few enough tiles to fit a tile's memory budget; none when
// the parameter cannot be given one.
std::optional<tensor::Layout> compact_parameter_layout(const tensor::TensorType& type, std::uint32_t copies,
                                                       const compile::config::PipelineConfig& config);

}  // namespace zaz_ozazoda::planner::parameter_homes
