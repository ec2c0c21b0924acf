#pragma once
// The replay of one physical exchange phase on the device: the phase's rows
// run alone on every tile with every touched word preloaded with a fill word
// of its own tile and address, the tiles stop at a readback trap, and the
// host compares a sample of the touched words with what replaying the
// phase's activities in cycle order leaves behind.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu-driver/device.h"
#include "ipu-package/application.h"
#include "korvel/exchange_stress/stress_package.h"
#include "korvel/exchange_stress/error.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/tile_program.h"
#include "zaz-ozazoda/tile/tile_program.h"

namespace ipu_elf {
class Toolchain;
}
namespace zaz_ozazoda::exchange {
struct ExchangeScheduleSnapshot;
struct ExchangeScheduleProblem;
}
namespace zaz_ozazoda::package {
struct CompiledPackage;
}

namespace korvel::exchange_stress {

using zaz_ozazoda::exchange::ExchangeActivity;
using zaz_ozazoda::exchange::ExchangeActivityKind;
using zaz_ozazoda::exchange::PhysicalExchangePhase;

// Where each replay tile's exchange row is placed.
inline constexpr std::uint32_t kReplayRowAddress = zaz_ozazoda::memory::kExecutableRegion.start;
// The readback trap's code: the tiles stop with TEXCPT_PBRK0.
inline constexpr std::uint32_t kReadbackTrapException = 2;
inline constexpr std::uint64_t kDefaultReplaySamples = 8192;

// Logical tile and byte address of a word placed before the run.
using WordPlace = std::pair<std::uint16_t, std::uint32_t>;

struct PhaseReplayPackage {
  ipu_package::Application application;
  // The final contents of every touched word, by logical tile then address.
  std::vector<ExpectedSpan> expected;
  std::vector<std::vector<ExchangeActivity>> activities;  // per logical tile of the phase
  std::uint64_t phase = 0;
  // Where each fill word was placed before the run.
  std::map<std::uint32_t, std::vector<WordPlace>> value_origins;
};

// Byte address to word, per logical tile.
using ReplayMemory = std::vector<std::map<std::uint32_t, std::uint32_t>>;

// The fill word of logical tile `tile` at byte address `address`.
std::uint32_t replay_fill_word(std::uint16_t tile, std::uint32_t address);

// Maximal runs of consecutive words, by tile then address.
std::vector<ExpectedSpan> memory_spans(const ReplayMemory& memory);

// Everything of a replay package but the linked application.
struct PhaseReplayPlan {
  std::vector<zaz_ozazoda::tile::TileProgram> programs;  // one per D600 logical tile
  std::vector<zaz_ozazoda::package::tile_program::TileProgramData> data;
  std::vector<ExpectedSpan> expected;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::map<std::uint32_t, std::vector<WordPlace>> value_origins;
  std::uint64_t transfers = 0;
  std::uint64_t active_tiles = 0;
  std::uint64_t overlapping_tiles = 0;
  std::uint32_t event_cycles = 0;
};

// Checks the phase, builds the tile programs and the initial data, and
// replays the activities on the host.
std::expected<PhaseReplayPlan, StressError> plan_phase_replay(const PhysicalExchangePhase& phase, std::uint64_t index);

// "exchangeReplay phase={} transfers={} activeTiles={} overlappingTiles={} eventCycles={} touchedSpans={}".
std::string replay_summary(const PhaseReplayPlan& plan, std::uint64_t index);

// The plan linked into a package; writes the summary record to standard error.
std::expected<PhaseReplayPackage, StressError> build_physical_phase_replay(const PhysicalExchangePhase& phase,
                                                                          std::uint64_t index,
                                                                          const ipu_elf::Toolchain& toolchain,
                                                                          const std::filesystem::path& runtime_source);

// Phase `index` of a package compiled in this process.
std::expected<PhaseReplayPackage, StressError> build_phase_replay(const zaz_ozazoda::package::CompiledPackage& compiled,
                                                                 std::uint64_t index,
                                                                 const ipu_elf::Toolchain& toolchain,
                                                                 const std::filesystem::path& runtime_source);

// Which transfers of a snapshot phase are rescheduled, and how.
struct ScheduleReplayOptions {
  std::uint64_t first_transfer = 0;
  std::optional<std::uint64_t> transfer_limit;
  std::uint32_t mode = 0;  // 0 list schedule, 5 stream waves, 6 balanced stream waves
  std::uint32_t stream_words = 0;
};

// The selected transfers of snapshot phase `index` (a position in the
// snapshot's list), checked and cut to the window.
std::expected<zaz_ozazoda::exchange::ExchangeScheduleProblem, StressError> select_replay_transfers(
    const zaz_ozazoda::exchange::ExchangeScheduleSnapshot& snapshot, std::uint64_t index,
    const ScheduleReplayOptions& options);

// Phase `index` of an exported snapshot, rescheduled and replayed.
std::expected<PhaseReplayPackage, StressError> build_schedule_phase_replay(
    const zaz_ozazoda::exchange::ExchangeScheduleSnapshot& snapshot, std::uint64_t index,
    const ScheduleReplayOptions& options, const ipu_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

// One sampled word: its byte address and the word expected there.
struct ReplaySample {
  std::uint32_t address = 0;
  std::uint32_t expected = 0;
  bool operator==(const ReplaySample&) const = default;
};

// At most `budget` samples of the spans' words, per logical tile by address:
// the first words of evenly spread spans, then span ends, then systematic
// positions over all words.
std::map<std::uint16_t, std::vector<ReplaySample>> replay_samples(std::span<const ExpectedSpan* const> spans,
                                                                  std::uint64_t budget);
std::map<std::uint16_t, std::vector<ReplaySample>> replay_samples(std::span<const ExpectedSpan> spans,
                                                                  std::uint64_t budget);

// The debug text of one wrong word: where its expected and its actual value
// came from, and which activities wrote around it.
std::string mismatch_record(const PhaseReplayPackage& package, std::uint16_t tile, std::uint32_t address,
                            std::uint32_t expected, std::uint32_t actual);

// One polling round of the readback: nothing until every tile has stopped at
// the trap; then the sampled words are checked, "exchangeReplay phase={}
// sampledWords={}" goes to standard error, the tiles are resumed and
// `done` is set. Once `done` is set it does nothing.
std::expected<void, StressError> service_readback(const PhaseReplayPackage& package, ipu_driver::Device& device,
                                                  std::uint64_t budget, std::span<const std::uint16_t> tile_filter,
                                                  bool& done);

}  // namespace korvel::exchange_stress
