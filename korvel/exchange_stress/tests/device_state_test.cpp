/*
 * Checks what the stress run reports about a device that hangs or fails. The first two tests set
 * up a StressPackage by hand, put tile registers and memory of a simulated card into a chosen
 * state and compare the resulting text in full. The other three drive run_watched with small
 * callbacks, one for the run and one that describes the state, and check when the watchdog speaks
 * and whose error comes back. Tiles are logical in the package but physical on the card, so the
 * topology translates each index before a register is set.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ipu-exchange/decoder.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/stress_package.h"
#include "korvel/exchange_stress/watched_run.h"
#include "stand-ins/device/open.h"
#include "support/debug.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace korvel::exchange_stress {
namespace {

using stand_ins::device::SimulatedD600;
constexpr std::uint32_t kRows = zaz_ozazoda::memory::kExecutableRegion.start;

std::shared_ptr<ipu_driver::Device> open(const std::shared_ptr<SimulatedD600>& sim) {
  return stand_ins::device::open_simulated("/dev/ipu-test", sim).value();
}

// Tile memory is written as bytes, lowest byte first: 0x78000008 becomes 08 00 00 78.
std::vector<std::uint8_t> le(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

Transfer transfer(std::uint32_t case_, std::uint16_t source, std::vector<std::uint16_t> destinations) {
  Transfer t;
  t.case_ = case_;
  t.source = source;
  // The addresses are sized before the destination list is moved from on the next line; in the
  // opposite order the count would be lost.
  t.destination_addresses.assign(destinations.size(), 0x60040);
  t.destinations = std::move(destinations);
  t.word_count = 4;
  t.source_address = 0x65000;
  return t;
}

TEST(StressDeviceState, TheWatchdogLineShowsStoppedTilesWithTheirStatus) {
  const auto topology = ipu_target::Topology::d600();
  auto sim = SimulatedD600::create();
  auto device = open(sim);
  StressPackage package;
  package.active_tiles = 2;  // logical 2 is a receiver but not reported
  package.transfers = {transfer(0, 1, {2})};
  // Logical 1 stopped on an exception, its partner 0 running.
  sim->tiles().set_context_state(topology[1], 0, 2);
  sim->tiles().set_context_status(topology[1], 0, 0x90);
  sim->tiles().set_program_counter(topology[1], 0, 0x5C004);
  sim->tiles().set_exchange_state(topology[1], 5, 6);
  sim->tiles().set_receive_error(topology[1], 3);
  sim->tiles().set_context_state(topology[0], 0, 1);
  // Registers appear in decimal: status 0x90 is 144 and counter 0x5C004 is 376836. Status and
  // counter are given for the tile in context state 2 and are None for the one in state 1.
  EXPECT_EQ(package.live_exchange_state(*device),
            fmt::format("logical=0 physical={} context=Ok(1) ererr=Ok(None) exchange=Ok((0, 0)) status=None pc=None; "
                        "logical=1 physical={} context=Ok(2) ererr=Ok(Address) exchange=Ok((5, 6)) "
                        "status=Some(Ok(144)) pc=Some(Ok(376836))",
                        topology[0], topology[1]));

  package.transfers.clear();
  // Without transfers there is no tile to report, even though the registers set above still hold
  // their values.
  EXPECT_EQ(package.live_exchange_state(*device), "");
}

TEST(StressDeviceState, TheFailureContextListsStoppedRowsTheirTransfersAndRowDifferences) {
  const auto topology = ipu_target::Topology::d600();
  auto sim = SimulatedD600::create();
  auto device = open(sim);
  const std::vector<std::uint32_t> row = {0x41800003, 0x40A00004, 0x78000000, 0x43A00000};
  StressPackage package;
  package.active_tiles = 4;
  // Overlapping blocks: a counter inside both belongs to the first.
  package.rows = {StressRow{.case_ = 0, .programs = {{1, row}}, .start = kRows, .end = kRows + 0x10},
                  StressRow{.case_ = 1, .programs = {{1, row}, {2, row}}, .start = kRows, .end = kRows + 0x20}};
  package.transfers = {transfer(0, 1, {2, 3}), transfer(1, 2, {1}), transfer(0, 3, {1})};
  std::vector<std::uint32_t> in_memory = row;
  // Word 2 in memory now differs from the package's row, and the counter set below, 0x5C008,
  // points at that same word, 8 bytes into the row.
  in_memory[2] = 0x78000008;
  sim->tiles().write_tile_memory(topology[1], kRows, le(in_memory));
  sim->tiles().set_program_counter(topology[1], 0, 0x5C008);
  sim->tiles().set_program_counter(topology[2], 0, 0x70000);  // outside every block

  const auto decoded = ipu_exchange::diagnose_plan_program(row, kRows);
  ASSERT_TRUE(decoded.has_value());
  const std::string rendering = support::debug(decoded->render_around_address(0x5C008, 16));
  // Tile 1 is matched to case 0, so the transfers listed are the two of case 0 that have it as
  // source or destination, and the one of case 1 is absent. The diagnostics give one difference as
  // index, package word and memory word: 2013265920 is 0x78000000 and 2013265928 is 0x78000008.
  // Tile 2 has no entry because its counter lies in no block.
  EXPECT_EQ(package.failure_context(*device),
            fmt::format("random exchange failure; stoppedRows=[(1, {0}, Some(0), 376840)]; "
                        "transfers=[(0, 1, [2, 3], 4, 413696, [393280, 393280]), (0, 3, [1], 4, 413696, [393280])]; "
                        "rowDiagnostics=[(1, {0}, Some(0), 376840, 1, [(2, 2013265920, 2013265928)], Ok({1}))]",
                        topology[1], rendering));
  EXPECT_NE(rendering.find("> "), std::string::npos);
}

TEST(StressDeviceState, TheWatchdogStaysQuietWhenTheRunEndsInTime) {
  auto device = open(SimulatedD600::create());
  // The largest duration is tried as well because it overflows when converted to a finer clock
  // unit, which must not turn into an immediate time-out.
  for (const auto timeout : {std::chrono::seconds(5), std::chrono::seconds::max()}) {
    testing::internal::CaptureStderr();
    bool reported = false;
    const auto r = run_watched(
        timeout, *device, [] { return std::expected<void, StressError>(); },
        [&] {
          reported = true;
          return std::string("state");
        });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(reported);
  }
}

TEST(StressDeviceState, AHungRunGetsOneWatchdogLineAndKeepsItsOwnError) {
  auto device = open(SimulatedD600::create());
  testing::internal::CaptureStderr();
  const auto r = run_watched(
      std::chrono::seconds(2), *device,
      [&]() -> std::expected<void, StressError> {
        // The completion check polls on the device's clock past the time-out.
        device->sleep_for(std::chrono::seconds(3));
        return std::unexpected(StressError::OutputTruncated{});
      },
      [] { return std::string("logical=0 physical=0"); });
  // Comparing the whole captured text proves that the line came once, although the run went a full
  // second beyond its limit.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "exchange watchdog: logical=0 physical=0\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exchange host output is truncated");
}

// The run itself succeeds, but a zero time-out makes the watchdog due at once and its state
// callback throws. The exception must come back as an error in place of the run's success and must
// not escape from run_watched.
TEST(StressDeviceState, APanickingWatchdogDecidesTheResult) {
  auto device = open(SimulatedD600::create());
  const auto r = run_watched(
      std::chrono::seconds(0), *device, [] { return std::expected<void, StressError>(); },
      []() -> std::string { throw std::runtime_error("no state"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exchange watchdog panicked");
}

}  // namespace
}  // namespace korvel::exchange_stress
