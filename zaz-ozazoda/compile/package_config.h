#pragma once
// What one build needs besides the graph: the SDK tools, the runtime and
// kernel sources, the compiler's options and where the planned tiles run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipu-elf/toolchain.h"
#include "zaz-ozazoda/compile/config.h"

namespace zaz_ozazoda::compile::config {

struct PackageConfig {
  ipu_elf::Toolchain toolchain;
  std::filesystem::path runtime_source;  // the static tile runtime's source file
  // Every kernel job's source file is joined to it; the run driver sets it to
  // the directory holding `runtime_source`.
  std::filesystem::path kernel_directory;
  PipelineConfig pipeline;
  // The execution tile of every planned tile, from the tile-mapping file.
  std::optional<std::vector<std::uint16_t>> tile_mapping;
  // Inferences one "run" host call performs.
  std::uint32_t inferences = 1;
};

// One line: "PackageConfig { toolchain: Toolchain { ... }, ... }".
void debug_write(std::string& out, const PackageConfig& v);

}  // namespace zaz_ozazoda::compile::config
