#pragma once
// The profile records: which steps of a tile's program its cycle samples
// bracket, and the per-tile cycle profile a run's samples give.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ipu-package/error.h"
#include "support/unique_fd.h"

namespace ipu_package::profile {

enum class ProfileStepKind : std::uint16_t { Exchange = 0, Compute = 1, Sync = 2, Idle = 3 };

enum class ExchangeActivityKind : std::uint16_t { Send = 0, Receive = 1, PartnerBusy = 2 };

struct ProfileMetadata {
  std::string key;
  std::string value;
  bool operator==(const ProfileMetadata&) const = default;
};

// One timed activity of the tile in an exchange phase, as the schedule planned it.
struct ProfileExchangeActivity {
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint16_t destinations = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  bool paired = false;  // paired 64-bit items rather than 32-bit words
  bool operator==(const ProfileExchangeActivity&) const = default;
};

// Marks `ProfileStep::work` of a step made from an exchange phase.
inline constexpr std::uint32_t kExchangePhaseWork = 0x80000000u;

// One profiled step of one tile, in execution order.
struct ProfileStep {
  std::string operation;  // "operation.{id}", or empty
  std::string label;
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange;
  std::uint32_t index = 0;
  std::uint32_t work = 0;
  std::uint32_t repeat = 0;
  std::uint32_t exchange_cycles = 0;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  bool operator==(const ProfileStep&) const = default;
};

// One step with the samples before and after it; the duration is
// end - start, which the reader computes (the counter may wrap).
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
  std::uint32_t tile = 0;
  std::vector<CycleSample> samples;
  bool operator==(const TileProfile&) const = default;
};

inline constexpr std::uint32_t kProfileFormatVersion = 5;

// The per-tile cycle profile of one run, written as the profile report file.
struct ProfileReport {
  std::vector<TileProfile> tiles;  // in the order of the package's plans
  std::uint64_t clock_hz = 0;

  // The report as one framed message.
  std::vector<std::uint8_t> encode() const;
  // Writes the message to the file, which is closed whatever the outcome.
  std::expected<void, PackageError> write(support::UniqueFd file) const;
  // Writes the file whole or not at all (an existing file stays as it was on failure).
  std::expected<void, PackageError> write_file(const std::filesystem::path& path) const;

  std::size_t sample_count() const;
  bool operator==(const ProfileReport&) const = default;
};

}  // namespace ipu_package::profile

namespace ipu_package {

// The profile plan of one tile: the steps whose boundaries it samples.
struct TileProfilePlan {
  std::uint32_t tile = 0;  // physical tile
  std::vector<profile::ProfileStep> steps;
  bool operator==(const TileProfilePlan&) const = default;
};

}  // namespace ipu_package
