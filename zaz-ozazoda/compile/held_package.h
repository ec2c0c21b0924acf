#pragma once
// A compiled package kept aside with its exchange phases, tile images and
// profile plans written to an unlinked temporary file: they are most of a
// whole-chip package, and a package that may never be written need not hold
// them in memory meanwhile. Priced exchanges wait in such a file the same way,
// and so do a lowering's exchange activities.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "support/unique_fd.h"
#include "zaz-ozazoda/exchange/lowering.h"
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

// The exchange activities of one lowering's phases, each phase's written to
// an unlinked file as soon as the phase is lowered: only the tile code reads
// them, after every lowering of the evaluation, and on the whole chip they
// were some two hundred megabytes beside each lowering and the exchange
// placement's trials, the evaluation's highest points.
class HeldActivities {
 public:
  // Fails where the file cannot be made.
  static std::expected<HeldActivities, package::PackageBuildError> make();

  // For the lowering: writes a phase's activities and lets go of them. A
  // write that fails leaves them in memory, so nothing is lost.
  exchange::ActivitiesAside aside();
  // Takes over from `earlier` the phases this lowering was not given: those
  // it took from the earlier lowering.
  void take_missing_from(HeldActivities& earlier);
  // Reads every held phase's activities back into `phases`, in phase order;
  // the file goes once nothing else holds phases in it.
  std::expected<void, package::PackageBuildError> bring_back(std::span<exchange::PhysicalExchangePhase> phases) &&;

 private:
  struct File {
    support::UniqueFd fd;
    std::mutex mutex;
    std::uint64_t end = 0;
  };
  // Where one phase's activities are: each tile's count, the tiles' lists one after another from `offset`.
  struct Held {
    std::shared_ptr<File> file;
    std::uint64_t offset = 0;
    std::vector<std::uint32_t> counts;
  };
  struct State {
    std::shared_ptr<File> file;
    std::mutex mutex;
    std::vector<std::optional<Held>> phases;
    std::vector<bool> given;  // per phase, whether the lowering gave its activities
  };

  explicit HeldActivities(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace zaz_ozazoda::compile
