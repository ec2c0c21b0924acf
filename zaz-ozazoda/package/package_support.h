#pragma once
// Support sizing: before tile memory is placed for good, decide where
// everything that is not program data lives on every tile (the linked
// runtime and kernels, the fixed runtime memory, host exchange programs,
// generated tile code, exchange row tables, host descriptors) and measure
// how large each is. The layout is the same on every tile.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ipu-elf/linker.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/kernel/build_plan.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::package {

inline constexpr const char* kSupportLogTarget = "zaz_ozazoda::package::support";

// Region labels of the support map.
inline constexpr const char* kLinkedRuntimeLabel = "linked runtime and kernels";
inline constexpr const char* kHostProgramsLabel = "host programs";
inline constexpr const char* kGeneratedProgramsLabel = "generated tile programs";
inline constexpr const char* kExchangeTablesLabel = "exchange row tables";
inline constexpr const char* kHostDescriptorsLabel = "host descriptors";
inline constexpr const char* kProfileSamplesLabel = "cycle profile samples";

// Rows never use the last bytes of the exchange table reservation.
inline constexpr std::uint32_t kExchangeTableGuardBytes = 64;
// The most cycle samples one tile's buffer may hold.
inline constexpr std::uint64_t kMaxProfileSamples = 0x3FFFFFFF;

// The support-memory layout of one candidate. Owns everything it holds.
struct PackageSupport {
  memory::TileMemoryMap memory_map;
  // Where program data may go: the host exchange aperture first, then the
  // free parts of the runtime-state end .. program-data end.
  std::vector<memory::AddressRange> available_ranges;
  // Per execution tile, the storage placement adds beside program data;
  // empty without profiling.
  std::vector<std::vector<place::AuxiliaryRequest>> profile_requests;
  std::vector<std::vector<std::uint8_t>> link_objects;  // the runtime object first
  kernel::build::KernelBuildPlan kernel_plan;
  std::vector<std::string> retained_symbols;
  ipu_elf::LinkedImage linked_image;
  // Per physical tile of the D600, the logical tile that runs there.
  std::vector<std::uint16_t> logical_tiles;
  std::optional<memory::TileMemoryRegion> host_data_allocation;
  std::optional<memory::TileMemoryRegion> exchange_table_allocation;
  std::uint32_t exchange_table_address = 0;
  std::uint32_t code_address = 0;
  std::uint32_t generated_code_bytes = 0;
  std::uint32_t host_code_base = 0;
  std::uint32_t host_code_bytes = 0;
};

// The runtime routines the linked image keeps for this program: the
// completion routine, the exchange routines when there are phases (the
// repeat patchers only with repeat runs too), the cycle sampler with
// profiling, the host routines with host data, then what the tiles' work
// calls, in byte order.
std::vector<std::string> support_retained_symbols(const low::LowProgram& program, bool profiling);

// The largest per-tile byte counts of repeat patch values: all of them
// (uncompressed) and those an arithmetic series lets the runtime elide.
struct RepeatPatchBytes {
  std::uint64_t uncompressed = 0;
  std::uint64_t elided = 0;
  bool operator==(const RepeatPatchBytes&) const = default;
};
RepeatPatchBytes repeat_patch_bytes(std::span<const exchange::PhysicalExchangePhase> phases,
                                    std::uint16_t program_tiles);

// For every physical tile of the D600, its logical tile.
std::vector<std::uint16_t> d600_logical_tiles();

// The least spare space reserved past the longest generated tile code; a
// sixty-fourth of the code when that is more.
inline constexpr std::uint32_t kMinimumCodeSpareBytes = 128;

// Links the runtime, reserves the support regions and measures host code,
// generated code and exchange tables at provisional addresses. Takes over
// the link objects (runtime first) and the kernel plan. The generated code
// space is the longest tile's code, or `minimum_code_bytes` (what an earlier
// sizing of the same candidate proved too small) when that is more, plus a
// spare of at least `kMinimumCodeSpareBytes`.
std::expected<PackageSupport, PackageBuildError> size_support(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases, const compile::config::PipelineConfig& config,
    std::vector<std::vector<std::uint8_t>> link_objects, kernel::build::KernelBuildPlan kernel_plan,
    std::uint32_t invocation_count, std::uint32_t minimum_code_bytes = 0);

}  // namespace zaz_ozazoda::package
