#include <gtest/gtest.h>
#include <unistd.h>

#include "ipu-driver/loader.h"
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
    p.setzi(0, 0x100 + t).store_slot(0);  // frame slot 0 lies at 0x5c000 once the runtime set the frame
  });
  auto loaded = loader->load(app, 0);
  ASSERT_TRUE(loaded) << loaded.error().message();
  for (std::uint16_t t = 0; t < 64; ++t) {
    EXPECT_EQ((*device)->read_tile_word(t, kCompletionAddress).value(), 1u) << t;
    EXPECT_EQ((*device)->read_tile_word(t, 0x5C000).value(), 0x100u + t) << t;
    EXPECT_EQ((*device)->tile_context_state(t, 0).value(), kStateHalted) << t;
  }
}

TEST(LoadedRun, AProgramThatNeverEndsIsCutOffByTheWordBudget) {
  auto sim = SimulatedD600::create();
  auto device = open_simulated("/dev/ipu0", sim).value();
  ASSERT_TRUE(device->initialize());
  sim->set_loaded_run_budget(10000);
  const auto app = loaded_application(64, [](Program& p, std::uint32_t t) {
    if (t == 7) p.jump(p.here());
  });
  ASSERT_TRUE(ipu_driver::Loader::make(device, bootloader_file())->load(app, 0));
  ASSERT_EQ(sim->protocol_errors().size(), 1u);
  EXPECT_EQ(sim->protocol_errors()[0], "tile programs still running after 10000 supervisor words");
  EXPECT_EQ(sim->tile_word(7, kCompletionAddress), 0u);
  EXPECT_EQ(sim->tile_word(8, kCompletionAddress), 1u);
}

}  // namespace
}  // namespace stand_ins::device
