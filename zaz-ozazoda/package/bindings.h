#pragma once
// Where the host finds every input, weight and output of a compiled program:
// one binding per tensor, a slice per stored shard on its physical tile, and
// the tile-memory ranges each physical tile offers host exchange data.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-package/application.h"
#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::package::bindings {

struct PackageBindings {
  std::vector<ipu_package::Binding> inputs;   // program inputs that are not weights, in input order
  std::vector<ipu_package::Binding> weights;  // parameters, in input order
  // "output.0", "output.1", ... in yield order; with profiling, then
  // "profile.start-cycle", "profile.cycles" and "profile.end-cycle".
  std::vector<ipu_package::Binding> outputs;

  // The bindings of `program` placed by `placement` on the tiles of
  // `topology` (the program's own). `logical_tiles` gives every physical tile
  // its logical tile; `profile_addresses`, present when profiling, the sample
  // buffer of every logical tile.
  static std::expected<PackageBindings, PackageBuildError> make(
      const low::LowProgram& program, const place::Placement& placement, const ipu_target::Topology& topology,
      std::span<const std::uint16_t> logical_tiles,
      std::optional<std::span<const std::uint32_t>> profile_addresses);

  bool operator==(const PackageBindings&) const = default;
};

// One binding named `name` over `views`: each view must be its shard's whole
// stored buffer; the buffers lie back to back in the host data, padding
// included.
std::expected<ipu_package::Binding, PackageBuildError> binding(const low::LowProgram& program,
                                                               const place::Placement& placement,
                                                               const ipu_target::Topology& topology, std::string name,
                                                               std::span<const low::ShardView> views);

// One u32 per logical tile below `tile_count`, all at `address`, in logical
// tile order. Every tile must be in the topology.
ipu_package::Binding cycle_binding(std::string name, std::uint32_t address, std::uint16_t tile_count,
                                   const ipu_target::Topology& topology);

// The host-data ranges of every physical tile below `physical_tile_count`
// (indexed by physical tile): what placement left free on a tile the program
// uses, `defaults` on every other. `topology` is the device's.
std::expected<std::vector<std::vector<memory::AddressRange>>, PackageBuildError> auxiliary_ranges(
    const place::Placement& placement, const ipu_target::Topology& topology, std::uint16_t physical_tile_count,
    std::span<const memory::AddressRange> defaults);

}  // namespace zaz_ozazoda::package::bindings
