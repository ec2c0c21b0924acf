#pragma once
// The tile-image linker: keeps the sections that the entry and the retained
// names reach through relocations, places them next-fit into the executable
// regions, resolves every symbol to a tile address (the caller's absolute
// symbols last) and applies the tile processor's relocation types.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu-elf/error.h"

namespace ipu_elf {

struct LinkOptions {
  // Tile address ranges [start, end) that may receive sections; empty means
  // one region from `relocation_base` to 0xffffffff.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  std::string entry;
  std::vector<std::string> retained_symbols;
  std::map<std::string, std::uint32_t> absolute_symbols;
  // Subtracted by the base-relative relocation types 6 and 9.
  std::uint32_t relocation_base = 0;
};

struct PlacedSection {
  std::size_t object = 0;
  std::size_t section = 0;
  std::uint64_t offset = 0;  // in the image
  std::uint64_t size = 0;
  std::uint32_t address = 0;
  bool operator==(const PlacedSection&) const = default;
};

// A run of image bytes contiguous both in the image and in tile memory.
struct LinkedSegment {
  std::uint32_t address = 0;
  std::uint32_t end = 0;
  std::uint64_t offset = 0;
  bool operator==(const LinkedSegment&) const = default;
};

struct LinkedImage {
  std::vector<std::uint8_t> image;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t> symbols;
  std::uint32_t relocation_base = 0;
  std::uint32_t entry = 0;
};

std::expected<LinkedImage, ElfError> link(const std::vector<std::vector<std::uint8_t>>& objects,
                                          const LinkOptions& options);

// Patches one relocation field of a section's bytes. Value checks come
// before the bounds checks.
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> bytes, std::uint64_t offset,
                                               std::uint32_t type, std::uint64_t value, std::uint32_t base);

// The next multiple of `alignment` (a power of two) at or above `address`.
std::expected<std::uint64_t, ElfError> align(std::uint64_t address, std::uint64_t alignment);

}  // namespace ipu_elf
