#pragma once
// Package emission: one placed, scheduled candidate turned into its
// validated package. Every tile is lowered again at the final addresses,
// checked against what support sizing reserved, emitted and linked; every
// physical tile of the D600 gets an image, unused tiles the inactive program.
#include <cstdint>
#include <expected>
#include <vector>

#include "ipu-elf/linker.h"
#include "ipu-package/application.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/host/plan.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/package/bindings.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/package/package_support.h"
#include "zaz-ozazoda/place/placement.h"
#include "zaz-ozazoda/tile/emit/emit.h"

namespace zaz_ozazoda::compile::config {
struct PipelineConfig;
}

namespace zaz_ozazoda::package {

inline constexpr const char* kPackageLogTarget = "zaz_ozazoda::package";

// Every tile's program lowered at the final addresses and emitted, not yet
// checked against the code space support sizing reserved: the final
// exchange schedules may make it longer than the provisional ones did.
struct GeneratedTileCode {
  bindings::PackageBindings bindings;
  host::HostPackagePlan host;
  std::vector<tile::emit::GeneratedProgram> programs;  // per physical tile
  std::vector<ipu_package::TileProfilePlan> profile_tiles;
  std::uint32_t largest_code_bytes = 0;
};

std::expected<GeneratedTileCode, PackageBuildError> generate_tile_code(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases, const PackageSupport& support,
    const compile::config::PipelineConfig& config, std::uint32_t invocation_count);

// The same, letting go of each tile's activities in `phases` once its
// program and profile plan, which read them last, are made: on the whole
// chip they held more than the rows, beside plans that copy them. The code
// is the same; the phases keep their rows.
std::expected<GeneratedTileCode, PackageBuildError> generate_tile_code_releasing_activities(
    const low::LowProgram& program, const place::Placement& placement,
    std::vector<exchange::PhysicalExchangePhase>& phases, const PackageSupport& support,
    const compile::config::PipelineConfig& config, std::uint32_t invocation_count);

// The package around `code`; fails when the code exceeds its reserved space.
std::expected<ipu_package::Application, PackageBuildError> link_tile_code(GeneratedTileCode code,
                                                                          const PackageSupport& support);

// The package of `program` at its final placement: `generate_tile_code`
// then `link_tile_code`. `invocation_count` is how often one "run" call runs
// the program.
std::expected<ipu_package::Application, PackageBuildError> emit_package(
    const low::LowProgram& program, const place::Placement& placement,
    const std::vector<exchange::PhysicalExchangePhase>& phases, const PackageSupport& support,
    const compile::config::PipelineConfig& config, std::uint32_t invocation_count);

// The application around the images (sorted by physical tile here), the
// output bindings with "completion" appended, the host exchange of `plan`,
// the one entry point "run" and the debug maps of the linked runtime and
// the host exchange programs.
std::expected<ipu_package::Application, PackageBuildError> assemble_application(
    std::vector<ipu_package::TileImage> images, std::vector<ipu_package::Binding> outputs,
    const ipu_elf::LinkedImage& linked, host::HostPackagePlan plan);

// Appends the debug regions of one tile's generated program and its rows.
std::expected<void, PackageBuildError> add_generated_debug_map(ipu_package::Application& application,
                                                               std::uint32_t physical_tile, std::uint32_t code_address,
                                                               const tile::emit::GeneratedProgram& program);

}  // namespace zaz_ozazoda::package
