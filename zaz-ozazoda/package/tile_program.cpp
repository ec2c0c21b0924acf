/*
 * Builds a complete D600 application from hand-written tile programs and initial memory contents.
 * Data is first cut at the host exchange aperture, and the part inside it is moved elsewhere and
 * copied back by an inserted step. One address map is shared by all tiles, so the runtime, host
 * programs and generated programs get the same addresses everywhere; each reservation must be made
 * before the next search for free space. Host programs and tile programs are produced twice, once
 * at a guessed address to learn their size and once at the address then allocated. Failures return
 * as PackageBuildError.
 */
#include "zaz-ozazoda/package/tile_program.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include "ipu-elf/toolchain.h"
#include "ipu-target/ipu21/topology.h"
#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/host/plan.h"
#include "zaz-ozazoda/kernel/build_plan.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/emit_package.h"
#include "zaz-ozazoda/package/runtime_link.h"
#include "zaz-ozazoda/package/tile_image.h"
#include "zaz-ozazoda/tile/emit/emit.h"

namespace zaz_ozazoda::package::tile_program {

namespace {

using memory::AddressRange;
using memory::TileMemoryMap;

// Tells code from data segments when host data ranges are gathered: kCodeSegmentFlags is 5 and has
// this bit, kDataSegmentFlags is 3 and does not.
constexpr std::uint32_t kCodeFlag = 4;
// Alignment of the guessed host program address; the final allocation of the host programs asks
// for 8 as well.
constexpr std::uint32_t kGateAlignment = 8;

// Narrows a size to 32 bits, or fails instead of dropping the high bits.
template <class T>
std::expected<std::uint32_t, PackageBuildError> to_u32(T value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(PackageBuildError::integer_conversion());
  return static_cast<std::uint32_t>(value);
}

// [address, address + length) of a piece, its length and end checked.
std::expected<AddressRange, PackageBuildError> piece_range(const TileProgramData& piece) {
  auto length = to_u32(piece.data.size());
  if (!length) return std::unexpected(std::move(length.error()));
  // Summed in 64 bits, so the check itself cannot wrap. The exclusive end must fit 32 bits too:
  // one byte at 0xffffffff would end at 0x100000000 and is refused.
  if (std::uint64_t{piece.address} + *length > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(PackageBuildError::invalid("tile data range overflow"));
  return AddressRange{piece.address, piece.address + *length};
}

// Returns the start alone, since callers already know the length they asked for.
std::expected<std::uint32_t, PackageBuildError> allocate_start(TileMemoryMap& map,
                                                                const memory::TileMemoryRequest& request) {
  auto region = map.allocate(request);
  if (!region) return std::unexpected(PackageBuildError(region.error()));
  return region->start;
}

// Stops at the first range the map refuses. Ranges reserved before that stay reserved, so the
// caller has to give up on the map.
std::expected<void, PackageBuildError> reserve_all(TileMemoryMap& map, const std::vector<AddressRange>& ranges,
                                                   const std::string& label) {
  for (const auto& range : ranges) {
    // Empty ranges do occur: an exchange step with no words gives a row whose start equals its
    // end.
    if (range.start >= range.end) continue;
    if (auto taken = map.reserve(label, range.start, range.end); !taken)
      return std::unexpected(PackageBuildError(taken.error()));
  }
  return {};
}

// Read here rather than through the artifact so that an unreadable object
// reports the operating system's error.
std::expected<std::vector<std::uint8_t>, PackageBuildError> read_object(const std::filesystem::path& path) {
  // Cleared so that a failed open does not report an error left by an earlier call.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(PackageBuildError::last_os_error(fmt::format("open {}", path.string())));
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(PackageBuildError::last_os_error(fmt::format("read {}", path.string())));
  return bytes;
}

// A binding of a single u32, held in one four-byte slice on the physical tile that carries logical
// tile 0.
ipu_package::Binding tile0_word(std::string name, std::uint32_t address) {
  return {std::move(name), "u32", {1}, {{ipu_target::ipu21::fabric::d600_physical(0), address, 0, 4}}};
}

}  // namespace

void debug_write(std::string& out, const TileProgramData& piece) {
  support::DebugStruct(out, "TileProgramData")
      .field("tile", piece.tile)
      .field("address", piece.address)
      .field("data", piece.data)
      .finish();
}

// Cuts each piece into at most three parts: below the aperture, above it and inside it. The inside
// parts are collected per tile and merged in a second pass, because the merged extent is known
// only after the last piece.
std::expected<ApertureSplit, PackageBuildError> split_aperture_data(std::span<const TileProgramData> data) {
  ApertureSplit split;
  std::map<std::uint16_t, std::vector<TileProgramData>> inside;
  for (const auto& piece : data) {
    auto range = piece_range(piece);
    if (!range) return std::unexpected(std::move(range.error()));
    // Copies the bytes at addresses from..to out of the piece. Both must lie within the piece's
    // range, as they are turned into offsets from its start.
    const auto part = [&](std::uint32_t from, std::uint32_t to) {
      const auto begin = piece.data.begin() + (from - range->start);
      return TileProgramData{{begin, begin + (to - from)}, from, piece.tile};
    };
    // The min and max clamp each part to the piece. For a piece wholly above the aperture, low_end
    // is the aperture's start, which is not above the piece's start, so no low part is made.
    const std::uint32_t low_end = std::min(range->end, kHostExchangeAperture.start);
    if (range->start < low_end) split.outside.push_back(part(range->start, low_end));
    const std::uint32_t high_start = std::max(range->start, kHostExchangeAperture.end);
    if (high_start < range->end) split.outside.push_back(part(high_start, range->end));
    const std::uint32_t in_start = std::max(range->start, kHostExchangeAperture.start);
    const std::uint32_t in_end = std::min(range->end, kHostExchangeAperture.end);
    if (in_start < in_end) inside[piece.tile].push_back(part(in_start, in_end));
  }
  // A list exists here only because a part was pushed into it, so none is empty and the first part
  // replaces both starting bounds. The map's order gives the ascending tiles.
  for (auto& [tile, pieces] : inside) {
    std::uint32_t start = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t end = 0;
    for (const auto& p : pieces) {
      start = std::min(start, p.address);
      end = std::max(end, static_cast<std::uint32_t>(p.address + p.data.size()));
    }
    // Inside the aperture, so rounding cannot leave it.
    start &= ~3u;
    // The copy step moves whole words, so both ends are widened to multiples of 4. Contents at
    // offsets 2..7 become 0..8: 2 rounds down to 0 and 7 + 3 = 10 rounds down to 8.
    end = (end + 3) & ~3u;
    TileProgramData merged{std::vector<std::uint8_t>(end - start, 0), start, tile};
    // Copying in input order is what lets a later piece win where two overlap; bytes that no piece
    // covers keep the zero fill.
    for (const auto& p : pieces) std::ranges::copy(p.data, merged.data.begin() + (p.address - start));
    split.aperture.push_back(std::move(merged));
  }
  return split;
}

// Adds to `rows` and does not clear it, which lets the recursion into repeat bodies gather into
// one map. A caller that wants one tile's rows must pass a fresh map.
std::expected<void, PackageBuildError> collect_exchange_rows(std::span<const tile::TileStep> steps,
                                                             std::map<std::uint32_t, std::uint32_t>& rows) {
  for (const auto& step : steps) {
    if (const auto* exchange = step.get_if<tile::TileStep::Exchange>()) {
      auto words = to_u32(exchange->words.size());
      if (!words) return std::unexpected(std::move(words.error()));
      // Four times 0x3fffffff is 0xfffffffc, the largest whole number of words whose byte size
      // fits 32 bits.
      if (*words > 0x3fffffff) return std::unexpected(PackageBuildError::invalid("exchange row size overflow"));
      const std::uint64_t end = std::uint64_t{exchange->address} + 4 * std::uint64_t{*words};
      if (end > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(PackageBuildError::invalid("exchange row range overflow"));
      // A new entry starts at 0, so the first end always replaces it. Rows with different starts
      // stay separate even if they overlap; merge_ranges joins them later.
      auto& entry = rows[exchange->address];
      entry = std::max(entry, static_cast<std::uint32_t>(end));
    } else if (const auto* repeat = step.get_if<tile::TileStep::Repeat>()) {
      if (auto nested = collect_exchange_rows(repeat->body, rows); !nested) return nested;
    }
  }
  return {};
}

void collect_compute_symbols(std::vector<std::string>& names, std::span<const tile::TileStep> steps) {
  for (const auto& step : steps) {
    if (const auto* call = step.get_if<tile::TileStep::Compute>()) {
      names.push_back(call->symbol);
    } else if (const auto* repeat = step.get_if<tile::TileStep::Repeat>()) {
      collect_compute_symbols(names, repeat->body);
    }
    // Checked for each kind of step, so a sampled repeat or exchange also pulls in the sampler,
    // not just a sampled compute call.
    if (step.sample_before || step.sample_after) names.emplace_back("tavrin_static_sample_cycle");
  }
}

std::vector<std::string> runtime_routines(std::span<const tile::TileProgram> programs, bool aperture_data) {
  std::vector<std::string> names = {"tavrin_static_complete", "tavrin_static_host_run", "tavrin_static_repeat_call",
                                    "tavrin_static_worker_barrier"};
  for (const auto& program : programs) collect_compute_symbols(names, program.steps);
  // Passed as a flag because the copy steps are not yet in the programs when this runs, so the
  // walk above cannot find the symbol.
  if (aperture_data) names.emplace_back(kApertureCopySymbol);
  // unique drops only neighbouring duplicates, so the names must be sorted first.
  std::ranges::sort(names);
  names.erase(std::ranges::unique(names).begin(), names.end());
  return names;
}

namespace {

// The programs, an ordered prefix of the `m` logical tiles, padded with empty
// ones to all of them, once every data piece is known to name one of them
// and hold bytes. The caller's programs stay as they are; the aperture copy
// steps go into these.
std::expected<std::vector<tile::TileProgram>, PackageBuildError> padded_programs(
    std::span<const tile::TileProgram> programs, std::span<const TileProgramData> data, std::size_t m) {
  bool ordered = programs.size() <= m;
  // Program i must name tile i, which lets later code use a logical tile number as an index into
  // the programs.
  for (std::size_t i = 0; ordered && i < programs.size(); ++i) ordered = programs[i].tile == i;
  if (!ordered)
    return std::unexpected(PackageBuildError::invalid(
        "finalized tile programs must be an ordered prefix of D600 logical tiles"));
  // Rejecting bad tile numbers here is what allows the per-tile vectors below to be indexed by
  // piece.tile without another check.
  if (std::ranges::any_of(data, [&](const TileProgramData& p) { return p.tile >= m || p.data.empty(); }))
    return std::unexpected(PackageBuildError::invalid("tile-program data has an invalid tile or empty payload"));
  std::vector<tile::TileProgram> working(programs.begin(), programs.end());
  working.reserve(m);
  // The cast keeps the value because the caller has checked that m fits 16 bits.
  for (std::size_t l = working.size(); l < m; ++l) working.push_back({{}, static_cast<std::uint16_t>(l)});
  return working;
}

// Every tile's data ranges and exchange row ranges, by logical tile.
struct TileLocalRanges {
  // Half-open ranges. Moved aperture contents are added here by move_aperture_data, so this is
  // complete only after that call.
  std::vector<std::vector<AddressRange>> data;
  std::vector<std::vector<AddressRange>> rows;
};

// The ranges of `pieces` and of the programs' exchange rows; no tile's data
// may overlap its rows.
std::expected<TileLocalRanges, PackageBuildError> tile_local_ranges(std::span<const TileProgramData> pieces,
                                                                     std::span<const tile::TileProgram> programs) {
  // Needs the padded programs: their count sizes both vectors, and data may name any tile up to
  // that count.
  const std::size_t m = programs.size();
  TileLocalRanges ranges{std::vector<std::vector<AddressRange>>(m), std::vector<std::vector<AddressRange>>(m)};
  for (const auto& piece : pieces) {
    auto range = piece_range(piece);
    if (!range) return std::unexpected(std::move(range.error()));
    ranges.data[piece.tile].push_back(*range);
  }
  for (std::size_t l = 0; l < m; ++l) {
    // A fresh map for each tile, since the same address on two tiles is two different memories.
    std::map<std::uint32_t, std::uint32_t> rows;
    if (auto collected = collect_exchange_rows(programs[l].steps, rows); !collected)
      return std::unexpected(std::move(collected.error()));
    for (const auto& [start, end] : rows) ranges.rows[l].push_back({start, end});
  }
  for (std::size_t l = 0; l < m; ++l) {
    for (const auto& d : ranges.data[l]) {
      for (const auto& r : ranges.rows[l]) {
        // Half-open ranges that only touch do not overlap: data ending at 0x100 beside a row
        // starting at 0x100 passes.
        if (d.start < r.end && r.start < d.end)
          return std::unexpected(PackageBuildError::invalid(fmt::format(
              "tile {} data at 0x{:x}..0x{:x} overlaps exchange row 0x{:x}..0x{:x}", l, d.start, d.end, r.start, r.end)));
      }
    }
  }
  return ranges;
}

// Moves the host aperture's initial contents to free memory of their tile,
// from kMovedDataStart on, and has the tile copy them home first.
std::expected<void, PackageBuildError> move_aperture_data(ApertureSplit& split, std::vector<tile::TileProgram>& working,
                                                          TileLocalRanges& ranges) {
  // The split left at most one piece per tile here, so a tile gets at most one copy step.
  for (auto& piece : split.aperture) {
    const std::uint16_t t = piece.tile;
    std::vector<AddressRange> taken = ranges.data[t];
    taken.insert(taken.end(), ranges.rows[t].begin(), ranges.rows[t].end());
    // Holds this tile's own ranges only, so several tiles may move their contents to the same
    // address. Clashes with the shared layout surface when reserve_tile_local reserves the moved
    // range.
    TileMemoryMap scratch;
    if (auto reserved = reserve_all(scratch, memory::merge_ranges(std::move(taken)), "replay data and rows"); !reserved)
      return std::unexpected(std::move(reserved.error()));
    auto length = to_u32(piece.data.size());
    if (!length) return std::unexpected(std::move(length.error()));
    auto moved = allocate_start(scratch, {"host aperture initial contents", kMovedDataStart, memory::kProgramData.end, *length, 4,
                                          4, 0});
    if (!moved) return std::unexpected(std::move(moved.error()));
    // The arguments are the new address, the number of words and the home address. A piece of 8
    // bytes gives a count of 2. This must be built before piece.address is overwritten below, or
    // the home address would be lost.
    tile::TileStep copy{tile::TileStep::Compute{kApertureCopySymbol,
                                                {storage::TileAddress::absolute(*moved)},
                                                {*length / 4},
                                                storage::TileAddress::absolute(piece.address)},
                        std::nullopt, std::nullopt};
    auto& steps = working[t].steps;
    // Placed in front so the aperture holds its contents before the caller's first step runs.
    steps.insert(steps.begin(), std::move(copy));
    ranges.data[t].push_back({*moved, *moved + *length});
    piece.address = *moved;
    // From here the piece is ordinary initial data and becomes a segment like the others.
    split.outside.push_back(std::move(piece));
  }
  return {};
}

// Reserves every tile's data and rows in the shared map, and the whole
// memory elements they touch in executable memory.
std::expected<void, PackageBuildError> reserve_tile_local(TileMemoryMap& map, const TileLocalRanges& ranges) {
  // Code shares one address across tiles, so a range used by one tile is closed to shared
  // allocations on all of them.
  std::vector<AddressRange> local;
  for (std::size_t l = 0; l < ranges.data.size(); ++l) {
    local.insert(local.end(), ranges.data[l].begin(), ranges.data[l].end());
    local.insert(local.end(), ranges.rows[l].begin(), ranges.rows[l].end());
  }
  // Ranges of different tiles can coincide or overlap; merging turns them into disjoint ones
  // before they are reserved.
  local = memory::merge_ranges(std::move(local));
  if (auto reserved = reserve_all(map, local, "tile-local data or exchange rows"); !reserved)
    return std::unexpected(std::move(reserved.error()));
  for (const auto& range : local) {
    // Only the part below the end of executable memory matters here, as code is placed nowhere
    // else.
    const std::uint32_t end = std::min(range.end, kExecutableRegion.end);
    if (range.start >= end) continue;
    // Rounds outward to whole elements: with element size E, a range from E + 4 to E + 8 covers E
    // to 2E.
    const std::uint32_t element_start = range.start / kMemoryElementBytes * kMemoryElementBytes;
    // The cut end is at most the executable region's end, so rounding up cannot wrap.
    const std::uint32_t element_end = (end + kMemoryElementBytes - 1) / kMemoryElementBytes * kMemoryElementBytes;
    // Asks for the gaps that are still free, because the data itself and perhaps parts of the
    // runtime are already reserved in these elements.
    if (auto reserved = reserve_all(map, map.free_ranges(element_start, element_end), "tile data memory elements");
        !reserved)
      return std::unexpected(std::move(reserved.error()));
  }
  return {};
}

}  // namespace

// The order of the phases matters. The runtime, fixed memory and tile data are reserved first
// because their places are given; host programs, host data and generated programs then take what
// is left. Tiles are numbered logically in the inputs and physically in the images, with
// `physical` translating.
std::expected<ipu_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const tile::TileProgram> programs, std::span<const TileProgramData> data,
    std::span<const ipu_package::Binding> outputs, const ipu_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source) {
  const auto device = ipu_target::Topology::d600();
  const std::size_t m = device.tile_count();
  // Makes the 16-bit casts of tile numbers below lossless.
  KORVEL_INVARIANT(m <= std::numeric_limits<std::uint16_t>::max(), "D600 has {} tiles", m);
  const auto tiles = static_cast<std::uint16_t>(m);
  const auto physical = device.physical_tiles();

  auto padded = padded_programs(programs, data, m);
  if (!padded) return std::unexpected(std::move(padded.error()));
  std::vector<tile::TileProgram>& working = *padded;

  auto split = split_aperture_data(data);
  if (!split) return std::unexpected(std::move(split.error()));

  auto artifact = toolchain.compile(runtime_source, "static_runtime", {});
  if (!artifact) return std::unexpected(PackageBuildError(std::move(artifact.error())));
  auto object = read_object(artifact->object);
  if (!object) return std::unexpected(std::move(object.error()));
  const std::vector<std::vector<std::uint8_t>> objects{std::move(*object)};
  const kernel::build::KernelBuildPlan no_kernels;

  // Computed before move_aperture_data inserts the copy steps, hence the separate flag.
  const auto retained = runtime_routines(working, !split->aperture.empty());

  // This link, made with zeros, supplies the segments to reserve and the symbol addresses for the
  // emitter. build_tile links again for each tile.
  auto symbols = runtime_symbols(0, 0, 0);
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  auto linked = link_runtime(objects, *symbols, no_kernels, retained);
  if (!linked) return std::unexpected(std::move(linked.error()));

  TileMemoryMap map;
  if (auto reserved = reserve_linked_image(map, linked->segments, "linked runtime"); !reserved)
    return std::unexpected(std::move(reserved.error()));
  std::vector<AddressRange> executable;
  for (const auto& segment : linked->segments) executable.push_back({segment.address, segment.end});
  if (auto protectedd = protect_executable_elements(map, executable); !protectedd)
    return std::unexpected(std::move(protectedd.error()));
  if (auto fixed = reserve_fixed_runtime_memory(map); !fixed) return std::unexpected(std::move(fixed.error()));

  auto ranges = tile_local_ranges(split->outside, working);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  // Must come after the ranges are known, as it searches around them, and before they are
  // reserved, as it adds the moved contents to them.
  if (auto moved = move_aperture_data(*split, working, *ranges); !moved) return std::unexpected(std::move(moved.error()));
  if (auto reserved = reserve_tile_local(map, *ranges); !reserved) return std::unexpected(std::move(reserved.error()));

  // Tile 0's run gate and finish word: the profile words, which nothing samples here.
  const std::vector<ipu_package::Binding> inputs{tile0_word("run-gate", memory::kStartCycleWord)};
  std::vector<ipu_package::Binding> readback(outputs.begin(), outputs.end());
  readback.push_back(tile0_word("run-finish", memory::kEndCycleWord));

  // A guess only, as the size of the host programs is still unknown.
  auto host_base = map.next_free(kExecutableRegion.start, kExecutableRegion.start, kExecutableRegion.end,
                                 kGateAlignment, "host programs");
  if (!host_base) return std::unexpected(PackageBuildError(host_base.error()));
  // Reads the map anew at each call, so the second plan no longer sees the space that the host
  // programs have taken. Each tile gets the same list.
  const auto host_ranges = [&] {
    return std::vector<std::vector<AddressRange>>(m, map.free_ranges(memory::kProgramData.start, memory::kProgramData.end));
  };
  // Only the code size of this plan is used; its addresses are dropped.
  auto first_plan = host::plan({}, inputs, readback, tiles, *host_base, host_ranges());
  if (!first_plan) return std::unexpected(std::move(first_plan.error()));
  if (first_plan->host_code_end < *host_base)
    return std::unexpected(PackageBuildError::invalid("host program size underflow"));
  const std::uint32_t host_code_bytes = first_plan->host_code_end - *host_base;

  auto host_code = allocate_start(
      map, {"host programs", kExecutableRegion.start, kExecutableRegion.end, host_code_bytes, 8, 8, 0});
  if (!host_code) return std::unexpected(std::move(host_code.error()));
  const std::vector<AddressRange> host_executable{{*host_code, *host_code + host_code_bytes}};
  if (auto protectedd = protect_executable_elements(map, host_executable); !protectedd)
    return std::unexpected(std::move(protectedd.error()));

  // Planned again because the allocated address may differ from the guess and the free ranges have
  // shrunk.
  auto plan = host::plan({}, inputs, readback, tiles, *host_code, host_ranges());
  if (!plan) return std::unexpected(std::move(plan.error()));
  // A smaller result still fits the reserved space; a larger one would run into whatever comes
  // after it.
  if (plan->host_code_end < *host_code || plan->host_code_end - *host_code > host_code_bytes)
    return std::unexpected(PackageBuildError::invalid("host program grew after placement"));

  // Data segments of all tiles are pooled and reserved so that the generated programs cannot be
  // placed over them.
  std::vector<AddressRange> host_data;
  for (const auto& segments : plan->tile_segments)
    for (const auto& segment : segments)
      if ((segment.flags & kCodeFlag) == 0 && segment.memory_size > 0) {
        if (std::uint64_t{segment.address} + segment.memory_size > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(PackageBuildError::invalid("host program data range overflow"));
        host_data.push_back({segment.address, segment.address + segment.memory_size});
      }
  if (auto reserved = reserve_all(map, memory::merge_ranges(std::move(host_data)), "host program data"); !reserved)
    return std::unexpected(std::move(reserved.error()));

  // The same two passes as for the host programs: emit at a provisional base, measure, allocate,
  // emit again.
  auto provisional = map.next_free(kExecutableRegion.start, kExecutableRegion.start, kExecutableRegion.end, 8,
                                   "generated tile programs");
  if (!provisional) return std::unexpected(PackageBuildError(provisional.error()));
  const tile::emit::SymbolTable table(linked->symbols.begin(), linked->symbols.end());
  // Emits every program at one common base. Results follow logical tile order, while the host
  // plan's programs are looked up by physical tile.
  const auto emit_all = [&](std::uint32_t base)
      -> std::expected<std::vector<tile::emit::GeneratedProgram>, PackageBuildError> {
    tile::emit::EmitOptions options;
    options.base = base;
    options.invocations = 1;
    std::vector<tile::emit::GeneratedProgram> generated;
    generated.reserve(m);
    for (const auto& program : working) {
      auto emitted = tile::emit::emit(program, table, plan->programs.at(physical[program.tile]), options);
      if (!emitted) return std::unexpected(PackageBuildError(std::move(emitted.error())));
      generated.push_back(std::move(*emitted));
    }
    return generated;
  };
  auto sized = emit_all(*provisional);
  if (!sized) return std::unexpected(std::move(sized.error()));
  std::size_t largest = 0;
  // One address range serves all tiles, so it must hold the largest program: sizes of 40, 96 and
  // 64 bytes reserve 96.
  for (const auto& program : *sized) largest = std::max(largest, program.code.size());
  auto code_bytes = to_u32(largest);
  if (!code_bytes) return std::unexpected(std::move(code_bytes.error()));

  auto code = allocate_start(map, {"generated tile programs", kExecutableRegion.start, kExecutableRegion.end,
                                   *code_bytes, 8, kMemoryElementBytes, 0});
  if (!code) return std::unexpected(std::move(code.error()));
  auto generated = emit_all(*code);
  if (!generated) return std::unexpected(std::move(generated.error()));

  // Indexed by physical tile, unlike the programs and ranges above.
  std::vector<std::vector<ipu_package::Segment>> segments(m);
  for (auto& piece : split->outside) {
    auto size = to_u32(piece.data.size());
    if (!size) return std::unexpected(std::move(size.error()));
    segments[physical[piece.tile]].push_back({piece.address, *size, kDataSegmentFlags, std::move(piece.data)});
  }
  for (std::size_t p = 0; p < m; ++p)
    segments[p].insert(segments[p].end(), plan->tile_segments.at(p).begin(), plan->tile_segments.at(p).end());

  std::vector<ipu_package::TileImage> images;
  images.reserve(m);
  for (std::uint16_t l = 0; l < tiles; ++l) {
    const std::uint16_t p = physical[l];
    // Takes both numbers of the tile; the generated program is found by the logical one and the
    // segments by the physical one.
    auto image = build_tile(p, l, (*generated)[l], segments[p], objects, no_kernels, retained, *code,
                            plan->staging_address);
    if (!image) return std::unexpected(std::move(image.error()));
    images.push_back(std::move(*image));
  }

  // "completion" is not planned as host exchange, so it goes last: every
  // other output then sits where "run" returns its bytes.
  auto application = assemble_application(std::move(images), std::move(readback), *linked, std::move(*plan));
  if (!application) return std::unexpected(std::move(application.error()));
  for (std::uint16_t l = 0; l < tiles; ++l) {
    if (auto added = add_generated_debug_map(*application, physical[l], *code, (*generated)[l]); !added)
      return std::unexpected(std::move(added.error()));
  }
  application->inputs = inputs;
  // Runs last so that it sees the inputs and the debug maps as well.
  if (auto valid = application->validate(); !valid) return std::unexpected(PackageBuildError(std::move(valid.error())));
  KORVEL_EVENT(Debug, kPackageLogTarget, "built tile-program package", {"programs", programs.size()},
               {"data_pieces", data.size()}, {"code_address", *code});
  return application;
}

}  // namespace zaz_ozazoda::package::tile_program
