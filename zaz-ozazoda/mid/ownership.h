#pragma once
// Ownership choices: the recipe's homes for program inputs, for all results
// of a graph operation and for single results, applied to a built program
// with the owner copies they make necessary.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/json.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/tensor/layout_error.h"
#include "zaz-ozazoda/tensor/owner_map.h"

namespace zaz_ozazoda::mid {

struct OwnerChoices {
  std::map<graph::ValueId, tensor::OwnerMap> inputs;         // home of a program input's storage
  std::map<graph::OperationId, tensor::OwnerMap> operators;  // working domain of an operation's results
  std::map<ResultSite, tensor::OwnerMap> results;            // home of one result

  // Re-targets every choice through a tile mapping (one new tile per old
  // tile). Unless the mapping is the identity, every graph input and
  // operation first gets an explicit choice, so that the defaults move too.
  std::expected<void, tensor::LayoutError> remap_tiles(std::span<const graph::ValueId> input_ids,
                                                       std::span<const graph::OperationId> operation_ids,
                                                       std::span<const std::uint16_t> mapping,
                                                       std::uint16_t tile_count);

  bool operator==(const OwnerChoices&) const = default;
};

void debug_write(std::string& out, const OwnerChoices& choices);

}  // namespace zaz_ozazoda::mid

namespace zaz_ozazoda::mid::ownership {

// The map with an identity embedding (0..tiles-1, exactly `tiles` long) dropped.
tensor::OwnerMap canonical(tensor::OwnerMap map, std::uint16_t tiles);

// Records `owners` as the home of a storage group; a different home already
// recorded for it is a conflict.
std::expected<void, ProgramError> agree(std::map<MidValueId, tensor::OwnerMap>& homes, MidValueId group,
                                        const tensor::OwnerMap& owners);

// Appends a value like `value` homed at `owners`, in storage of its own, and
// the copy that fills it; returns the new value.
MidValueId append_owner_copy(std::optional<graph::OperationId> source, std::optional<LocalSite> site,
                             MidValueId value, tensor::OwnerMap owners, std::vector<MidValue>& values,
                             std::vector<MidOperation>& operations);

// Inserts owner copies wherever an operation reads an operand homed elsewhere
// than the result it is tied to, in this region and every repeat body.
std::expected<void, ProgramError> bind_owners(std::vector<MidOperation>& operations, std::vector<MidValue>& values);

}  // namespace zaz_ozazoda::mid::ownership

// {"inputs":{"3":owners},"operators":{"4":owners},"results":[[result site, owners], ...]};
// also an array of up to three elements in that order.
template <>
struct support::json::Codec<zaz_ozazoda::mid::OwnerChoices> {
  static Value write(const zaz_ozazoda::mid::OwnerChoices& choices);
  static Result<zaz_ozazoda::mid::OwnerChoices> read(const Value& v);
};
