// Hand-made packages, built as the exchange-stress and phase-replay runs
// build them, loaded on the simulated card and run through the host session:
// what their steps and the package's own aperture copy leave in tile memory.
#include <gtest/gtest.h>

#include <filesystem>

#include "ipu-elf/toolchain.h"
#include "ipu-target/ipu21/topology.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tests/package_run.h"
#include "stand-ins/device/tests/phase_rows.h"
#include "zaz-ozazoda/package/tile_program.h"

namespace stand_ins::device {
namespace {

using zaz_ozazoda::package::tile_program::TileProgramData;
using zaz_ozazoda::tile::TileProgram;
using zaz_ozazoda::tile::TileStep;

constexpr std::uint16_t kTiles = 1472;

std::uint32_t physical(std::uint16_t logical) { return ipu_target::ipu21::fabric::d600_physical(logical); }

using TileProgramRun = testing::PrivateKernelCache;

std::expected<ipu_package::Application, zaz_ozazoda::package::PackageBuildError> build(
    const std::vector<TileProgram>& programs, const std::vector<TileProgramData>& data) {
  return zaz_ozazoda::package::tile_program::build_tile_program_package(
      programs, data, {}, ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR),
      std::filesystem::path(KORVEL_STAND_IN_DEVICE_DIR) / "static_runtime.S");
}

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
    testing::Started started(*app);
    ASSERT_TRUE(started.call(*app, "run"));
    const auto& sim = started.sim;
    EXPECT_TRUE(sim->loader().protocol_errors().empty());
    std::vector<std::uint8_t> received(32);
    sim->tiles().read_tile_memory(physical(1), kDestination + shift, received);
    EXPECT_EQ(received, eight_words());
    // Nothing lands before or after the payload.
    EXPECT_EQ(sim->tiles().tile_word(physical(1), kDestination + shift - 4), 0u);
    EXPECT_EQ(sim->tiles().tile_word(physical(1), kDestination + shift + 32), 0u);
    std::vector<std::uint8_t> placed(12);
    sim->tiles().read_tile_memory(physical(5), 0x4fffe, placed);
    EXPECT_EQ(placed, piece);
    std::size_t complete = 0;
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      if (sim->tiles().tile_word(physical(t), kCompletionAddress) == 1 && sim->tiles().context_state(physical(t), 0) == kStateHalted) {
        ++complete;
      }
    }
    EXPECT_EQ(complete, kTiles);
  }
}

}  // namespace
}  // namespace stand_ins::device
