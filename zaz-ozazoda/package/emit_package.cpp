/*
 * Turns a placed low-level program into a validated application in two stages. Code generation
 * binds the program's data, plans the host exchange, then lowers and emits one program per device
 * tile; linking consumes that result, builds one image per tile and assembles the application
 * around them. Per-tile lists are indexed by device tile, and support.logical_tiles maps such an
 * index to the logical tile that placement and exchange activities use, so the two kinds of index
 * must not be mixed. The sizes reserved in the support data were fixed earlier, so both stages
 * check the final sizes against them and fail on overflow.
 */
#include "zaz-ozazoda/package/emit_package.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "ipu-target/ipu21/topology.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/package/bindings.h"
#include "zaz-ozazoda/package/build_phase.h"
#include "zaz-ozazoda/package/profile_instrumentation.h"
#include "zaz-ozazoda/package/runtime_link.h"
#include "zaz-ozazoda/package/tile_image.h"
#include "zaz-ozazoda/tile/lowering.h"

namespace zaz_ozazoda::package {

namespace {

using memory::AddressRange;

// Bit tested in the flags of a host program segment; only segments that carry it become debug
// regions.
constexpr std::uint32_t kCodeFlag = 4;

template <class T>
std::expected<std::uint32_t, PackageBuildError> to_u32(T value) {
  // The limit itself passes: 4294967295 converts, 4294967296 is an error instead of wrapping to 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(PackageBuildError::integer_conversion());
  return static_cast<std::uint32_t>(value);
}

// One lowered tile, with its profile plan when profiling.
struct PreparedTile {
  // Emptied once the tile's code is emitted, while the profile plan stays until the generated code
  // is put together.
  tile::TileProgram program;
  std::optional<ipu_package::TileProfilePlan> profile;
};

// The host-data ranges of every physical tile: what placement left free on
// the tiles it placed, the support ranges elsewhere, and the host descriptor
// region on every tile.
std::expected<std::vector<std::vector<AddressRange>>, PackageBuildError> host_data_ranges(
    const place::Placement& placement, const ipu_target::Topology& device, const PackageSupport& support) {
  // The host exchange aperture is filtered out here so that it is not offered as ordinary host
  // data space.
  std::vector<AddressRange> defaults;
  for (const auto& range : support.available_ranges)
    if (range != kHostExchangeAperture) defaults.push_back(range);
  auto ranges = bindings::auxiliary_ranges(placement, device, static_cast<std::uint16_t>(device.tile_count()), defaults);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  if (support.host_data_allocation) {
    const AddressRange descriptors{support.host_data_allocation->start, support.host_data_allocation->end};
    for (auto& list : *ranges) {
      // The descriptor region may start below ranges already in the list, so the list is sorted
      // again by start, then by end. With 100-200 and 300-400 in the list, adding 50-80 puts it
      // first.
      list.push_back(descriptors);
      if (list.size() >= 2)
        std::ranges::sort(list, [](const AddressRange& a, const AddressRange& b) {
          return std::pair(a.start, a.end) < std::pair(b.start, b.end);
        });
    }
  }
  return ranges;
}

// The final rows must fit the table reservation, short of its guard bytes.
std::expected<void, PackageBuildError> check_exchange_tables(const memory::TileMemoryRegion& tables,
                                                             std::uint32_t rows_end, std::uint64_t budget) {
  // Sizes are worked out in 64 bits, and each subtraction is clamped to zero, since an end below
  // its start would otherwise wrap to a huge unsigned value.
  const std::uint64_t start = tables.start;
  const std::uint64_t planned = tables.end > tables.start ? tables.end - tables.start : 0;
  const std::uint64_t final_bytes = rows_end > start ? rows_end - start : 0;
  const std::uint64_t reserved_end = tables.reserved.end;
  const std::uint64_t limit = reserved_end >= kExchangeTableGuardBytes ? reserved_end - kExchangeTableGuardBytes : 0;
  const std::uint64_t capacity = limit > start ? limit - start : 0;
  KORVEL_EVENT(Debug, kPackageLogTarget, "checked final exchange table capacity", {"planned_bytes", planned},
               {"final_bytes", final_bytes}, {"capacity_bytes", capacity});
  // The budget limits the byte count, the reservation limits the end address. Rows from 1000 to
  // 1600 take 600 bytes, so a budget of 500 fails here even if the reservation has room. When both
  // are exceeded, the budget error is the one returned.
  if (budget < final_bytes)
    return std::unexpected(PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{final_bytes, budget}));
  if (rows_end > limit)
    return std::unexpected(PackageBuildError::invalid(fmt::format(
        "final exchange rows require {} bytes; planned {}, reserved capacity {}", final_bytes, planned, capacity)));
  return {};
}

// Every tile's code; with `released`, the phases `phases` names, each
// tile's activities go once nothing more of its code reads them.
std::expected<GeneratedTileCode, PackageBuildError> generate_code(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases, const PackageSupport& support,
    const compile::config::PipelineConfig& config, std::uint32_t invocation_count,
    std::vector<exchange::PhysicalExchangePhase>* released) {
  // Two tile counts are in play: n covers the tiles the program uses, m below covers the whole
  // device. The topology built from n serves the bindings, while the host data ranges, the profile
  // buffers and the per-tile loops go by m.
  const std::uint16_t n = program.graph->tile_count;
  std::vector<std::uint16_t> program_physical;
  program_physical.reserve(n);
  for (std::uint16_t t = 0; t < n; ++t) program_physical.push_back(ipu_target::ipu21::fabric::d600_physical(t));
  auto topology = ipu_target::Topology::make(std::move(program_physical));
  if (!topology) return std::unexpected(PackageBuildError(topology.error()));
  const auto device = ipu_target::Topology::d600();
  // Guards the narrowing to 16 bits just below; host_data_ranges repeats that cast without a check
  // of its own and relies on this one.
  if (device.tile_count() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(PackageBuildError::integer_conversion());
  const auto m = static_cast<std::uint16_t>(device.tile_count());
  KORVEL_INVARIANT(support.logical_tiles.size() == m, "support sizing gave {} logical tiles for {} device tiles",
                   support.logical_tiles.size(), m);

  // Indexed by logical tile, unlike the lists that follow device tiles, so the lookup during
  // preparation uses l and not p.
  std::optional<std::vector<std::uint32_t>> profile_addresses;
  if (config.profiling) {
    profile_addresses.emplace();
    profile_addresses->reserve(m);
    for (std::uint16_t l = 0; l < m; ++l) {
      // The cycle buffer is the first auxiliary entry of a logical tile. With profiling on, each
      // of the m logical tiles needs one, including those beyond the program's own n tiles.
      KORVEL_INVARIANT(l < placement.auxiliary.size() && !placement.auxiliary[l].empty(),
                       "logical tile {} has no placed cycle profile buffer", l);
      profile_addresses->push_back(placement.auxiliary[l].front().address);
    }
  }
  std::optional<std::span<const std::uint32_t>> profile_view;
  // The view does not own the addresses, so the vector must not be changed or resized while it is
  // in use.
  if (profile_addresses) profile_view = std::span<const std::uint32_t>(*profile_addresses);

  auto bound = bindings::PackageBindings::make(program, placement, *topology, support.logical_tiles, profile_view);
  if (!bound) return std::unexpected(std::move(bound.error()));

  auto ranges = host_data_ranges(placement, device, support);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  // Needs the bindings and the free ranges worked out above, and yields both the exchange calls
  // and one host program per device tile that emission reads later.
  auto plan = host::plan(bound->weights, bound->inputs, bound->outputs, m, support.host_code_base, *ranges);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The emitted tile code gets the same count through its options; the two must agree, or the host
  // and the tiles would run a different number of times.
  for (auto& call : plan->exchange.calls)
    if (call.name == "run") call.invocations = invocation_count;

  // Comes before the subtraction below, which is unsigned and would wrap if the end lay under the
  // base.
  if (plan->host_code_end < support.host_code_base)
    return std::unexpected(PackageBuildError::invalid("host program end precedes its base"));
  // The space for host code was set aside before the final plan existed, so the real size is
  // compared with it here. With a base of 1000, an end of 1600 and 512 bytes reserved, the 600
  // bytes required are an error.
  if (const std::uint32_t required = plan->host_code_end - support.host_code_base; required > support.host_code_bytes)
    return std::unexpected(PackageBuildError::invalid(fmt::format(
        "host program grew after tensor placement: reserved {}, requires {} bytes", support.host_code_bytes, required)));

  auto lowering = tile::TileProgramLowering::make(program, placement, support.kernel_plan, phases,
                                                  support.exchange_table_address, m, true);
  if (!lowering) return std::unexpected(PackageBuildError(std::move(lowering.error())));
  // Checked before a single tile is lowered, so tables that do not fit end the build without the
  // cost of the per-tile work.
  if (support.exchange_table_allocation) {
    if (auto checked =
            check_exchange_tables(*support.exchange_table_allocation, lowering->end(), config.exchange_table_budget_bytes);
        !checked)
      return std::unexpected(std::move(checked.error()));
  }

  if (released != nullptr) {
    // A tile's activities go with the tile: two tiles of one logical tile
    // would read what the other has let go.
    std::vector<bool> seen(m, false);
    // Together with the size check above, distinct values below m make the list a permutation of
    // the logical tiles, so exactly one task releases the activities of each. For m = 3 the list
    // 2, 0, 1 passes, and 2, 0, 2 trips the invariant at its last entry.
    for (const std::uint16_t l : support.logical_tiles) {
      KORVEL_INVARIANT(l < m && !seen[l], "logical tile {} is placed on two device tiles", l);
      seen[l] = true;
    }
  }
  // The tasks share the lowering and the phases. Each touches only the activity slot of its own
  // logical tile, which is what lets the slots be cleared while other tiles are still being
  // lowered.
  auto prepared = build_phase(phase::kPrepareTileCode, [&] {
    return ::support::parallel::try_map(
        support.logical_tiles.size(), [&](std::size_t p) -> std::expected<PreparedTile, PackageBuildError> {
          const std::uint16_t l = support.logical_tiles[p];
          auto lowered = lowering->lower_tile(l);
          if (!lowered) return std::unexpected(PackageBuildError(std::move(lowered.error())));
          PreparedTile tile{std::move(*lowered), std::nullopt};
          if (profile_addresses) {
            auto physical = to_u32(p);
            if (!physical) return std::unexpected(std::move(physical.error()));
            // Takes the exchange phases as well, so it has to run before the release below: when
            // activities are released, `released` and `phases` name the same vector.
            auto profile =
                profile::instrument_profile(program, phases, l, *physical, tile.program, (*profile_addresses)[l]);
            if (!profile) return std::unexpected(std::move(profile.error()));
            tile.profile = std::move(*profile);
          }
          // Only this tile's task reads the tile's activities, and it is done
          // with them.
          if (released != nullptr)
            for (exchange::PhysicalExchangePhase& phase : *released)
              if (l < phase.activities.size()) phase.activities[l] = std::vector<exchange::ExchangeActivity>();
          return tile;
        });
  });
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  tile::emit::EmitOptions options;
  // The sample words are set only when profiling; otherwise the options keep their defaults.
  if (config.profiling) {
    options.start_sample = kStartCycleWord;
    options.end_sample = kEndCycleWord;
  }
  // The same address is handed to the image builder and the debug map when linking, so the code
  // must be emitted for exactly this base.
  options.base = support.code_address;
  options.invocations = invocation_count;
  // Built once and shared by the emitting tasks, which only read it.
  const tile::emit::SymbolTable symbols(support.linked_image.symbols.begin(), support.linked_image.symbols.end());
  auto generated = build_phase(
      phase::kEmitTileCode, [&]() -> std::expected<std::vector<tile::emit::GeneratedProgram>, PackageBuildError> {
        // Tiles are emitted side by side; the first failing tile in tile order names the error.
        auto emitted = ::support::parallel::map(
            prepared->size(), [&](std::size_t p) -> std::expected<tile::emit::GeneratedProgram, PackageBuildError> {
              // Programs, host programs and results all use the device tile p as index, so the
              // output order follows the tiles and not the order in which tasks finish.
              auto one = tile::emit::emit((*prepared)[p].program, symbols, plan->programs.at(p), options);
              if (!one) return std::unexpected(PackageBuildError(std::move(one.error())));
              // Emitted, the tile's steps are not needed again.
              (*prepared)[p].program = {};
              return std::move(*one);
            });
        std::vector<tile::emit::GeneratedProgram> programs;
        programs.reserve(emitted.size());
        // A failure in one tile surfaces only here, after the map has returned, and the programs
        // gathered so far are dropped with it.
        for (auto& one : emitted) {
          if (!one) return std::unexpected(std::move(one.error()));
          programs.push_back(std::move(*one));
        }
        return programs;
      });
  if (!generated) return std::unexpected(std::move(generated.error()));

  // One code reservation size applies to all tiles, so linking needs only the largest program to
  // decide whether they fit.
  std::size_t largest = 0;
  for (const auto& program_code : *generated) largest = std::max(largest, program_code.code.size());
  auto largest_code = to_u32(largest);
  if (!largest_code) return std::unexpected(std::move(largest_code.error()));

  // The host plan is moved only now because the emitting tasks read its programs by reference.
  GeneratedTileCode code{std::move(*bound), std::move(*plan), std::move(*generated), {}, *largest_code};
  // Tiles without profile steps are left out, so an entry's position in profile_tiles is not its
  // tile number.
  for (auto& tile : *prepared)
    if (tile.profile && !tile.profile->steps.empty()) code.profile_tiles.push_back(std::move(*tile.profile));
  return code;
}

}  // namespace

// Leaves the caller's phases untouched, at the price of holding the activities in memory through
// emission.
std::expected<GeneratedTileCode, PackageBuildError> generate_tile_code(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases, const PackageSupport& support,
    const compile::config::PipelineConfig& config, std::uint32_t invocation_count) {
  return generate_code(program, placement, phases, support, config, invocation_count, nullptr);
}

// Uses up the activities in the caller's phases to lower peak memory. A failure can come after
// some tiles have already been released, so the phases must not be used for another generation,
// whatever the result.
std::expected<GeneratedTileCode, PackageBuildError> generate_tile_code_releasing_activities(
    const low::LowProgram& program, const place::Placement& placement,
    std::vector<exchange::PhysicalExchangePhase>& phases, const PackageSupport& support,
    const compile::config::PipelineConfig& config, std::uint32_t invocation_count) {
  return generate_code(program, placement, phases, support, config, invocation_count, &phases);
}

// Takes the generated code by value because it is dismantled on the way: programs are cleared tile
// by tile, then the host plan and the bindings are moved into the application.
std::expected<ipu_package::Application, PackageBuildError> link_tile_code(GeneratedTileCode code,
                                                                          const PackageSupport& support) {
  if (code.largest_code_bytes > support.generated_code_bytes)
    return std::unexpected(PackageBuildError::invalid(fmt::format(
        "generated tile code requires {} bytes; reserved {}", code.largest_code_bytes, support.generated_code_bytes)));
  const std::size_t m = support.logical_tiles.size();
  // Tiles are linked side by side (each is linked anew, sharing nothing). A
  // tile's generated code and rows go as soon as its image holds a copy; only
  // their debug regions stay, to follow the linked executable's. The first
  // failing tile in tile order names the error.
  struct BuiltTile {
    ipu_package::TileImage image;
    ipu_package::Application generated_map;  // the tile's debug regions
  };
  auto built = build_phase(phase::kBuildTileImages,
                           [&]() -> std::expected<std::vector<BuiltTile>, PackageBuildError> {
                             auto tiles = ::support::parallel::map(
                                 m, [&](std::size_t p) -> std::expected<BuiltTile, PackageBuildError> {
                                   auto tile = to_u32(p);
                                   if (!tile) return std::unexpected(std::move(tile.error()));
                                   // Reads the tile's host segments and the staging address from
                                   // code.host, which therefore has to stay whole until the map
                                   // over the tiles has finished.
                                   auto image = build_tile(static_cast<std::uint16_t>(p), support.logical_tiles[p],
                                                           code.programs.at(p), code.host.tile_segments.at(p),
                                                           support.link_objects, support.kernel_plan,
                                                           support.retained_symbols, support.code_address,
                                                           code.host.staging_address);
                                   if (!image) return std::unexpected(std::move(image.error()));
                                   BuiltTile out{std::move(*image), {}};
                                   // Needs the code size and the rows of the program, so it must
                                   // run before the program is cleared below.
                                   if (auto added = add_generated_debug_map(out.generated_map, *tile,
                                                                            support.code_address, code.programs[p]);
                                       !added)
                                     return std::unexpected(std::move(added.error()));
                                   // Each task clears only its own element, and the vector is
                                   // never resized here, so the tasks do not disturb each other.
                                   code.programs[p] = {};
                                   return out;
                                 });
                             std::vector<BuiltTile> ok;
                             ok.reserve(m);
                             for (auto& tile : tiles) {
                               if (!tile) return std::unexpected(std::move(tile.error()));
                               ok.push_back(std::move(*tile));
                             }
                             return ok;
                           });
  if (!built) return std::unexpected(std::move(built.error()));

  std::vector<ipu_package::TileImage> images;
  images.reserve(m);
  for (BuiltTile& tile : *built) images.push_back(std::move(tile.image));
  // Only the outputs pass through the assembly, which appends one of its own; the inputs and
  // weights are moved in directly further down.
  auto application = assemble_application(std::move(images), std::move(code.bindings.outputs), support.linked_image,
                                          std::move(code.host));
  if (!application) return std::unexpected(std::move(application.error()));
  // Appended after the assembly so that the linked executable and host program regions come first,
  // followed by the generated regions in device tile order.
  for (BuiltTile& tile : *built) {
    auto& regions = tile.generated_map.debug_regions;
    application->debug_regions.insert(application->debug_regions.end(), std::make_move_iterator(regions.begin()),
                                      std::make_move_iterator(regions.end()));
  }
  application->inputs = std::move(code.bindings.inputs);
  application->weights = std::move(code.bindings.weights);
  application->profile_tiles = std::move(code.profile_tiles);
  // Comes last, since the check has to see the application with its inputs, weights, profile tiles
  // and debug regions in place.
  if (auto valid = application->validate(); !valid) return std::unexpected(PackageBuildError(std::move(valid.error())));
  return application;
}

// Runs both stages in one go and uses the generation that keeps the caller's activities.
std::expected<ipu_package::Application, PackageBuildError> emit_package(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases, const PackageSupport& support,
    const compile::config::PipelineConfig& config, std::uint32_t invocation_count) {
  auto code = generate_tile_code(program, placement, phases, support, config, invocation_count);
  if (!code) return std::unexpected(std::move(code.error()));
  return link_tile_code(std::move(*code), support);
}

std::expected<ipu_package::Application, PackageBuildError> assemble_application(
    std::vector<ipu_package::TileImage> images, std::vector<ipu_package::Binding> outputs,
    const ipu_elf::LinkedImage& linked, host::HostPackagePlan plan) {
  // Puts the images in physical tile order whatever order the caller supplies.
  std::ranges::stable_sort(images, {}, &ipu_package::TileImage::physical_tile);
  // Goes at the end so that the indexes of the program's own outputs do not shift.
  outputs.push_back({"completion", "u32", {1}, {{0, kCompletionWord, 0, 4}}});

  ipu_package::Application application;
  application.tiles = std::move(images);
  application.outputs = std::move(outputs);
  application.host_exchange = std::move(plan.exchange);
  application.entry_points = {{"run", 0, 0}};

  for (const auto& segment : linked.segments)
    application.debug_regions.push_back(
        {"linked executable", ipu_package::kEveryTile, segment.address, segment.end - segment.address});
  for (const auto& [name, address] : linked.symbols) {
    // Symbols outside the linked segments are dropped. The end is exclusive: for a segment from
    // 0x100 to 0x200, a symbol at 0x1ff is kept, and one at 0x200 is kept only if another segment
    // holds that address.
    const bool inside = std::ranges::any_of(
        linked.segments, [&](const ipu_elf::LinkedSegment& s) { return address >= s.address && address < s.end; });
    if (inside) application.debug_symbols.push_back({name, address});
  }
  // Symbols that share an address keep the order the linker result gave them.
  std::ranges::stable_sort(application.debug_symbols, {}, &ipu_package::DebugSymbol::address);

  // The position in tile_segments is the device tile number, so this list must not be compacted or
  // reordered before it gets here.
  for (std::size_t t = 0; t < plan.tile_segments.size(); ++t) {
    for (const auto& segment : plan.tile_segments[t]) {
      if ((segment.flags & kCodeFlag) == 0 || segment.memory_size == 0) continue;
      auto tile = to_u32(t);
      if (!tile) return std::unexpected(std::move(tile.error()));
      application.debug_regions.push_back({"host exchange program", *tile, segment.address, segment.memory_size});
    }
  }
  return application;
}

// Adds one region for the code and one for each row that has words. On failure the regions added
// so far stay in the application; link_tile_code then gives up the whole build, so they go no
// further.
std::expected<void, PackageBuildError> add_generated_debug_map(ipu_package::Application& application,
                                                               std::uint32_t physical_tile, std::uint32_t code_address,
                                                               const tile::emit::GeneratedProgram& program) {
  if (!program.code.empty()) {
    auto size = to_u32(program.code.size());
    if (!size) return std::unexpected(std::move(size.error()));
    application.debug_regions.push_back({"generated tile program", physical_tile, code_address, *size});
  }
  for (const auto& row : program.rows) {
    if (row.words.empty()) continue;
    auto words = to_u32(row.words.size());
    if (!words) return std::unexpected(std::move(words.error()));
    // Keeps the byte size below within 32 bits: 4 times 0x3fffffff is 0xfffffffc, while one more
    // word would wrap to 0.
    if (*words > 0x3fffffff) return std::unexpected(PackageBuildError::invalid("exchange debug range overflow"));
    application.debug_regions.push_back({"exchange row", physical_tile, row.address, 4 * *words});
  }
  return {};
}

}  // namespace zaz_ozazoda::package
