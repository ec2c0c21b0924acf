#pragma once
// A generated exchange-stress package: hand-made tile programs whose cases
// are single exchange phases, the transfers they encode, the row blocks they
// place in tile memory and the words the host reads back after the run.
// Every stress builder returns one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-exchange/prepared_transfer.h"
#include "ipu-package/application.h"
#include "korvel/exchange_stress/error.h"
#include "zaz-ozazoda/package/tile_program.h"
#include "zaz-ozazoda/tile/tile_program.h"

namespace ipu_driver {
class Device;
}
namespace ipu_elf {
class Toolchain;
}

namespace korvel::exchange_stress {

// The tile-runtime routines stress programs call.
inline constexpr const char* kAssertEqualSymbol = "static_assert_equal_u32";
inline constexpr const char* kWorkerDelaySymbol = "static_worker_delay";
// The operand and site of every worker delay call.
inline constexpr std::uint32_t kWorkerDelayAddress = 0x60000;

// One encoded transfer.
struct Transfer {
  std::vector<std::uint16_t> destinations;           // receiver order
  std::vector<std::uint32_t> destination_addresses;  // receive buffer on each destination
  ipu_exchange::TransferTiming timing;               // as the phase builder reported it
  std::uint32_t case_ = 0;
  std::uint32_t source_address = 0;
  std::uint32_t word_count = 0;
  std::uint32_t requested_offset = 0;  // lower bound of the placement search
  std::uint32_t offset = 0;            // where it was placed
  std::uint16_t source = 0;
  bool operator==(const Transfer&) const = default;
};

// One block of exchange rows placed at the same address on every tile.
struct StressRow {
  std::optional<std::uint32_t> case_;
  std::map<std::uint16_t, std::vector<std::uint32_t>> programs;  // logical tile -> row words
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // first byte after the block
  bool operator==(const StressRow&) const = default;
};

// Words the host expects to read back from one tile after the run.
struct ExpectedSpan {
  std::uint16_t tile = 0;  // logical
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
  bool operator==(const ExpectedSpan&) const = default;
};

struct StressPackage {
  ipu_package::Application application;
  std::vector<Transfer> transfers;    // encoding order
  std::vector<StressRow> rows;        // placement order
  std::vector<ExpectedSpan> expected; // read-back order; the outputs "exchange-result-{i}"
  std::uint16_t active_tiles = 0;     // tiles 0..active_tiles are reported on failure

  // Compares the read-back spans in `output` (the collected output of "run")
  // with the expected words; writes the PASS record to standard error when
  // there is at least one span.
  std::expected<void, StressError> validate_readbacks(std::span<const std::uint8_t> output) const;
  // "random exchange failure; stoppedRows=...; transfers=...; rowDiagnostics=...";
  // device reads that fail drop their tile.
  std::string failure_context(ipu_driver::Device& device) const;
  // The exchanging tiles' run and exchange state, for the watchdog line.
  std::string live_exchange_state(ipu_driver::Device& device) const;
  // The transfers and decoded rows of one case.
  std::expected<std::string, StressError> static_diagnostic(std::uint32_t case_) const;
};

// The output binding "exchange-result-{i}" of every span, in order.
std::expected<std::vector<ipu_package::Binding>, StressError> readback_bindings(std::span<const ExpectedSpan> expected);

// What a builder hands over to be packaged.
struct StressPrograms {
  std::vector<zaz_ozazoda::tile::TileProgram> programs;  // one per D600 logical tile, tile 0 first
  std::vector<zaz_ozazoda::package::tile_program::TileProgramData> data;
  std::vector<Transfer> transfers;
  std::vector<StressRow> rows;
  std::vector<ExpectedSpan> expected;
  std::uint16_t active_tiles = 0;
};

// Links the programs with the static runtime into a package whose outputs
// are the read-back bindings of the expected spans.
std::expected<StressPackage, StressError> package_programs(StressPrograms programs,
                                                           const ipu_elf::Toolchain& toolchain,
                                                           const std::filesystem::path& runtime_source);

}  // namespace korvel::exchange_stress
