#pragma once
// Splicing an operator's fragment into the program under construction.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/tensor/owner_map.h"

namespace zaz_ozazoda::mid::fragment {

// Binds the fragment's inputs to `operands` and its one yielded value to
// `result`, appends its other values (renumbered, with storage groups and
// owner rotations carried over) to `values` and its operations to `region`.
// All or nothing: on false neither list was touched.
bool append_fragment(const MidProgram& fragment, std::span<const MidValueId> operands, MidValueId result,
                     const tensor::OwnerMap& default_owners, graph::OperationId operation, std::uint16_t tile_count,
                     std::vector<MidValue>& values, std::vector<MidOperation>& region);

// Replaces every value id of the operations (repeat bodies included) by its
// mapping and, when `operation` is given, sets it as every operation's source.
// False when some id has no mapping; the list may then be partly rewritten.
bool remap_operations(std::vector<MidOperation>& operations, std::span<const std::optional<MidValueId>> mapping,
                      std::optional<graph::OperationId> operation);

}  // namespace zaz_ozazoda::mid::fragment
