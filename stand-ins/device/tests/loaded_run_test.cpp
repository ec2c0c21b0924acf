#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "ipu-driver/loader.h"
#include "runtime/open_device.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tests/tile_program.h"

namespace stand_ins::device {
namespace {

using testing::Program;

std::vector<std::uint8_t> bootloader_file() {
  std::ifstream in(KORVEL_STAND_IN_SDK_DIR "/bin/ipu/tile_bootloader_cc_ipu21.elf", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each tile's image as package emission lays it out: the entry trampoline
// at 0x4c010, the runtime from 0x4c100 and the program `body` writes at
// 0x5c000, ending in the jump to completion.
ipu_package::Application application(std::uint32_t tiles, const std::function<void(Program&, std::uint32_t)>& body) {
  ipu_package::Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    auto scratch = SimulatedD600::create();
    const auto symbols = testing::place_runtime(*scratch, t);
    scratch->write_tile_memory(t, SimulatedD600::kEntryTrampoline,
                               testing::le_words({0x19000000u | symbols.at("tavrin_static_start"), 0x43000000u}));
    Program p;
    body(p, t);
    p.jump(symbols.at("tavrin_static_complete"));
    p.write(*scratch, t);
    std::vector<std::uint8_t> bytes(p.here() - SimulatedD600::kEntryTrampoline);
    scratch->read_tile_memory(t, SimulatedD600::kEntryTrampoline, bytes);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    app.tiles.push_back({t, SimulatedD600::kEntryTrampoline, 0, kCompletionAddress,
                         {{SimulatedD600::kEntryTrampoline, size, 5, std::move(bytes)}}});
  }
  return app;
}

TEST(LoadedRun, TheFinalMarkRunsEveryLoadedTileToCompletion) {
  // Through the run driver's device: no node here, so the simulated card.
  auto device = runtime::open_device(fmt::format("/tmp/korvel-no-ipu-{}", ::getpid()));
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE((*device)->initialize());
  auto loader = ipu_driver::Loader::make(*device, bootloader_file());
  ASSERT_TRUE(loader) << loader.error().message();
  // Every tile copies its own number into place before completing.
  const auto app = application(64, [](Program& p, std::uint32_t t) {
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
  const auto app = application(64, [](Program& p, std::uint32_t t) {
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
