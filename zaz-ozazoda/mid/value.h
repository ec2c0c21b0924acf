#pragma once
// Values of a mid-level program: a full tensor type, where its owners live,
// the graph value it carries and the storage it shares.
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/tensor/format.h"
#include "zaz-ozazoda/tensor/owner_map.h"

namespace zaz_ozazoda::mid {

struct MidValueIdTag {
  static constexpr std::string_view name = "MidValueId";
};
// Index into a program's value table; reads as `MidValueId(7)`.
using MidValueId = graph::Id<MidValueIdTag>;

struct MidValue {
  tensor::TensorType tensor_type;
  tensor::OwnerMap owners;
  MidValueId id;             // equals the value's index in the program's values
  graph::ValueId origin;     // inherited by every value derived from another
  MidValueId storage_group;  // values with equal groups share one storage

  bool operator==(const MidValue&) const = default;
};

// A program input; `parameter` marks weights.
struct MidInput {
  std::string name;
  MidValueId value;
  bool parameter = false;

  bool operator==(const MidInput&) const = default;
};

void debug_write(std::string& out, const MidValue& value);
void debug_write(std::string& out, const MidInput& input);

}  // namespace zaz_ozazoda::mid
