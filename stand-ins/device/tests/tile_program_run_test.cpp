// Hand-made packages, built as the exchange-stress and phase-replay runs
// build them, loaded on the simulated card and run through the host session:
// what their steps and the package's own aperture copy leave in tile memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "ipu-elf/toolchain.h"
#include "ipu-target/ipu21/topology.h"
#include "runtime/runtime.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tests/phase_rows.h"
#include "stand-ins/device/tests/tile_program.h"
#include "zaz-ozazoda/package/tile_program.h"

namespace stand_ins::device {
namespace {

using zaz_ozazoda::package::tile_program::TileProgramData;
using zaz_ozazoda::tile::TileProgram;
using zaz_ozazoda::tile::TileStep;

constexpr std::uint16_t kTiles = 1472;

std::uint32_t physical(std::uint16_t logical) { return ipu_target::ipu21::fabric::d600_physical(logical); }

class TileProgramRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                       fmt::format("tile-program-run-{}", ::getpid()));
    ::setenv("IPU_KERNEL_CACHE", cache_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::filesystem::remove_all(*cache_);
    delete cache_;
  }

  static std::expected<ipu_package::Application, zaz_ozazoda::package::PackageBuildError> build(
      const std::vector<TileProgram>& programs, const std::vector<TileProgramData>& data) {
    return zaz_ozazoda::package::tile_program::build_tile_program_package(
        programs, data, {}, ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR),
        std::filesystem::path(KORVEL_STAND_IN_DEVICE_DIR) / "static_runtime.S");
  }

  // Loads the package and runs "run" once; the card stays for reading.
  static std::shared_ptr<SimulatedD600> run(const ipu_package::Application& app) {
    auto sim = SimulatedD600::create();
    sim->set_logging(false);
    const runtime::DeviceOpener opener = [&](std::string_view path) { return open_simulated(path, sim); };
    const std::vector<std::uint8_t> configuration{'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
    auto device = runtime::Runtime::open("/dev/ipu-test", configuration, opener);
    EXPECT_TRUE(device) << device.error().message();
    if (!device) return nullptr;
    auto loaded = runtime::Runtime::load(*device, app, testing::bootloader_file(), app.host_exchange.startup_mark);
    EXPECT_TRUE(loaded) << loaded.error().message();
    auto session = runtime::Runtime::host_session(*device, app);
    EXPECT_TRUE(session) << session.error().message();
    if (!loaded || !session) return nullptr;
    auto started = session->start();
    EXPECT_TRUE(started) << started.error().message();
    const std::vector<std::uint8_t> gate{1, 0, 0, 0};
    auto call = session->invoke_streaming_deferred("run", gate);
    EXPECT_TRUE(call) << call.error().message();
    if (!started || !call) return nullptr;
    auto finished = session->finish(*call);
    EXPECT_TRUE(finished) << finished.error().message();
    EXPECT_TRUE(sim->protocol_errors().empty());
    return sim;
  }

  static std::filesystem::path* cache_;
};
std::filesystem::path* TileProgramRun::cache_ = nullptr;

std::vector<std::uint8_t> eight_words() {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>((0x11223344u + i * 0x01010101u) >> (8 * b)));
  }
  return bytes;
}

// The receive pointer of `tile`'s row, in the package's image, moved on by `bytes`.
void move_receive_address(ipu_package::Application& app, std::uint32_t tile, std::uint32_t row,
                          std::uint32_t destination, std::uint32_t bytes) {
  for (auto& image : app.tiles) {
    if (image.physical_tile != tile) continue;
    for (auto& segment : image.segments) {
      if (row < segment.address || row >= segment.address + segment.data.size()) continue;
      for (std::size_t at = row - segment.address; at + 4 <= segment.data.size(); at += 4) {
        std::uint32_t w = 0;
        for (int b = 0; b < 4; ++b) w |= std::uint32_t{segment.data[at + b]} << (8 * b);
        if ((w & 0xfc040000u) != 0x60000000u || (w & 0x7FFFF) != destination / 4) continue;
        w += bytes / 4;
        for (int b = 0; b < 4; ++b) segment.data[at + b] = static_cast<std::uint8_t>(w >> (8 * b));
        return;
      }
    }
  }
  ADD_FAILURE() << "no receive pointer to move";
}

// Logical tile 5 has a piece across the aperture's start, which the package
// restores with a copy of its own; logical tile 0 sends eight words to
// logical tile 1 in a phase every tile takes part in.
TEST_F(TileProgramRun, DataIsInPlaceAndThePhaseDeliversWhereTheRowSays) {
  const auto topology = ipu_target::Topology::d600();
  constexpr std::uint32_t kRow = 0x60000, kSource = 0x60100, kDestination = 0x60200;
  const std::vector<std::uint8_t> piece{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto rows = testing::build_phase(topology, 2, {{0, {1}, 8, kSource, {kDestination}}});
  std::vector<TileProgram> programs;
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    const bool active = t < 2;
    TileStep::Exchange step{.words = active ? rows[t] : std::vector<std::uint32_t>{0x43A00000},
                            .address = kRow,
                            .active = active};
    programs.push_back({{TileStep{std::move(step), std::nullopt, std::nullopt}}, t});
  }
  // The receiving words are the tile's own data, so nothing else is placed there.
  auto app = build(programs, {{piece, 0x4fffe, 5}, {eight_words(), kSource, 0}, {std::vector<std::uint8_t>(48, 0), kDestination - 8, 1}});
  ASSERT_TRUE(app) << app.error().message();

  for (std::uint32_t shift : {0u, 4u}) {
    SCOPED_TRACE(shift);
    if (shift != 0) move_receive_address(*app, physical(1), kRow, kDestination, shift);
    auto sim = run(*app);
    ASSERT_TRUE(sim);
    std::vector<std::uint8_t> received(32);
    sim->read_tile_memory(physical(1), kDestination + shift, received);
    EXPECT_EQ(received, eight_words());
    // Nothing lands before or after the payload.
    EXPECT_EQ(sim->tile_word(physical(1), kDestination + shift - 4), 0u);
    EXPECT_EQ(sim->tile_word(physical(1), kDestination + shift + 32), 0u);
    std::vector<std::uint8_t> placed(12);
    sim->read_tile_memory(physical(5), 0x4fffe, placed);
    EXPECT_EQ(placed, piece);
    std::size_t complete = 0;
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      if (sim->tile_word(physical(t), kCompletionAddress) == 1 && sim->context_state(physical(t), 0) == kStateHalted) {
        ++complete;
      }
    }
    EXPECT_EQ(complete, kTiles);
  }
}

}  // namespace
}  // namespace stand_ins::device
