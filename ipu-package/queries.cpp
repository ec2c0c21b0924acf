// Implements ipu-package/application.h.
// Read-only questions asked of a validated package.
#include <algorithm>

#include "ipu-package/application.h"
#include "support/arith.h"
#include "support/log.h"

namespace ipu_package {

// The length is the furthest end of any slice, not the sum of sizes, so gaps count and order does
// not matter: slices at 0 and 32 of 8 bytes each give 40. No slices give 0.
std::expected<std::uint64_t, PackageError> Binding::byte_len() const {
  std::uint64_t len = 0;
  for (const RegionSlice& slice : slices) {
    std::uint64_t end = 0;
    if (support::add_overflows(slice.offset, slice.size, end)) {
      return std::unexpected(PackageError::invalid(fmt::format("binding {} file range overflows", name)));
    }
    len = std::max(len, end);
  }
  return len;
}

std::expected<std::uint64_t, PackageError> total_byte_len(std::span<const Binding> bindings) {
  std::uint64_t total = 0;
  for (const Binding& binding : bindings) {
    auto len = binding.byte_len();
    if (!len) return std::unexpected(std::move(len.error()));
    // Each length fits in 64 bits; the sum of many saturates rather than wraps.
    if (support::add_overflows(total, *len, total)) total = ~std::uint64_t{0};
  }
  return total;
}

// Outputs lie one after another in list order, so the offset is the sum of the lengths before the
// match: after outputs of 16 and 8 bytes, the third starts at 24. The returned pointer leads into
// `outputs` and is valid only while that list is unchanged.
std::expected<OutputBindingRef, PackageError> Application::output_binding(std::string_view name) const {
  std::uint64_t offset = 0;
  for (const Binding& binding : outputs) {
    if (binding.name == name) return OutputBindingRef{&binding, offset};
    auto len = binding.byte_len();
    if (!len) return std::unexpected(std::move(len.error()));
    if (support::add_overflows(offset, *len, offset)) {
      return std::unexpected(PackageError::invalid("output binding size overflow"));
    }
  }
  return std::unexpected(PackageError::invalid(fmt::format("application has no {} output binding", name)));
}

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  auto image = std::find_if(tiles.begin(), tiles.end(),
                            [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (image == tiles.end()) return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  if (image->segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));

  // The image starts at the lowest segment address, wherever that segment stands in the list.
  std::uint32_t base = image->segments.front().address;
  for (const Segment& segment : image->segments) base = std::min(base, segment.address);
  std::uint64_t length = 0;
  for (const Segment& segment : image->segments) {
    // Widened to 64 bits before adding, so a segment near the top of the address space cannot wrap
    // the length.
    length = std::max(length, std::uint64_t{segment.address} - base + segment.memory_size);
  }
  // Zero filled, so gaps between segments and memory beyond a segment's data read as zero.
  std::vector<std::uint8_t> bytes(length, 0);
  KORVEL_EVENT(Trace, "ipu_package", "reconstructing tile image", {"physical_tile", physical_tile},
               {"load_base", fmt::format("0x{:x}", base)}, {"image_bytes", length});
  for (const Segment& segment : image->segments) {
    // A validated package never has data beyond memory_size; clip anything
    // else so that an unvalidated package cannot write outside the image.
    std::size_t at = segment.address - base;
    std::size_t count = std::min<std::size_t>(segment.data.size(), bytes.size() - at);
    std::copy_n(segment.data.begin(), count, bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return bytes;
}

std::optional<std::string> Application::symbolize_pc(std::uint32_t physical_tile, std::uint32_t pc) const {
  auto contains = [&](const DebugRegion& region) {
    if (region.physical_tile != kEveryTile && region.physical_tile != physical_tile) return false;
    std::uint32_t end = 0;
    // A region that reaches the top of the address space would wrap to a small end and match
    // nothing, so its end is clamped.
    if (support::add_overflows(region.start, region.size, end)) end = 0xffffffff;
    return region.start <= pc && pc < end;
  };
  // Where regions overlap, the first in list order decides.
  auto region = std::find_if(debug_regions.begin(), debug_regions.end(), contains);
  if (region == debug_regions.end()) return std::nullopt;

  if (region->physical_tile == kEveryTile) {
    const DebugSymbol* best = nullptr;
    for (const DebugSymbol& symbol : debug_symbols) {
      // Takes the nearest symbol at or below `pc` without needing a sorted list; at equal
      // addresses the later one wins. With symbols at 0x100 and 0x110, pc 0x118 gives the second
      // plus 0x8.
      if (symbol.address <= pc && (best == nullptr || symbol.address >= best->address)) best = &symbol;
    }
    if (best != nullptr) return fmt::format("{}+0x{:x}", best->name, pc - best->address);
  }
  // Regions of a single tile, and shared ones with no symbol at or below `pc`, are named by the
  // region itself.
  return fmt::format("{}+0x{:x}", region->name, pc - region->start);
}

}  // namespace ipu_package
