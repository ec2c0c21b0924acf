/*
 * Works out the memory one placed program's package needs on a tile besides its program data, and
 * reserves it in a single memory map that stands for all D600 tiles, so sizes for tables and code
 * are the largest over the tiles. The order matters: the linked runtime and fixed runtime memory
 * are reserved first, the host programs are planned and placed around them, and then each tile's
 * program is emitted on trial to measure it. Only after that are the generated code, exchange
 * tables and host descriptors allocated, and whatever is still free is published for program data.
 * The steps share one PackageSupport that is filled as they go, and the first failing step ends
 * the sizing with its error.
 */
#include "zaz-ozazoda/package/package_support.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "ipu-target/ipu21/topology.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/host/plan.h"
#include "zaz-ozazoda/package/bindings.h"
#include "zaz-ozazoda/package/build_phase.h"
#include "zaz-ozazoda/package/profile_instrumentation.h"
#include "zaz-ozazoda/package/runtime_link.h"
#include "zaz-ozazoda/tile/emit/emit.h"
#include "zaz-ozazoda/tile/lowering.h"
#include "zaz-ozazoda/tile/row_layout.h"

namespace zaz_ozazoda::package {

namespace {

using memory::AddressRange;

// Formats ranges for the log events only: {0x10, 0x20} and {0x40, 0x80} become "[(0x10, 0x20),
// (0x40, 0x80)]", and an empty list becomes "[]".
std::string range_list(const std::vector<AddressRange>& ranges) {
  std::string out = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({:#x}, {:#x})", ranges[i].start, ranges[i].end);
  }
  return out + "]";
}

// Samples one tile's buffer must hold for `steps` profile steps.
std::expected<std::uint32_t, PackageBuildError> profile_samples(std::uint64_t steps) {
  // Rejected before the addition so that steps + 1 still fits 32 bits. N steps take N + 1 samples:
  // 3 steps need 4, and a tile with no steps still needs 1.
  if (steps >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected(PackageBuildError::integer_conversion());
  const std::uint64_t samples = steps + 1;
  if (samples > kMaxProfileSamples) return std::unexpected(PackageBuildError::invalid("profile storage size overflow"));
  return static_cast<std::uint32_t>(samples);
}

// For callers that need just the address. The exchange tables and host descriptors call `allocate`
// themselves because they keep the whole region.
std::expected<std::uint32_t, PackageBuildError> allocate_start(memory::TileMemoryMap& map,
                                                                const memory::TileMemoryRequest& request) {
  auto region = map.allocate(request);
  if (!region) return std::unexpected(PackageBuildError(region.error()));
  return region->start;
}

}  // namespace

// Names are gathered by what the program uses, so the runtime link is asked to keep only those.
// The result must be stored in the support before the runtime is linked, since the link reads it
// from there.
std::vector<std::string> support_retained_symbols(const low::LowProgram& program, bool profiling) {
  std::vector<std::string> names = {"tavrin_static_complete"};
  const low::TileGraph& graph = *program.graph;
  if (!graph.exchange_phases.empty()) {
    names.emplace_back("tavrin_static_worker_barrier");
    names.emplace_back("tavrin_static_patch_row");
    // Nested on purpose: repeat runs add the table and arithmetic patch routines only when the
    // program also has exchange phases to patch.
    if (!program.repeat_runs.empty()) {
      names.emplace_back("static_patch_repeat_tables");
      names.emplace_back("static_patch_repeat_arithmetic");
    }
  }
  if (profiling) names.emplace_back("tavrin_static_sample_cycle");
  // Either direction of host traffic is enough; a program with outputs and no inputs needs these
  // two as well.
  if (!graph.inputs.empty() || !graph.yields.empty()) {
    names.emplace_back("tavrin_static_host_run");
    names.emplace_back("tavrin_static_repeat_call");
  }
  // A set, because many tiles use the same routines: each name is added once, and in sorted order,
  // so the list does not depend on which tile mentioned a routine first.
  std::set<std::string> routines;
  for (const low::TileWorkList& list : program.tiles) runtime_retained_symbols::collect(program, list.work, routines);
  names.insert(names.end(), routines.begin(), routines.end());
  return names;
}

// Sums patch bytes per tile over all phases, then takes the maximum of each sum on its own, so the
// two results may come from different tiles. With tile totals of 40 uncompressed and 0 elided on
// one, 24 and 24 on another, the result is 40 and 24. The caller only logs these numbers; no
// memory is reserved from them.
RepeatPatchBytes repeat_patch_bytes(std::span<const exchange::PhysicalExchangePhase> phases,
                                    std::uint16_t program_tiles) {
  std::vector<std::uint64_t> uncompressed(program_tiles, 0);
  std::vector<std::uint64_t> elided(program_tiles, 0);
  for (const auto& phase : phases) {
    // A phase may list more or fewer tiles than the program has, so the loop stops at the shorter
    // of the two and stays inside both vectors.
    const std::size_t tiles = std::min<std::size_t>(phase.row_patches.size(), program_tiles);
    for (std::size_t t = 0; t < tiles; ++t) {
      for (const auto& patch : phase.row_patches[t]) {
        const auto& values = patch.iteration_words;
        const std::uint64_t bytes = 4 * static_cast<std::uint64_t>(values.size());
        uncompressed[t] += bytes;
        // Any two values form a series trivially, so at least three are needed to count as one.
        // Shorter patches stay in the uncompressed total only.
        if (values.size() < 3) continue;
        // Differences wrap: 0xFFFFFFFF, 0, 1 is a series of step 1.
        const std::uint32_t step = values[1] - values[0];
        bool series = true;
        // Starts at 2 because the first difference defined the step. Values 5, 9, 13 have step 4
        // throughout and add 12 bytes to the elided total; 5, 9, 14 stops at the difference of 5
        // and adds nothing.
        for (std::size_t i = 2; i < values.size() && series; ++i) series = values[i] - values[i - 1] == step;
        if (series) elided[t] += bytes;
      }
    }
  }
  RepeatPatchBytes result;
  if (!uncompressed.empty()) {
    result.uncompressed = *std::ranges::max_element(uncompressed);
    result.elided = *std::ranges::max_element(elided);
  }
  return result;
}

// Inverts the topology's table: `physical_tiles` maps logical to physical, the result is indexed
// by physical tile and holds the logical one. If that table began with 3, 0, then entry 3 would be
// 0 and entry 0 would be 1. Code that walks physical tiles needs this to find the program of each.
std::vector<std::uint16_t> d600_logical_tiles() {
  const auto device = ipu_target::Topology::d600();
  std::vector<std::uint16_t> logical(device.tile_count(), 0);
  const auto physical = device.physical_tiles();
  for (std::size_t l = 0; l < physical.size(); ++l) {
    KORVEL_INVARIANT(physical[l] < logical.size(), "D600 physical tile {} outside the device", physical[l]);
    logical[physical[l]] = static_cast<std::uint16_t>(l);
  }
  return logical;
}

namespace {

// What every step of sizing reads: the program, where it is placed, its
// phases, and its tile count `n` within the D600's `m` tiles.
struct SizingInputs {
  // These are borrowed from the arguments of `size_support` and read from parallel tasks too, so a
  // SizingInputs must not outlive that call. The link objects and kernel plan are passed
  // separately, as they are moved into the support at the end.
  const low::LowProgram& program;
  const place::Placement& placement;
  const std::vector<exchange::PhysicalExchangePhase>& phases;
  const compile::config::PipelineConfig& config;
  std::uint16_t n;
  std::uint16_t m;
};

// The program's own tiles on the D600, for its bindings.
std::expected<ipu_target::Topology, PackageBuildError> execution_topology(std::uint16_t n) {
  // Position in this list is the logical tile, so it must be filled in ascending order of t.
  std::vector<std::uint16_t> execution_physical;
  execution_physical.reserve(n);
  for (std::uint16_t t = 0; t < n; ++t) execution_physical.push_back(ipu_target::ipu21::fabric::d600_physical(t));
  auto execution = ipu_target::Topology::make(std::move(execution_physical));
  if (!execution) return std::unexpected(PackageBuildError(execution.error()));
  return std::move(*execution);
}

// Links the runtime with the routines this program keeps and reserves its
// image and the fixed runtime memory; the end of the image.
std::expected<std::uint32_t, PackageBuildError> link_support_runtime(
    PackageSupport& support, const std::vector<std::vector<std::uint8_t>>& link_objects,
    const kernel::build::KernelBuildPlan& kernel_plan) {
  // Expects `support.retained_symbols` to be filled already.
  auto linked = build_phase(phase::kLinkRuntime, [&]() -> std::expected<ipu_elf::LinkedImage, PackageBuildError> {
    auto symbols = runtime_symbols(0, 0, 0);
    if (!symbols) return std::unexpected(std::move(symbols.error()));
    return link_runtime(link_objects, *symbols, kernel_plan, support.retained_symbols);
  });
  if (!linked) return std::unexpected(std::move(linked.error()));
  // Kept in the support because later steps read it: its symbols when tile code is emitted, its
  // segments when executable memory is protected.
  support.linked_image = std::move(*linked);
  if (support.linked_image.segments.empty())
    return std::unexpected(PackageBuildError::invalid("linked runtime has no valid segments"));
  // Takes the maximum over all segments instead of the last one's end, so the order of the
  // segments does not matter.
  std::uint32_t linked_end = 0;
  for (const auto& segment : support.linked_image.segments) linked_end = std::max(linked_end, segment.end);

  memory::TileMemoryMap& map = support.memory_map;
  // Has to happen before the first `next_free` or `allocate` on this map; otherwise host programs
  // or tile code could be given addresses the runtime occupies.
  if (auto r = reserve_linked_image(map, support.linked_image.segments, kLinkedRuntimeLabel); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = reserve_fixed_runtime_memory(map); !r) return std::unexpected(std::move(r.error()));
  return linked_end;
}

// The largest tile's compact exchange tables, within the configured budget.
std::expected<std::uint32_t, PackageBuildError> sized_exchange_tables(const SizingInputs& in) {
  auto table_bytes = tile::compact_exchange_table_bytes(in.phases, in.m, in.n);
  if (!table_bytes) return std::unexpected(PackageBuildError(std::move(table_bytes.error())));
  const std::uint32_t exchange_table_bytes = *table_bytes;
  // For the log event below only; the patch totals play no part in the budget check.
  const RepeatPatchBytes patches = repeat_patch_bytes(in.phases, in.n);
  KORVEL_EVENT(Info, kSupportLogTarget, "exchange table and repeat patch storage",
               {"exchange_table_bytes", exchange_table_bytes},
               {"maximum_uncompressed_repeat_patch_bytes", patches.uncompressed},
               {"maximum_elided_arithmetic_patch_bytes", patches.elided});
  // Tables exactly as large as the budget pass. Going over has its own error carrying both sizes,
  // so a caller can tell it from a general failure.
  if (exchange_table_bytes > in.config.exchange_table_budget_bytes)
    return std::unexpected(PackageBuildError::ExchangeBudgetExceeded{exchange_table_bytes,
                                                                     in.config.exchange_table_budget_bytes});
  return exchange_table_bytes;
}

// Whether `addresses` is present is the switch for later steps: it decides if the bindings get a
// profile view and if trial programs are instrumented before being measured.
struct ProfileBuffers {
  // Per D600 tile; none without profiling.
  std::optional<std::vector<std::uint32_t>> addresses;
  std::uint32_t bytes = 0;  // the largest buffer
};

// With profiling, each D600 tile's sample buffer, requested beside its
// program data.
std::expected<ProfileBuffers, PackageBuildError> request_profile_buffers(const SizingInputs& in,
                                                                         PackageSupport& support) {
  ProfileBuffers profile;
  if (!in.config.profiling) return profile;
  // Computed once, since tiles n up to m - 1 all run the same inactive program. They get buffers
  // too.
  const std::uint64_t inactive_steps = profile::inactive_profile_work(in.program).size();
  support.profile_requests.reserve(in.m);
  for (std::uint16_t t = 0; t < in.m; ++t) {
    const std::uint64_t steps =
        t < in.n ? profile::profile_step_count(in.program, in.program.tiles.at(t)) : inactive_steps;
    auto samples = profile_samples(steps);
    if (!samples) return std::unexpected(std::move(samples.error()));
    // Each sample is a 32-bit word: 3 steps give 4 samples and 16 bytes. The product is 32 bits
    // wide, so `kMaxProfileSamples` has to stay below 2^30.
    const std::uint32_t bytes = 4 * *samples;
    profile.bytes = std::max(profile.bytes, bytes);
    // Pushed once per tile in ascending order, so the index into `profile_requests` is the logical
    // tile.
    support.profile_requests.push_back({{kProfileSamplesLabel, bytes, 4, 0, 0xFFFFFFFF}});
  }
  // Provisional: the buffers are placed with the program data.
  profile.addresses.emplace(in.m, tile::kExecutableLimit);
  return profile;
}

// `plan` is the one made at the final base address, not the first one used for measuring.
struct HostPrograms {
  host::HostPackagePlan plan;
  std::optional<AddressRange> code;  // none when there is no host code
};

// The host programs: sized by a plan at the first free executable address,
// then planned again where their code was allocated.
std::expected<HostPrograms, PackageBuildError> place_host_programs(const SizingInputs& in,
                                                                   const bindings::PackageBindings& bindings,
                                                                   PackageSupport& support) {
  memory::TileMemoryMap& map = support.memory_map;
  // Only looks up an address and reserves nothing. Planning needs a base and allocating needs a
  // size, so this base serves to measure the code first.
  auto host_base = map.next_free(kExecutableRegion.start, kExecutableRegion.start, kExecutableRegion.end, 4,
                                 kHostProgramsLabel);
  if (!host_base) return std::unexpected(PackageBuildError(host_base.error()));
  // Each tile is given the same range. Both plans use it, so the base address is the only input
  // that differs between them.
  const std::vector<std::vector<AddressRange>> host_ranges(in.m,
                                                           {AddressRange{kRuntimeState.end, memory::kProgramData.end}});
  auto first_plan = host::plan(bindings.weights, bindings.inputs, bindings.outputs, in.m, *host_base, host_ranges);
  if (!first_plan) return std::unexpected(std::move(first_plan.error()));
  // Checked because the subtraction below is unsigned and would wrap to a huge size. A base of
  // 0x1000 with an end of 0x1240 gives 0x240 bytes.
  if (first_plan->host_code_end < *host_base)
    return std::unexpected(PackageBuildError::invalid("host program size underflow"));
  support.host_code_bytes = first_plan->host_code_end - *host_base;
  support.host_code_base = *host_base;
  std::optional<AddressRange> host_code;
  if (support.host_code_bytes > 0) {
    // The request has its own terms, different from the lookup above, so the start it returns can
    // differ from `host_base`. With no host code this is skipped and the base stays at the
    // looked-up address.
    auto start = allocate_start(map, {kHostProgramsLabel, kExecutableRegion.start, kExecutableRegion.end,
                                      support.host_code_bytes, 8, 8, 64});
    if (!start) return std::unexpected(std::move(start.error()));
    support.host_code_base = *start;
    host_code = AddressRange{*start, *start + support.host_code_bytes};
  }
  // Planned again because the first plan was made for the looked-up address. `host_code` keeps the
  // size measured by the first plan.
  auto host_plan =
      host::plan(bindings.weights, bindings.inputs, bindings.outputs, in.m, support.host_code_base, host_ranges);
  if (!host_plan) return std::unexpected(std::move(host_plan.error()));
  return HostPrograms{std::move(*host_plan), host_code};
}

// The base is a lookup, not a reservation; `allocate_support_memory` reserves the space later and
// may choose another address.
struct GeneratedCode {
  std::uint32_t base = 0;   // the first free executable address
  std::uint32_t bytes = 0;  // the largest tile's program
};

// Every D600 tile's program lowered and emitted at the first free executable
// address, side by side, for the size of the largest.
std::expected<GeneratedCode, PackageBuildError> size_generated_code(const SizingInputs& in,
                                                                    const kernel::build::KernelBuildPlan& kernel_plan,
                                                                    const PackageSupport& support,
                                                                    const ProfileBuffers& profile,
                                                                    const host::HostPackagePlan& host_plan,
                                                                    std::uint32_t invocation_count) {
  // One lowering is shared by the tasks below, so `lower_tile` must stay usable from several
  // threads at once.
  auto lowering = tile::TileProgramLowering::make(in.program, in.placement, kernel_plan, in.phases,
                                                  kExecutableRegion.start, in.m, false);
  if (!lowering) return std::unexpected(PackageBuildError(std::move(lowering.error())));

  // Runtime and host programs are already in the map by now, so the address found lies outside
  // them.
  auto code_base = support.memory_map.next_free(kExecutableRegion.start, kExecutableRegion.start,
                                                kExecutableRegion.end, 4, kGeneratedProgramsLabel);
  if (!code_base) return std::unexpected(PackageBuildError(code_base.error()));

  const tile::emit::SymbolTable symbols(support.linked_image.symbols.begin(), support.linked_image.symbols.end());
  tile::emit::EmitOptions options;
  if (in.config.profiling) {
    options.start_sample = kStartCycleWord;
    options.end_sample = kEndCycleWord;
  }
  options.base = *code_base;
  options.invocations = invocation_count;

  auto code_bytes = build_phase(phase::kSizeTileCode, [&]() -> std::expected<std::uint32_t, PackageBuildError> {
    // The index p is a physical tile and l its logical one. Program work and profile addresses go
    // by l, host programs by p; mixing them would measure one tile's work with another tile's host
    // program.
    auto lengths = ::support::parallel::try_map(
        support.logical_tiles.size(), [&](std::size_t p) -> std::expected<std::uint32_t, PackageBuildError> {
          const std::uint16_t l = support.logical_tiles[p];
          auto tile_program = lowering->lower_tile(l);
          if (!tile_program) return std::unexpected(PackageBuildError(std::move(tile_program.error())));
          // Must come between lowering and emission: the samples are put into the tile program
          // itself, and their code has to count towards the measured size.
          if (profile.addresses) {
            // The plan only places the samples here: the provisional phases
            // keep no activities for it to describe.
            auto plan = profile::instrument_profile(in.program, in.phases, l, static_cast<std::uint32_t>(p),
                                                    *tile_program, (*profile.addresses)[l], false);
            if (!plan) return std::unexpected(std::move(plan.error()));
          }
          auto generated = tile::emit::emit(*tile_program, symbols, host_plan.programs.at(p), options);
          if (!generated) return std::unexpected(PackageBuildError(std::move(generated.error())));
          if (generated->code.size() > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(PackageBuildError::integer_conversion());
          return static_cast<std::uint32_t>(generated->code.size());
        });
    if (!lengths) return std::unexpected(std::move(lengths.error()));
    // `max_element` on an empty list returns the end iterator, which must not be dereferenced.
    return lengths->empty() ? 0u : *std::ranges::max_element(*lengths);
  });
  if (!code_bytes) return std::unexpected(std::move(code_bytes.error()));
  return GeneratedCode{*code_base, *code_bytes};
}

// The final schedules and addresses can lengthen a tile's code by a few
// words past what the provisional ones measured; a little spare space keeps
// that from costing the candidate a second round of placement and exchange
// scheduling.
std::uint32_t with_code_spare(std::uint32_t bytes) {
  // Zero stays zero, so that no region is allocated when there is no code.
  if (bytes == 0) return 0;
  // One sixty-fourth of the size, rounded up to a multiple of 8, or the fixed minimum if that is
  // larger. For 100000 bytes: 100000 / 64 is 1562, rounded up to 1568.
  const std::uint32_t spare = std::max<std::uint32_t>(kMinimumCodeSpareBytes, (bytes / 64 + 7) & ~7u);
  return bytes + spare;
}

// Allocates the generated code, protects everything executable, then
// allocates the exchange tables and host descriptors; what is left of the
// runtime-state end .. program-data end goes to program data.
std::expected<void, PackageBuildError> allocate_support_memory(PackageSupport& support,
                                                               const std::optional<AddressRange>& host_code,
                                                               std::uint32_t exchange_table_bytes,
                                                               std::uint32_t host_data_bytes) {
  memory::TileMemoryMap& map = support.memory_map;
  std::optional<AddressRange> generated_code;
  // Without generated code nothing is allocated here and `code_address` keeps the value
  // `size_support` stored before the call.
  if (support.generated_code_bytes > 0) {
    auto start = allocate_start(map, {kGeneratedProgramsLabel, kExecutableRegion.start, kExecutableRegion.end,
                                      support.generated_code_bytes, 8, 8, 0});
    if (!start) return std::unexpected(std::move(start.error()));
    support.code_address = *start;
    generated_code = AddressRange{*start, *start + support.generated_code_bytes};
  }

  // Built only once the last code region is allocated, so that the list is complete, and handed to
  // the map before the first data region is requested.
  std::vector<AddressRange> executable;
  for (const auto& segment : support.linked_image.segments) executable.push_back({segment.address, segment.end});
  if (host_code) executable.push_back(*host_code);
  if (generated_code) executable.push_back(*generated_code);
  if (auto r = protect_executable_elements(map, executable); !r) return std::unexpected(std::move(r.error()));

  // A defined address even when there are no tables; the allocation below replaces it.
  support.exchange_table_address = kRuntimeState.end;
  if (exchange_table_bytes > 0) {
    // The search reaches to the end of the executable region, whereas the host descriptors below
    // are confined to program data.
    auto region = map.allocate({kExchangeTablesLabel, kRuntimeState.end, kExecutableRegion.end, exchange_table_bytes,
                                kMemoryElementBytes, kMemoryElementBytes, kExchangeTableGuardBytes});
    if (!region) return std::unexpected(PackageBuildError(region.error()));
    support.exchange_table_address = region->start;
    support.exchange_table_allocation = std::move(*region);
  }
  if (host_data_bytes > 0) {
    auto region = map.allocate({kHostDescriptorsLabel, kRuntimeState.end, memory::kProgramData.end, host_data_bytes, 4, 4, 0});
    if (!region) return std::unexpected(PackageBuildError(region.error()));
    support.host_data_allocation = std::move(*region);
  }

  // The aperture comes first and is listed even if nothing else is free. The free ranges are read
  // after the last allocation; reserving more from the map later would overlap space already
  // offered to program data.
  support.available_ranges.push_back(kHostExchangeAperture);
  for (const auto& range : map.free_ranges(kRuntimeState.end, memory::kProgramData.end))
    support.available_ranges.push_back(range);
  return {};
}

}  // namespace

// Takes the link objects and kernel plan by value because the returned support owns them.
// Placement supplies the provisional addresses; the tile code emitted here is measured and thrown
// away, and only its size is kept.
std::expected<PackageSupport, PackageBuildError> size_support(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases, const compile::config::PipelineConfig& config,
    std::vector<std::vector<std::uint8_t>> link_objects, kernel::build::KernelBuildPlan kernel_plan,
    std::uint32_t invocation_count, std::uint32_t minimum_code_bytes) {
  const SizingInputs in{program, placement, phases, config, program.graph->tile_count,
                        static_cast<std::uint16_t>(ipu_target::Topology::d600().tile_count())};
  auto execution = execution_topology(in.n);
  if (!execution) return std::unexpected(std::move(execution.error()));

  PackageSupport support;
  support.retained_symbols = support_retained_symbols(program, config.profiling);
  auto linked_end = link_support_runtime(support, link_objects, kernel_plan);
  if (!linked_end) return std::unexpected(std::move(linked_end.error()));
  auto exchange_table_bytes = sized_exchange_tables(in);
  if (!exchange_table_bytes) return std::unexpected(std::move(exchange_table_bytes.error()));
  auto profile = request_profile_buffers(in, support);
  if (!profile) return std::unexpected(std::move(profile.error()));

  // Needed by the bindings, and by the code sizing, which takes its number of tiles from this
  // list.
  support.logical_tiles = d600_logical_tiles();
  // A view into the vector held by `profile`, which therefore has to stay alive while the bindings
  // are made.
  std::optional<std::span<const std::uint32_t>> profile_view;
  if (profile->addresses) profile_view = std::span<const std::uint32_t>(*profile->addresses);
  auto bindings = bindings::PackageBindings::make(program, placement, *execution, support.logical_tiles, profile_view);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  auto host = place_host_programs(in, *bindings, support);
  if (!host) return std::unexpected(std::move(host.error()));
  const std::uint32_t host_data_bytes = host->plan.host_data_bytes;

  // Follows the host planning, because each trial program is emitted together with its tile's host
  // program.
  auto code = size_generated_code(in, kernel_plan, support, *profile, host->plan, invocation_count);
  if (!code) return std::unexpected(std::move(code.error()));
  // The minimum lets a caller that already knows of longer code ask for more room than was
  // measured. Spare is added after taking the larger: 90000 measured with a minimum of 100000
  // reserves 100000 plus its spare.
  support.generated_code_bytes = with_code_spare(std::max(code->bytes, minimum_code_bytes));
  KORVEL_EVENT(Info, kSupportLogTarget, "placing generated tile programs", {"linked_end", *linked_end},
               {"host_code_base", support.host_code_base}, {"host_code_bytes", support.host_code_bytes},
               {"longest_tile_code_bytes", code->bytes}, {"generated_code_bytes", support.generated_code_bytes},
               {"exchange_table_bytes", *exchange_table_bytes},
               {"executable_ranges",
                range_list(support.memory_map.free_ranges(kExecutableRegion.start, kExecutableRegion.end))});
  // Provisional value for the case of no generated code; otherwise the allocation below overwrites
  // it.
  support.code_address = code->base;
  if (auto r = allocate_support_memory(support, host->code, *exchange_table_bytes, host_data_bytes); !r)
    return std::unexpected(std::move(r.error()));

  KORVEL_EVENT(Info, kSupportLogTarget, "allocated package support memory", {"linked_end", *linked_end},
               {"profile_bytes", profile->bytes}, {"exchange_table_bytes", *exchange_table_bytes},
               {"host_code_bytes", support.host_code_bytes}, {"host_data_bytes", host_data_bytes},
               {"generated_code_bytes", support.generated_code_bytes}, {"code_address", support.code_address},
               {"available_ranges", range_list(support.available_ranges)});

  // Moved only now, since linking and the trial lowering above still read both arguments.
  support.link_objects = std::move(link_objects);
  support.kernel_plan = std::move(kernel_plan);
  return support;
}

}  // namespace zaz_ozazoda::package
