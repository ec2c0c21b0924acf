#include "stand-ins/device/simulated_d600.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "ipu-driver/requests.h"
#include "stand-ins/device/tile.h"

namespace stand_ins::device {
namespace {

using namespace std::chrono_literals;
using Kind = AccessRecord::Kind;

TEST(SimulatedD600, VirtualTimeAdvancesPerAccessAndSleep) {
  auto sim = SimulatedD600::create();
  auto backend = sim->backend();
  EXPECT_EQ(backend->now(), 0ns);
  backend->write32(0x10, 7);
  EXPECT_EQ(backend->read32(0x10), 7u);
  EXPECT_EQ(backend->now(), 2 * SimulatedD600::kAccessTick);
  backend->sleep_for(100us);
  EXPECT_EQ(backend->now(), 2 * SimulatedD600::kAccessTick + 100us);
  EXPECT_EQ(sim->log(), (std::vector<AccessRecord>{{Kind::Write, 0x10, 7, 0}, {Kind::Read, 0x10, 7, 0},
                                                  {Kind::Sleep, 0, 100'000, 0}}));
  sim->set_logging(false);
  backend->read32(0x10);
  EXPECT_EQ(sim->log().size(), 3u);
}

// Pages exist only where something other than zeros was written; zeros
// written into an existing page still clear its bytes.
TEST(TileMemory, OnlyNonzeroWritesAllocatePages) {
  TileMemory memory;
  const std::vector<std::uint8_t> zeros(3 * TileMemory::kPageBytes, 0);
  memory.write(0x4C000, zeros);
  EXPECT_EQ(memory.pages(), 0u);
  // A write across a page boundary allocates both pages.
  memory.write32(0x4CFFE, 0x01020304);
  EXPECT_EQ(memory.pages(), 2u);
  EXPECT_EQ(memory.read32(0x4CFFE), 0x01020304u);
  memory.write(0x4C000, zeros);
  EXPECT_EQ(memory.read32(0x4CFFE), 0u);
  EXPECT_EQ(memory.pages(), 2u);
}

TEST(SimulatedD600, InjectedFailuresAndUnknownRequests) {
  auto sim = SimulatedD600::create();
  auto backend = sim->backend();
  EXPECT_EQ(backend->control(0x1234, 0), ENOTTY);
  sim->fail_request(ipu_driver::kAttachIpu, EIO, 2);
  EXPECT_EQ(backend->control(ipu_driver::kAttachIpu, 0), EIO);
  EXPECT_EQ(backend->control(ipu_driver::kAttachIpu, 0), EIO);
  EXPECT_FALSE(sim->ipu_attached());
  EXPECT_EQ(backend->control(ipu_driver::kAttachIpu, 0), 0);
  EXPECT_TRUE(sim->ipu_attached());
  sim->fail_request(ipu_driver::kNotifyReset, EPERM, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(backend->control(ipu_driver::kNotifyReset, 0), EPERM);
  EXPECT_EQ(sim->log().back(), (AccessRecord{Kind::Control, ipu_driver::kNotifyReset, 0, EPERM}));

  sim->pin_register(0x3030, 3);
  backend->write32(0x3030, 0);
  EXPECT_EQ(backend->read32(0x3030), 3u);
}

}  // namespace
}  // namespace stand_ins::device
