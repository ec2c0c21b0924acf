#pragma once
// A compiled package kept aside with its exchange phases, tile images and
// profile plans written to an unlinked temporary file: they are most of a
// whole-chip package, and a package that may never be written need not hold
// them in memory meanwhile. Priced exchanges wait in such a file the same way.
#include <cstdint>
#include <expected>

#include "support/unique_fd.h"
#include "zaz-ozazoda/exchange/traffic.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/package/compiled_package.h"

namespace zaz_ozazoda::compile {

class HeldPackage {
 public:
  // Writes the exchange phases, the tile images and the tiles' profile plans
  // to a fresh unlinked file in the temporary directory, each going as it is
  // written, without a copy of them; the rest of the package (the
  // application's other parts, what describes it to the host, the exchange
  // snapshot an export asks for) stays in memory. Fails where the file cannot be made or written.
  static std::expected<HeldPackage, package::PackageBuildError> hold(package::CompiledPackage package);
  // The package kept whole in memory: for a search that evaluates nothing
  // beside it, the file would only be written and read back.
  static HeldPackage in_memory(package::CompiledPackage package) { return HeldPackage(std::move(package), {}, 0, 0); }

  // The package as it was held, read back; the file goes with it.
  std::expected<package::CompiledPackage, package::PackageBuildError> take() &&;

  // Bytes of the written phases, and of the whole file.
  std::uint64_t phase_bytes() const { return tiles_at_; }
  std::uint64_t file_bytes() const { return file_bytes_; }

 private:
  HeldPackage(package::CompiledPackage rest, support::UniqueFd file, std::uint64_t tiles_at, std::uint64_t file_bytes)
      : rest_(std::move(rest)), file_(std::move(file)), tiles_at_(tiles_at), file_bytes_(file_bytes) {}

  package::CompiledPackage rest_;  // without its phases and tile images when they are in the file
  support::UniqueFd file_;
  std::uint64_t tiles_at_ = 0;  // the phases come first
  std::uint64_t file_bytes_ = 0;
};

// Priced exchanges written to a fresh unlinked file, each phase going as it
// is written: on the whole chip they hold hundreds of megabytes that nothing
// reads while a winning join's move is evaluated.
class HeldTraffic {
 public:
  // Fails where the file cannot be made or written.
  static std::expected<HeldTraffic, package::PackageBuildError> hold(exchange::traffic::MappingTraffic traffic);

  // The exchanges as they were held, read back; the file goes with them.
  std::expected<exchange::traffic::MappingTraffic, package::PackageBuildError> take() &&;

  std::uint64_t file_bytes() const { return file_bytes_; }

 private:
  HeldTraffic(support::UniqueFd file, std::uint64_t file_bytes) : file_(std::move(file)), file_bytes_(file_bytes) {}

  support::UniqueFd file_;
  std::uint64_t file_bytes_ = 0;
};

}  // namespace zaz_ozazoda::compile
