#pragma once
// The placement profile: the exact picture of every tile's memory in a
// finished package (storage roots, repeat padding, support storage, the
// runtime's reservations, image data nothing else explains and the tail past
// the load range), written as an index JSON file, chunk files of 16 tiles
// and a self-contained page that loads the chunks it shows on demand.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace ipu_package {
struct Application;
}
namespace zaz_ozazoda::low {
struct LowProgram;
}
namespace zaz_ozazoda::memory {
class TileMemoryMap;
}
namespace zaz_ozazoda::package {
struct PackageBuildError;
}

namespace zaz_ozazoda::place {
struct Placement;
}

namespace zaz_ozazoda::place::profile {

inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::size_t kChunkTiles = 16;

// Each label text once, numbered in order of first use.
struct Labels {
  std::vector<std::string> texts;
  std::map<std::string, std::size_t> index;

  std::size_t intern(std::string text);
};

struct Allocation {
  std::uint32_t start = 0;
  std::uint32_t end = 0;          // exclusive
  std::uint32_t payload_end = 0;  // the rest up to `end` is padding or tail
  std::size_t label = 0;          // into `Labels::texts`
  std::string kind;  // "parameter", "activation", "scratch", "support" or "padding"
  std::uint32_t first = 0;  // lifetime in tile steps, both inclusive
  std::uint32_t last = 0;
  std::vector<std::uint32_t> shards;  // block value ids, ascending
  bool operator==(const Allocation&) const = default;
};

struct Tile {
  std::vector<Allocation> allocations;  // by (first, start, last), stable
  std::uint16_t logical = 0;
  std::uint16_t physical = 0;
};

struct Profile {
  std::uint32_t schema_version = kSchemaVersion;
  std::uint32_t start = memory::kTileMemoryStart;
  std::uint32_t end = memory::kTileMemoryEnd;
  Labels labels;
  std::vector<Tile> tiles;  // one per tile image, in image order
};

// Builds the profile. Each image's tile number is its physical tile; its
// logical tile, and the storage shown, belong to the program tile that the
// D600 topology runs there.
std::expected<Profile, package::PackageBuildError> collect(const low::LowProgram& program, const Placement& placement,
                                                           const memory::TileMemoryMap& map,
                                                           const ipu_package::Application& application);

// Rows for display: within a lane no two ranges overlap; lane 0 first.
std::vector<std::vector<const Allocation*>> allocation_lanes(const Tile& tile);

// The index file "placement-{pid}.json" and the page "placement-{pid}.html"
// with its chunk directory, inside `directory` (created with its parents).
std::expected<void, package::PackageBuildError> write(const std::filesystem::path& directory,
                                                      const low::LowProgram& program, const Placement& placement,
                                                      const memory::TileMemoryMap& map,
                                                      const ipu_package::Application& application);

// The compact index document, keys in declaration order.
std::string index_json(const Profile& profile);

// The chunk directory beside `html` and the page itself.
std::expected<void, package::PackageBuildError> write_html(const Profile& profile, const std::filesystem::path& html);

// The page data: tile summaries and labels, keys sorted, every "<" escaped.
std::string page_data(const Profile& profile, const std::string& directory);

}  // namespace zaz_ozazoda::place::profile
