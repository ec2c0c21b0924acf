#pragma once
// FP8 cast motion: an FP16-to-FP8 cast fed by a chain of plain copies is
// moved ahead of the chain, so the copies move one-byte elements; and the
// layouts in which a tensor can be cast or produced in FP8.
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::mid::cast_order {

// The layout in which the tensor can be cast where it stands: its own, or
// its own with the last axis' shards padded to whole 32-column panels.
std::optional<tensor::Layout> cast_layout(const tensor::TensorType& tensor);

// The layout in which a producer can write the FP8 form of the tensor for a
// consumer wanting `target`; none when no such layout serves the target.
std::optional<tensor::Layout> producer_layout(const tensor::TensorType& tensor, const tensor::TensorFormat& target);

// One region (and every repeat body in it): adds the work site of every
// movable cast to `available` and moves those in `chosen`. New early-cast
// values are appended to `values`; the operation list is rebuilt once.
void reorder_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                    std::span<const MidValueId> yields, const std::set<WorkSite>& chosen,
                    std::set<WorkSite>& available);

}  // namespace zaz_ozazoda::mid::cast_order
