/*
 * Prepares and performs the per-tile link of the runtime with the compiled kernels, then marks the
 * memory they occupy in the tile's map. The symbol values computed for a tile and the names to
 * retain go into one set of linker options, and the segments of the linked image can then be
 * reserved. The map is the state the reservation functions share: they add to it in order and stop
 * at the first refusal. Protecting the code's memory elements claims only what is still free, so
 * it belongs after the linked image has been reserved.
 */
#include "zaz-ozazoda/package/runtime_link.h"

#include <algorithm>

#include "zaz-ozazoda/kernel/build_plan.h"
#include "zaz-ozazoda/low/low_program.h"

namespace zaz_ozazoda::package {

std::expected<RuntimeSymbols, PackageBuildError> runtime_symbols(std::uint32_t logical_tile,
                                                                 std::uint32_t program_address,
                                                                 std::uint32_t host_staging_address) {
  constexpr std::uint32_t kLastSyncContextTile = 0x1fffffff;  // index x 8 still fits 32 bits
  // Tile 3 gets sync context 24 and seed 32. Tile 0x1ffffffe still works, with seed 0xfffffff8,
  // while 0x1fffffff has a context that fits but a seed that would wrap to 0; two checks let the
  // message tell the cases apart.
  if (logical_tile > kLastSyncContextTile) return std::unexpected(PackageBuildError::invalid("tile index overflow"));
  if (logical_tile == kLastSyncContextTile) return std::unexpected(PackageBuildError::invalid("PRNG seed overflow"));
  return RuntimeSymbols{
      {"tavrin_static_worker_sync_context", logical_tile * 8},
      {"tavrin_static_worker_stack_base", kWorkerStackBase},
      {"tavrin_static_prng_seed", logical_tile * 8 + 8},
      {"tavrin_static_program", program_address},
      {"tavrin_static_completion", kCompletionWord},
      {"tavrin_static_host_staging", host_staging_address},
  };
}

ipu_elf::LinkOptions runtime_link_options(const RuntimeSymbols& symbols, const kernel::build::KernelBuildPlan& plan,
                                          std::span<const std::string> retained) {
  ipu_elf::LinkOptions options;
  options.entry = kRuntimeEntry;
  options.relocation_base = kRelocationBase;
  options.regions = {{kFirstLinkRegion.start, kFirstLinkRegion.end},
                     {kExecutableRegion.start, kExecutableRegion.end}};
  options.retained_symbols.assign(retained.begin(), retained.end());
  auto kernels = plan.retained_symbols();
  // Duplicates are not removed, so a name that both the caller and a kernel retain is listed
  // twice.
  options.retained_symbols.insert(options.retained_symbols.end(), std::make_move_iterator(kernels.begin()),
                                  std::make_move_iterator(kernels.end()));
  options.absolute_symbols = symbols;
  return options;
}

std::expected<ipu_elf::LinkedImage, PackageBuildError> link_runtime(
    const std::vector<std::vector<std::uint8_t>>& objects, const RuntimeSymbols& symbols,
    const kernel::build::KernelBuildPlan& plan, std::span<const std::string> retained) {
  auto linked = ipu_elf::link(objects, runtime_link_options(symbols, plan, retained));
  if (!linked) return std::unexpected(PackageBuildError(std::move(linked.error())));
  return std::move(*linked);
}

namespace runtime_retained_symbols {

void collect(const low::LowProgram& program, std::span<const low::TileWork> work, std::set<std::string>& names) {
  for (const low::TileWork& item : work) {
    // Exchanges and checkpoints call no runtime routine of their own.
    if (!item.get_if<low::TileWork::LocalCopy>() && !item.get_if<low::TileWork::Kernel>() &&
        !item.get_if<low::TileWork::Repeat>()) {
      continue;
    }
    const low::TileWorkRef ref = program.resolve(item);
    if (ref.copy) {
      names.emplace(low::routine_symbol(ref.copy->routine));
    } else if (ref.kernel) {
      KORVEL_INVARIANT(ref.kernel->metadata != nullptr, "kernel run without metadata");
      // Other kernels add nothing here; the symbols their compilation retains reach the linker
      // through the build plan in runtime_link_options.
      if (ref.kernel->spec().is<kernel::TileKernelSpec::FillZero>()) names.emplace("fill_zero_u64");
    } else if (ref.repeat) {
      // A repeat adds its body's names once, however often it runs, and nested calls fill the same
      // set, so a routine used at several depths appears once.
      collect(program, ref.repeat->body.work, names);
    }
  }
}

}  // namespace runtime_retained_symbols

std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                            std::span<const ipu_elf::LinkedSegment> segments,
                                                            const std::string& label) {
  for (const auto& segment : segments) {
    if (auto taken = map.reserve(label, segment.address, segment.end); !taken) {
      return std::unexpected(PackageBuildError(taken.error()));
    }
  }
  return {};
}

std::expected<void, PackageBuildError> reserve_fixed_runtime_memory(memory::TileMemoryMap& map) {
  for (const auto& [label, range] : {std::pair{kHostExchangeApertureLabel, kHostExchangeAperture},
                                     std::pair{kRuntimeStateLabel, kRuntimeState}}) {
    if (auto taken = map.reserve(label, range.start, range.end); !taken) {
      return std::unexpected(PackageBuildError(taken.error()));
    }
  }
  return {};
}

std::expected<void, PackageBuildError> protect_executable_elements(memory::TileMemoryMap& map,
                                                                   std::span<const memory::AddressRange> executable) {
  constexpr std::uint64_t kElement = kMemoryElementBytes;
  for (const auto& range : executable) {
    // Without this, an empty range inside an element would be rounded out to the whole element and
    // claim it.
    if (range.start >= range.end) continue;
    // 64-bit so that rounding the end of a range near 4 GiB up cannot wrap.
    const std::uint64_t start = std::max<std::uint64_t>(range.start / kElement * kElement, kExecutableRegion.start);
    // With an element size of E, code from E + 4 to 2E + 4 gives the window E to 3E, provided the
    // executable region starts no later than E.
    const std::uint64_t end = (std::uint64_t{range.end} + kElement - 1) / kElement * kElement;
    // True for a range whose elements all lie below the executable region, since its start was
    // raised to the region's start.
    if (start >= end) continue;
    const auto window_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xffffffffu));
    // Parts already reserved, such as the code itself, stay with their owner. When two ranges
    // touch one element, the second finds what was claimed for the first no longer free.
    for (const auto& free : map.free_ranges(static_cast<std::uint32_t>(start), window_end)) {
      if (auto taken = map.reserve(kExecutableElementsLabel, free.start, free.end); !taken) {
        return std::unexpected(PackageBuildError(taken.error()));
      }
    }
  }
  return {};
}

}  // namespace zaz_ozazoda::package
