#pragma once
// One tile's image: the entry trampoline, the runtime linked with the
// kernels against the tile's own symbols, the exchange rows, the caller's
// host-exchange data, the generated program and the runtime state.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ipu-elf/linker.h"
#include "ipu-package/application.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/tile/emit/emit.h"

namespace zaz_ozazoda::kernel::build {
struct KernelBuildPlan;
}

namespace zaz_ozazoda::package {

// Segment flags of the images built here.
inline constexpr std::uint32_t kCodeSegmentFlags = 5;
inline constexpr std::uint32_t kDataSegmentFlags = 3;

// The trampoline's two words: setzi of the entry address, then the jump.
// The entry must fit the setzi's 20 bits.
std::expected<ipu_package::Segment, PackageBuildError> entry_trampoline(std::uint32_t entry);

// The image of a tile whose runtime is already linked.
std::expected<ipu_package::TileImage, PackageBuildError> assemble_tile_image(
    std::uint32_t physical_tile, const ipu_elf::LinkedImage& linked, const tile::emit::GeneratedProgram& program,
    std::span<const ipu_package::Segment> data_segments, std::uint32_t program_address);

// Links the runtime for this tile alone and assembles its image.
std::expected<ipu_package::TileImage, PackageBuildError> build_tile(
    std::uint32_t physical_tile, std::uint32_t logical_tile, const tile::emit::GeneratedProgram& program,
    std::span<const ipu_package::Segment> data_segments, const std::vector<std::vector<std::uint8_t>>& objects,
    const kernel::build::KernelBuildPlan& plan, std::span<const std::string> retained, std::uint32_t program_address,
    std::uint32_t host_staging_address);

}  // namespace zaz_ozazoda::package
