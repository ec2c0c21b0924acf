/*
 * Joins placed addresses, the allocation analysis, the memory map's regions and the application's
 * tile images into one list of address ranges with lifetimes per tile, then writes that list as
 * JSON and as a page. Collecting comes first, and both outputs are made from its result.
 * Allocations carry label numbers into a table shared by the whole profile, so they mean nothing
 * without it. The page summary and the chunk files each split a tile into lanes with the same
 * function, which keeps the lane counts in the page equal to the lanes in the chunks.
 */
#include "zaz-ozazoda/place/profile.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "ipu-package/application.h"
#include "ipu-target/ipu21/topology.h"
#include "support/atomic_file.h"
#include "support/debug.h"
#include "support/json.h"
#include "support/log.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/low/tile_graph.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/place/allocation.h"
#include "zaz-ozazoda/place/placement.h"
#include "zaz-ozazoda/place/profile_page.h"

namespace zaz_ozazoda::place::profile {

namespace {

using package::PackageBuildError;
namespace json = support::json;

constexpr std::string_view kTarget = "zaz_ozazoda::place::profile";
// Serves as the last step of a lifetime that runs to the end and as the ceiling for 64-bit
// addresses narrowed to 32 bits. The page script compares lifetimes with the same number,
// 4294967295, so the two must change together.
constexpr std::uint32_t kWholeProgram = 0xFFFFFFFF;

// Lookup for keys that must be present: a missing one is a broken invariant, not an error to
// return. The result refers into the map, which has to outlive it.
template <class M, class K>
const auto& entry(const M& map, const K& key) {
  const auto found = map.find(key);
  KORVEL_INVARIANT(found != map.end(), "no entry found for key");
  return found->second;
}

// Dimensions 2 and 3 give "[2, 3]"; a shape without dimensions gives "[]".
std::string shape_text(const tensor::TensorShape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.dims.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", shape.dims[i]);
  return out + "]";
}

// The program tile the D600 runs on each physical tile.
std::map<std::uint32_t, std::uint16_t> logical_of_physical() {
  std::map<std::uint32_t, std::uint16_t> out;
  const auto topology = ipu_target::Topology::d600();
  const auto physical = topology.physical_tiles();
  // A tile's position in the topology's list is its program tile number, so this inverts the list.
  for (std::size_t t = 0; t < physical.size(); ++t) out.emplace(physical[t], static_cast<std::uint16_t>(t));
  return out;
}

// What adding a request needs, held by reference, so the referenced objects must outlive it. Only
// the labels are changed through it; the inputs map a shard to the program input it belongs to.
struct Context {
  const low::LowProgram& program;
  const Placement& placement;
  const AllocationAnalysis& analysis;
  const std::map<low::BlockValueId, const mid::MidInput*>& inputs;
  Labels& labels;
};

// Storage roots of one request, each followed by its stride padding.
std::expected<void, PackageBuildError> add_request(const Context& c, const TileAllocations& tile,
                                                   const AllocationRequest& request, std::vector<Allocation>& out) {
  const low::TileGraph& graph = *c.program.graph;
  // Addresses are stored per block value, not per root, so the root's base is the first member's
  // address less that member's offset: 1040 with offset 16 gives 1024.
  const auto address = [&](std::size_t root) -> std::uint32_t {
    const auto& members = entry(tile.members, root);
    KORVEL_INVARIANT(!members.empty(), "no entry found for key");
    const low::BlockValueId m = members.front();
    return entry(c.placement.addresses, m) - c.analysis.offsets[m.value];
  };
  // The front() calls below need at least one assignment.
  if (request.assignments.empty()) return {};
  const std::uint64_t start = address(request.assignments.front().first);
  const std::uint64_t count = request.assignments.size();
  // A request placed in region 1 with a stride of its own ends after one stride per assignment:
  // stride 64 and 4 assignments end 256 bytes past the start. Otherwise the request's own size
  // decides. The sums are 64-bit so that they cannot wrap.
  const std::uint64_t request_end = start >= memory::kRegion1Start && request.region1_stride
                                        ? start + std::uint64_t{*request.region1_stride} * count
                                        : start + request.bytes;
  for (std::size_t i = 0; i < request.assignments.size(); ++i) {
    const std::size_t root = request.assignments[i].first;
    const auto& members = entry(tile.members, root);
    const std::uint64_t at = address(root);
    // Where this root's share of the request ends: at the next root's address or, for the last
    // root, at the end of the request.
    const std::uint64_t next = i + 1 < request.assignments.size() ? address(request.assignments[i + 1].first)
                                                                  : request_end;
    // The size is computed twice, with the root's padding and without it; the difference appears
    // as the tail between payload_end and end.
    auto padded = allocation_bytes(c.program, members, c.analysis.offsets, entry(c.analysis.access, root).padding);
    if (!padded) return std::unexpected(PackageBuildError(std::move(padded.error())));
    auto payload = allocation_bytes(c.program, members, c.analysis.offsets, 0);
    if (!payload) return std::unexpected(PackageBuildError(std::move(payload.error())));

    const low::BlockValue& first = graph.values[members.front().value];
    std::string line;
    std::string kind;
    // Members share the root's storage, so the first one that is a program input names the whole
    // root, even when it is not the first member.
    for (const low::BlockValueId m : members) {
      if (const auto found = c.inputs.find(m); found != c.inputs.end()) {
        line = found->second->name;
        kind = found->second->parameter ? "parameter" : "activation";
        break;
      }
    }
    // No member is a program input, so the first member's definition decides: a program value
    // counts as an activation, anything else as scratch.
    if (kind.empty()) {
      if (const auto* value = std::get_if<low::ShardDefinition::Value>(&first.definition.kind)) {
        const mid::MidValue& mid = low::element_at(graph.mid_values, value->value.value, "mid value");
        line = fmt::format("value {} · origin {}", mid.id.value, mid.origin.value);
        kind = "activation";
      } else {
        line = support::debug(first.definition);
        kind = "scratch";
      }
    }
    const auto& format = first.tensor_type.format;
    // Precision, shape and memory class come from the first member only, even when the name came
    // from another alias.
    const std::string label = fmt::format("{}\n{} {} · {}", line, support::debug(format.precision),
                                          shape_text(first.tensor_type.shape), support::debug(format.layout.memory_class));
    Allocation a;
    a.start = static_cast<std::uint32_t>(at);
    // Clamped before narrowing, since a plain cast of a larger sum would wrap to a low address.
    a.end = static_cast<std::uint32_t>(std::min<std::uint64_t>(at + *padded, kWholeProgram));
    a.payload_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(at + *payload, kWholeProgram));
    a.label = c.labels.intern(label);
    a.kind = std::move(kind);
    a.first = request.lifetime.first;
    a.last = request.lifetime.last;
    for (const low::BlockValueId m : members) a.shards.push_back(m.value);
    const std::uint32_t end = a.end;
    out.push_back(std::move(a));
    // Storage at 0–48 with the next root at 64 gets a padding entry for 48–64. Its payload_end
    // equals its start, so all of it counts as tail. When the storage reaches the next root,
    // nothing is added.
    if (end < next) {
      out.push_back({end, static_cast<std::uint32_t>(std::min<std::uint64_t>(next, kWholeProgram)), end,
                     c.labels.intern("Repeat stride padding"), "padding", request.lifetime.first,
                     request.lifetime.last, {}});
    }
  }
  return {};
}

}  // namespace

// A label's number is its position in texts, so entries must not be removed or reordered. The text
// is copied into the index before it is moved into the list; the other order would index a
// moved-from string.
std::size_t Labels::intern(std::string text) {
  if (const auto found = index.find(text); found != index.end()) return found->second;
  const std::size_t at = texts.size();
  index.emplace(text, at);
  texts.push_back(std::move(text));
  return at;
}

std::expected<Profile, PackageBuildError> collect(const low::LowProgram& program, const Placement& placement,
                                                  const memory::TileMemoryMap& map,
                                                  const ipu_package::Application& application) {
  const low::TileGraph& graph = *program.graph;
  auto analysis = analyze_allocations(program);
  if (!analysis) return std::unexpected(PackageBuildError(std::move(analysis.error())));
  // Only grows the list, giving the added tiles default entries; a longer analysis is left as it
  // is.
  if (analysis->tiles.size() < application.tiles.size()) analysis->tiles.resize(application.tiles.size());

  std::map<low::BlockValueId, const mid::MidInput*> inputs;
  for (const mid::MidInput& input : graph.inputs) {
    // An input whose value has no list of views has no shard to name.
    if (input.value.value >= graph.value_views.size()) continue;
    // emplace keeps the first entry, so a shard seen through several inputs takes the name of the
    // earliest one.
    for (const low::ShardView& view : graph.value_views[input.value.value]) inputs.emplace(view.shard, &input);
  }

  Profile profile;
  const auto logical = logical_of_physical();
  std::vector<bool> runs_program;
  for (std::size_t i = 0; i < application.tiles.size(); ++i) {
    const std::uint32_t physical = application.tiles[i].physical_tile;
    // The profile stores tile numbers in 16 bits, so a larger one is reported here, before the
    // cast below could cut it.
    if (physical > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(PackageBuildError::integer_conversion());
    }
    Tile t;
    t.physical = static_cast<std::uint16_t>(physical);
    // A tile outside the D600 runs no program tile: it keeps its position.
    const auto found = logical.find(physical);
    // Being part of the topology is not enough: the program tile must also lie below the graph's
    // tile count. Other tiles still get the regions, image data and tail added below.
    runs_program.push_back(found != logical.end() && found->second < graph.tile_count);
    t.logical = found != logical.end() ? found->second : static_cast<std::uint16_t>(i);
    profile.tiles.push_back(std::move(t));
  }

  const Context context{program, placement, *analysis, inputs, profile.labels};
  for (std::size_t i = 0; i < profile.tiles.size(); ++i) {
    Tile& tile = profile.tiles[i];
    std::vector<Allocation>& out = tile.allocations;
    if (runs_program[i]) {
      auto requests = allocation_requests(program, *analysis, tile.logical);
      if (!requests) return std::unexpected(PackageBuildError(std::move(requests.error())));
      for (const AllocationRequest& request : *requests) {
        // Support storage is added below from the placement, which holds its final address, so
        // taking it here as well would list it twice.
        if (request.auxiliary) continue;
        if (auto added = add_request(context, analysis->tiles[tile.logical], request, out); !added) {
          return std::unexpected(added.error());
        }
      }
      if (tile.logical < placement.auxiliary.size()) {
        for (const AuxiliaryAllocation& a : placement.auxiliary[tile.logical]) {
          const std::uint32_t end = a.address + a.bytes;
          out.push_back({a.address, end, end, profile.labels.intern(a.label), "support", a.first, a.last, {}});
        }
      }
    }
    for (const memory::TileMemoryRegion& region : map.regions()) {
      const std::size_t label = profile.labels.intern(region.label);
      const memory::AddressRange r = region.reserved;
      // payload_end is the region's own end, so what the reserved range adds beyond it shows as
      // tail. The exchange aperture gets one entry for step 0 and one for the end of the program;
      // as both cover the same addresses, they land in different lanes.
      if (r == memory::kHostExchangeAperture && !graph.load_time_padding) {
        // Placement lends the range to other storage between the two ends.
        out.push_back({r.start, r.end, region.end, label, "support", 0, 0, {}});
        out.push_back({r.start, r.end, region.end, label, "support", kWholeProgram, kWholeProgram, {}});
      } else {
        out.push_back({r.start, r.end, region.end, label, "support", 0, kWholeProgram, {}});
      }
    }

    // Everything listed so far, whatever its lifetime, counts as explaining the image bytes
    // beneath it.
    std::vector<memory::AddressRange> covered;
    for (const Allocation& a : out) covered.push_back({a.start, a.end});
    covered = memory::merge_ranges(std::move(covered));
    const auto image = std::ranges::find(application.tiles, std::uint32_t{tile.physical},
                                         &ipu_package::TileImage::physical_tile);
    if (image != application.tiles.end()) {
      const std::size_t label = profile.labels.intern("Per-tile image data / host descriptors");
      for (const ipu_package::Segment& s : image->segments) {
        const auto end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{s.address} + s.memory_size, kWholeProgram));
        for (const memory::AddressRange part : memory::uncovered_ranges(s.address, end, covered)) {
          out.push_back({part.start, part.end, part.end, label, "support", 0, kWholeProgram, {}});
          // Added at once, so that a later segment overlapping this part does not report it again.
          covered.push_back(part);
          covered = memory::merge_ranges(std::move(covered));
        }
      }
    }
    // payload_end equals the start, so the whole range is tail. It is added after the image data
    // step and so does not count there as covering anything.
    out.push_back({memory::kProgramData.end, memory::kTileMemoryEnd, memory::kProgramData.end, profile.labels.intern("Outside application load range"), "padding", 0,
                   kWholeProgram, {}});
    // Entries equal in all three keys keep the order they were added in: storage, support,
    // regions, image data, tail. The lanes depend on this order.
    std::ranges::stable_sort(out, {}, [](const Allocation& a) { return std::tuple(a.first, a.start, a.last); });
  }
  return profile;
}

// Puts each allocation into the first lane with room for its addresses. Lifetimes are not
// compared: ranges that share addresses at different times still take separate lanes, and these
// show the reuse. The pointers refer into the tile, which must stay alive and unchanged while they
// are in use.
std::vector<std::vector<const Allocation*>> allocation_lanes(const Tile& tile) {
  // Lane 0 exists even for a tile without allocations, and page_data relies on that when it reads
  // the front lane.
  std::vector<std::vector<const Allocation*>> lanes(1);
  for (const Allocation& a : tile.allocations) {
    bool placed = false;
    for (auto& lane : lanes) {
      // A lane stays sorted by start and free of overlap, so checking the two neighbours is
      // enough. With 0–16 and 32–48 in a lane, 16–32 fits between them, while 8–24 does not,
      // because the range before it ends at 16.
      const auto at = std::ranges::lower_bound(lane, a.start, {}, [](const Allocation* e) { return e->start; });
      const bool before_ok = at == lane.begin() || (*std::prev(at))->end <= a.start;
      const bool after_ok = at == lane.end() || (*at)->start >= a.end;
      if (before_ok && after_ok) {
        lane.insert(at, &a);
        placed = true;
        break;
      }
    }
    if (!placed) lanes.push_back({&a});
  }
  return lanes;
}

namespace {

// Used for the index file and the chunk files alike. The page script reads these keys by name, so
// renaming one breaks the page. The label is a number into the profile's label list.
json::Value allocation_value(const Allocation& a) {
  json::Array shards(a.shards.begin(), a.shards.end());
  return json::Object{{"start", a.start},         {"end", a.end},     {"payload_end", a.payload_end},
                      {"label", std::uint64_t{a.label}}, {"kind", a.kind}, {"first", a.first},
                      {"last", a.last},           {"shards", std::move(shards)}};
}

// The error_code overload reports failure without throwing, and a directory that already exists is
// not a failure.
std::expected<void, PackageBuildError> make_directories(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    return std::unexpected(PackageBuildError(support::OsError{fmt::format("create {}", directory.string()), error.value()}));
  }
  return {};
}

std::expected<void, PackageBuildError> write_text(const std::filesystem::path& path, std::string_view text) {
  auto written = support::write_file_atomic(path, text);
  if (!written) return std::unexpected(PackageBuildError(std::move(written.error())));
  return {};
}

}  // namespace

// Allocations stay in the profile's sorted order here and are not split into lanes. Labels are
// written in numbering order, so a label number is an index into that array.
std::string index_json(const Profile& profile) {
  json::Array tiles;
  tiles.reserve(profile.tiles.size());
  for (const Tile& t : profile.tiles) {
    json::Array allocations;
    allocations.reserve(t.allocations.size());
    for (const Allocation& a : t.allocations) allocations.push_back(allocation_value(a));
    tiles.push_back(json::Object{{"logical", t.logical}, {"physical", t.physical}, {"allocations", std::move(allocations)}});
  }
  return json::dump(json::Object{{"schema_version", profile.schema_version},
                                 {"start", profile.start},
                                 {"end", profile.end},
                                 {"labels", json::Array(profile.labels.texts.begin(), profile.labels.texts.end())},
                                 {"tiles", std::move(tiles)}});
}

std::string page_data(const Profile& profile, const std::string& directory) {
  json::Array tiles;
  tiles.reserve(profile.tiles.size());
  for (const Tile& t : profile.tiles) {
    const auto lanes = allocation_lanes(t);
    // Whatever did not fit in lane 0 counts as reused: 10 allocations with 7 in lane 0 give 3.
    const std::size_t reused = t.allocations.size() - lanes.front().size();
    tiles.push_back(json::Object{{"allocation_count", std::uint64_t{t.allocations.size()}},
                                 {"lane_count", std::uint64_t{lanes.size()}},
                                 {"logical", t.logical},
                                 {"physical", t.physical},
                                 {"reused_count", std::uint64_t{reused}}});
  }
  const json::Value data = json::Object{
      {"chunk_size", std::uint64_t{kChunkTiles}},
      {"directory", directory},
      {"end", profile.end},
      {"labels", json::Array(profile.labels.texts.begin(), profile.labels.texts.end())},
      {"region_boundaries", json::Array{memory::kRegion1Start}},
      {"start", profile.start},
      {"tiles", std::move(tiles)},
  };
  // The text sits inside a script element: no "<" may close it.
  std::string out;
  for (const char ch : json::dump(data)) {
    // In JSON a "<" can occur only inside a string, where the parser turns this escape back into
    // the same character.
    if (ch == '<') out += "\\u003c";
    else out += ch;
  }
  return out;
}

std::expected<void, PackageBuildError> write_html(const Profile& profile, const std::filesystem::path& html) {
  std::filesystem::path data = html;
  // "placement-12.html" gets the directory "placement-12.data" beside it.
  data.replace_extension("data");
  // The directory comes first, then the chunks, and the page last, so a failure on the way does
  // not leave a new page that points to chunks never written.
  if (auto made = make_directories(data); !made) return made;
  // 35 tiles make chunks 0, 1 and 2 with 16, 16 and 3 tiles; a profile without tiles writes none.
  for (std::size_t k = 0; k * kChunkTiles < profile.tiles.size(); ++k) {
    json::Array chunk;
    const std::size_t end = std::min(profile.tiles.size(), (k + 1) * kChunkTiles);
    for (std::size_t i = k * kChunkTiles; i < end; ++i) {
      json::Array lanes;
      // A chunk nests tile, lane and entry in that order, and the script finds a row by position
      // alone. An empty lane therefore stays in place as an empty array.
      for (const auto& lane : allocation_lanes(profile.tiles[i])) {
        json::Array entries;
        for (const Allocation* a : lane) entries.push_back(allocation_value(*a));
        lanes.push_back(std::move(entries));
      }
      chunk.push_back(std::move(lanes));
    }
    if (auto w = write_text(data / fmt::format("tiles-{}.json", k), json::dump(chunk)); !w) return w;
  }
  std::string page(kPageTemplate);
  const auto marker = page.find(kPageMarker);
  KORVEL_INVARIANT(marker != std::string::npos, "placement page template has no data marker");
  // Lossy: a directory name that is not UTF-8 still names the chunks readably.
  page.replace(marker, kPageMarker.size(), page_data(profile, data.filename().string()));
  return write_text(html, page);
}

// Nothing is created on disk until the profile has been collected. The first failing step ends the
// call, and files written before it remain.
std::expected<void, PackageBuildError> write(const std::filesystem::path& directory, const low::LowProgram& program,
                                             const Placement& placement, const memory::TileMemoryMap& map,
                                             const ipu_package::Application& application) {
  auto profile = collect(program, placement, map, application);
  if (!profile) return std::unexpected(profile.error());
  if (auto made = make_directories(directory); !made) return made;
  // The process id keeps processes running side by side apart in a shared directory; a second call
  // from the same process replaces its own files.
  const std::string stem = fmt::format("placement-{}", ::getpid());
  if (auto w = write_text(directory / (stem + ".json"), index_json(*profile)); !w) return w;
  const std::filesystem::path html = directory / (stem + ".html");
  if (auto w = write_html(*profile, html); !w) return w;
  KORVEL_EVENT(Info, kTarget, "wrote exact tile placement profile", {"path", html.string()});
  return {};
}

}  // namespace zaz_ozazoda::place::profile
