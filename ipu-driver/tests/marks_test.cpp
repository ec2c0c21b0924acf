/*
 * Checks how a device writes synchronization marks and waits for them, with no loader or host
 * session involved. Each test sets a register directly in the simulator, calls the device and
 * compares the access log, the error text or the number of callback calls. Waiting is a loop of
 * read, compare, callback, deadline check and sleep, and the tests fix that order by using zero
 * and very short time-outs.
 */
#include <gtest/gtest.h>

#include "ipu-driver/device.h"
#include "ipu-driver/requests.h"
#include "stand-ins/device/open.h"
#include "support/log.h"

namespace ipu_driver {
namespace {

using stand_ins::device::AccessRecord;
using stand_ins::device::SimulatedD600;
using Kind = AccessRecord::Kind;
using namespace std::chrono_literals;

class Marks : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = SimulatedD600::create();
    device = stand_ins::device::open_simulated("/dev/ipu0", sim).value();
    // Opening the device may leave accesses in the log, and the tests below compare it exactly.
    sim->clear_log();
  }
  std::shared_ptr<SimulatedD600> sim;
  std::shared_ptr<Device> device;
};

std::string error_of(const std::expected<void, DriverError>& r) { return r ? std::string("ok") : r.error().message(); }

TEST_F(Marks, WritesAreCheckedAndReadBack) {
  // A mark has 16 bits: 0xFFFF is accepted below and 0x10000 is not. Both the value and the
  // register are checked before anything is written.
  EXPECT_EQ(error_of(device->write_sync_mark(0x3030, 0x10000)), "invalid device data: HSP mark out of range");
  EXPECT_EQ(error_of(device->write_sync_mark(0x3034, 1)),
            "invalid device data: 0x3034 is not an HSP synchronization control register");
  EXPECT_EQ(error_of(device->set_mark(0x10000)), "invalid device data: HSP mark out of range");
  EXPECT_TRUE(sim->log().empty());
  ASSERT_TRUE(device->set_mark(0xFFFF));
  // Without this hook the simulator could answer the mark, and the read-back would no longer find
  // the 1 just written.
  sim->set_host_phase_hook([](SimulatedD600&, std::uint64_t) { return false; });  // no acknowledgement
  ASSERT_TRUE(device->write_sync_mark(0x3030, 1));
  EXPECT_EQ(sim->log(), (std::vector<AccessRecord>{{Kind::Write, kMarkLoader, 0xFFFF, 0},
                                                  {Kind::Read, kMarkLoader, 0xFFFF, 0},
                                                  {Kind::Write, kMarkHost, 1, 0},
                                                  {Kind::Read, kMarkHost, 1, 0}}));
}

TEST_F(Marks, WaitComparesTheLowHalfAndTimesOut) {
  support::log::Capture capture;
  // The upper half is set and the lower half is 0, so a wait for 0 must match at once.
  sim->poke(kMarkHost, 0xabcd0000);
  ASSERT_TRUE(device->wait_mark(kMarkHost, 0, 10s));
  auto waiting = capture.find("waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].field("register"), "0x3030");
  EXPECT_EQ(waiting[0].field("timeout_ms"), "10000");
  ASSERT_EQ(capture.find("observed HSP mark").size(), 1u);

  sim->poke(kMarkHost, 3);
  const auto start = device->now();
  // 0x10000 can never equal a 16-bit half, so this wait always runs out. The message prints the
  // expected value in full, as 65536.
  EXPECT_EQ(error_of(device->wait_mark(kMarkHost, 0x10000, 10ms)),
            "device timeout: HSP register 0x3030: expected 65536, observed 3");
  EXPECT_GE(device->now() - start, 10ms);
  std::size_t sleeps = 0;
  for (const AccessRecord& r : sim->log()) {
    if (r.kind == Kind::Sleep) {
      ++sleeps;
      EXPECT_EQ(r.value, 100'000u);
    }
  }
  // At 100 microseconds per sleep, 10 ms allow about 100 sleeps. The bound of 90 leaves some room.
  EXPECT_GE(sleeps, 90u);

  sim->clear_log();
  // The register is read before the deadline is checked, so even a zero time-out gets one look.
  EXPECT_EQ(error_of(device->wait_mark(kMarkHost, 0, 0s)), "device timeout: HSP register 0x3030: expected 0, observed 3");
  EXPECT_EQ(sim->log().size(), 1u);  // one read
  EXPECT_EQ(error_of(device->wait_mark(0x3031, 0, 1s)), "invalid device data: configuration offset 0x3031");
}

TEST_F(Marks, PollCallbackContract) {
  int calls = 0;
  // The callback is handed the very device being waited on, so it can do work there between reads.
  auto count = [&](const std::shared_ptr<Device>& d) -> std::expected<void, DriverError> {
    EXPECT_EQ(d.get(), device.get());
    ++calls;
    return {};
  };
  // Never on an immediate match.
  ASSERT_TRUE(device->wait_mark_poll(kMarkHost, 0, 1s, 100us, count));
  EXPECT_EQ(calls, 0);

  // Once after each miss: the callback clears the mark on its third call.
  sim->poke(kMarkHost, 1);
  calls = 0;
  auto clear_third = [&](const std::shared_ptr<Device>&) -> std::expected<void, DriverError> {
    // Three reads miss, the third callback clears the mark, and the fourth read matches without
    // another call.
    if (++calls == 3) sim->poke(kMarkHost, 0);
    return {};
  };
  ASSERT_TRUE(device->wait_mark_poll(kMarkHost, 0, 1s, 0s, clear_third));
  EXPECT_EQ(calls, 3);

  // A zero time-out reads once and calls the callback once before failing.
  calls = 0;
  sim->poke(kMarkHost, 1);
  sim->clear_log();
  EXPECT_EQ(error_of(device->wait_mark_poll(kMarkHost, 0, 0s, 100us, count)),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sim->log().size(), 1u);

  // A failing callback ends the wait with its own error.
  auto failing = [](const std::shared_ptr<Device>&) -> std::expected<void, DriverError> {
    return std::unexpected(DriverError::invalid("checkpoint mismatch"));
  };
  EXPECT_EQ(error_of(device->wait_mark_poll(kMarkHost, 0, 1s, 100us, failing)),
            "invalid device data: checkpoint mismatch");

  // Until the deadline, then once more before the time-out.
  calls = 0;
  EXPECT_FALSE(device->wait_mark_poll(kMarkHost, 0, 1ms, 100us, count));
  // 1 ms in steps of 100 microseconds is about ten calls, with one either way allowed for the
  // deadline.
  EXPECT_GE(calls, 9);
  EXPECT_LE(calls, 11);
  EXPECT_EQ(error_of(device->wait_mark_poll(0x80000, 0, 1s, 0s, count)),
            "invalid device data: configuration offset 0x80000");
}

}  // namespace
}  // namespace ipu_driver
