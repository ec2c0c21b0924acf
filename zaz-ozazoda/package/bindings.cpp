/*
 * Describes to the host where a compiled program's tensors lie in tile memory. For each tensor the
 * shard views are followed to their stored buffers, each buffer's tile is translated from logical
 * to physical, and its placed address is paired with a running offset in the host data. Inputs,
 * weights and outputs all take this path, while the cycle counters use one fixed address on every
 * tile. A separate step collects the memory ranges each physical tile can offer for host exchange,
 * and bad shards surface as build errors while broken internal assumptions trip invariants.
 */
#include "zaz-ozazoda/package/bindings.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "support/arith.h"
#include "support/error.h"
#include "zaz-ozazoda/package/profile_instrumentation.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::package::bindings {
namespace {

std::unexpected<PackageBuildError> invalid(std::string detail) {
  return std::unexpected(PackageBuildError::invalid(std::move(detail)));
}

std::string_view element_type(const tensor::Precision& precision) {
  switch (precision.kind()) {
    case tensor::Precision::Kind::F8F143:
      return "f8f143";
    case tensor::Precision::Kind::F16:
      return "f16";
    case tensor::Precision::Kind::F32:
      return "f32";
  }
  KORVEL_INVARIANT(false, "unknown precision kind {}", static_cast<int>(precision.kind()));
  return "f32";
}

// The bytes of a shard's whole stored buffer, padding included.
std::expected<std::uint64_t, PackageBuildError> stored_bytes(const low::BlockValue& value) {
  // A value without extents is a scalar, whose stored size comes from the storage rules rather
  // than from the bare element size.
  if (value.extents.empty()) return storage::scalar_storage_bytes(value.tensor_type.format.precision);
  std::uint64_t size = value.tensor_type.format.precision.element_bytes();
  for (const auto& e : value.extents) {
    // A reversed axis stores nothing the host could address.
    if (e.physical_end < e.start) return invalid("host binding requires canonical whole-buffer storage");
    // Multiplies stored lengths, not logical ones: an f16 buffer with physical lengths 4 and 16
    // takes 2 * 4 * 16 = 128 bytes. The subtraction cannot wrap because reversed axes were refused
    // just above.
    if (support::mul_overflows(size, std::uint64_t{e.physical_end - e.start}, size)) return std::unexpected(storage::StorageError::overflow());
  }
  // The product is formed in 64 bits, but a single buffer must still fit a 32-bit byte count.
  if (size > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(storage::StorageError::overflow());
  return size;
}

}  // namespace

std::expected<ipu_package::Binding, PackageBuildError> binding(const low::LowProgram& program,
                                                               const place::Placement& placement,
                                                               const ipu_target::Topology& topology, std::string name,
                                                               std::span<const low::ShardView> views) {
  KORVEL_INVARIANT(program.graph != nullptr, "a low program shares its tile graph");
  const auto& values = program.graph->values;
  // The first shard is bounded here because its type is read before the loop, which does its own
  // checked lookup for each view.
  if (views.empty() || views.front().shard.value >= values.size()) return invalid("binding has no shards");
  const auto& first = values[views.front().shard.value];
  ipu_package::Binding result{std::move(name), std::string(element_type(first.tensor_type.format.precision)),
                              first.tensor_type.shape.dims, {}};
  result.slices.reserve(views.size());
  // Start of the next slice in the host data. Buffers of 64, 64 and 32 bytes get offsets 0, 64 and
  // 128, so the order of `views` fixes the host data layout.
  std::uint64_t offset = 0;
  for (const auto& view : views) {
    const auto& value = low::element_at(values, view.shard.value, "block value");
    // The host reads and writes whole buffers: a view of part of one, or in
    // other coordinates, would put the bytes in the wrong place.
    if (view.extents != value.extents) return invalid("host binding requires canonical whole-buffer storage");
    // The host reads every slice as the binding's element type.
    if (value.tensor_type.format.precision != first.tensor_type.format.precision) {
      return invalid("binding shards differ in precision");
    }
    const auto size = stored_bytes(value);
    if (!size) return std::unexpected(size.error());
    // Shards carry logical tiles, whereas the package addresses physical ones.
    const auto physical = topology.physical(value.tile);
    if (!physical) return std::unexpected(physical.error());
    // Addresses are keyed by block value id, so a shard that placement gave no address is reported
    // instead of being bound to a made-up one.
    const auto placed = placement.addresses.find(value.id);
    if (placed == placement.addresses.end()) return invalid("binding shard is not placed");
    std::uint64_t end = 0;
    if (support::add_overflows(offset, *size, end)) return invalid("binding file offset overflow");
    result.slices.push_back(ipu_package::RegionSlice{*physical, placed->second, offset, *size});
    offset = end;
  }
  return result;
}

ipu_package::Binding cycle_binding(std::string name, std::uint32_t address, std::uint16_t tile_count,
                                   const ipu_target::Topology& topology) {
  ipu_package::Binding result{std::move(name), "u32", {tile_count}, {}};
  result.slices.reserve(tile_count);
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    const auto physical = topology.physical(t);
    // A missing tile is a broken precondition here, not a build error, which is why this function
    // returns a plain binding.
    KORVEL_INVARIANT(physical.has_value(), "active topology contains tile {}", t);
    // Each tile contributes one four-byte word, so tile 3 lands at offset 12. The index is widened
    // before the multiplication to match the 64-bit offset.
    result.slices.push_back(ipu_package::RegionSlice{*physical, address, 4 * std::uint64_t{t}, 4});
  }
  return result;
}

// The first binding that fails ends the build of the whole set, and no partial result is returned.
std::expected<PackageBindings, PackageBuildError> PackageBindings::make(
    const low::LowProgram& program, const place::Placement& placement, const ipu_target::Topology& topology,
    std::span<const std::uint16_t> logical_tiles, std::optional<std::span<const std::uint32_t>> profile_addresses) {
  KORVEL_INVARIANT(program.graph != nullptr, "a low program shares its tile graph");
  const auto& graph = *program.graph;
  PackageBindings result;
  for (const auto& input : graph.inputs) {
    const auto& views = low::element_at(graph.value_views, input.value.value, "value views");
    auto made = binding(program, placement, topology, input.name, views);
    if (!made) return std::unexpected(made.error());
    (input.parameter ? result.weights : result.inputs).push_back(std::move(*made));
  }
  // Program outputs go in before the profiling ones, so position `i` in `outputs` matches yield
  // `i` whether or not profiling is on.
  for (std::size_t i = 0; i < graph.yields.size(); ++i) {
    const auto& views = low::element_at(graph.value_views, graph.yields[i].value, "value views");
    auto made = binding(program, placement, topology, fmt::format("output.{}", i), views);
    if (!made) return std::unexpected(made.error());
    result.outputs.push_back(std::move(*made));
  }
  // The start and end words come from fixed addresses, but the samples between them need the
  // per-tile buffers, and that binding alone can fail.
  if (profile_addresses) {
    result.outputs.push_back(cycle_binding("profile.start-cycle", memory::kStartCycleWord, graph.tile_count, topology));
    auto cycles = profile::profile_binding(program, logical_tiles, *profile_addresses);
    if (!cycles) return std::unexpected(cycles.error());
    result.outputs.push_back(std::move(*cycles));
    result.outputs.push_back(cycle_binding("profile.end-cycle", memory::kEndCycleWord, graph.tile_count, topology));
  }
  return result;
}

std::expected<std::vector<std::vector<memory::AddressRange>>, PackageBuildError> auxiliary_ranges(
    const place::Placement& placement, const ipu_target::Topology& topology, std::uint16_t physical_tile_count,
    std::span<const memory::AddressRange> defaults) {
  // Every physical tile starts with the defaults, and the loop then replaces the entries of the
  // tiles that placement covers.
  std::vector<std::vector<memory::AddressRange>> ranges(physical_tile_count,
                                                        std::vector(defaults.begin(), defaults.end()));
  // `spare_ranges` is indexed by logical tile and the result by physical tile: if logical tile 0
  // maps to physical tile 5, entry 0 replaces `ranges[5]`. An empty spare list leaves that tile
  // with nothing to offer.
  for (std::size_t i = 0; i < placement.spare_ranges.size(); ++i) {
    // Checked before the cast below, which would otherwise wrap a large index onto a low tile.
    if (i > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(PackageBuildError::integer_conversion());
    const auto physical = topology.physical(static_cast<std::uint16_t>(i));
    if (!physical) return std::unexpected(physical.error());
    KORVEL_INVARIANT(*physical < physical_tile_count, "physical tile {} outside a device of {} tiles", *physical,
                     physical_tile_count);
    // A used tile offers only what placement left: its defaults may hold data.
    ranges[*physical] = placement.spare_ranges[i];
  }
  return ranges;
}

}  // namespace zaz_ozazoda::package::bindings
