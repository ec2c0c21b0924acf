#pragma once
// The static tile runtime as every tile links it: the tile-memory map the
// runtime and the generated code share, the absolute symbols each tile gets,
// the link with the compiled kernels, the runtime routines a program keeps,
// and the reservations that keep data out of the runtime's memory.
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ipu-elf/linker.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/build_error.h"

namespace zaz_ozazoda::kernel::build {
struct KernelBuildPlan;
}
namespace zaz_ozazoda::low {
struct LowProgram;
struct TileWork;
}  // namespace zaz_ozazoda::low

namespace zaz_ozazoda::package {

// The runtime's place in the tile memory map (memory/tile_memory_map.h).
inline constexpr std::uint32_t kRelocationBase = memory::kTileMemoryStart;
using memory::kEntryTrampoline;
using memory::kFirstLinkRegion;
using memory::kHostExchangeAperture;
using memory::kRuntimeState;
using memory::kCompletionWord;
using memory::kEndCycleWord;
using memory::kStartCycleWord;
using memory::kWorkerStackBase;
// The second link region, the window for executable code.
using memory::kExecutableRegion;
// Executable memory is protected in whole memory elements.
inline constexpr std::uint32_t kMemoryElementBytes = memory::kRegion0ElementBytes;

inline constexpr const char* kRuntimeEntry = "tavrin_static_start";
inline constexpr const char* kHostExchangeApertureLabel = "host exchange aperture";
inline constexpr const char* kRuntimeStateLabel = "runtime state";
inline constexpr const char* kExecutableElementsLabel = "executable memory elements";

// Name to value; the runtime is linked against these per tile.
using RuntimeSymbols = std::map<std::string, std::uint32_t>;

// The six absolute symbols of one logical tile. The PRNG seed is the tile
// index times 8 plus 8, so the largest indices do not fit.
std::expected<RuntimeSymbols, PackageBuildError> runtime_symbols(std::uint32_t logical_tile,
                                                                 std::uint32_t program_address,
                                                                 std::uint32_t host_staging_address);

// The linker options of a runtime link: the caller's retained names, then
// every kernel compilation's retained symbols in plan order.
ipu_elf::LinkOptions runtime_link_options(const RuntimeSymbols& symbols, const kernel::build::KernelBuildPlan& plan,
                                          std::span<const std::string> retained);

// Links the runtime object (first in `objects`) with the kernel objects.
std::expected<ipu_elf::LinkedImage, PackageBuildError> link_runtime(
    const std::vector<std::vector<std::uint8_t>>& objects, const RuntimeSymbols& symbols,
    const kernel::build::KernelBuildPlan& plan, std::span<const std::string> retained);

namespace runtime_retained_symbols {

// Adds to `names` every runtime routine the work list calls, looking through
// repeat bodies. A work item naming a missing table entry is a broken
// invariant of the program.
void collect(const low::LowProgram& program, std::span<const low::TileWork> work, std::set<std::string>& names);

}  // namespace runtime_retained_symbols

// Reserves every linked segment under `label`, in order; reservations made
// before a failure stay.
std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                            std::span<const ipu_elf::LinkedSegment> segments,
                                                            const std::string& label);

// Reserves the host exchange aperture and then the runtime state.
std::expected<void, PackageBuildError> reserve_fixed_runtime_memory(memory::TileMemoryMap& map);

// Reserves the free parts of every memory element of the executable window
// that executable code touches, so that no data shares an element with code.
std::expected<void, PackageBuildError> protect_executable_elements(memory::TileMemoryMap& map,
                                                                   std::span<const memory::AddressRange> executable);

}  // namespace zaz_ozazoda::package
