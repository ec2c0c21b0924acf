#pragma once
// The SDK's kernel compiler and extractor behind a content-addressed, locked
// on-disk kernel cache: one `compile` turns a source and its arguments into a
// graph program, an ELF object and a metadata file in a directory named by
// the SHA-256 of everything that can change the tools' output.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-elf/error.h"
#include "ipu-elf/inspect.h"
#include "support/sha256.h"

namespace ipu_elf {

struct KernelArtifact {
  std::filesystem::path graph_program;  // "kernel.gp", written by tile-cc
  std::filesystem::path object;         // "kernel.o", the extractor's ELF object
  std::filesystem::path metadata;       // "kernel.json", the extractor's metadata

  // Reads the whole object and inspects it.
  std::expected<ObjectSummary, ElfError> inspect() const;
  // The object's bytes.
  std::expected<std::vector<std::uint8_t>, ElfError> object_bytes() const;
};

class Toolchain {
 public:
  std::filesystem::path tile_cc;
  std::filesystem::path tile_objdump;
  std::string target = "ipu21";

  // "bin/tile-cc" and "bin/tile-objdump" below the SDK directory; the tools'
  // existence shows at the first run.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // Compiles through the cache. `name` only labels the log events.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source, std::string_view name,
                                                  const std::vector<std::string>& arguments) const;

  // The artifact's paths for these effective arguments, without touching the cache.
  std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                          const std::vector<std::string>& effective) const;
};

// The caller's arguments with "-O2" in front unless one of them is an -O option.
std::vector<std::string> effective_arguments(const std::vector<std::string>& arguments);

// IPU_KERNEL_CACHE (even empty), else XDG_CACHE_HOME/tavrin/kernels, else
// HOME/.cache/tavrin/kernels, else the temporary directory's tavrin-kernels;
// looked up afresh on every call.
std::filesystem::path kernel_cache_root();

// Feeds the source, and depth first every quoted include found beside it, once each.
std::expected<void, ElfError> hash_local_source(support::Sha256& digest, const std::filesystem::path& source,
                                                std::set<std::filesystem::path>& visited);
// Feeds the tool's canonical path, size and modification time.
std::expected<void, ElfError> hash_tool_identity(support::Sha256& digest, const std::filesystem::path& tool);

// A child process: the program, its arguments (without the program name) and,
// optionally, a file that receives its standard output.
struct ChildProcess {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> standard_output;
};

// Runs the child to completion; "{tool} exited with exit status: {n}" or
// "... with signal: {n}" as `Tool` when it fails.
std::expected<void, ElfError> run(const ChildProcess& child, std::string_view tool);

}  // namespace ipu_elf
