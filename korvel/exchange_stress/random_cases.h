#pragma once
// The random, overlap and loopback stress programs, drawn from one seeded
// generator: every case is one exchange phase among a few tiles, checked on
// the receiving tiles themselves.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "ipu-exchange/row_builders.h"
#include "korvel/exchange_stress/error.h"
#include "korvel/exchange_stress/generator.h"
#include "korvel/exchange_stress/stress_package.h"

namespace korvel::exchange_stress {

struct BuildOptions {
  std::uint64_t seed = 0;
  std::uint16_t active_tiles = 0;  // n
  std::uint32_t cases = 0;
  std::uint32_t max_words = 0;
  std::uint32_t max_transfers = 0;
  std::uint32_t max_compute_delay = 0;
  bool overlap = false;
  bool loopback = false;
};

// Builds the package and writes its "exchangeStress ..." record to standard error.
std::expected<StressPackage, StressError> build(const BuildOptions& options, const ipu_elf::Toolchain& toolchain,
                                                const std::filesystem::path& runtime_source);

// The tile programs, tile data, transfers and row blocks of the cases, before
// they are linked into a package; nothing is written.
std::expected<StressPrograms, StressError> build_programs(const BuildOptions& options);

// The word counts at which row encodings change shape.
inline constexpr std::array<std::uint32_t, 23> kBoundaryWordCounts = {
    1, 2, 3, 15, 16, 31, 32, 51, 52, 53, 63, 64, 65, 127, 128, 255, 256, 511, 512, 1023, 1024, 4095, 4148};

// A word count from 1 to `max_words`, often a boundary count.
std::uint32_t random_words(StressGenerator& generator, std::uint32_t max_words);

// Per-tile cursors of one memory region.
struct RegionCursors {
  std::vector<std::uint32_t> next;  // by logical tile
};

// A buffer of `bytes` after a random gap of 0..32 bytes; moves the tile's cursor.
std::expected<std::uint32_t, StressError> allocate(RegionCursors& cursors, std::uint16_t tile, std::uint32_t bytes,
                                                   std::uint32_t limit, StressGenerator& generator);

// The one-receiver plan of a point-to-point transfer, its receiver row finished.
std::expected<ipu_exchange::MulticastPlan, StressError> point_plan(const ipu_target::Topology& topology,
                                                                  std::uint16_t source, std::uint16_t destination,
                                                                  std::uint32_t words);

// The identity of a block of generated words.
struct Payload {
  std::vector<std::uint16_t> destinations;  // of the transfer that first sent it
  std::uint32_t case_ = 0;
  std::uint32_t word_count = 0;
  std::uint16_t source = 0;
  bool operator==(const Payload&) const = default;
};

std::vector<std::uint32_t> payload_words(const Payload& payload);

// Writes the receive address into the first receive-pointer control of a
// receiver row.
std::expected<void, ipu_exchange::ExchangeError> patch_receive_address(ipu_exchange::ReceiverRow& row,
                                                                       std::uint32_t address);

}  // namespace korvel::exchange_stress
