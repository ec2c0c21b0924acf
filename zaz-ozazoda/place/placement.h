#pragma once
// What tile memory placement gives back: the address of every block value,
// the stride of every iterated group, the placed auxiliary storage and the
// memory each tile has left.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/placement_error.h"

namespace zaz_ozazoda::place {

// Support storage sized before placement, placed beside the block values.
struct AuxiliaryRequest {
  std::string label;
  std::uint32_t bytes = 0;      // nonzero
  std::uint32_t alignment = 1;  // a power of two
  // Steps of the tile's schedule during which it is live, both inclusive.
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const AuxiliaryRequest&) const = default;
};

struct AuxiliaryAllocation {
  std::string label;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const AuxiliaryAllocation&) const = default;
};

using AddressMap = std::map<low::BlockValueId, std::uint32_t>;

struct TilePlacement {
  std::vector<memory::AddressRange> spare_ranges;  // free after placement
  std::vector<AuxiliaryAllocation> auxiliary;       // in request order
  AddressMap addresses;
  // One entry per iterated group, keyed by the group's own shard.
  AddressMap strides;
  bool operator==(const TilePlacement&) const = default;
};

struct Placement {
  std::vector<std::vector<memory::AddressRange>> spare_ranges;  // per tile
  std::vector<std::vector<AuxiliaryAllocation>> auxiliary;       // per tile
  AddressMap addresses;  // block-value ids are unique across tiles
  AddressMap strides;
  bool operator==(const Placement&) const = default;
};

void debug_write(std::string& out, const AuxiliaryRequest& request);
void debug_write(std::string& out, const AuxiliaryAllocation& allocation);
void debug_write(std::string& out, const TilePlacement& placement);
void debug_write(std::string& out, const Placement& placement);

}  // namespace zaz_ozazoda::place
