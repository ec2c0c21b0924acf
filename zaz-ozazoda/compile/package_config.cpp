/*
 * Prints a build's configuration as one line of nested named fields for debugging, with paths
 * turned into plain strings first.
 */
#include "zaz-ozazoda/compile/package_config.h"

#include "support/debug.h"

namespace zaz_ozazoda::compile::config {
namespace {

// Borrows the toolchain by pointer, so it must not outlive the configuration being printed; below
// it exists only as a temporary within one expression.
struct ToolchainText {
  const ipu_elf::Toolchain* toolchain;
};

void debug_write(std::string& out, const ToolchainText& v) {
  support::DebugStruct(out, "Toolchain")
      .field("tile_cc", v.toolchain->tile_cc.string())
      .field("tile_objdump", v.toolchain->tile_objdump.string())
      .field("target", v.toolchain->target)
      .finish();
}

}  // namespace

void debug_write(std::string& out, const PackageConfig& v) {
  support::DebugStruct(out, "PackageConfig")
      .field("toolchain", ToolchainText{&v.toolchain})
      .field("runtime_source", v.runtime_source.string())
      .field("kernel_directory", v.kernel_directory.string())
      .field("pipeline", v.pipeline)
      .field("tile_mapping", v.tile_mapping)
      .field("inferences", v.inferences)
      .finish();
}

}  // namespace zaz_ozazoda::compile::config
