/*
 * Runs whole tile programs on the simulated card, loaded through the bootloader, and checks what
 * the host can read back once the load returns. Each test builds an application for 64 tiles from
 * a per-tile lambda, passes it to a loader made over an initialized device, and then reads tile
 * memory, registers and context states. The programs end in different ways: by completing, by
 * outrunning the supervisor word budget, or by stopping at checkpoints that the host clears. Where
 * a test holds the simulator beside the device, both show the same tiles.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "ipu-driver/loader.h"
#include "ipu-driver/tile_state.h"
#include "runtime/open_device.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tests/tile_program.h"

namespace stand_ins::device {
namespace {

using testing::Program;

using testing::bootloader_file;
using testing::loaded_application;

TEST(LoadedRun, TheFinalMarkRunsEveryLoadedTileToCompletion) {
  // Through the run driver's device: no node here, so the simulated card.
  auto device = runtime::open_device(fmt::format("/tmp/korvel-no-ipu-{}", ::getpid()));
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE((*device)->initialize());
  auto loader = ipu_driver::Loader::make(*device, bootloader_file());
  ASSERT_TRUE(loader) << loader.error().message();
  // Every tile copies its own number into place before completing.
  const auto app = loaded_application(64, [](Program& p, std::uint32_t t) {
    // Slot 0 of the 8-byte frame lies at kFrameTop - 8, where the host looks below, so tile 5
    // leaves 0x105 there. The frame is closed again before the program completes.
    p.frame(-8).setzi(0, 0x100 + t).store_slot(0).frame(8);
  });
  auto loaded = loader->load(app, 0);
  ASSERT_TRUE(loaded) << loaded.error().message();
  for (std::uint16_t t = 0; t < 64; ++t) {
    EXPECT_EQ((*device)->read_tile_word(t, kCompletionAddress).value(), 1u) << t;
    EXPECT_EQ((*device)->read_tile_word(t, kFrameTop - 8).value(), 0x100u + t) << t;
    EXPECT_EQ((*device)->tile_context_state(t, 0).value(), kStateHalted) << t;
  }
}

TEST(LoadedRun, AProgramThatNeverEndsIsCutOffByTheWordBudget) {
  auto sim = SimulatedD600::create();
  auto device = open_simulated("/dev/ipu0", sim).value();
  ASSERT_TRUE(device->initialize());
  // Must come before the load, because the load itself runs the programs and returns only after
  // the budget has cut them off.
  sim->execution().set_loaded_run_budget(10000);
  const auto app = loaded_application(64, [](Program& p, std::uint32_t t) {
    // The jump targets its own address, so tile 7 spins on one instruction. The other tiles have
    // an empty body and go straight to completion.
    if (t == 7) p.jump(p.here());
  });
  // The load still succeeds with a tile stuck; the cut-off shows up only as a protocol error of
  // the simulated loader.
  ASSERT_TRUE(ipu_driver::Loader::make(device, bootloader_file())->load(app, 0));
  ASSERT_EQ(sim->loader().protocol_errors().size(), 1u);
  EXPECT_EQ(sim->loader().protocol_errors()[0], "tile programs still running after 10000 supervisor words");
  // Tile 7 never wrote its completion word, which still reads as poison. Tile 8 shows that one
  // stuck tile does not hold back its neighbour.
  EXPECT_EQ(sim->tiles().tile_word(7, kCompletionAddress), TileMemory::kPoisonWord);
  EXPECT_EQ(sim->tiles().tile_word(8, kCompletionAddress), 1u);
}

TEST(LoadedRun, TheHostResumesTilesStoppedAtCheckpoints) {
  constexpr std::uint16_t kTiles = 64;  // one loader batch
  auto sim = SimulatedD600::create();
  auto device = open_simulated("/dev/ipu0", sim).value();
  ASSERT_TRUE(device->initialize());
  // Checkpoint 0, the phase-entry sync every tile must reach, checkpoint 1.
  const auto app = loaded_application(kTiles, [](Program& p, std::uint32_t) {
    // Register 1 records progress: 1 before checkpoint 0, 2 before the sync, 3 after checkpoint 1.
    p.setzi(1, 1).word(0x41801000).setzi(1, 2).word(0x41800001).word(0x41801001).setzi(1, 3);
  });
  auto loaded = ipu_driver::Loader::make(device, bootloader_file())->load(app, 0);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Each instruction takes 4 bytes, so the checkpoints, the second and fifth words of the program,
  // lie at offsets 4 and 16.
  constexpr std::uint32_t kFirst = testing::kCodeBase + 4, kSecond = testing::kCodeBase + 16;
  const auto exception = [&](std::uint16_t t) {
    return ipu_driver::display_name(ipu_driver::tile_exception_from_status(device->read_tile_context_status(t, 0).value()));
  };
  const auto resume = [&](std::uint16_t t) {
    // As the diagnostic run resumes: a harmless word over the checkpoint, then the exception cleared.
    const std::uint32_t pc = device->read_tile_program_counter(t, 0).value();
    // The word has to be replaced before the exception is cleared, or the tile would run into the
    // same checkpoint again. A failed ASSERT here leaves only this lambda, not the test.
    ASSERT_TRUE(device->write_tile_word_from_stopped_context(t, 0, pc, 0x19E00000));
    ASSERT_TRUE(device->clear_tile_exception(t, 0));
  };
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(device->tile_context_state(t, 0).value(), kStateStopped);
    EXPECT_EQ(exception(t), "TEXCPT_PBRK0");
    EXPECT_EQ(device->read_tile_program_counter(t, 0).value(), kFirst);
    EXPECT_EQ(device->read_tile_m_register(t, 0, 1).value(), 1u);
    EXPECT_EQ(device->read_tile_word(t, kFirst).value(), 0x41801000u);
  }

  // Resumed tiles go on to the sync and wait there for the last one.
  for (std::uint16_t t = 0; t + 1 < kTiles; ++t) resume(t);
  // A tile waiting at the sync counts as running, and its program counter already names the word
  // after the sync, which is checkpoint 1. Only the state tells this apart from being stopped
  // there.
  EXPECT_EQ(device->tile_context_state(0, 0).value(), kStateRunning);
  EXPECT_EQ(device->read_tile_m_register(0, 0, 1).value(), 2u);
  EXPECT_EQ(device->read_tile_program_counter(0, 0).value(), kSecond);
  EXPECT_EQ(device->tile_context_state(kTiles - 1, 0).value(), kStateStopped);
  // The last tile completes the sync, which lets all 64 move on to checkpoint 1.
  resume(kTiles - 1);
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    EXPECT_EQ(exception(t), "TEXCPT_PBRK1") << t;
    EXPECT_EQ(device->read_tile_program_counter(t, 0).value(), kSecond) << t;
  }

  // Cleared over the same word, the checkpoint stops the tile again.
  ASSERT_TRUE(device->clear_tile_exception(0, 0));
  EXPECT_EQ(device->tile_context_state(0, 0).value(), kStateStopped);
  EXPECT_EQ(exception(0), "TEXCPT_PBRK1");
  EXPECT_EQ(device->read_tile_program_counter(0, 0).value(), kSecond);

  for (std::uint16_t t = 0; t < kTiles; ++t) resume(t);
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(device->tile_context_state(t, 0).value(), kStateHalted);
    EXPECT_EQ(sim->tiles().m_register(t, 0, 1), 3u);
    EXPECT_EQ(sim->tiles().m_register(t, 0, 14), 0u);
    EXPECT_EQ(device->read_tile_word(t, kCompletionAddress).value(), 1u);
  }
  EXPECT_TRUE(sim->loader().protocol_errors().empty());
}

}  // namespace
}  // namespace stand_ins::device
