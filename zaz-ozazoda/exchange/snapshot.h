#pragma once
// The exchange schedule snapshot: the address-resolved transfers of every
// exchange phase of a program, kept as a JSON file of schema version 3 so
// that a phase can be rescheduled without the compiler state behind it.
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/optimize.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::exchange {

inline constexpr std::uint32_t kSnapshotSchemaVersion = 3;

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  bool operator==(const ExchangeScheduleDestination&) const = default;
};

struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;
  std::vector<std::uint32_t> source_addresses;  // one per repetition of the phase
  std::vector<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  bool operator==(const ExchangeScheduleTransfer&) const = default;
};

struct ExchangeScheduleProblem {
  std::uint32_t phase = 0;
  std::vector<ExchangeScheduleTransfer> transfers;  // in preparation order
  bool operator==(const ExchangeScheduleProblem&) const = default;
};

struct ExchangeTrafficSummary {
  std::uint64_t logical_transfers = 0;
  std::uint64_t transmitted_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::set<std::uint16_t> source_tiles;
  std::set<std::uint16_t> destination_tiles;
  bool operator==(const ExchangeTrafficSummary&) const = default;
};

struct ExchangeScheduleSnapshot {
  std::uint32_t schema_version = kSnapshotSchemaVersion;
  std::uint16_t tile_count = 0;
  std::vector<ExchangeScheduleProblem> phases;
  std::map<std::uint32_t, std::string> phase_labels;
  std::map<std::uint32_t, std::map<std::string, ExchangeTrafficSummary>> phase_traffic;
  bool operator==(const ExchangeScheduleSnapshot&) const = default;
};

// The compact JSON text, keys in field order.
std::string write_snapshot(const ExchangeScheduleSnapshot& snapshot);
// The reader's error text on failure.
std::expected<ExchangeScheduleSnapshot, std::string> read_snapshot(std::string_view text);

// A phase's prepared transfers as a snapshot problem.
ExchangeScheduleProblem schedule_problem(low::ExchangePhaseId phase, std::span<const PendingTransfer> transfers);

// The problem's transfers back as pending transfers, checked; each carries
// its index in the problem as its source value.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const ipu_target::Topology& topology);

// 1 to the D600's tile count.
std::expected<void, ExchangeLoweringError> validate_snapshot_tile_count(std::uint16_t tile_count);

// Every phase of a placed program before scheduling, with a label and the
// traffic per class of logical exchange.
std::expected<ExchangeScheduleSnapshot, ExchangeLoweringError> capture_exchange_schedule(
    const low::LowProgram& program, const place::Placement& placement);

// One scheduled phase, finished.
struct ExchangeScheduleRun {
  PhysicalExchangePhase phase;
  std::uint64_t neighborhood_improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  bool reused = false;
};

std::expected<ExchangeScheduleRun, ExchangeLoweringError> finish_exchange_run(
    std::uint32_t phase, std::vector<std::uint32_t> receive_addresses, std::span<const PendingTransfer> transfers,
    OptimizedSchedule schedule);

}  // namespace zaz_ozazoda::exchange
