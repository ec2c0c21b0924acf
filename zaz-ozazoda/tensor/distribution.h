#pragma once
// Whether two tensors are spread over the tiles alike, and the tilings of
// tensors derived from a known one so that they land on the same tiles.
// Pure functions, safe on many threads at once.
#include <cstddef>
#include <functional>
#include <optional>

#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::tensor::resolved {

// The first axis tiling of the type's tiling that names axis `axis` of its
// shape; a linear entry never does.
std::optional<AxisTiling> axis_tiling(const TensorType& type, std::size_t axis);

// Whether both types put the same logical elements on the same tiles with the
// same stored extents. Order, memory class and precision are not compared.
bool same_distribution(const TensorType& a, const TensorType& b);

// Source axis index -> derived axis index, or nothing when the derived tensor
// has no such axis (it is then replicated across that axis's partitions).
using AxisMap = std::function<std::optional<std::size_t>(std::size_t)>;

// The tiling of a tensor derived from `source`: every kept axis carries its
// source stride explicitly so each derived shard sits on the tiles of the
// source shards it corresponds to.
std::optional<TensorTiling> project_tiling(const TensorType& source, const AxisMap& map);

// The tiling under which an operand broadcast into `result` has, on every
// tile, the elements that tile's result shard reads.
std::optional<TensorTiling> broadcast_operand_tiling(const TensorShape& operand, const TensorType& result);

}  // namespace zaz_ozazoda::tensor::resolved
