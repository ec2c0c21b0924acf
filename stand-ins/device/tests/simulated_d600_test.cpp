#include "stand-ins/device/simulated_d600.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>

#include "ipu-driver/requests.h"
#include "stand-ins/device/card_formats.h"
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

// Memory nobody loaded or wrote reads as the poison: NaN as every aligned
// F16 and F32, and as F143 at even addresses; what was written, zeros
// included, reads back, and the memory knows which bytes those are.
TEST(TileMemory, UnwrittenBytesReadAsPoison) {
  TileMemory memory;
  std::array<std::uint8_t, 8> got{};
  memory.read(0x50000, got);
  EXPECT_EQ(got, (std::array<std::uint8_t, 8>{0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF}));
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(memory.read32(0x50000))));
  EXPECT_TRUE(std::isnan(card::f16_value(static_cast<std::uint16_t>(got[0] | got[1] << 8))));
  EXPECT_TRUE(std::isnan(card::f143_value(0, got[0])));

  // Zeros written into a fresh page read as zeros without allocating it; the
  // bytes around them stay poison, also once the page holds other bytes.
  const std::vector<std::uint8_t> zeros(6, 0);
  memory.write(0x50002, zeros);
  EXPECT_EQ(memory.pages(), 0u);
  memory.read(0x50000, got);
  EXPECT_EQ(got, (std::array<std::uint8_t, 8>{0x80, 0xFF, 0, 0, 0, 0, 0, 0}));
  memory.write32(0x50008, 0x01020304);
  EXPECT_EQ(memory.pages(), 1u);
  std::array<std::uint8_t, 16> wide{};
  memory.read(0x50000, wide);
  EXPECT_EQ(wide, (std::array<std::uint8_t, 16>{0x80, 0xFF, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 0x80, 0xFF, 0x80, 0xFF}));
  memory.written(0x50000, wide);
  EXPECT_EQ(wide, (std::array<std::uint8_t, 16>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));

  // Poison carried from memory nobody wrote stays unwritten where it lands.
  const std::array<std::uint8_t, 4> carried{0x80, 0xFF, 0x01, 0x02};
  memory.write(0x50010, carried);
  std::array<std::uint8_t, 4> carried_marks{};
  memory.written(0x50010, carried_marks);
  EXPECT_EQ(carried_marks, (std::array<std::uint8_t, 4>{0, 0, 1, 1}));

  // A page written whole is written everywhere.
  const std::vector<std::uint8_t> page(TileMemory::kPageBytes, 0);
  memory.write(0x51000, page);
  std::vector<std::uint8_t> marks(TileMemory::kPageBytes);
  memory.written(0x51000, marks);
  EXPECT_TRUE(std::ranges::all_of(marks, [](std::uint8_t m) { return m == 1; }));
}

TEST(SimulatedD600, InjectedFailuresAndUnknownRequests) {
  auto sim = SimulatedD600::create();
  auto backend = sim->backend();
  EXPECT_EQ(backend->control(0x1234, 0), ENOTTY);
  sim->faults().fail_request(ipu_driver::kAttachIpu, EIO, 2);
  EXPECT_EQ(backend->control(ipu_driver::kAttachIpu, 0), EIO);
  EXPECT_EQ(backend->control(ipu_driver::kAttachIpu, 0), EIO);
  EXPECT_FALSE(sim->ipu_attached());
  EXPECT_EQ(backend->control(ipu_driver::kAttachIpu, 0), 0);
  EXPECT_TRUE(sim->ipu_attached());
  sim->faults().fail_request(ipu_driver::kNotifyReset, EPERM, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(backend->control(ipu_driver::kNotifyReset, 0), EPERM);
  EXPECT_EQ(sim->log().back(), (AccessRecord{Kind::Control, ipu_driver::kNotifyReset, 0, EPERM}));

  sim->faults().pin_register(0x3030, 3);
  backend->write32(0x3030, 0);
  EXPECT_EQ(backend->read32(0x3030), 3u);
}

}  // namespace
}  // namespace stand_ins::device
