#pragma once
// Packages built from hand-made tile programs rather than a graph: the caller
// writes every tile's steps, gives its initial memory contents and names the
// words it reads back; the package links the static runtime only, keeps the
// caller's addresses, and restores initial contents inside the host exchange
// aperture with a copy step of its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ipu-package/application.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/tile/tile_program.h"

namespace ipu_elf {
class Toolchain;
}

namespace zaz_ozazoda::package::tile_program {

// Moved aperture contents live here, out of the way of code and host data.
inline constexpr std::uint32_t kMovedDataStart = memory::kRegion1Start;
inline constexpr const char* kApertureCopySymbol = "static_copy_u32";

// One piece of a tile's initial memory.
struct TileProgramData {
  std::vector<std::uint8_t> data;  // at least one byte
  std::uint32_t address = 0;
  std::uint16_t tile = 0;  // logical
  bool operator==(const TileProgramData&) const = default;
};

void debug_write(std::string& out, const TileProgramData& piece);

// The data cut at the aperture's edges.
struct ApertureSplit {
  // Pieces (or their parts) outside the aperture, in input order.
  std::vector<TileProgramData> outside;
  // One zero-filled, word-aligned piece per tile with aperture contents,
  // in ascending tile order; later pieces overwrite earlier ones.
  std::vector<TileProgramData> aperture;
};

// The steps of the build, visible for their own tests.
std::expected<ApertureSplit, PackageBuildError> split_aperture_data(std::span<const TileProgramData> data);
// Row start to the furthest row end seen at that start, through repeat bodies.
std::expected<void, PackageBuildError> collect_exchange_rows(std::span<const tile::TileStep> steps,
                                                             std::map<std::uint32_t, std::uint32_t>& rows);
// The runtime routines the steps call, repeats included, and the cycle
// sampler when any step carries a sample; names may repeat.
void collect_compute_symbols(std::vector<std::string>& names, std::span<const tile::TileStep> steps);

// The runtime routines a package keeps: the four every program needs, those
// the programs call, and the aperture copy when there is aperture data;
// sorted, each once.
std::vector<std::string> runtime_routines(std::span<const tile::TileProgram> programs, bool aperture_data);

// The validated package that runs `programs` on the D600: program i must be
// for logical tile i, tiles past the last program run an empty one. The
// outputs are "completion"-free: the package adds "run-finish" after them and
// "completion" last, and the input "run-gate".
std::expected<ipu_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const tile::TileProgram> programs, std::span<const TileProgramData> data,
    std::span<const ipu_package::Binding> outputs, const ipu_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

}  // namespace zaz_ozazoda::package::tile_program
