// Implements ipu-package/application.h.
// The one integrity check of a package: the loader, the queries and the file
// layer rely on exactly the invariants it establishes.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ipu-package/application.h"
#include "support/arith.h"

namespace ipu_package {

namespace {

// Returns the unexpected wrapper rather than an expected, so callers can return it whatever their
// value type is.
std::unexpected<PackageError> invalid(std::string reason) {
  return std::unexpected(PackageError::invalid(std::move(reason)));
}

// Works in two passes: the first checks segments one by one and collects their ranges, the second
// sorts the ranges and looks for overlaps. Tiles have separate memories, so segments are compared
// only within one image.
std::expected<void, PackageError> validate_segments(const TileImage& image) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(image.segments.size());
  for (const Segment& segment : image.segments) {
    std::uint32_t end = 0;
    // Must come before the window check. A segment at 0xfffffff0 of size 0x20 would wrap to an end
    // of 0x10, which passes the upper bound.
    if (support::add_overflows(segment.address, segment.memory_size, end)) return invalid("segment address overflow");
    // The end is exclusive, so it may equal kTileMemoryEnd. Data may be shorter than the memory
    // size, but not longer.
    if (segment.address < kTileMemoryBase || end > kTileMemoryEnd || segment.data.size() > segment.memory_size) {
      return invalid(fmt::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                                 image.physical_tile, segment.address, end, segment.memory_size,
                                 segment.data.size()));
    }
    // Empty segments occupy nothing and are left out. An empty one at 0x4c014 inside
    // 0x4c010..0x4c018 would otherwise be reported as an overlap.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, end);
  }
  // After sorting by start, comparing neighbours is enough: if no neighbours overlap, no other
  // pair can. It also makes the message name the lower range first, whatever the list order.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& lower = ranges[i - 1];
    const auto& next = ranges[i];
    // Strictly greater, so a segment may begin exactly where the previous one ends.
    if (lower.second > next.first) {
      return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                 image.physical_tile, lower.first, lower.second, next.first, next.second));
    }
  }
  return {};
}

// The caller passes the same names set for inputs, outputs and weights, which makes a name unique
// across all three. The set holds views into the bindings' strings, so these must not change while
// it is in use.
std::expected<void, PackageError> validate_binding(const Binding& binding,
                                                   const std::unordered_set<std::uint32_t>& known_tiles,
                                                   std::unordered_set<std::string_view>& names) {
  if (binding.name.empty() || !names.insert(binding.name).second) {
    return invalid(fmt::format("empty or duplicate binding {}", binding.name));
  }
  // byte_len() fails when a slice's offset plus size overflows; its error is passed on unchanged.
  if (auto len = binding.byte_len(); !len) return std::unexpected(std::move(len.error()));
  for (const RegionSlice& slice : binding.slices) {
    // Limits the 64-bit size to 32 bits first, so the addition below stays under 2^33 and cannot
    // wrap.
    if (slice.size > 0xffffffffu) return invalid(fmt::format("binding {} slice is too large", binding.name));
    std::uint64_t end = std::uint64_t{slice.address} + slice.size;
    if (end > 0xffffffffu) return invalid("binding address overflow");
    // Empty slices are checked too: one at kTileMemoryEnd passes, but its tile must still have an
    // image.
    if (slice.address < kTileMemoryBase || end > kTileMemoryEnd || !known_tiles.contains(slice.physical_tile)) {
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
    }
  }
  return {};
}

// The pages map gives each page's size by id and must already be complete. Batch boundaries are
// checked before the slices themselves.
std::expected<void, PackageError> validate_call(const HostCall& call,
                                                const std::unordered_map<std::uint32_t, std::uint64_t>& pages) {
  if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
  if (auto r = validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !r) return r;
  if (auto r = validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()); !r) return r;
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const HostSlice& slice : *slices) {
      auto page = pages.find(slice.page);
      if (page == pages.end()) return invalid(fmt::format("host call {} references missing page", call.name));
      std::uint64_t page_end = 0;
      std::uint64_t data_end = 0;
      // The order matters: page_end is compared with the page size only once the addition is known
      // not to have wrapped. The data range is tested for overflow alone, not against the length
      // of a binding.
      if (support::add_overflows(slice.page_offset, slice.size, page_end) || page_end > page->second ||
          support::add_overflows(slice.data_offset, slice.size, data_end)) {
        return invalid(fmt::format("host call {} has an invalid slice range", call.name));
      }
    }
  }
  return {};
}

}  // namespace

// The boundaries are exclusive end positions in the slice list. For 4 slices, {1, 4} means one
// batch of one slice and one of three. The direction only fills in the message.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                                           std::span<const std::uint32_t> ends,
                                                           std::size_t slices) {
  // Starting from 0 makes a first boundary of 0 invalid, so no batch can be empty.
  std::uint64_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > slices) {
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name, direction, end));
    }
    previous = end;
  }
  // The last boundary must reach the slice count. An empty list therefore passes only when there
  // are no slices, and {3} over 4 slices fails.
  if (previous != slices) {
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name, direction, previous, slices));
  }
  return {};
}

// Stops at the first broken rule, in a fixed order that the tests rely on. Tiles and pages are
// gathered into lookup tables before the checks that refer to them.
std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");

  std::unordered_set<std::uint32_t> offsets;
  offsets.reserve(device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }

  // Filled completely here, because profile plans, debug regions and bindings below look up their
  // tiles in it.
  std::unordered_set<std::uint32_t> known_tiles;
  known_tiles.reserve(tiles.size());
  for (const TileImage& image : tiles) {
    if (!known_tiles.insert(image.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", image.physical_tile));
    }
    if (auto r = validate_segments(image); !r) return r;
  }

  std::unordered_set<std::uint32_t> profiled;
  for (const TileProfilePlan& plan : profile_tiles) {
    bool indexed = true;
    // Steps must be numbered 0, 1, 2 and so on without gaps. A plan with no steps passes.
    for (std::size_t i = 0; i < plan.steps.size() && indexed; ++i) indexed = plan.steps[i].index == i;
    if (!known_tiles.contains(plan.tile) || !profiled.insert(plan.tile).second || !indexed) {
      return invalid("invalid tile profile plan");
    }
  }

  for (const DebugSymbol& symbol : debug_symbols) {
    if (symbol.name.empty()) return invalid("invalid package debug map");
  }
  for (const DebugRegion& region : debug_regions) {
    std::uint32_t end = 0;
    // A region needs a name, a size and an end that fits in 32 bits. Only kEveryTile may stand in
    // place of a tile that has an image.
    if (region.name.empty() || region.size == 0 || support::add_overflows(region.start, region.size, end) ||
        (region.physical_tile != kEveryTile && !known_tiles.contains(region.physical_tile))) {
      return invalid("invalid package debug map");
    }
  }

  std::unordered_set<std::string_view> names;
  names.reserve(inputs.size() + outputs.size() + weights.size());
  for (const auto* list : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *list) {
      if (auto r = validate_binding(binding, known_tiles, names); !r) return r;
    }
  }

  std::unordered_map<std::uint32_t, std::uint64_t> pages;
  pages.reserve(host_exchange.pages.size());
  for (const HostPage& page : host_exchange.pages) {
    // emplace does not overwrite, so a repeated id is detected even when both entries have the
    // same size.
    if (!pages.emplace(page.id, page.size).second) return invalid("invalid host page table");
  }
  for (std::uint32_t id : host_exchange.attached_pages) {
    if (!pages.contains(id)) return invalid("invalid host page table");
  }

  // The command word matters only when there are calls, so without them its page and offset stay
  // unchecked.
  if (host_exchange.calls.empty()) return {};

  auto command_page = pages.find(host_exchange.command_page);
  std::uint64_t command_end = 0;
  // The command word takes 4 bytes, all inside its page: at offset 4093 it would end at 4097, too
  // far for a page of 4096. An offset near 2^64 is caught by the overflow test before the
  // comparison.
  if (command_page == pages.end() || support::add_overflows(host_exchange.command_offset, 4, command_end) ||
      command_end > command_page->second) {
    return invalid("invalid host startup protocol");
  }

  for (const HostCall& call : host_exchange.calls) {
    if (auto r = validate_call(call, pages); !r) return r;
  }
  return {};
}

}  // namespace ipu_package
